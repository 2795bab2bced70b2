// The inbound relay: every WhatsApp text a person sends to the linked
// account becomes one row of the reseller's inbox table and is answered
// with the configured reply once the row is stored.
//
// Exactly once: the message is claimed in the relay journal, with the row
// it makes, before anything else, and the client acknowledges it to the
// service only after the handler returns (synchronous acknowledgement). A
// message the service delivers again is skipped or, when the gateway died
// midway, its claim is finished: the row is looked for first and written
// only when it is not there. Claims left unfinished are finished at the
// next start (FinishUnfinished).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/database.h"
#include "app/gateway.h"
#include "app/numbers.h"
#include "app/relay_journal.h"
#include "app/reply_queue.h"
#include "types/events/event.h"

namespace app {

// The local time in the inbox's form "YYYY/MM/DD HH:MM:SS".
std::string ReceiveTimeText(std::chrono::system_clock::time_point when);

// Inserts one inbox row for a message from `sender` (the number as stored,
// see StoredNumber). True when inserted.
bool InsertMessage(const std::string& sender, const std::string& text,
                   const std::string& jalurharga, const DbHandle& db, const Config& cfg);

// Which messages of a start are stale orders (sent while the gateway was
// stopped). The service itself tells: what it held for the gateway comes
// before the end of its offline delivery, everything after is live. What
// it held is relayed only when the last run was killed or crashed (the
// messages are then the gateway's own, some delivered before the crash).
struct StartFilter {
  std::atomic<bool> live{false};  // the service's offline delivery has ended
  bool accept_held = false;       // the last run ended without "Stop"
};

struct WhatsAppHandler {
  std::shared_ptr<WhatsAppSession> Client;
  DbHandle Db;
  app::Config Config;
  std::string Jalurharga;
  std::function<void(const std::string&)> PrintLog;
  std::function<void()> LoggedOut;
  // When the handler was built (the PC's clock); with a Start filter only
  // consulted for what the service delivers before its offline delivery
  // ends.
  std::chrono::system_clock::time_point StartedTime;
  std::shared_ptr<StartFilter> Start;
  // Keeps a message the service delivers again from being inserted twice;
  // without it (the file could not be opened) every delivery is inserted.
  std::shared_ptr<RelayJournal> Journal;
  // Where replies leave from; without it they are sent by the handler
  // itself.
  std::shared_ptr<ReplyQueue> Replies;
  // The clock of the receive time (tests inject one).
  std::function<std::chrono::system_clock::time_point()> Now;
  // Tests: called at named points of the relay of one message ("claimed",
  // "inserted", "marked").
  std::function<void(const char* point)> Hook;
  // Benchmarks: told how long each relayed message took in all, in the
  // reply and in the insert (the rest is the relay's own work).
  struct Timings {
    std::chrono::steady_clock::duration total{}, reply{}, insert{};
  };
  std::function<void(const Timings&)> Measured;
  // The operator's view: told of every text relayed (stored in the inbox or
  // not; not of a repeat skipped), and of every event other than a message
  // (the connection's changes), before the handler acts on it.
  std::function<void(const RelayJournal::InboundRow& row, bool stored)> Relayed;
  std::function<void(const events::Event& evt)> Observe;

  // For AddEventHandler: handles Message, OfflineSyncCompleted and
  // LoggedOut events, ignores the rest. Runs on the client's event
  // delivery, one event at a time.
  void WhatsappEventHandler(const events::Event& evt);

  // A reply that waits for the connection.
  struct PendingReply {
    std::string key;
    types::JID to;
    std::string text;
  };
  // Finishes every claim left unfinished by an earlier run: its row is
  // written unless it is there already. Runs before the client connects,
  // so a delivery again cannot race it; the answers to the senders are
  // returned, to be sent once connected (SendReplies).
  std::vector<PendingReply> FinishUnfinished();
  void SendReplies(const std::vector<PendingReply>& replies);

 private:
  enum class Outcome { kInserted, kFailed, kUnknown };
  Outcome StoreRow(const RelayJournal::InboundRow& row, bool look_first);
  void Conclude(const std::string& key, const std::string& id, const RelayJournal::InboundRow& row,
                Outcome outcome, bool claimed, Timings* timings,
                std::vector<PendingReply>* deferred = nullptr);
  void Reply(const std::string& key, const types::JID& to, const std::string& text,
             Timings* timings, std::vector<PendingReply>* deferred = nullptr);
  void At(const char* point) const {
    if (Hook) Hook(point);
  }
};

}  // namespace app
