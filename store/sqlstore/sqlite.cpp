/*
 * Wraps the SQLite C API in connections, result rows and a small connection pool with
 * transactions. ParseDSN turns a connection string into Options, from which DB::Open builds the
 * pool. Acquire lends a connection through a ConnRef, whose destructor gives it back; on it, Exec
 * and Query take a bound statement from Prepare, and Done returns that statement to a
 * per-connection cache. InTxn stores its transaction in the context, so calls made with that
 * context share one connection, and nested calls become savepoints. Cache callbacks registered
 * through OnCommit wait for the outer commit.
 */
#include "store/sqlstore/sqlite.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include "util/format.h"

namespace store::sqlite {
namespace {

// Any other spelling, including "True" and an empty value, counts as false.
bool Truthy(std::string_view v) {
  return v == "1" || v == "on" || v == "true" || v == "yes" || v == "ON" || v == "TRUE" || v == "YES";
}

// Must run before the next call on db, which may replace the message. The low byte of rc is the
// primary code: 2067, a unique constraint failure, gives 2067 & 0xff = 19, the general constraint
// error.
util::Error ErrorFrom(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  return util::Error(std::make_shared<SQLiteError>(rc & 0xff, ext, msg ? msg : sqlite3_errstr(rc)));
}

// Index (0-based) into the parameter list for the statement's i-th
// parameter: "$N", "?N", ":N", "@N" name their N; a bare "?" takes the next.
int ParamIndex(sqlite3_stmt* stmt, int i) {
  const char* name = sqlite3_bind_parameter_name(stmt, i);
  if (!name || !name[1]) return i - 1;
  int n = 0;
  const char* end = name + std::strlen(name);
  auto [p, ec] = std::from_chars(name + 1, end, n);
  // Trailing characters count as failure too: ":name" and "$1x" give -1, which Prepare rejects.
  if (ec != std::errc() || p != end) return -1;
  // SQLite numbers "$N" names by first appearance, not by N. In "replace(c, $2, $3) ... =$1" its
  // first parameter is $2, which has to take params[1].
  return n - 1;
}

int Bind(sqlite3_stmt* stmt, int i, const Value& v) {
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt, i);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, i, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, i, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return sqlite3_bind_int(stmt, i, x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the data, so the caller's Params may be gone by the
          // time the statement is stepped.
          return sqlite3_bind_text64(stmt, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          // An empty byte string is a zero-length blob, not NULL.
          static const uint8_t kEmpty = 0;
          // data() of an empty vector may be a null pointer, which SQLite would bind as NULL;
          // hence the address of a dummy byte.
          return sqlite3_bind_blob64(stmt, i, x.empty() ? &kEmpty : x.data(), x.size(), SQLITE_TRANSIENT);
        } else {
          // The remaining alternative is a time point, stored as whole seconds since its epoch.
          return sqlite3_bind_int64(
              stmt, i, std::chrono::duration_cast<std::chrono::seconds>(x.time_since_epoch()).count());
        }
      },
      v);
}

// The variable's own address serves as the context key, so no other key can be equal to it.
const void* const kTxnKey = &kTxnKey;

}  // namespace

// Splits the string at the first '?' and picks out the settings handled here; other parameters are
// kept for SQLite. "file:a.db?_fk=1&cache=shared" turns foreign keys on and leaves
// "file:a.db?cache=shared" as the filename.
util::Result<Options> ParseDSN(std::string_view dsn) {
  Options o;
  std::string_view path = dsn, query;
  if (auto q = dsn.find('?'); q != std::string_view::npos) {
    path = dsn.substr(0, q);
    query = dsn.substr(q + 1);
  }
  std::string kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = kv.find('=');
    std::string_view k = kv.substr(0, eq), v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
    if (k == "_foreign_keys" || k == "_fk") {
      o.foreign_keys = Truthy(v);
    } else if (k == "_busy_timeout" || k == "_timeout") {
      int ms = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      if (ec != std::errc() || p != v.data() + v.size() || ms < 0) {
        return util::NewError("invalid busy timeout {:?}", v);
      }
      o.busy_timeout_ms = ms;
    } else if (k == "_journal_mode" || k == "_journal") {
      o.journal_mode = std::string(v);
    } else if (k == "_synchronous" || k == "_sync") {
      o.synchronous = std::string(v);
    } else {
      if (k == "mode" && v == "memory") o.memory = true;
      if (!kept.empty()) kept += '&';
      kept += kv;
    }
  }
  for (const std::string& setting : {o.journal_mode, o.synchronous}) {
    for (char c : setting) {
      if (!std::isalnum(static_cast<unsigned char>(c)))
        return util::NewError("invalid setting {:?}", setting);
    }
  }
  o.uri = path.starts_with("file:");
  o.filename = std::string(path);
  // Only a URI filename can carry parameters; with a plain path they would become part of the
  // file's name.
  if (o.uri && !kept.empty()) o.filename += "?" + kept;
  std::string_view bare = o.uri ? path.substr(5) : path;
  // SQLite gives an empty name a private temporary database, so like ":memory:" it must not be
  // spread over several connections.
  if (bare.empty() || bare == ":memory:") o.memory = true;
  return o;
}

