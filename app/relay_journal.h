// The relay's own record of what it has done with messages and outbox rows,
// kept in `relay.db` in the working folder. It closes the gaps that the
// reseller's tables cannot:
//   - a message the service delivers again (after a lost acknowledgement or
//     a restart) is not inserted into the inbox a second time;
//   - an outbox row that WhatsApp accepted but that could not be deleted
//     (database gone, gateway stopped) is not sent a second time: its delete
//     is retried instead.
// Inbound records are durable (SQLite, synchronous FULL) before the caller
// goes on. Outbound records are written to the journal's log file without
// waiting for the disk: they outlive the gateway being killed or crashing,
// which is what they guard against (a flush per row would cost more than
// the send itself), and only a power loss within moments of the send could
// take one back. Writes of concurrent callers share one transaction (group
// commit): the send tasks of many outbox rows do not queue behind each
// other. All calls are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace store::sqlite {
class Conn;
}

namespace app {

inline constexpr const char* kRelayJournalFile = "relay.db";

class RelayJournal {
 public:
  static util::Result<std::unique_ptr<RelayJournal>> Open(const std::string& path);
  ~RelayJournal();

  enum class Claim {
    kNew,          // first sight: go on and mark it inserted afterwards
    kDone,         // inserted before: do nothing
    kInterrupted,  // claimed before but never marked: the insert may or may not have happened
  };
  // Records that the message `id` from `sender` is being relayed.
  util::Result<Claim> ClaimInbound(const std::string& sender, const std::string& id);
  util::Error MarkInserted(const std::string& sender, const std::string& id);
  // Forgets a claim whose insert failed (the sender was told to send again).
  util::Error ReleaseInbound(const std::string& sender, const std::string& id);

  // An outbox row is identified by its id and a digest of its content, so a
  // reused id of a different row is not mistaken for it.
  static std::string RowDigest(int64_t id, const std::string& waktu, const std::string& untuk,
                               const std::string& isi);
  util::Error MarkSent(int64_t id, const std::string& digest);
  util::Result<bool> WasSent(int64_t id, const std::string& digest);
  util::Error ForgetSent(int64_t id, const std::string& digest);
  // The same for several rows (id and digest) in one transaction.
  util::Error ForgetSent(const std::vector<std::pair<int64_t, std::string>>& rows);

 private:
  explicit RelayJournal(std::unique_ptr<store::sqlite::Conn> conn);
  // Runs op in the next transaction and returns once that transaction is
  // committed (op's own error, or the commit's); flushed to disk first when
  // `durable` (or when any write sharing the transaction is).
  util::Error Write(std::function<util::Error(store::sqlite::Conn&)> op, bool durable = true);

  struct PendingWrite;
  std::mutex mu_;  // the queue below
  std::condition_variable committed_;
  std::vector<std::shared_ptr<PendingWrite>> queue_;
  bool writing_ = false;  // a caller is running a transaction for the queue
  std::mutex conn_mu_;    // every use of conn_
  std::unique_ptr<store::sqlite::Conn> conn_;
  bool synchronous_full_ = true;  // the connection's setting; guarded by conn_mu_
};

}  // namespace app
