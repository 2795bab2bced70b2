#include "app/whatsapp.h"

#include <qrencode.h>

#include <QApplication>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/logs.h"
#include "app/session_monitor.h"
#include "app/status.h"
#include "client/connection/client_version.h"
#include "app/ui/qr_window.h"
#include "app/whatsapp_handler.h"
#include "client/connection/client_payload.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/sqlstore/container.h"
#include "util/format.h"

namespace app {

namespace {

constexpr int kQrImageSize = 256;
constexpr int kQuietZoneModules = 4;
constexpr auto kQrPollInterval = std::chrono::milliseconds(200);
// How long a new start waits for the QR channel of the previous one to end.
constexpr auto kEndPairingLimit = std::chrono::seconds(5);

struct Hooks {
  std::mutex mu;
  std::optional<ServiceEndpoint> endpoint;
};

Hooks& TheHooks() {
  static Hooks* h = new Hooks();  // lives for the whole process
  return *h;
}

// Runs fn on the GUI thread and waits for it (never call it from the GUI
// thread itself).
void OnGuiThread(const std::function<void()>& fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

// The QR task: shows the code and waits for the pairing or the window to
// close.
void RunQrTask(Gateway& gateway, const std::shared_ptr<client::Client>& cli,
               const std::string& qr_text, const std::shared_ptr<std::atomic<bool>>& superseded) {
  const auto now = std::chrono::system_clock::now();
  const std::string path =
      fmt::format("media/{}.jpg",
                  std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // A failed write leaves the window without an image.
  (void)WriteQrImage(qr_text, path);

  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto window = std::make_shared<QPointer<ui::QrWindow>>();
  OnGuiThread([&] {
    ui::QrWindow* w = ui::ShowQrcode(*static_cast<QApplication*>(QCoreApplication::instance()),
                                     QString::fromStdString(path));
    w->SetOnClose([closed] { closed->store(true); });
    *window = w;
  });
  PrintLog("Scan QR Code Untuk Login");

  for (;;) {
    const bool absent = !cli->Store->GetID().has_value();
    Diagnostic(fmt::format("Store ID:  {}", absent));
    if (!absent || closed->load() || superseded->load()) break;
    std::this_thread::sleep_for(kQrPollInterval);
  }
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, [window] {
      if (*window) (*window)->close();
    });
  }
  // A later "Start" took over the client and shows its own code.
  if (superseded->load()) return;
  if (auto id = cli->Store->GetID()) {
    GatewayStatus::Instance().SetPhone(id->User);
    GatewayStatus::Instance().SetWhatsApp(WaState::kConnected);
    PrintLog("Login Berhasil");
    PrintLog("Berhasil Menjalankan WhatsApp");
    gateway.ReadMessages();
  } else {
    cli->Disconnect();
    GatewayStatus::Instance().SetWhatsApp(WaState::kStopped);
    PrintLog("Login Gagal");
  }
}

}  // namespace

// The session as the gateway's event handler holds it: the client keeps its
// handlers, so a strong reference back to the client would keep both alive
// for good.
class WeakSession : public WhatsAppSession {
 public:
  explicit WeakSession(std::weak_ptr<ClientSession> session) : session_(std::move(session)) {}
  bool IsConnected() const override {
    auto s = session_.lock();
    return s && s->IsConnected();
  }
  bool WaitForConnection(std::chrono::milliseconds timeout) override {
    auto s = session_.lock();
    return s && s->WaitForConnection(timeout);
  }
  void Disconnect() override {
    if (auto s = session_.lock()) s->Disconnect();
  }
  util::Error Logout() override {
    auto s = session_.lock();
    return s ? s->Logout() : util::Error::New("the client is gone");
  }
  util::Error SendText(const types::JID& to, const std::string& text,
                       const SendParams& params) override {
    auto s = session_.lock();
    return s ? s->SendText(to, text, params) : util::Error::New("the client is gone");
  }
  std::string NewMessageID() override {
    auto s = session_.lock();
    return s ? s->NewMessageID() : "";
  }
  std::optional<types::JID> PhoneForLID(const types::JID& lid) override {
    auto s = session_.lock();
    return s ? s->PhoneForLID(lid) : std::nullopt;
  }