// ---- Rows ----

Rows::Rows(Rows&& o) noexcept
    : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_), err_(std::move(o.err_)) {}

Rows::~Rows() {
  if (stmt_) conn_->Done(stmt_, owned_);
}

// False means either the end or an error, and the caller has to check Err to tell which. After an
// error it stays false without stepping again.
bool Rows::Next() {
  if (!stmt_ || !err_.ok()) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = ErrorFrom(conn_->db_, rc);
  return false;
}

bool Rows::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Rows::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Rows::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // Asked for after sqlite3_column_text, since that call may convert the value and change its
  // length.
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::vector<uint8_t> Rows::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for NULL and for a zero-length blob, so both read as empty;
  // IsNull tells them apart.
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// ---- Conn ----

Conn::~Conn() {
  // The cached statements belong to the connection and are finalized before it is closed. A Rows
  // holds a plain pointer to its Conn, so it must be gone by now.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

util::Result<std::unique_ptr<Conn>> Conn::Open(const Options& opts) {
  sqlite3* db = nullptr;
  // With NOMUTEX SQLite does not serialize calls on the connection, so its holder must not use it
  // from two threads at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (opts.uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(opts.filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    util::Error err = ErrorFrom(db, rc);
    // A failed open usually still yields a handle that has to be closed, but only after the error
    // text has been read from it.
    sqlite3_close_v2(db);
    return err;
  }
  // From here on the unique_ptr owns db, and an early return closes it.
  std::unique_ptr<Conn> conn(new Conn(db));
  sqlite3_extended_result_codes(db, 1);
  if (opts.on_busy) {
    conn->on_busy_ = opts.on_busy;
    conn->busy_timeout_ms_ = opts.busy_timeout_ms;
    sqlite3_busy_handler(db, &Conn::OnBusy, conn.get());
  } else {
    sqlite3_busy_timeout(db, opts.busy_timeout_ms);
  }
  std::string setup = fmt::format("PRAGMA foreign_keys = {};", opts.foreign_keys ? "ON" : "OFF");
  // An in-memory database has no file to journal, so the setting is skipped there.
  if (!opts.memory && !opts.journal_mode.empty()) setup += "PRAGMA journal_mode = " + opts.journal_mode + ";";
  if (!opts.synchronous.empty()) setup += "PRAGMA synchronous = " + opts.synchronous + ";";
  if (util::Error err = conn->ExecScript(setup); !err.ok()) return err;
  return conn;
}

// Waits like SQLite's own busy timeout, telling on_busy_ when a wait starts.
int Conn::OnBusy(void* arg, int count) {
  auto* conn = static_cast<Conn*>(arg);
  auto now = std::chrono::steady_clock::now();
  // SQLite passes 0 on the first call for a given lock, which starts the clock and sends the
  // notice once per wait.
  if (count == 0) {
    conn->busy_since_ = now;
    conn->on_busy_();
  }
  // Returning 0 ends the wait and lets the statement fail with SQLITE_BUSY; 1 makes SQLite try
  // again.
  if (now - conn->busy_since_ >= std::chrono::milliseconds(conn->busy_timeout_ms_)) return 0;
  sqlite3_sleep(count < 10 ? 1 : 5);
  return 1;
}

util::Error Conn::LastError() const { return ErrorFrom(db_, sqlite3_errcode(db_)); }

