/*
 * Turns one incoming message event into one inbox row and one reply. WhatsappEventHandler filters
 * the event, builds the row and claims it in the journal; StoreRow writes it, and Conclude turns
 * the outcome into journal state, an observer call and an answer. FinishUnfinished runs the same
 * StoreRow and Conclude pair over rows kept by an earlier run, but collects the answers for
 * SendReplies. The order of claim, insert and mark matters: if the process ends between two of
 * them, the open claim makes the next run look before it writes.
 */
#include "app/whatsapp_handler.h"

#include <ctime>

#include "app/logs.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "types/events/connection.h"
#include "types/events/message.h"
#include "util/format.h"

namespace app {

std::string ReceiveTimeText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
#ifdef _WIN32
  // Both variants fill the caller's own struct instead of the shared buffer of std::localtime;
  // their arguments come in opposite order.
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 is held as 124 and 2 and printed as
  // 2024/03/05.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

namespace {

// The inbox key text: sender, receive time, text and price route.
std::string KeyText(const std::string& pengirim, const std::string& waktu, const std::string& text,
                    const std::string& jalurharga) {
  // The receive time is part of the key, so a row finished later must keep its first time; a new
  // clock reading would give another key and the look-up would miss the row.
  return pengirim + waktu + text + jalurharga;
}

// Extended text wins whenever it is present, even if empty; a message with neither kind of text
// gives an empty string.
std::string MessageText(const WAWebProtobufsE2E::Message* msg) {
  if (msg == nullptr) return "";
  if (!msg->conversation().empty() && !msg->has_extendedtextmessage()) return msg->conversation();
  if (msg->has_extendedtextmessage()) return msg->extendedtextmessage().text();
  return "";
}

}  // namespace

// A single direct insert without journal, look-up or reply. False covers every insert error, also
// one that leaves the outcome unknown.
bool InsertMessage(const std::string& sender, const std::string& text,
                   const std::string& jalurharga, const DbHandle& db, const Config& cfg) {
  const std::string waktu = ReceiveTimeText(std::chrono::system_clock::now());
  if (sender.size() < 3) Diagnostic("sender has fewer than 3 characters");
  if (util::Error err = InsertPesanTerima(db, waktu, cfg.UserTerminal, sender, text,
                                          KeyText(sender, waktu, text, jalurharga));
      !err.ok()) {
    Diagnostic("Error inserting message:  " + err.Message());
    return false;
  }
  return true;
}

// kInserted means the row is in the table, whether written now or found there. Example: an insert
// with unknown outcome, a look that finds nothing, then a second insert that succeeds gives
// kInserted.
WhatsAppHandler::Outcome WhatsAppHandler::StoreRow(const RelayJournal::InboundRow& row,
                                                   bool look_first) {
  // Looking needs a working database; an answer that cannot be had leaves
  // the outcome unknown, never "failed": the row may exist.
  auto look = [&]() -> std::optional<bool> {
    auto has = HasPesanTerima(Db, Config.UserTerminal, row.pengirim, row.kunci);
    if (!has.ok()) {
      WriteLog(fmt::format("Error memeriksa pesan dari {}: {}", row.pengirim, has.error()));
      return std::nullopt;
    }
    return *has;
  };
  if (look_first) {
    auto has = look();
    if (!has) return Outcome::kUnknown;
    if (*has) return Outcome::kInserted;
  }
  // An insert whose connection was lost after it was sent is looked for; if
  // it is not there, it did not happen and is tried once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (row.pengirim.size() < 3) Diagnostic("sender has fewer than 3 characters");
    util::Error err =
        InsertPesanTerima(Db, row.waktu, Config.UserTerminal, row.pengirim, row.pesan, row.kunci);
    if (err.ok()) return Outcome::kInserted;
    Diagnostic("Error inserting message:  " + err.Message());
    // Any other error counts as a definite no, which lets Conclude give up the claim.
    if (!util::Is(err, ErrOutcomeUnknown())) return Outcome::kFailed;
    auto has = look();
    if (!has) return Outcome::kUnknown;
    if (*has) return Outcome::kInserted;
  }
  // Both inserts ended unknown and neither look found the row. Answering unknown keeps the claim,
  // so the next start tries again.
  return Outcome::kUnknown;
}

