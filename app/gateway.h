// The gateway's process-wide state and the actions behind the main window's
// buttons. The state is written by the "Start" sequence and read by the
// other tasks, always under one lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/database.h"
#include "app/relay_journal.h"
#include "types/jid.h"

namespace app {

class OutboundDispatcher;

// How one text is sent.
struct SendParams {
  // The message id; empty: a new one.
  std::string message_id;
  // The send gives up (fails) after this long.
  std::chrono::milliseconds deadline{std::chrono::seconds(60)};
};

// What the buttons need of the WhatsApp side: the session start-up plugs a
// messaging client in behind this.
class WhatsAppSession {
 public:
  virtual ~WhatsAppSession() = default;
  virtual bool IsConnected() const = 0;
  // Waits until the session is connected and logged in, at most `timeout`;
  // whether it is.
  virtual bool WaitForConnection(std::chrono::milliseconds /*timeout*/) { return IsConnected(); }
  virtual void Disconnect() = 0;
  virtual util::Error Logout() = 0;
  // Sends a message whose only content is the conversation text; ok once
  // the service acknowledged it. Safe to call from several tasks at once.
  virtual util::Error SendText(const types::JID& to, const std::string& text,
                               const SendParams& params) = 0;
  util::Error SendText(const types::JID& to, const std::string& text) {
    return SendText(to, text, SendParams{});
  }
  // A new message id for a send that must be repeatable under the same id;
  // empty when the session leaves that to each send.
  virtual std::string NewMessageID() { return ""; }
  // The phone-number address of a hidden-id address, when known.
  virtual std::optional<types::JID> PhoneForLID(const types::JID& /*lid*/) { return std::nullopt; }
};

class Gateway {
 public:
  static Gateway& Instance();
  Gateway();
  ~Gateway();

  // The "Start" sequence: configuration, reseller database, price route,
  // then the WhatsApp session start-up.
  void Start();
  // "Stop": disconnects a connected client; always logs "WhatsApp Terhenti".
  void Stop();
  // "Logout": unlinks a connected client, or tells the operator to start.
  void Logout();

  Config ActiveConfig() const;
  DbHandle Database() const;
  std::string JalurHarga() const;
  std::shared_ptr<WhatsAppSession> Session() const;
  void SetSession(std::shared_ptr<WhatsAppSession> session);

  // The relay's journal (relay.db in the working folder), opened on first
  // use; null when it cannot be opened (the error is logged), in which case
  // the relay works without its protection against repeats.
  std::shared_ptr<RelayJournal> Journal();
  // Starts the outbound dispatcher's poller (replacing a running one).
  void ReadMessages();
  // Stops the poller, if one runs.
  void StopReadMessages();
  bool PollerRunning() const;
  // Tests: called after every poll of the outbox with whether it could be
  // read. Set it before the first ReadMessages.
  void SetPollHookForTest(std::function<void(bool read)> hook);
  // Benchmarks: passed to the event handler of the next "Start" (see
  // WhatsAppHandler::Measured).
  using InboundTimingsHook = std::function<void(std::chrono::steady_clock::duration total,
                                                std::chrono::steady_clock::duration reply,
                                                std::chrono::steady_clock::duration insert)>;
  void SetInboundTimingsHookForTest(InboundTimingsHook hook);
  InboundTimingsHook InboundTimingsHookForTest() const;
  // Tests: passed to the event handler of the next "Start" (see
  // WhatsAppHandler::Hook).
  void SetInboundHookForTest(std::function<void(const char* point)> hook);
  std::function<void(const char* point)> InboundHookForTest() const;

  // The last step of "Start" (the WhatsApp session start-up). Until it is
  // set, "Start" ends after reading the price route.
  using StartStep = std::function<void(Gateway&)>;
  void SetStartWhatsapp(StartStep step);

  // Tests only: back to the initial state.
  void ResetForTest();

 private:
  mutable std::mutex mu_;
  Config config_;
  DbHandle db_;
  std::string jalur_harga_;
  std::shared_ptr<WhatsAppSession> session_;
  StartStep start_whatsapp_;
  std::mutex start_mu_;          // one "Start" sequence at a time
  mutable std::mutex relay_mu_;  // opens the journal and the dispatcher once
  std::shared_ptr<RelayJournal> journal_;
  bool journal_tried_ = false;
  std::unique_ptr<OutboundDispatcher> outbound_;
  std::function<void(bool)> poll_hook_;            // guarded by relay_mu_
  InboundTimingsHook inbound_timings_hook_;        // guarded by relay_mu_
  std::function<void(const char*)> inbound_hook_;  // guarded by relay_mu_
};

}  // namespace app
