/*
 * Runs the gateway's SQL through a pool of MySQL connections. The free functions build a statement
 * with its text parameters, and Run carries it out: Acquire hands over an idle or new connection,
 * a Stmt is prepared, bound, executed and read, and Finish closes it and gives the connection back
 * or drops it. A connection in use belongs to one caller, so the mutex guards just the idle list
 * and the test hook. An idle connection found dead before execution leads to one retry on a new
 * one; later failures go to the caller.
 */
#include "app/database.h"

#include <errmsg.h>
#include <mysql.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "util/format.h"

namespace app {

void Diagnostic(const std::string& line) {
  static std::mutex mu;
  // Held over the text, the line feed and the flush together, so lines from several threads do not
  // mix.
  std::lock_guard<std::mutex> lk(mu);
  // A console that cannot take the line (closed, full) has no one to tell.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fputc('\n', stdout);
  (void)std::fflush(stdout);
}

namespace {

std::once_flag g_library_once;

// mysql_library_init is not thread-safe, and mysql_init would otherwise call it from whichever
// thread connects first. Open runs this before the pool exists, so each connection comes after it.
void InitLibrary() {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// These client codes mean that the link is gone, not that the server refused the statement. Run
// uses them to choose between a retry and an error, Finish to choose between pooling and closing.
bool IsConnectionLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR;
}

// Server errors read "Error <code> (<state>): <message>"; client errors are
// their message.
util::Error ErrorOf(unsigned code, const char* state, const char* msg) {
  // Client-library codes are 2000-2999; server codes lie below and above.
  bool from_server = (code >= 1000 && code < 2000) || code >= 3000;
  // Code 1062 with state 23000 reads "Error 1062 (23000): ...", while client code 2006 gives its
  // message alone.
  if (from_server) return util::NewError("Error {} ({}): {}", code, state, msg);
  return util::Error::New(msg);
}

}  // namespace

// Owns one MYSQL handle. A Stmt keeps a reference to its Conn, so the statement has to be closed
// before the Conn is destroyed.
struct DbPool::Conn {
  MYSQL* mysql = nullptr;
  int open_statements = 0;  // statements of this connection not yet closed
  ~Conn() {
    if (mysql) mysql_close(mysql);
  }
};

// mu guards idle and release_hook. params is set in the constructor and not changed afterwards, so
// Acquire reads it without the lock.
struct DbPool::Impl {
  DbParams params;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
  std::function<void(int)> release_hook;
  // Enough for every task that uses the pool at once (the send tasks of the
  // outbound dispatcher, its poller, the inbound relay): fewer would close
  // and reopen a connection for most statements under load.
  static constexpr size_t kMaxIdle = 24;
};

DbPool::DbPool(DbParams params) : impl_(std::make_unique<Impl>()) {
  impl_->params = std::move(params);
}

// Defined here because deleting impl_ needs the complete Impl and Conn, which the header only
// declares. It closes the idle connections.
DbPool::~DbPool() = default;

util::Result<std::shared_ptr<DbPool>> DbPool::Open(DbParams params) {
  InitLibrary();
  if (params.host.empty()) return util::Error::New("invalid DSN: missing host");
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<DbPool>(new DbPool(std::move(params)));
}

size_t DbPool::IdleCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->idle.size();
}

void DbPool::SetReleaseHookForTest(std::function<void(int open_statements)> hook) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->release_hook = std::move(hook);
}

const util::Error& ErrOutcomeUnknown() {
  static const util::Error err =
      util::Error::New("connection lost after the statement was sent");
  return err;
}

void DbPool::DropIdle() {
  // Declared before the lock guard and so destroyed after it: the mutex is free again before the
  // connections are closed, and other threads do not wait for that.
  std::vector<std::unique_ptr<Conn>> idle;
  std::lock_guard<std::mutex> lk(impl_->mu);
  idle.swap(impl_->idle);
}

