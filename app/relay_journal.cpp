/*
 * Keeps a SQLite record of claimed messages and sent rows, so that a restart neither loses nor
 * repeats work. Open creates the tables, upgrades older files and prunes old records before the
 * object exists, so the other methods can rely on the current schema. Changes go through Write,
 * where one calling thread commits the queued writes of all; lookups that change nothing take
 * conn_mu_ and query directly. An inbound message goes through ClaimInbound, then MarkInserted or
 * ReleaseInbound. An outbound row needs OutboundMessageID before the send, MarkSent after it and
 * ForgetSent once the row is gone.
 */
#include "app/relay_journal.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <string>

#include "store/sqlstore/sqlite.h"
#include "util/crypto.h"
#include "util/format.h"

namespace app {

namespace {

// Records older than this are of no use any more: the service does not
// deliver a message again after days, and the outbox only returns rows of
// the current day.
constexpr auto kKeepFor = std::chrono::hours(24 * 30);

// Wall-clock time, because the values are stored and compared in later runs; a steady clock means
// nothing after a reboot.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

util::Result<int64_t> SchemaVersion(store::sqlite::Conn& conn) {
  auto rows = conn.Query("SELECT value FROM journal_meta WHERE key = 'version'");
  if (!rows.ok()) return rows.error();
  if (rows->Next()) {
    const std::string text = rows->Text(0);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first non-digit, so "2x" would parse as 2; the pointer test rejects
    // it. A version below 1 would index before the start of kSteps.
    if (ec != std::errc() || ptr != text.data() + text.size() || v < 1) {
      return util::NewError("unreadable journal version {:?}", text);
    }
    return v;
  }
  if (!rows->Err().ok()) return rows->Err();
  return 1;  // files of the first version have no version row
}

// Files of earlier versions keep working: each step adds what the next
// version needs, in its own transaction.
util::Error Upgrade(store::sqlite::Conn& conn) {
  static const char* const kSteps[] = {
      // 1 -> 2: the row data of a claim, so an unfinished one can be
      // finished after a restart; the message ids of outbox rows.
      "ALTER TABLE inbound ADD COLUMN waktu TEXT;"
      "ALTER TABLE inbound ADD COLUMN pengirim TEXT;"
      "ALTER TABLE inbound ADD COLUMN pesan TEXT;"
      "ALTER TABLE inbound ADD COLUMN kunci TEXT;"
      "ALTER TABLE inbound ADD COLUMN reply_to TEXT;"
      "CREATE TABLE outbound_ids (id INTEGER NOT NULL, digest TEXT NOT NULL, "
      "message_id TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY (id, digest));",
  };
  // One step makes this 2. A step's position is the version it upgrades from, so new steps go at
  // the end and existing ones keep their place.
  constexpr int64_t kVersion = 1 + std::size(kSteps);
  for (;;) {
    auto version = SchemaVersion(conn);
    if (!version.ok()) return version.error();
    // The version is read again on every pass: a version 1 file runs kSteps[0], is stored as 2,
    // and the next pass returns here. A file with a higher version is accepted as it is.
    if (*version >= kVersion) return {};
    if (util::Error err = conn.Exec("BEGIN IMMEDIATE"); !err.ok()) return err;
    util::Error err = conn.ExecScript(kSteps[*version - 1]);
    if (err.ok()) {
      // Shares the transaction with the schema change, so a crash leaves both or neither.
      // Otherwise a repeated step would fail on columns that exist already.
      err = conn.Exec("INSERT OR REPLACE INTO journal_meta (key, value) VALUES ('version', ?)",
                      {std::to_string(*version + 1)});
    }
    if (err.ok()) err = conn.Exec("COMMIT");
    if (!err.ok()) {
      (void)conn.Exec("ROLLBACK");
      return err;
    }
  }
}

}  // namespace

RelayJournal::RelayJournal(std::unique_ptr<store::sqlite::Conn> conn) : conn_(std::move(conn)) {}
RelayJournal::~RelayJournal() = default;

util::Result<std::unique_ptr<RelayJournal>> RelayJournal::Open(const std::string& path) {
  store::sqlite::Options opts;
  opts.filename = path;
  opts.synchronous = "FULL";
  auto conn = store::sqlite::Conn::Open(opts);
  if (!conn.ok()) return util::Wrap(conn.error(), "failed to open {}", path);
  // These are the version 1 tables. A new file has no version row, counts as version 1 and gets
  // the later columns from Upgrade; adding those columns here would make its ALTER TABLE fail.
  if (util::Error err = (*conn)->ExecScript(
          "CREATE TABLE IF NOT EXISTS inbound (sender TEXT NOT NULL, id TEXT NOT NULL, "
          "inserted INTEGER NOT NULL, at INTEGER NOT NULL, PRIMARY KEY (sender, id));"
          "CREATE TABLE IF NOT EXISTS outbound_sent (id INTEGER NOT NULL, digest TEXT NOT NULL, "
          "at INTEGER NOT NULL, PRIMARY KEY (id, digest));"
          "CREATE TABLE IF NOT EXISTS journal_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
      !err.ok()) {
    return util::Wrap(err, "failed to prepare {}", path);
  }
  if (util::Error err = Upgrade(**conn); !err.ok()) {
    return util::Wrap(err, "failed to upgrade {}", path);
  }
  const int64_t cutoff =
      NowSeconds() - std::chrono::duration_cast<std::chrono::seconds>(kKeepFor).count();
  // Claims with inserted = 0 are kept whatever their age, since UnfinishedInbound must still
  // return them. The cutoff lies 30 * 24 * 3600 = 2592000 seconds back.
  for (const char* sql :
       {"DELETE FROM inbound WHERE at < ? AND inserted = 1",
        "DELETE FROM outbound_sent WHERE at < ?", "DELETE FROM outbound_ids WHERE at < ?"}) {
    if (util::Error err = (*conn)->Exec(sql, {cutoff}); !err.ok()) {
      return util::Wrap(err, "failed to prune {}", path);
    }
  }
  return std::unique_ptr<RelayJournal>(new RelayJournal(std::move(conn).value()));
}

// One queued write, shared by its caller and the batch that runs it. The running thread fills in
// result first and then sets done under mu_, so the caller may read result once it has seen done.
struct RelayJournal::PendingWrite {
  std::function<util::Error(store::sqlite::Conn&)> op;
  bool durable = true;
  util::Error result;
  bool done = false;
};

// Blocks until op has been dealt with, which is why the callers' lambdas can capture locals by
// reference. op may run on another caller's thread and runs with conn_mu_ held: it must use the
// connection it is given and must not call back into Write, WasSent or UnfinishedInbound, which
// would deadlock.
util::Error RelayJournal::Write(std::function<util::Error(store::sqlite::Conn&)> op, bool durable) {
  auto mine = std::make_shared<PendingWrite>();
  mine->op = std::move(op);
  mine->durable = durable;
  std::unique_lock<std::mutex> lk(mu_);
  queue_.push_back(mine);
  while (!mine->done) {
    // Another thread is running a batch. A write queued after that batch was taken is not part of
    // it, so after waking the loop tests done again, and one of the waiting threads runs the next
    // batch.
    if (writing_) {
      committed_.wait(lk);
      continue;
    }
    // Commit everything queued so far, ours included, in one transaction.
    writing_ = true;
    std::vector<std::shared_ptr<PendingWrite>> batch;
    // Leaves queue_ empty for new arrivals. mu_ is released during the disk work, so they can
    // gather for the next transaction.
    batch.swap(queue_);
    lk.unlock();
    {
      std::lock_guard<std::mutex> conn_lk(conn_mu_);
      const bool full = std::any_of(batch.begin(), batch.end(), [](auto& w) { return w->durable; });
      util::Error begin;
      // SQLite does not change this setting inside a transaction, so the switch comes before
      // BEGIN. A single durable write raises the whole batch to FULL.
      if (full != synchronous_full_) {
        begin = conn_->Exec(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        if (begin.ok()) synchronous_full_ = full;
      }
      if (begin.ok()) begin = conn_->Exec("BEGIN IMMEDIATE");
      // If the transaction could not start, no op runs and each write gets that error. Otherwise
      // an op's error goes to its own caller, and the ops after it still run.
      for (auto& w : batch) w->result = begin.ok() ? w->op(*conn_) : begin;
      if (begin.ok()) {
        if (util::Error commit = conn_->Exec("COMMIT"); !commit.ok()) {
          (void)conn_->Exec("ROLLBACK");  // the commit's error is what callers see
          // Writes that had succeeded now report the commit's error; those with an error of their
          // own keep it.
          for (auto& w : batch) {
            if (w->result.ok()) w->result = commit;
          }
        }
      }
    }
    lk.lock();
    for (auto& w : batch) w->done = true;
    writing_ = false;
    committed_.notify_all();
  }
  return mine->result;
}

util::Result<RelayJournal::Claim> RelayJournal::ClaimInbound(const std::string& sender,
                                                             const std::string& id,
                                                             InboundRow* row) {
  Claim claim = Claim::kNew;
  // A copy, because *row may be overwritten by the stored row while the original values are still
  // needed for the INSERT and as the fallback for reply_to.
  InboundRow mine = row ? *row : InboundRow{};
  util::Error err = Write([&](store::sqlite::Conn& conn) -> util::Error {
    {
      auto rows = conn.Query(
          "SELECT inserted, waktu, pengirim, pesan, kunci, reply_to FROM inbound "
          "WHERE sender = ? AND id = ?",
          {sender, id});
      if (!rows.ok()) return rows.error();
      if (rows->Next()) {
        claim = rows->Int(0) != 0 ? Claim::kDone : Claim::kInterrupted;
        // Claims made without row data have NULL in these columns; the caller's row then stays as
        // passed. A missing reply_to alone does not block the replacement.
        if (row && !rows->IsNull(1) && !rows->IsNull(2) && !rows->IsNull(3) && !rows->IsNull(4)) {
          *row = InboundRow{rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4),
                            rows->IsNull(5) ? mine.reply_to : rows->Text(5)};
        }
        return {};
      }
      if (!rows->Err().ok()) return rows->Err();
    }
    // The row columns stay NULL here, so UnfinishedInbound reports such a claim as not complete.
    if (!row) {
      return conn.Exec("INSERT INTO inbound (sender, id, inserted, at) VALUES (?, ?, 0, ?)",
                       {sender, id, NowSeconds()});
    }
    return conn.Exec(
        "INSERT INTO inbound (sender, id, inserted, at, waktu, pengirim, pesan, kunci, reply_to) "
        "VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?)",
        {sender, id, NowSeconds(), mine.waktu, mine.pengirim, mine.pesan, mine.kunci,
         mine.reply_to});
  });
  if (!err.ok()) return err;
  return claim;
}

util::Result<std::vector<RelayJournal::Unfinished>> RelayJournal::UnfinishedInbound() {
  std::lock_guard<std::mutex> lk(conn_mu_);
  // `at` counts whole seconds, so rowid orders the claims made within the same second.
  auto rows = conn_->Query(
      "SELECT sender, id, waktu, pengirim, pesan, kunci, reply_to FROM inbound "
      "WHERE inserted = 0 ORDER BY at, rowid");
  if (!rows.ok()) return rows.error();
  std::vector<Unfinished> out;
  while (rows->Next()) {
    Unfinished u;
    u.sender = rows->Text(0);
    u.id = rows->Text(1);
    // reply_to is left out of the test: without it the row still counts as complete and gets an
    // empty reply_to.
    u.complete = !rows->IsNull(2) && !rows->IsNull(3) && !rows->IsNull(4) && !rows->IsNull(5);
    if (u.complete) {
      u.row = InboundRow{rows->Text(2), rows->Text(3), rows->Text(4), rows->Text(5),
                         rows->IsNull(6) ? "" : rows->Text(6)};
    }
    out.push_back(std::move(u));
  }
  if (!rows->Err().ok()) return rows->Err();
  return out;
}

util::Result<std::string> RelayJournal::OutboundMessageID(int64_t id, const std::string& digest,
                                                          const std::string& fresh) {
  std::string chosen = fresh;
  // Lookup and insert share one transaction, so callers racing for the same row agree on one id.
  // If "A" is stored, a later call that offers "B" gets "A".
  util::Error err = Write([&](store::sqlite::Conn& conn) -> util::Error {
    {
      auto rows = conn.Query("SELECT message_id FROM outbound_ids WHERE id = ? AND digest = ?",
                             {id, digest});
      if (!rows.ok()) return rows.error();
      if (rows->Next()) {
        chosen = rows->Text(0);
        return {};
      }
      if (!rows->Err().ok()) return rows->Err();
    }
    return conn.Exec("INSERT INTO outbound_ids (id, digest, message_id, at) VALUES (?, ?, ?, ?)",
                     {id, digest, fresh, NowSeconds()});
  });
  if (!err.ok()) return err;
  return chosen;
}

util::Result<bool> RelayJournal::BeginRun() {
  bool unclean = false;
  util::Error err = Write([&](store::sqlite::Conn& conn) -> util::Error {
    {
      auto rows = conn.Query("SELECT value FROM journal_meta WHERE key = 'run'");
      if (!rows.ok()) return rows.error();
      // On the first run there is no such row, and unclean stays false. Calling BeginRun twice
      // without EndRun between them gives true the second time.
      if (rows->Next()) unclean = rows->Text(0) == "running";
      if (!rows->Err().ok()) return rows->Err();
    }
    return conn.Exec("INSERT OR REPLACE INTO journal_meta (key, value) VALUES ('run', 'running')");
  });
  if (!err.ok()) return err;
  return unclean;
}

util::Error RelayJournal::EndRun() {
  return Write([](store::sqlite::Conn& conn) {
    return conn.Exec("INSERT OR REPLACE INTO journal_meta (key, value) VALUES ('run', 'stopped')");
  });
}

util::Error RelayJournal::MarkInserted(const std::string& sender, const std::string& id) {
  return Write([&](store::sqlite::Conn& conn) {
    return conn.Exec("UPDATE inbound SET inserted = 1 WHERE sender = ? AND id = ?", {sender, id});
  });
}

util::Error RelayJournal::ReleaseInbound(const std::string& sender, const std::string& id) {
  return Write([&](store::sqlite::Conn& conn) {
    // With the claim gone, the next delivery of the same message is kNew again.
    return conn.Exec("DELETE FROM inbound WHERE sender = ? AND id = ?", {sender, id});
  });
}

std::string RelayJournal::RowDigest(int64_t id, const std::string& waktu, const std::string& untuk,
                                    const std::string& isi) {
  // The separators keep the field borders in the hash: without them "a" + "bc" and "ab" + "c"
  // would give the same digest. Changing this format would stop stored digests from matching their
  // rows.
  const std::string text = fmt::format("{}\x1f{}\x1f{}\x1f{}", id, waktu, untuk, isi);
  const auto digest = util::crypto::Sha256(util::AsBytes(text));
  return util::HexEncode(digest);
}

util::Error RelayJournal::MarkSent(int64_t id, const std::string& digest) {
  return Write(
      [&](store::sqlite::Conn& conn) {
        // REPLACE lets a row be marked twice: the second call renews `at` instead of failing on
        // the primary key.
        return conn.Exec("INSERT OR REPLACE INTO outbound_sent (id, digest, at) VALUES (?, ?, ?)",
                         {id, digest, NowSeconds()});
      },
      /*durable=*/false);
}

util::Result<bool> RelayJournal::WasSent(int64_t id, const std::string& digest) {
  // Waits for a running batch, so it sees that batch whole or not at all. A MarkSent that is still
  // queued is not seen.
  std::lock_guard<std::mutex> lk(conn_mu_);
  auto rows = conn_->Query("SELECT 1 FROM outbound_sent WHERE id = ? AND digest = ?", {id, digest});
  if (!rows.ok()) return rows.error();
  if (rows->Next()) return true;
  if (!rows->Err().ok()) return rows->Err();
  return false;
}

util::Error RelayJournal::ForgetSent(int64_t id, const std::string& digest) {
  return ForgetSent({{id, digest}});
}

util::Error RelayJournal::ForgetSent(const std::vector<std::pair<int64_t, std::string>>& rows) {
  return Write(
      [&](store::sqlite::Conn& conn) -> util::Error {
        for (const auto& [id, digest] : rows) {
          util::Error err =
              conn.Exec("DELETE FROM outbound_sent WHERE id = ? AND digest = ?", {id, digest});
          if (err.ok()) {
            // Without this, a later row with the same id and content would be sent under the old
            // message id.
            err = conn.Exec("DELETE FROM outbound_ids WHERE id = ? AND digest = ?", {id, digest});
          }
          if (!err.ok()) return err;
        }
        return {};
      },
      /*durable=*/false);
}

}  // namespace app