 private:
  std::weak_ptr<ClientSession> session_;
};

util::Error ClientSession::SendText(const types::JID& to, const std::string& text,
                                    const SendParams& params) {
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(text);
  client::SendOptions options;
  options.MessageID = params.message_id;
  options.Timeout = params.deadline;
  // Every send ends by its deadline, whatever it waits for.
  const util::Context ctx = util::Context::WithTimeout(util::Context::Background(), params.deadline);
  auto [result, err] = client->SendMessage(ctx, to, msg, options);
  ctx.Cancel();
  return err;
}

util::Error ClientSession::Logout() {
  const util::Context ctx =
      util::Context::WithTimeout(util::Context::Background(), std::chrono::seconds(30));
  util::Error err = client->Logout(ctx);
  ctx.Cancel();
  return err;
}

std::optional<types::JID> ClientSession::PhoneForLID(const types::JID& lid) {
  if (!client->Store || !client->Store->LIDs) return std::nullopt;
  auto pn = client->Store->LIDs->GetPNForLID(util::Context::Background(), lid);
  if (!pn.ok() || pn->IsEmpty()) return std::nullopt;
  return *pn;
}

void SetServiceEndpoint(std::optional<ServiceEndpoint> endpoint) {
  std::lock_guard<std::mutex> lk(TheHooks().mu);
  TheHooks().endpoint = std::move(endpoint);
}

util::Result<ServiceEndpoint> ParseServiceEndpoint(const std::string& url, const std::string& hex) {
  ServiceEndpoint ep;
  ep.url = url;
  const util::Error bad = util::Error::New("--root-key needs 64 hex digits");
  if (hex.size() != 64) return bad;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad;
    ep.root_key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return ep;
}

util::Result<bool> StoreHasLinkedDevice(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  const util::Context ctx = util::Context::Background();
  auto container = store::sqlstore::Container::New(ctx, "sqlite3", "file:" + path + "?_foreign_keys=on",
                                                   util::NoopLogger());
  if (!container.ok()) return container.error();
  auto device = (*container)->GetFirstDevice(ctx);
  const bool linked = device.ok() && (*device)->GetID().has_value();
  (void)(*container)->Close();
  if (!device.ok()) return device.error();
  return linked;
}

util::Error WriteQrImage(const std::string& text, const std::string& path) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return util::NewError("failed to encode QR code of {} characters", text.size());
  const int modules = code->width + 2 * kQuietZoneModules;
  const int scale = std::max(1, kQrImageSize / modules);
  // What the whole modules leave over is shared out evenly as extra margin.
  const int offset = (kQrImageSize - scale * code->width) / 2;
  QImage image(kQrImageSize, kQrImageSize, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx)
          image.setPixel(offset + x * scale + dx, offset + y * scale + dy, 0);
      }
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (!image.save(QString::fromStdString(path), "PNG"))
    return util::NewError("failed to write {}", path);
  return {};
}

