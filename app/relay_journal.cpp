#include "app/relay_journal.h"

#include <algorithm>
#include <chrono>

#include "store/sqlstore/sqlite.h"
#include "util/crypto.h"
#include "util/format.h"

namespace app {

namespace {

// Records older than this are of no use any more: the service does not
// deliver a message again after days, and the outbox only returns rows of
// the current day.
constexpr auto kKeepFor = std::chrono::hours(24 * 30);

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  if (util::Error err = (*conn)->ExecScript(
          "CREATE TABLE IF NOT EXISTS inbound (sender TEXT NOT NULL, id TEXT NOT NULL, "
          "inserted INTEGER NOT NULL, at INTEGER NOT NULL, PRIMARY KEY (sender, id));"
          "CREATE TABLE IF NOT EXISTS outbound_sent (id INTEGER NOT NULL, digest TEXT NOT NULL, "
          "at INTEGER NOT NULL, PRIMARY KEY (id, digest));");
      !err.ok()) {
    return util::Wrap(err, "failed to prepare {}", path);
  }
  const int64_t cutoff =
      NowSeconds() - std::chrono::duration_cast<std::chrono::seconds>(kKeepFor).count();
  for (const char* sql :
       {"DELETE FROM inbound WHERE at < ?", "DELETE FROM outbound_sent WHERE at < ?"}) {
    if (util::Error err = (*conn)->Exec(sql, {cutoff}); !err.ok()) {
      return util::Wrap(err, "failed to prune {}", path);
    }
  }
  return std::unique_ptr<RelayJournal>(new RelayJournal(std::move(conn).value()));
}

struct RelayJournal::PendingWrite {
  std::function<util::Error(store::sqlite::Conn&)> op;
  bool durable = true;
  util::Error result;
  bool done = false;
};

util::Error RelayJournal::Write(std::function<util::Error(store::sqlite::Conn&)> op, bool durable) {
  auto mine = std::make_shared<PendingWrite>();
  mine->op = std::move(op);
  mine->durable = durable;
  std::unique_lock<std::mutex> lk(mu_);
  queue_.push_back(mine);
  while (!mine->done) {
    if (writing_) {
      committed_.wait(lk);
      continue;
    }
    // Commit everything queued so far, ours included, in one transaction.
    writing_ = true;
    std::vector<std::shared_ptr<PendingWrite>> batch;
    batch.swap(queue_);
    lk.unlock();
    {
      std::lock_guard<std::mutex> conn_lk(conn_mu_);
      const bool full = std::any_of(batch.begin(), batch.end(), [](auto& w) { return w->durable; });
      util::Error begin;
      if (full != synchronous_full_) {
        begin = conn_->Exec(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        if (begin.ok()) synchronous_full_ = full;
      }
      if (begin.ok()) begin = conn_->Exec("BEGIN IMMEDIATE");
      for (auto& w : batch) w->result = begin.ok() ? w->op(*conn_) : begin;
      if (begin.ok()) {
        if (util::Error commit = conn_->Exec("COMMIT"); !commit.ok()) {
          (void)conn_->Exec("ROLLBACK");  // the commit's error is what callers see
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
                                                             const std::string& id) {
  Claim claim = Claim::kNew;
  util::Error err = Write([&](store::sqlite::Conn& conn) -> util::Error {
    {
      auto rows =
          conn.Query("SELECT inserted FROM inbound WHERE sender = ? AND id = ?", {sender, id});
      if (!rows.ok()) return rows.error();
      if (rows->Next()) {
        claim = rows->Int(0) != 0 ? Claim::kDone : Claim::kInterrupted;
        return {};
      }
      if (!rows->Err().ok()) return rows->Err();
    }
    return conn.Exec("INSERT INTO inbound (sender, id, inserted, at) VALUES (?, ?, 0, ?)",
                     {sender, id, NowSeconds()});
  });
  if (!err.ok()) return err;
  return claim;
}

util::Error RelayJournal::MarkInserted(const std::string& sender, const std::string& id) {
  return Write([&](store::sqlite::Conn& conn) {
    return conn.Exec("UPDATE inbound SET inserted = 1 WHERE sender = ? AND id = ?", {sender, id});
  });
}

util::Error RelayJournal::ReleaseInbound(const std::string& sender, const std::string& id) {
  return Write([&](store::sqlite::Conn& conn) {
    return conn.Exec("DELETE FROM inbound WHERE sender = ? AND id = ?", {sender, id});
  });
}

std::string RelayJournal::RowDigest(int64_t id, const std::string& waktu, const std::string& untuk,
                                    const std::string& isi) {
  const std::string text = fmt::format("{}\x1f{}\x1f{}\x1f{}", id, waktu, untuk, isi);
  const auto digest = util::crypto::Sha256(util::AsBytes(text));
  return util::HexEncode(digest);
}

util::Error RelayJournal::MarkSent(int64_t id, const std::string& digest) {
  return Write(
      [&](store::sqlite::Conn& conn) {
        return conn.Exec("INSERT OR REPLACE INTO outbound_sent (id, digest, at) VALUES (?, ?, ?)",
                         {id, digest, NowSeconds()});
      },
      /*durable=*/false);
}

util::Result<bool> RelayJournal::WasSent(int64_t id, const std::string& digest) {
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
          if (!err.ok()) return err;
        }
        return {};
      },
      /*durable=*/false);
}

}  // namespace app
