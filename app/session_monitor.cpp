/*
 * Maps connection events to a state in Status and, for most kinds, a log line telling the operator
 * what to do. Observe reads the current state once, tests the event against one kind after another
 * and returns at the first match, so an event of another kind changes nothing. Connected and
 * Disconnected are ignored while the state is settled, whereas a replaced session, a logout, a ban
 * or an outdated client overwrites whatever state is there.
 */
#include "app/session_monitor.h"

#include "types/events/connection.h"
#include "util/format.h"

namespace app {

// Seconds are dropped from one minute up, and minutes once there is a whole day: 90061 gives "1
// hari 1 jam" and 3660 gives "1 jam 1 menit".
std::string DurationText(std::chrono::seconds d) {
  const long long s = d.count();
  if (s < 60) return fmt::format("{} detik", s);
  const long long days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60;
  std::string out;
  if (days > 0) out += fmt::format("{} hari", days);
  if (hours > 0) out += fmt::format("{}{} jam", out.empty() ? "" : " ", hours);
  if (minutes > 0 && days == 0) out += fmt::format("{}{} menit", out.empty() ? "" : " ", minutes);
  return out;
}

void SessionMonitor::Observe(const events::Event& evt) const {
  if (!Status) return;
  auto print = [&](const std::string& text) {
    // Without a callback only the log line is lost; the state changes still happen.
    if (PrintLog) PrintLog(text);
  };
  const WaState now = Status->WhatsApp();
  // States the client does not leave by itself: events that arrive late
  // (a disconnect after "Stop", say) do not bring them back.
  const bool settled = now == WaState::kStopped || now == WaState::kUnlinked ||
                       now == WaState::kBanned || now == WaState::kOutdated ||
                       now == WaState::kReplaced;

  if (events::Is<events::Connected>(evt)) {
    if (settled) return;
    Status->SetWhatsApp(WaState::kConnected);
    // Only the return from a lost connection gets a line; going from kConnecting to kConnected
    // stays silent here.
    if (now == WaState::kReconnecting) {
      // An unset OutboundRunning counts as running, so the plain message is printed.
      if (OutboundRunning && !OutboundRunning()) {
        print(
            "Koneksi WhatsApp tersambung kembali. Pesan masuk diteruskan lagi; tekan Start untuk "
            "melanjutkan pengiriman pesan keluar");
      } else {
        print("Koneksi WhatsApp tersambung kembali");
      }
    }
    return;
  }
  if (events::Is<events::Disconnected>(evt)) {
    if (settled) return;
    Status->SetWhatsApp(WaState::kReconnecting);
    print("Koneksi WhatsApp terputus. Gateway menyambung ulang otomatis; periksa koneksi internet");
    return;
  }
  if (const auto* k = events::As<events::KeepAliveTimeout>(evt)) {
    print(fmt::format(
        "WhatsApp tidak menjawab ping ({} kali berturut-turut). Periksa koneksi internet; gateway "
        "terus mencoba",
        k->ErrorCount));
    return;
  }
  if (events::Is<events::KeepAliveRestored>(evt)) {
    print("WhatsApp menjawab ping lagi");
    return;
  }
  if (events::Is<events::StreamReplaced>(evt)) {
    Status->SetWhatsApp(WaState::kReplaced, "", /*alert=*/true);
    print(
        "Login WhatsApp ini dibuka di tempat lain, gateway terputus. Tutup gateway yang lain, lalu "
        "tekan Start");
    return;
  }
  if (events::Is<events::LoggedOut>(evt)) {
    // The relay itself tells the operator to start again.
    Status->SetWhatsApp(WaState::kUnlinked, "", /*alert=*/true);
    return;
  }
  if (const auto* b = events::As<events::TemporaryBan>(evt)) {
    std::string until;
    if (b->Expire.count() > 0) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(b->Expire);
      // Now() is the clock the status line uses too. At 10:00:00 a ban of 5400 seconds gives
      // "sampai sekitar 11:30:00 (lagi 1 jam 30 menit)".
      until = fmt::format("sampai sekitar {} (lagi {})", ClockText(Status->Now() + secs),
                          DurationText(secs));
    }
    // The expiry text becomes the state's detail, so a second ban event with a different text
    // counts as a change and alerts again.
    Status->SetWhatsApp(WaState::kBanned, until, /*alert=*/true);
    print(fmt::format(
        "WhatsApp memblokir nomor ini sementara (alasan {}){}. Kurangi pengiriman (Batas Kirim di "
        "Pengaturan), tunggu, lalu tekan Start",
        b->Code.String(), until.empty() ? "" : ", " + until));
    return;
  }
  if (events::Is<events::ClientOutdated>(evt)) {
    Status->SetWhatsApp(WaState::kOutdated, "", /*alert=*/true);
    print(
        "WhatsApp menolak versi client ini (client outdated). Isi Versi Client di Pengaturan "
        "dengan versi yang lebih baru, lalu tekan Start");
    return;
  }
}

}  // namespace app
