// A thin RAII layer over SQLite: a pool of connections to one database, each
// opened with the same settings, statements with bound parameters only, and
// transactions that travel in a util::Context so that every store call made
// with that context runs on the transaction's connection.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/sql_value.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace store::sqlite {

using Value = types::SQLValue;
using Params = std::vector<Value>;

// An error reported by SQLite; its text is SQLite's own message.
class SQLiteError : public util::ErrorBase {
 public:
  SQLiteError(int code, int extended, std::string message)
      : code_(code), extended_(extended), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int Code() const { return code_; }
  int ExtendedCode() const { return extended_; }

 private:
  int code_;
  int extended_;
  std::string message_;
};

// Settings of every connection, from the data source name.
struct Options {
  std::string filename;      // path or "file:" URI handed to sqlite3_open_v2
  bool uri = false;
  bool foreign_keys = false;  // "_foreign_keys" / "_fk"
  int busy_timeout_ms = 5000; // "_busy_timeout" / "_timeout"
  std::string journal_mode = "WAL";  // "_journal_mode" / "_journal"
  std::string synchronous = "NORMAL"; // "_synchronous" / "_sync"
  bool memory = false;        // an in-memory database: one connection only
  // Called on the waiting connection's task each time a statement starts
  // waiting for another connection's lock (then it waits as long as the busy
  // timeout allows). Unset in normal use; tests use it to see a wait begin.
  std::function<void()> on_busy;
};

// Parses "file:wa.db?_foreign_keys=on" style names; parameters starting with
// "_" are ours, the rest stay in the URI for SQLite.
util::Result<Options> ParseDSN(std::string_view dsn);

class Conn;

// The result rows of one query. Holds its connection's statement until
// destroyed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();
  // Steps to the next row; false at the end or on error (see Err()).
  bool Next();
  const util::Error& Err() const { return err_; }

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::vector<uint8_t> Blob(int col) const;

 private:
  friend class Conn;
  Rows(Conn* conn, sqlite3_stmt* stmt, bool owned) : conn_(conn), stmt_(stmt), owned_(owned) {}
  Conn* conn_;
  sqlite3_stmt* stmt_;
  bool owned_;  // not from the cache: finalized when done
  util::Error err_;
};

// One open connection with a cache of prepared statements. Not thread-safe:
// it is used by one task at a time (the pool hands it out exclusively).
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static util::Result<std::unique_ptr<Conn>> Open(const Options& opts);

  util::Error Exec(std::string_view sql, const Params& params = {}, int64_t* changes = nullptr);
  util::Result<Rows> Query(std::string_view sql, const Params& params = {});
  // Statements without parameters, possibly several separated by ";".
  util::Error ExecScript(std::string_view sql);

  sqlite3* handle() const { return db_; }
  util::Error LastError() const;

 private:
  friend class Rows;
  explicit Conn(sqlite3* db) : db_(db) {}
  static int OnBusy(void* conn, int count);
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    bool owned = false;
  };
  util::Result<Prepared> Prepare(std::string_view sql, const Params& params);
  void Done(sqlite3_stmt* stmt, bool owned);
  sqlite3* db_;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  std::map<std::string, Cached, std::less<>> cache_;
  // Set when Options::on_busy is: our own busy handler replaces SQLite's.
  std::function<void()> on_busy_;
  int busy_timeout_ms_ = 0;
  std::chrono::steady_clock::time_point busy_since_;
};

class DB;

// A connection borrowed from the pool (or a transaction's connection),
// returned when this handle goes away.
class ConnRef {
 public:
  ConnRef() = default;
  ConnRef(DB* pool, std::unique_ptr<Conn> owned) : pool_(pool), owned_(std::move(owned)), conn_(owned_.get()) {}
  explicit ConnRef(Conn* borrowed) : conn_(borrowed) {}
  ConnRef(ConnRef&&) = default;
  ConnRef& operator=(ConnRef&&) = default;
  ~ConnRef();
  Conn* operator->() const { return conn_; }
  Conn& operator*() const { return *conn_; }

 private:
  DB* pool_ = nullptr;
  std::unique_ptr<Conn> owned_;
  Conn* conn_ = nullptr;
};

// A transaction in progress; carried by the context given to store calls.
struct Txn {
  Conn* conn = nullptr;
  const DB* db = nullptr;
  int depth = 0;  // nested savepoints
  // Run after the outermost COMMIT succeeded; dropped on rollback.
  std::vector<std::function<void()>> on_commit;
  // The caches whose data this transaction wrote (see DB::MarkWritten).
  std::set<const void*> written;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  static util::Result<std::shared_ptr<DB>> Open(const Options& opts);
  ~DB();

  const Options& options() const { return opts_; }

  // A connection for one operation: the transaction's connection when the
  // context carries a transaction of this database, else one from the pool.
  util::Result<ConnRef> Acquire(const util::Context& ctx);

  // Runs fn inside a transaction. When ctx already carries a transaction of
  // this database, fn runs inside a savepoint of it. fn receives a context
  // that carries the transaction. An error from fn (or from COMMIT) rolls
  // back everything fn did.
  util::Error InTxn(const util::Context& ctx, const std::function<util::Error(const util::Context&, Conn&)>& fn);

  // Whether ctx carries a transaction of this database.
  bool InTransaction(const util::Context& ctx) const;
  // Runs fn once the transaction carried by ctx has committed (never when it
  // rolls back); at once when ctx carries none.
  void OnCommit(const util::Context& ctx, std::function<void()> fn) const;
  // Records that the transaction carried by ctx wrote data that `cache`
  // keeps in memory (nothing when ctx carries none). Until it ends, such a
  // cache is no answer inside it: the transaction's own writes are newer.
  // A rolled-back savepoint leaves the mark, which only costs lookups.
  void MarkWritten(const util::Context& ctx, const void* cache) const;
  bool Wrote(const util::Context& ctx, const void* cache) const;

  // Closes every idle connection; later calls fail.
  util::Error Close();

 private:
  friend class ConnRef;
  explicit DB(Options opts) : opts_(std::move(opts)) {}
  void Release(std::unique_ptr<Conn> conn);

  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int max_open_ = 8;
  bool closed_ = false;
};

// The transaction carried by ctx for db, if any.
std::shared_ptr<Txn> TxnOf(const util::Context& ctx, const DB* db);

}  // namespace store::sqlite