// *reused tells the caller whether a failure may come from a stale idle connection. The mutex is
// held only while taking from the list; connecting can last until the timeout and runs without it.
util::Result<std::unique_ptr<DbPool::Conn>> DbPool::Acquire(bool* reused, bool fresh) {
  if (!fresh) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->idle.empty()) {
      // The connection released last is taken first, since it has been idle for the shortest time
      // and is the least likely to have passed the server's wait_timeout.
      auto c = std::move(impl_->idle.back());
      impl_->idle.pop_back();
      *reused = true;
      return c;
    }
  }
  *reused = false;
  auto c = std::make_unique<Conn>();
  c->mysql = mysql_init(nullptr);
  if (!c->mysql) return util::Error::New("mysql: out of memory");
  const DbParams& p = impl_->params;
  unsigned timeout = p.connect_timeout_seconds;
  // For the host "localhost" the library would otherwise use the local socket on Unix and ignore
  // the configured port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(c->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(c->mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // utf8mb4 also carries four-byte characters such as emoji. The options have to be set before
  // mysql_real_connect to take effect.
  mysql_options(c->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(c->mysql, p.host.c_str(), p.user.c_str(), p.password.c_str(),
                          p.database.c_str(), p.port, nullptr, 0)) {
    // The error is built while the handle is still open; c then closes it on return.
    return ErrorOf(mysql_errno(c->mysql), mysql_sqlstate(c->mysql), mysql_error(c->mysql));
  }
  return c;
}

void DbPool::Release(std::unique_ptr<Conn> c) {
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Copied so that it runs without the lock: a hook that calls IdleCount would otherwise
    // deadlock.
    hook = impl_->release_hook;
  }
  // Another task may take the connection as soon as it is idle: nothing of
  // this task may still use it by then.
  if (hook) hook(c->open_statements);
  std::lock_guard<std::mutex> lk(impl_->mu);
  // With kMaxIdle connections idle already, c keeps this one and closes it on return, after the
  // mutex is released.
  if (impl_->idle.size() < Impl::kMaxIdle) impl_->idle.push_back(std::move(c));
}

util::Error DbPool::Ping() {
  // A stale idle connection is dropped with the other idle ones, and a new
  // one tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    auto c = Acquire(&reused, /*fresh=*/attempt > 0);
    if (!c.ok()) return c.error();
    if (mysql_ping((*c)->mysql) == 0) {
      Release(std::move(*c));
      return util::Error();
    }
    util::Error err = ErrorOf(mysql_errno((*c)->mysql), mysql_sqlstate((*c)->mysql),
                              mysql_error((*c)->mysql));
    // Only a reused connection can be merely stale, so a new one that fails is a real error. The
    // failed connection is not released and closes when c goes out of scope.
    if (!reused) return err;
    DropIdle();
  }
  return util::Error::New("driver: bad connection");
}