// The deferred list is tested before Client, so answers can be collected while there is no client
// yet. Only the direct send adds to the reply timing; the queue's does not.
void WhatsAppHandler::Reply(const std::string& key, const types::JID& to, const std::string& text,
                            Timings* timings, std::vector<PendingReply>* deferred) {
  if (deferred) {
    deferred->push_back(PendingReply{key, to, text});
    return;
  }
  if (!Client) return;
  if (Replies) {
    Replies->Send(Client, key, to, text);
    return;
  }
  const auto t = std::chrono::steady_clock::now();
  (void)Client->SendText(to, text);  // replies are best effort
  if (timings) timings->reply += std::chrono::steady_clock::now() - t;
}

void WhatsAppHandler::Conclude(const std::string& key, const std::string& id,
                               const RelayJournal::InboundRow& row, Outcome outcome, bool claimed,
                               Timings* timings, std::vector<PendingReply>* deferred) {
  types::JID to;
  // An address that does not parse leaves `to` at its default. The outcome is recorded even when
  // there is nobody to answer.
  if (auto parsed = types::ParseJID(row.reply_to); parsed.ok()) to = *parsed;
  switch (outcome) {
    case Outcome::kInserted:
      At("inserted");
      // Without a journal, or after a failed claim, claimed is false; this test also keeps a null
      // Journal from being dereferenced.
      if (claimed) {
        // Marked only after the insert: marking first could lose the row if the process ended in
        // between. A failed mark is logged and the reply still goes out.
        if (util::Error err = Journal->MarkInserted(key, id); !err.ok()) {
          WriteLog(fmt::format("Error mencatat pesan {}: {}", id, err));
        }
      }
      At("marked");
      if (Relayed) Relayed(row, true);
      if (!Config.PesanProses.empty() && !to.IsEmpty())
        Reply(key, to, Config.PesanProses, timings, deferred);
      return;
    case Outcome::kFailed:
      if (Relayed) Relayed(row, false);
      if (claimed) {
        if (util::Error err = Journal->ReleaseInbound(key, id); !err.ok()) {
          WriteLog(fmt::format("Error mencatat pesan {}: {}", id, err));
        }
      }
      if (!to.IsEmpty()) Reply(key, to, "Gagal mengirim pesan", timings, deferred);
      return;
    case Outcome::kUnknown:
      // The observer hears "not stored", but the sender gets no answer, since neither success nor
      // failure is certain.
      if (Relayed) Relayed(row, false);
      // The row may exist: the claim stays, and the next start finishes it.
      WriteLog(
          fmt::format("Pesan {} dari {} belum pasti tersimpan; diselesaikan saat Start berikutnya",
                      id, row.pengirim));
      return;
  }
}

