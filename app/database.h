// Access to the reseller server's MySQL database: one connection pool for
// the process and the four fixed statements the gateway runs. Every value
// is a bound parameter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "util/result.h"

namespace app {

// One outbox row of `pesankirimcenterGT`, in column order.
struct PesanKirim {
  int64_t IdPesanKirim = 0;
  std::string WaktuKirim;
  std::string UserServer;
  std::string UntukUser;
  std::string Isi;
};

struct DbParams {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string database;
  unsigned connect_timeout_seconds = 30;
};

// A pool of connections safe for use by several threads at once. Opening
// does not connect; connections are made on demand, and one that the server
// dropped is replaced by a fresh one.
class DbPool {
 public:
  // Validates the parameters; connects nothing yet.
  static util::Result<std::shared_ptr<DbPool>> Open(DbParams params);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  util::Error Ping();

  using Row = std::vector<std::optional<std::string>>;
  struct Rows {
    std::vector<std::string> columns;
    std::vector<Row> rows;
  };
  // Runs a statement with bound text parameters. Rows (if the statement
  // returns any) are read as text; NULL stays distinguishable.
  util::Error Query(const std::string& sql, const std::vector<std::string>& params, Rows* out);
  util::Error Exec(const std::string& sql, const std::vector<std::string>& params);

  size_t IdleCount() const;

  // Tests only: called each time a connection goes back to the pool, with
  // the number of its statements still open (always 0 when correct).
  void SetReleaseHookForTest(std::function<void(int open_statements)> hook);

 private:
  explicit DbPool(DbParams params);
  struct Conn;
  struct Stmt;
  // An idle connection when there is one (and `fresh` is false), else a new
  // one.
  util::Result<std::unique_ptr<Conn>> Acquire(bool* reused, bool fresh = false);
  // Closes every idle connection (after one turned out stale, the others
  // of the same age are likely stale too).
  void DropIdle();
  void Release(std::unique_ptr<Conn> c);
  // Ends a statement: closes it, returns its connection to the pool unless
  // the server dropped it, and passes `err` on.
  util::Error Finish(std::unique_ptr<Conn> conn, Stmt& st, util::Error err);
  util::Error Run(const std::string& sql, const std::vector<std::string>& params, Rows* out);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using DbHandle = std::shared_ptr<DbPool>;

// Matched (util::Is) by the error of a statement whose connection was lost
// after the statement was sent: the server may or may not have run it.
const util::Error& ErrOutcomeUnknown();

// Reuses `handle` when it answers a ping, otherwise opens a new pool from
// the configuration and replaces `handle` with it. True when the (new)
// handle answers a ping. The connection parameters are never logged.
bool ConnectDatabase(DbHandle& handle, const Config& cfg);

util::Error InsertPesanTerima(const DbHandle& db, const std::string& waktu,
                              const std::string& user_terminal, const std::string& pengirim,
                              const std::string& pesan, const std::string& kunci);

// The outbox rows for the terminal user queued on the server's current
// date, and those of the day before younger than `late_rows` (rows written
// just before midnight, or while the database could not be read, still go
// out after midnight). On any read error no rows are returned.
util::Result<std::vector<PesanKirim>> GetPesanTerima(
    const DbHandle& db, const std::string& user_terminal,
    std::chrono::seconds late_rows = std::chrono::minutes(15));

// Whether the inbox holds the row InsertPesanTerima writes for this
// terminal user, sender and key text (the key's digest is the server's).
util::Result<bool> HasPesanTerima(const DbHandle& db, const std::string& user_terminal,
                                  const std::string& pengirim, const std::string& kunci);

util::Error DeleteData(const DbHandle& db, const std::string& id);
// The same for several rows in one statement.
util::Error DeleteData(const DbHandle& db, const std::vector<int64_t>& ids);

// The `jalurharga` of the last row of `info`, or the empty text.
util::Result<std::string> GetJalurHarga(const DbHandle& db);

// A diagnostic line on standard output (no interface; never holds secrets).
void Diagnostic(const std::string& line);

}  // namespace app