namespace {

// Call it before Stmt::Close, which clears the handle that holds the error.
util::Error StmtError(MYSQL_STMT* s) {
  return ErrorOf(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

}  // namespace

// A prepared statement on one connection, closed at the latest when it goes
// out of scope.
struct DbPool::Stmt {
  Conn& conn;
  MYSQL_STMT* s = nullptr;
  explicit Stmt(Conn& c) : conn(c), s(mysql_stmt_init(c.mysql)) {
    if (s) ++conn.open_statements;
  }
  ~Stmt() { Close(); }
  // A second call does nothing. After Finish the Conn may belong to another task or be destroyed,
  // so the destructor, which runs later, must not touch conn again; the null s ensures that.
  void Close() {
    if (!s) return;
    mysql_stmt_close(s);
    s = nullptr;
    --conn.open_statements;
  }
};

util::Error DbPool::Finish(std::unique_ptr<Conn> conn, Stmt& st, util::Error err) {
  // A connection the server dropped is closed with its statement; any other
  // goes back to the pool, its statement closed first.
  bool lost = st.s && IsConnectionLost(mysql_stmt_errno(st.s));
  // The error code had to be read before this, as Close clears the handle. A lost connection stays
  // in the parameter conn and is closed on return.
  st.Close();
  if (!lost) Release(std::move(conn));
  return err;
}

util::Error DbPool::Run(const std::string& sql, const std::vector<std::string>& params, Rows* out) {
  // Two passes at most: the second asks for a fresh connection, so reused is false and the retry
  // below cannot happen again.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto acquired = Acquire(&reused, /*fresh=*/attempt > 0);
    if (!acquired.ok()) return acquired.error();
    std::unique_ptr<Conn> conn = std::move(*acquired);
    // Declared after conn so that it is destroyed first; closing the statement needs the
    // connection.
    Stmt st(*conn);
    if (!st.s) return util::Error::New("mysql: out of memory");

    // Until the statement is executed the server cannot have run it: an idle
    // connection that the server dropped meanwhile (restart, wait_timeout)
    // is discarded with the other idle ones, which are as old, and the
    // statement runs on a new connection. From the execution on, a lost
    // connection is reported as ErrOutcomeUnknown and never retried, since
    // the server may have run the statement already.
    if (mysql_stmt_prepare(st.s, sql.data(), sql.size()) != 0) {
      if (reused && attempt == 0 && IsConnectionLost(mysql_stmt_errno(st.s))) {
        st.Close();
        DropIdle();
        continue;
      }
      return Finish(std::move(conn), st, StmtError(st.s));
    }
    // mysql_stmt_bind_param reads one bind per placeholder, so a shorter list would be read past
    // its end.
    if (mysql_stmt_param_count(st.s) != params.size()) {
      return Finish(std::move(conn), st,
                    util::NewError("sql: expected {} arguments, got {}",
                                   static_cast<int>(mysql_stmt_param_count(st.s)),
                                   static_cast<int>(params.size())));
    }
    std::vector<MYSQL_BIND> binds(params.size());
    // The binds point into params and lens, so neither may move or change until the statement has
    // been executed. Both vectors get their full size here for that reason.
    std::vector<unsigned long> lens(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      // The cast is needed because MYSQL_BIND serves input and output alike; the library only
      // reads parameter buffers.
      binds[i].buffer = const_cast<char*>(params[i].data());
      lens[i] = params[i].size();
      binds[i].buffer_length = lens[i];
      binds[i].length = &lens[i];
    }
    if (!params.empty() && mysql_stmt_bind_param(st.s, binds.data()) != 0) {
      return Finish(std::move(conn), st, StmtError(st.s));
    }
    if (mysql_stmt_execute(st.s) != 0) {
      util::Error err = StmtError(st.s);
      if (IsConnectionLost(mysql_stmt_errno(st.s))) {
        // The message stays that of the client library, while the causes let a caller tell this
        // case from a refused statement before it repeats an insert.
        err = util::WithCauses(err.Message(), {ErrOutcomeUnknown(), err});
      }
      return Finish(std::move(conn), st, err);
    }
    // Null for a statement without a result set, such as INSERT or DELETE; out, if given, is then
    // set to empty Rows.
    MYSQL_RES* meta = mysql_stmt_result_metadata(st.s);
    if (meta) {
      unsigned ncols = mysql_num_fields(meta);
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      Rows rows;
      // The names are copied because fields belongs to meta, which is freed next.
      for (unsigned i = 0; i < ncols; ++i) rows.columns.emplace_back(fields[i].name);
      mysql_free_result(meta);
      std::vector<MYSQL_BIND> rb(ncols);
      std::vector<unsigned long> rlen(ncols);
      std::vector<my_bool> rnull(ncols);
      // A first buffer for each column; longer values are fetched again below. rb points into
      // these strings, so they must not be resized while rows are read.
      std::vector<std::string> bufs(ncols, std::string(256, '\0'));
      for (unsigned i = 0; i < ncols; ++i) {
        std::memset(&rb[i], 0, sizeof(MYSQL_BIND));
        rb[i].buffer_type = MYSQL_TYPE_STRING;
        rb[i].buffer = bufs[i].data();
        rb[i].buffer_length = bufs[i].size();
        rb[i].length = &rlen[i];
        rb[i].is_null = &rnull[i];
      }
      if (ncols > 0 && mysql_stmt_bind_result(st.s, rb.data()) != 0) {
        return Finish(std::move(conn), st, StmtError(st.s));
      }
      util::Error read_err;
      for (;;) {
        // Besides success, no data and 1 for an error, this can return MYSQL_DATA_TRUNCATED. That
        // falls through as a normal row, since the lengths show which columns were cut.
        int rc = mysql_stmt_fetch(st.s);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) {
          read_err = StmtError(st.s);
          break;
        }
        Row row(ncols);
        for (unsigned i = 0; i < ncols; ++i) {
          // The element stays an empty optional, which keeps NULL apart from an empty text.
          if (rnull[i]) continue;
          // rlen holds the full length of the value: for 300 bytes it is 300, though only 256 fit
          // in the buffer.
          if (rlen[i] > bufs[i].size()) {
            // Truncated: fetch this column again into a buffer of its size.
            std::string big(rlen[i], '\0');
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            unsigned long got = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = big.data();
            one.buffer_length = big.size();
            one.length = &got;
            if (mysql_stmt_fetch_column(st.s, &one, i, 0) != 0) {
              read_err = StmtError(st.s);
              break;
            }
            big.resize(got);
            row[i] = std::move(big);
          } else {
            row[i] = bufs[i].substr(0, rlen[i]);
          }
        }
        // The break above leaves only the column loop; this one keeps the half-filled row out of
        // the result.
        if (!read_err.ok()) break;
        rows.rows.push_back(std::move(row));
      }
      // Returns before out is assigned, so a caller never sees part of a result.
      if (!read_err.ok()) return Finish(std::move(conn), st, read_err);
      mysql_stmt_free_result(st.s);
      if (out) *out = std::move(rows);
    } else if (out) {
      *out = Rows{};
    }
    return Finish(std::move(conn), st, util::Error());
  }
}