util::Result<WhatsappClient> NewWhatsappClient(
    std::shared_ptr<client::Client> existing,
    const std::function<void(client::Client&)>& before_connect) {
  client::SetOSInfo("orvane", 0, 1, 0);
  WhatsappClient out;
  out.client = std::move(existing);
  if (!out.client) {
    util::LoggerPtr db_log = util::StdoutLogger("Database", true, "ERROR");
    util::LoggerPtr client_log = util::StdoutLogger("Client", true, "ERROR");
    const util::Context ctx = util::Context::Background();
    auto container =
        store::sqlstore::Container::New(ctx, "sqlite3", "file:wa.db?_foreign_keys=on", db_log);
    if (!container.ok()) return util::Wrap(container.error(), "failed to open wa.db");
    auto device = (*container)->GetFirstDevice(ctx);
    if (!device.ok()) return util::Wrap(device.error(), "failed to read wa.db");
    out.client = client::NewClient(*device, client_log);
    // A message is acknowledged to the service only once the relay has
    // recorded it; one delivered again after a crash is served from the
    // buffer of decrypted messages instead of failing to decrypt.
    out.client->SynchronousAck = true;
    out.client->EnableDecryptedEventBuffer = true;
    std::lock_guard<std::mutex> lk(TheHooks().mu);
    if (const auto& ep = TheHooks().endpoint) {
      out.client->WebSocketURL = ep->url;
      out.client->CertRootKey = ep->root_key;
    }
  }
  client::Client& cli = *out.client;
  if (cli.IsConnected()) cli.Disconnect();
  if (before_connect) before_connect(cli);

  // The store's ID decides: after a logout it is cleared, whatever the
  // client's own logged-in flag still says.
  if (!cli.Store->GetID().has_value()) {
    out.qr_context = util::Context::WithCancel(util::Context::Background());
    auto qr = cli.GetQRChannel(out.qr_context);
    if (!qr.ok()) return qr.error();
    out.qr_channel = *qr;
    if (util::Error err = cli.Connect(); !err.ok()) {
      // The channel of a start that never connected ends here, so its
      // give-up cannot cut off a later start's code.
      out.qr_context.Cancel();
      return err;
    }
    while (auto item = (*qr)->Recv()) {
      Diagnostic("evt:  " + item->Event);
      if (item->Event == client::kQRCode) {
        out.qr_text = item->Code;
        return out;
      }
      Diagnostic("Login event: " + item->Event);
    }
    out.pairing_ended = true;
    return out;
  }
  if (util::Error err = cli.Connect(); !err.ok()) return err;
  Diagnostic("Client connected");
  return out;
}

namespace {

// Ends the QR channel of an earlier start: its code emitter stops and
// disconnects, and the channel closes, before the client connects again.
void EndPreviousPairing(ClientSession& session) {
  if (!session.qr_channel) return;
  session.qr_context.Cancel();
  const util::Context limit =
      util::Context::WithTimeout(util::Context::Background(), kEndPairingLimit);
  client::QRChannelItem item;
  while (session.qr_channel->Recv(limit, item) == util::ChanStatus::kOk) {
  }
  limit.Cancel();
  session.qr_channel = nullptr;
}

}  // namespace

