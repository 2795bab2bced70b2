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
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

bool InsertMessage(const std::string& sender, const std::string& text,
                   const std::string& jalurharga, const DbHandle& db, const Config& cfg) {
  const std::string waktu = ReceiveTimeText(std::chrono::system_clock::now());
  std::string pengirim = sender;
  if (pengirim.size() < 3) {
    Diagnostic("sender has fewer than 3 characters");
  } else {
    pengirim = "0" + pengirim.substr(2);
  }
  const std::string kunci = pengirim + waktu + text + jalurharga;
  if (util::Error err = InsertPesanTerima(db, waktu, cfg.UserTerminal, pengirim, text, kunci);
      !err.ok()) {
    Diagnostic("Error inserting message:  " + err.Message());
    return false;
  }
  return true;
}

namespace {

std::string MessageText(const WAWebProtobufsE2E::Message* msg) {
  if (msg == nullptr) return "";
  if (!msg->conversation().empty() && !msg->has_extendedtextmessage()) return msg->conversation();
  if (msg->has_extendedtextmessage()) return msg->extendedtextmessage().text();
  return "";
}

}  // namespace

void WhatsAppHandler::WhatsappEventHandler(const events::Event& evt) {
  if (const auto* m = events::As<events::Message>(evt)) {
    const types::MessageInfo& info = m->Info;
    // The service's time stamps have whole seconds: a message of the same
    // second as the start is not older than the start.
    const auto started = std::chrono::floor<std::chrono::seconds>(StartedTime);
    if (info.Timestamp < started || info.IsGroup || m->IsEdit || info.IsFromMe) return;
    using SteadyClock = std::chrono::steady_clock;
    const auto begin = SteadyClock::now();
    Timings timings;
    const std::string text = MessageText(m->Message.get());
    const std::string sender_key = info.Sender.ToNonAD().String();

    // A message the service delivers again is relayed once.
    std::optional<RelayJournal::Claim> claim;
    if (Journal) {
      auto c = Journal->ClaimInbound(sender_key, info.ID);
      if (!c.ok()) {
        // Keep the message rather than lose it; a repeat may then be doubled.
        WriteLog(fmt::format("Error mencatat pesan {}: {}", info.ID, c.error()));
      } else if (*c == RelayJournal::Claim::kDone) {
        Diagnostic(
            fmt::format("Message {} from {} was relayed before; skipping it", info.ID, sender_key));
        return;
      } else {
        claim = *c;
        if (*c == RelayJournal::Claim::kInterrupted) {
          WriteLog(fmt::format(
              "Pesan {} dari {} terputus saat diproses sebelumnya; disimpan lagi, periksa duplikat",
              info.ID, sender_key));
        }
      }
    }

    if (!Config.PesanProses.empty() && Client) {
      const auto t = SteadyClock::now();
      (void)Client->SendText(info.Sender, Config.PesanProses);  // the reply is best effort
      timings.reply = SteadyClock::now() - t;
    }
    const auto t = SteadyClock::now();
    const bool inserted = InsertMessage(info.Sender.User, text, Jalurharga, Db, Config);
    timings.insert = SteadyClock::now() - t;
    if (claim) {
      util::Error jerr = inserted ? Journal->MarkInserted(sender_key, info.ID)
                                  : Journal->ReleaseInbound(sender_key, info.ID);
      if (!jerr.ok()) WriteLog(fmt::format("Error mencatat pesan {}: {}", info.ID, jerr));
    }
    if (!inserted && Client) {
      (void)Client->SendText(info.Sender, "Gagal mengirim pesan");  // best effort, as the reply
    }
    if (Measured) {
      timings.total = SteadyClock::now() - begin;
      Measured(timings);
    }
    return;
  }
  if (events::Is<events::LoggedOut>(evt)) {
    if (PrintLog) PrintLog("Login Hilang. Silahkan Start Kembali");
    if (Client && Client->IsConnected()) (void)Client->Logout();  // the login is gone either way
    if (LoggedOut) LoggedOut();
  }
}

}  // namespace app