util::Error DbPool::Query(const std::string& sql, const std::vector<std::string>& params,
                          Rows* out) {
  return Run(sql, params, out);
}

util::Error DbPool::Exec(const std::string& sql, const std::vector<std::string>& params) {
  return Run(sql, params, nullptr);
}

// Once the port and host are accepted, handle is replaced even if the new pool then fails its
// ping, so false can leave a pool that connects on a later use. With a bad port or an empty host
// the old handle stays. The assignment takes no lock, so threads sharing the same handle variable
// must guard it themselves.
bool ConnectDatabase(DbHandle& handle, const Config& cfg) {
  if (handle && handle->Ping().ok()) return true;
  DbParams p;
  p.host = cfg.AlamatIrs;
  p.user = cfg.UsernameIrs;
  p.password = cfg.PasswordIrs;
  p.database = cfg.NamaIrs;
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(cfg.PortIrs.data(), cfg.PortIrs.data() + cfg.PortIrs.size(), port);
  // The whole text must be a number: an empty text fails to parse, "3307x" stops before its end,
  // and "70000" is above the port range.
  if (ec != std::errc() || ptr != cfg.PortIrs.data() + cfg.PortIrs.size() || port > 65535) {
    Diagnostic("Error connecting to database:  " + fmt::format("invalid port {:?}", cfg.PortIrs));
    return false;
  }
  p.port = port;
  auto opened = DbPool::Open(std::move(p));
  if (!opened.ok()) {
    Diagnostic("Error connecting to database:  " + opened.error().Message());
    return false;
  }
  handle = *opened;
  return handle->Ping().ok();
}

util::Error InsertPesanTerima(const DbHandle& db, const std::string& waktu,
                              const std::string& user_terminal, const std::string& pengirim,
                              const std::string& pesan, const std::string& kunci) {
  if (!db) return util::Error::New("database not connected");
  // Without a column list the values follow the table's column order, which HasPesanTerima relies
  // on too. The server computes the digest, so both functions must keep the same expression.
  util::Error err = db->Exec("INSERT INTO pesanterimacentergt VALUE (0,?, ?, ?, ?, md5(sha1(?)))",
                             {waktu, user_terminal, pengirim, pesan, kunci});
  if (!err.ok()) Diagnostic(err.Message());
  return err;
}

util::Result<std::vector<PesanKirim>> GetPesanTerima(const DbHandle& db,
                                                     const std::string& user_terminal,
                                                     std::chrono::seconds late_rows) {
  if (!db) return util::Error::New("database not connected");
  DbPool::Rows rows;
  // With the default of 15 minutes the second parameter is "900": at 00:10 a row from 23:56 the
  // day before is still returned, one from 23:54 is not.
  util::Error err = db->Query(
      "SELECT * FROM pesankirimcenterGT WHERE userserver=? AND (DATE(WaktuKirim)=current_date() "
      "OR (DATE(WaktuKirim)=current_date() - INTERVAL 1 DAY AND WaktuKirim >= NOW() - INTERVAL ? "
      "SECOND))",
      {user_terminal, std::to_string(late_rows.count())}, &rows);
  // The code below reads columns 0 to 4 by position, so another column count is an error even when
  // no row came back.
  if (err.ok() && rows.columns.size() != 5) {
    err = util::NewError("sql: expected {} destination arguments in Scan, not {}",
                         rows.columns.size(), 5);
  }
  std::vector<PesanKirim> out;
  for (size_t r = 0; err.ok() && r < rows.rows.size(); ++r) {
    const auto& row = rows.rows[r];
    for (size_t i = 0; i < 5; ++i) {
      if (!row[i]) {
        err = util::NewError(
            "sql: Scan error on column index {}, name {:?}: converting NULL to {} is unsupported",
            i, rows.columns[i], i == 0 ? "int64" : "string");
        break;
      }
    }
    // One bad row ends the reading, and the error return below discards the rows already
    // collected.
    if (!err.ok()) break;
    PesanKirim p;
    const std::string& id = *row[0];
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), p.IdPesanKirim);
    // An id such as "12a" parses as 12 but stops before the end of the text, so it is refused.
    if (ec != std::errc() || ptr != id.data() + id.size()) {
      err = util::NewError(
          "sql: Scan error on column index 0, name {:?}: converting driver.Value type []uint8 "
          "({:?}) to a int64: invalid syntax",
          rows.columns[0], id);
      break;
    }
    p.WaktuKirim = *row[1];
    p.UserServer = *row[2];
    p.UntukUser = *row[3];
    p.Isi = *row[4];
    out.push_back(std::move(p));
  }
  if (!err.ok()) {
    Diagnostic(err.Message());
    return err;
  }
  return out;
}