void WhatsAppHandler::WhatsappEventHandler(const events::Event& evt) {
  if (const auto* m = events::As<events::Message>(evt)) {
    const types::MessageInfo& info = m->Info;
    // Dropped before any claim, so these leave no trace in the journal.
    if (info.IsGroup || m->IsEdit || info.IsFromMe) return;
    // The service's time stamps have whole seconds: a message of the same
    // second as the start is not older than the start.
    const bool older = info.Timestamp < std::chrono::floor<std::chrono::seconds>(StartedTime);
    // With a filter, a message is dropped only if it is older, the service is not live yet and
    // held messages are not accepted; without one, age alone decides. For a start at 10:00:05.7, a
    // stamp of 10:00:05 passes and 10:00:04 is older.
    if (Start ? (!Start->live.load() && !Start->accept_held && older) : older) return;

    using SteadyClock = std::chrono::steady_clock;
    const auto begin = SteadyClock::now();
    Timings timings;
    // The result has three uses: `stored` goes into the row, `key` names the sender in the journal
    // and the reply queue, and `reply_to` is the address to answer.
    const SenderNumber who = ResolveSender(info, [&](const types::JID& lid) {
      return Client ? Client->PhoneForLID(lid) : std::nullopt;
    });
    const std::string text = MessageText(m->Message.get());
    RelayJournal::InboundRow row;
    row.waktu = ReceiveTimeText(Now ? Now() : std::chrono::system_clock::now());
    row.pengirim = who.stored;
    row.pesan = text;
    row.kunci = KeyText(who.stored, row.waktu, text, Jalurharga);
    // Kept as text in the row so that a later run can still answer the sender; Conclude parses it
    // back.
    row.reply_to = who.reply_to.String();

    // A message the service delivers again is relayed once.
    bool claimed = false;
    bool interrupted = false;
    if (Journal) {
      auto c = Journal->ClaimInbound(who.key, info.ID, &row);
      if (!c.ok()) {
        // Keep the message rather than lose it; a repeat may then be doubled.
        WriteLog(fmt::format("Error mencatat pesan {}: {}", info.ID, c.error()));
      } else if (*c == RelayJournal::Claim::kDone) {
        Diagnostic(
            fmt::format("Message {} from {} was relayed before; skipping it", info.ID, who.key));
        return;
      } else {
        claimed = true;
        // Only an interrupted claim may already have its row, so a fresh one skips the look and
        // goes straight to the insert.
        interrupted = *c == RelayJournal::Claim::kInterrupted;
        if (interrupted) {
          Diagnostic(fmt::format("Message {} from {} was interrupted before; finishing it", info.ID,
                                 who.key));
        }
      }
    }
    At("claimed");
    const auto t = SteadyClock::now();
    const Outcome outcome = StoreRow(row, /*look_first=*/interrupted);
    timings.insert = SteadyClock::now() - t;
    Conclude(who.key, info.ID, row, outcome, claimed, &timings);
    if (Measured) {
      timings.total = SteadyClock::now() - begin;
      Measured(timings);
    }
    return;
  }
  if (Observe) Observe(evt);
  if (events::Is<events::OfflineSyncCompleted>(evt)) {
    // From here on the age test no longer drops anything.
    if (Start) Start->live.store(true);
    return;
  }
  if (events::Is<events::LoggedOut>(evt)) {
    if (PrintLog) PrintLog("Login Hilang. Silahkan Start Kembali");
    if (Client && Client->IsConnected()) (void)Client->Logout();  // the login is gone either way
    if (LoggedOut) LoggedOut();
  }
}

// Passes no deferred list, so the replies really leave now. Client must be set first, as Reply
// drops them without one.
void WhatsAppHandler::SendReplies(const std::vector<PendingReply>& replies) {
  for (const PendingReply& r : replies) Reply(r.key, r.to, r.text, nullptr);
}

std::vector<WhatsAppHandler::PendingReply> WhatsAppHandler::FinishUnfinished() {
  std::vector<PendingReply> replies;
  if (!Journal) return replies;
  auto unfinished = Journal->UnfinishedInbound();
  if (!unfinished.ok()) {
    WriteLog(fmt::format("Error membaca catatan pesan: {}", unfinished.error()));
    return replies;
  }
  for (const RelayJournal::Unfinished& u : *unfinished) {
    // Claims of older versions hold no row: a delivery again finishes them.
    if (!u.complete) continue;
    Diagnostic(fmt::format("Finishing message {} from {}", u.id, u.sender));
    // The earlier run may have ended on either side of its insert, hence the look first. The claim
    // comes from the journal, so Conclude may mark or release it.
    Conclude(u.sender, u.id, u.row, StoreRow(u.row, /*look_first=*/true), /*claimed=*/true, nullptr,
             &replies);
  }
  return replies;
}

}  // namespace app