// Returns a statement with all parameters bound, to be given back through Done. It comes from the
// cache if a free one exists for the same text. SQLite compiles only the first statement in sql,
// so scripts go through ExecScript.
util::Result<Conn::Prepared> Conn::Prepare(std::string_view sql, const Params& params) {
  Prepared p;
  auto it = cache_.find(sql);
  // A busy entry is still being stepped, for instance by an open Rows with the same query. Sharing
  // it would rebind it in mid-read, so a separate statement is prepared and marked owned.
  if (it != cache_.end() && !it->second.busy) {
    p.stmt = it->second.stmt;
    it->second.busy = true;
  } else {
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &p.stmt, nullptr);
    if (rc != SQLITE_OK) return ErrorFrom(db_, rc);
    // At most 256 texts are kept and none are evicted; later ones are compiled for each use and
    // finalized in Done.
    if (it == cache_.end() && cache_.size() < 256) {
      cache_.emplace(std::string(sql), Cached{p.stmt, true});
    } else {
      p.owned = true;
    }
  }
  int count = sqlite3_bind_parameter_count(p.stmt);
  for (int i = 1; i <= count; i++) {
    int idx = ParamIndex(p.stmt, i);
    if (idx < 0 || idx >= static_cast<int>(params.size())) {
      Done(p.stmt, p.owned);
      return util::NewError("sql: expected {} arguments, got {}", count, params.size());
    }
    int rc = Bind(p.stmt, i, params[idx]);
    if (rc != SQLITE_OK) {
      util::Error err = ErrorFrom(db_, rc);
      // The error is captured first, because Done makes further calls on the same connection.
      Done(p.stmt, p.owned);
      return err;
    }
  }
  return p;
}

void Conn::Done(sqlite3_stmt* stmt, bool owned) {
  if (owned) {
    sqlite3_finalize(stmt);
    return;
  }
  // The reset ends the read that an unfinished statement holds and is needed before it can be
  // bound again. Clearing the bindings frees the copied values while it sits in the cache.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& [sql, c] : cache_) {
    if (c.stmt == stmt) {
      c.busy = false;
      break;
    }
  }
}

util::Error Conn::Exec(std::string_view sql, const Params& params, int64_t* changes) {
  auto p = Prepare(sql, params);
  if (!p.ok()) return p.error();
  int rc;
  // Rows are skipped, so a statement that returns some still runs to its end.
  do {
    rc = sqlite3_step(p->stmt);
  } while (rc == SQLITE_ROW);
  util::Error err;
  if (rc != SQLITE_DONE) err = ErrorFrom(db_, rc);
  if (err.ok() && changes) *changes = sqlite3_changes64(db_);
  Done(p->stmt, p->owned);
  return err;
}

util::Result<Rows> Conn::Query(std::string_view sql, const Params& params) {
  auto p = Prepare(sql, params);
  if (!p.ok()) return p.error();
  // No step has been made yet, so errors in execution show up at the first Next, not here.
  return Rows(this, p->stmt, p->owned);
}

util::Error Conn::ExecScript(std::string_view sql) {
  char* msg = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return util::Error(std::make_shared<SQLiteError>(rc & 0xff, sqlite3_extended_errcode(db_), m));
  }
  return {};
}

// ---- pool ----

ConnRef::~ConnRef() {
  // A reference borrowed from a transaction owns nothing, so destroying it leaves the connection
  // with InTxn.
  if (pool_ && owned_) pool_->Release(std::move(owned_));
}

util::Result<std::shared_ptr<DB>> DB::Open(const Options& opts) {
  std::shared_ptr<DB> db(new DB(opts));
  // Each connection to an in-memory database would otherwise get a database of its own.
  if (opts.memory) db->max_open_ = 1;
  // Open one connection now so that a bad file fails here.
  auto conn = Conn::Open(opts);
  if (!conn.ok()) return conn.error();
  db->open_ = 1;
  db->idle_.push_back(std::move(*conn));
  return db;
}

DB::~DB() {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.clear();
}

// Lends a transaction's own connection if ctx carries one, else an idle or new one, waiting up to
// the busy timeout when all are in use.
util::Result<ConnRef> DB::Acquire(const util::Context& ctx) {
  if (auto txn = TxnOf(ctx, this)) {
    // A context kept beyond its transaction gets an error, so its statements cannot silently run
    // outside it.
    if (!txn->conn) return util::Error::New("sql: transaction has already been committed or rolled back");
    return ConnRef(txn->conn);
  }
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts_.busy_timeout_ms);
  for (;;) {
    if (closed_) return util::Error::New("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      return ConnRef(this, std::move(c));
    }
    if (open_ < max_open_) {
      // The slot is counted before the lock is released, so others cannot exceed max_open_ while
      // this thread opens the file. A failed open gives the slot back.
      open_++;
      lock.unlock();
      auto c = Conn::Open(opts_);
      if (!c.ok()) {
        std::lock_guard<std::mutex> relock(mu_);
        open_--;
        return c.error();
      }
      return ConnRef(this, std::move(*c));
    }
    if (ctx.Done()) return ctx.Err();
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return util::Error::New("sql: no free database connection");
    }
  }
}