namespace {

// `name` as a quoted identifier.
std::string QuoteName(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    // A backtick inside the name is doubled; a single one would end the identifier early.
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace

util::Result<bool> HasPesanTerima(const DbHandle& db, const std::string& user_terminal,
                                  const std::string& pengirim, const std::string& kunci) {
  if (!db) return util::Error::New("database not connected");
  // The reseller names the columns; the gateway knows only their order, so
  // the names are read from the table itself.
  DbPool::Rows cols;
  // LIMIT 0 yields the column names without reading a message.
  if (util::Error err = db->Query("SELECT * FROM pesanterimacentergt LIMIT 0", {}, &cols);
      !err.ok()) {
    return err;
  }
  if (cols.columns.size() < 6) {
    return util::NewError("pesanterimacentergt has {} columns, expected 6", cols.columns.size());
  }
  DbPool::Rows rows;
  // The positions are those of the insert: 0 is the id, 1 waktu, 2 user_terminal, 3 pengirim, 4
  // pesan and 5 the digest.
  if (util::Error err = db->Query(
          "SELECT COUNT(*) FROM pesanterimacentergt WHERE " + QuoteName(cols.columns[2]) +
              "=? AND " + QuoteName(cols.columns[3]) + "=? AND " + QuoteName(cols.columns[5]) +
              "=md5(sha1(?))",
          {user_terminal, pengirim, kunci}, &rows);
      !err.ok()) {
    return err;
  }
  // The count arrives as text, so any value but "0" means that the row exists.
  return !rows.rows.empty() && rows.rows[0][0] && *rows.rows[0][0] != "0";
}

util::Error DeleteData(const DbHandle& db, const std::string& id) {
  if (!db) return util::Error::New("database not connected");
  // An id that matches no row is no error, so deleting a row already gone succeeds.
  util::Error err = db->Exec("DELETE FROM pesankirimcenterGT WHERE idpesankirim=?", {id});
  if (!err.ok()) Diagnostic(err.Message());
  return err;
}

util::Error DeleteData(const DbHandle& db, const std::vector<int64_t>& ids) {
  if (!db) return util::Error::New("database not connected");
  // The statement below starts with one placeholder, so an empty list must not reach it.
  if (ids.empty()) return {};
  std::string sql = "DELETE FROM pesankirimcenterGT WHERE idpesankirim IN (?";
  // Starts at 1 because the first placeholder is already in the text. Three ids give "(?,?,?)" and
  // three parameters, the equal counts that Run requires.
  for (size_t i = 1; i < ids.size(); ++i) sql += ",?";
  sql += ")";
  std::vector<std::string> params;
  params.reserve(ids.size());
  for (int64_t id : ids) params.push_back(std::to_string(id));
  util::Error err = db->Exec(sql, params);
  if (!err.ok()) Diagnostic(err.Message());
  return err;
}

util::Result<std::string> GetJalurHarga(const DbHandle& db) {
  if (!db) return util::Error::New("database not connected");
  DbPool::Rows rows;
  util::Error err = db->Query("SELECT jalurharga FROM info", {}, &rows);
  std::string value;
  // Each row overwrites value, so the last one wins in the order the server returns them. A NULL
  // in any row makes the whole call fail, even if a later row has a value.
  for (size_t r = 0; err.ok() && r < rows.rows.size(); ++r) {
    if (rows.rows[r].empty()) continue;
    if (!rows.rows[r][0]) {
      err = util::NewError(
          "sql: Scan error on column index 0, name {:?}: converting NULL to string is unsupported",
          rows.columns.empty() ? std::string("jalurharga") : rows.columns[0]);
      break;
    }
    value = *rows.rows[r][0];
  }
  if (!err.ok()) {
    Diagnostic(err.Message());
    return err;
  }
  return value;
}

}  // namespace app
