// The relay's own record of what it has done with messages and outbox rows,
// kept in `relay.db` in the working folder. It closes the gaps that the
// reseller's tables cannot:
//   - a message the service delivers again (after a lost acknowledgement or
//     a restart) is not inserted into the inbox a second time;
//   - an outbox row that WhatsApp accepted but that could not be deleted
//     (database gone, gateway stopped) is not sent a second time: its delete
//     is retried instead.
// Inbound records are durable (SQLite, synchronous FULL) before the caller
// goes on, and hold everything needed to finish the inbox row: a claim
// left unfinished by a crash is finished on the next start, and the
// acknowledgement to the service waits for the claim. The message id chosen
// for an outbox row is durable before the row's first send, so every later
// attempt (after Stop/Start or a crash) sends under the same id. Outbound records are written to
// the journal's log file without waiting for the disk: they outlive the gateway being killed or
// crashing, which is what they guard against (a flush per row would cost more than the send
// itself), and only a power loss within moments of the send could take one back. Writes of
// concurrent callers share one transaction (group commit): the send tasks of many outbox rows do
// not queue behind each other. All calls are thread-safe.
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
  // What the inbox row of a claimed message is made of.
  struct InboundRow {
    std::string waktu;     // receive time text
    std::string pengirim;  // the stored sender number
    std::string pesan;     // the text
    std::string kunci;     // the key text (its digest is the server's)
    std::string reply_to;  // where replies go (a JID in text form)
  };
  struct Unfinished {
    std::string sender;
    std::string id;
    InboundRow row;
    bool complete = false;  // false for claims of older versions: no row data
  };
  // Records that the message `id` from `sender` (one key per person) is
  // being relayed, with its row. For a claim that exists already, `row` is
  // replaced by the stored row (so a repeat finishes the same row).
  util::Result<Claim> ClaimInbound(const std::string& sender, const std::string& id,
                                   InboundRow* row = nullptr);
  util::Error MarkInserted(const std::string& sender, const std::string& id);
  // Forgets a claim whose insert failed (the sender was told to send again).
  util::Error ReleaseInbound(const std::string& sender, const std::string& id);
  // Claims never marked inserted, oldest first.
  util::Result<std::vector<Unfinished>> UnfinishedInbound();

  // The message id of an outbox row: the one recorded before, else
  // `fresh`, recorded (durably) before it is returned.
  util::Result<std::string> OutboundMessageID(int64_t id, const std::string& digest,
                                              const std::string& fresh);

  // Whether the last run ended without "Stop" (killed, crashed): then the
  // messages the service held for the gateway meanwhile are its own, not
  // stale orders. Marks this run as running.
  util::Result<bool> BeginRun();
  util::Error EndRun();

  // An outbox row is identified by its id and a digest of its content, so a
  // reused id of a different row is not mistaken for it.
  static std::string RowDigest(int64_t id, const std::string& waktu, const std::string& untuk,
                               const std::string& isi);
  util::Error MarkSent(int64_t id, const std::string& digest);
  util::Result<bool> WasSent(int64_t id, const std::string& digest);
  // Forgets the row's send record and its message id (the row is deleted).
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