void StartWhatsapp(Gateway& gateway) {
  auto previous = std::dynamic_pointer_cast<ClientSession>(gateway.Session());
  if (previous) EndPreviousPairing(*previous);

  std::shared_ptr<ClientSession> session = previous;
  auto journal = gateway.Journal();
  // Whether the last run ended without "Stop": what the service held for
  // the gateway meanwhile is then relayed (see StartFilter).
  auto filter = std::make_shared<StartFilter>();
  if (journal) {
    auto unclean = journal->BeginRun();
    if (unclean.ok()) {
      filter->accept_held = *unclean;
    } else {
      WriteLog(fmt::format("Error membaca catatan pesan: {}", unclean.error()));
    }
  }
  // The version announced from this start on: the operator's, when set.
  client::WAVersionContainer version = client::kClientVersion;
  if (const std::string v = gateway.ActiveConfig().VersiClient; !v.empty()) {
    if (auto parsed = client::ParseClientVersion(v); parsed.ok()) version = *parsed;
  }
  client::SetClientVersion(version);
  GatewayStatus& status = GatewayStatus::Instance();
  status.SetWhatsApp(WaState::kConnecting);
  std::vector<WhatsAppHandler::PendingReply> recovered;
  // The handler is in place before the client connects: the service
  // delivers what it held right after the login.
  auto install = [&](client::Client& cli) {
    if (!session || session->client.get() != &cli) {
      session = std::make_shared<ClientSession>(cli.shared_from_this());
      gateway.SetSession(session);
    }
    WhatsAppHandler handler;
    handler.Client = std::make_shared<WeakSession>(session);
    handler.Db = gateway.Database();
    handler.Config = gateway.ActiveConfig();
    handler.Jalurharga = gateway.JalurHarga();
    handler.PrintLog = [](const std::string& text) { PrintLog(text); };
    handler.LoggedOut = [] {};
    handler.StartedTime = std::chrono::system_clock::now();
    handler.Start = filter;
    handler.Journal = journal;
    handler.Replies = session->replies;
    handler.Hook = gateway.InboundHookForTest();
    handler.Relayed = [](const RelayJournal::InboundRow& row, bool stored) {
      GatewayStatus& st = GatewayStatus::Instance();
      if (!stored) {
        st.InsertFailed();
        return;
      }
      st.Received();
      PrintTraffic(InboundTrafficLine(row.pengirim, row.pesan));
    };
    SessionMonitor monitor;
    monitor.Status = &GatewayStatus::Instance();
    monitor.PrintLog = [](const std::string& text) { PrintLog(text); };
    monitor.OutboundRunning = [&gateway] { return gateway.PollerRunning(); };
    handler.Observe = [monitor](const events::Event& evt) { monitor.Observe(evt); };
    if (auto hook = gateway.InboundTimingsHookForTest()) {
      handler.Measured = [hook](const WhatsAppHandler::Timings& t) {
        hook(t.total, t.reply, t.insert);
      };
    }
    // Messages an earlier run claimed but did not finish, before the
    // service can deliver them again.
    recovered = handler.FinishUnfinished();
    if (session->handler_id) cli.RemoveEventHandler(*session->handler_id);
    session->handler_id =
        cli.AddEventHandler([handler = std::move(handler)](const events::Event& evt) mutable {
          handler.WhatsappEventHandler(evt);
        });
  };
  auto started = NewWhatsappClient(previous ? previous->client : nullptr, install);
  if (!started.ok()) {
    // The gateway stays stopped; the operator sees why. The handler of this
    // start goes with it.
    if (session && session->handler_id) {
      session->client->RemoveEventHandler(*session->handler_id);
      session->handler_id.reset();
    }
    status.SetWhatsApp(WaState::kStopped);
    PrintLog("Gagal Menjalankan WhatsApp: " + started.error().Message());
    return;
  }
  std::shared_ptr<client::Client> cli = started->client;
  session->qr_channel = started->qr_channel;
  session->qr_context = started->qr_context;
  PrintLog("Menjalankan Client...");
  if (!recovered.empty()) {
    WhatsAppHandler replier;
    replier.Client = std::make_shared<WeakSession>(session);
    replier.Replies = session->replies;
    replier.SendReplies(recovered);
  }

  if (!started->qr_text.empty()) {
    status.SetWhatsApp(WaState::kWaitingQr);
    PrintLog("Login tidak ditemukan");
    if (session->qr_superseded) session->qr_superseded->store(true);
    session->qr_superseded = std::make_shared<std::atomic<bool>>(false);
    std::thread([&gateway, cli, text = started->qr_text, superseded = session->qr_superseded] {
      RunQrTask(gateway, cli, text, superseded);
    }).detach();
    return;
  }
  if (session->qr_superseded) session->qr_superseded->store(true);
  if (started->pairing_ended) {
    cli->Disconnect();
    status.SetWhatsApp(WaState::kStopped);
    PrintLog("Login Gagal");
    return;
  }
  if (auto id = cli->Store->GetID()) status.SetPhone(id->User);
  status.SetWhatsApp(WaState::kConnected);
  PrintLog("Login Ditemukan");
  PrintLog("Berhasil Menjalankan WhatsApp");
  gateway.ReadMessages();
}

}  // namespace app