void DB::Release(std::unique_ptr<Conn> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    open_--;
    return;  // conn closes here
  }
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

util::Error DB::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Idle connections close now and lent ones in Release. Waiters are woken so that they see
  // closed_ instead of sitting out their timeout.
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  cv_.notify_all();
  return {};
}

// Also returns a transaction that has ended, with conn null, so callers check conn as well. One
// that belongs to another DB does not count.
std::shared_ptr<Txn> TxnOf(const util::Context& ctx, const DB* db) {
  auto v = std::static_pointer_cast<Txn>(ctx.Value(kTxnKey));
  if (v && v->db == db) return v;
  return nullptr;
}

// Runs fn in a transaction and commits if it returns no error. fn must use the context it is
// given; with the outer one it would ask the pool for a second connection.
util::Error DB::InTxn(const util::Context& ctx,
                      const std::function<util::Error(const util::Context&, Conn&)>& fn) {
  if (auto txn = TxnOf(ctx, this); txn && txn->conn) {
    // The depth makes the names unique along the nesting: sp1 for the first inner call, sp2 for
    // one inside it.
    std::string name = fmt::format("sp{}", ++txn->depth);
    size_t callbacks = txn->on_commit.size();
    util::Error err = txn->conn->ExecScript("SAVEPOINT " + name);
    if (err.ok()) {
      err = fn(ctx, *txn->conn);
      if (!err.ok()) {
        // The caller gets fn's error; a failed rollback leaves the outer
        // transaction to fail and roll back as a whole.
        (void)txn->conn->ExecScript("ROLLBACK TO " + name + "; RELEASE " + name);
        // Drops the callbacks registered since the savepoint, as their writes are undone; those of
        // the outer levels stay.
        txn->on_commit.resize(callbacks);
      } else {
        err = txn->conn->ExecScript("RELEASE " + name);
        if (!err.ok()) txn->on_commit.resize(callbacks);
      }
    }
    txn->depth--;
    return err;
  }
  auto conn = Acquire(ctx);
  if (!conn.ok()) return conn.error();
  // IMMEDIATE takes the write lock at the start, where the busy handler can wait for it. A
  // transaction that began by reading could fail when it first writes.
  if (util::Error err = (*conn)->ExecScript("BEGIN IMMEDIATE"); !err.ok()) return err;
  auto txn = std::make_shared<Txn>();
  txn->conn = &**conn;
  txn->db = this;
  util::Context txn_ctx = util::Context::WithValue(ctx, kTxnKey, txn);
  util::Error err = fn(txn_ctx, **conn);
  if (err.ok()) err = (*conn)->ExecScript("COMMIT");
  // SQLite rolls back by itself after some errors and is then in autocommit mode again, where
  // another ROLLBACK would fail.
  if (!err.ok() && !sqlite3_get_autocommit((*conn)->handle())) {
    (void)(*conn)->ExecScript("ROLLBACK");  // the error that made us roll back is what counts
  }
  // Cleared before the callbacks, so that InTransaction is already false for them.
  txn->conn = nullptr;
  if (err.ok()) {
    // The connection is still lent out here, so a callback must not wait for one from a pool that
    // has only this one.
    for (auto& cb : txn->on_commit) cb();
  }
  return err;
}

bool DB::InTransaction(const util::Context& ctx) const {
  auto txn = TxnOf(ctx, this);
  return txn && txn->conn;
}

void DB::OnCommit(const util::Context& ctx, std::function<void()> fn) const {
  auto txn = TxnOf(ctx, this);
  if (txn && txn->conn) {
    txn->on_commit.push_back(std::move(fn));
  } else {
    // Outside a transaction there is nothing to wait for, so fn runs before this returns.
    fn();
  }
}

// cache is used only as an identity and is never dereferenced. The mark survives a savepoint's
// rollback, which merely sends later reads to the table.
void DB::MarkWritten(const util::Context& ctx, const void* cache) const {
  auto txn = TxnOf(ctx, this);
  if (txn && txn->conn) txn->written.insert(cache);
}

bool DB::Wrote(const util::Context& ctx, const void* cache) const {
  auto txn = TxnOf(ctx, this);
  return txn && txn->conn && txn->written.count(cache) != 0;
}

}  // namespace store::sqlite
