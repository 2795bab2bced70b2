#include "app/whatsapp.h"

#include <qrencode.h>

#include <QApplication>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/logs.h"
#include "app/ui/qr_window.h"
#include "client/client_payload.h"
#include "store/sqlstore/container.h"
#include "util/format.h"

namespace app {

namespace {

constexpr int kQrImageSize = 256;
constexpr int kQuietZoneModules = 4;
constexpr auto kQrPollInterval = std::chrono::milliseconds(200);

struct Hooks {
  std::mutex mu;
  std::function<client::EventHandler(const HandlerContext&)> handler_factory;
  std::function<void(Gateway&)> read_messages;
  std::optional<ServiceEndpoint> endpoint;
};

Hooks& TheHooks() {
  static Hooks* h = new Hooks();  // lives for the whole process
  return *h;
}

void ReadMessages(Gateway& gateway) {
  std::function<void(Gateway&)> read;
  {
    std::lock_guard<std::mutex> lk(TheHooks().mu);
    read = TheHooks().read_messages;
  }
  if (read) read(gateway);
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
void RunQrTask(Gateway& gateway, std::shared_ptr<client::Client> cli, std::string qr_text) {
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
    if (!absent || closed->load()) break;
    std::this_thread::sleep_for(kQrPollInterval);
  }
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, [window] {
      if (*window) (*window)->close();
    });
  }
  if (cli->Store->GetID().has_value()) {
    PrintLog("Login Berhasil");
    PrintLog("Berhasil Menjalankan WhatsApp");
    ReadMessages(gateway);
  } else {
    cli->Disconnect();
    PrintLog("Login Gagal");
  }
}

}  // namespace

void SetEventHandlerFactory(std::function<client::EventHandler(const HandlerContext&)> factory) {
  std::lock_guard<std::mutex> lk(TheHooks().mu);
  TheHooks().handler_factory = std::move(factory);
}

void SetReadMessages(std::function<void(Gateway&)> read_messages) {
  std::lock_guard<std::mutex> lk(TheHooks().mu);
  TheHooks().read_messages = std::move(read_messages);
}

void SetServiceEndpoint(std::optional<ServiceEndpoint> endpoint) {
  std::lock_guard<std::mutex> lk(TheHooks().mu);
  TheHooks().endpoint = std::move(endpoint);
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

util::Result<WhatsappClient> NewWhatsappClient(std::shared_ptr<client::Client> existing) {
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
    std::lock_guard<std::mutex> lk(TheHooks().mu);
    if (const auto& ep = TheHooks().endpoint) {
      out.client->WebSocketURL = ep->url;
      out.client->CertRootKey = ep->root_key;
    }
  }
  client::Client& cli = *out.client;
  if (cli.IsConnected()) cli.Disconnect();

  if (!cli.Store->GetID().has_value() && !cli.IsLoggedIn()) {
    auto qr = cli.GetQRChannel(util::Context::Background());
    if (!qr.ok()) return qr.error();
    if (util::Error err = cli.Connect(); !err.ok()) return err;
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

void StartWhatsapp(Gateway& gateway) {
  auto previous = std::dynamic_pointer_cast<ClientSession>(gateway.Session());
  auto started = NewWhatsappClient(previous ? previous->client : nullptr);
  if (!started.ok()) {
    // The gateway stays stopped; the operator sees why.
    PrintLog("Gagal Menjalankan WhatsApp: " + started.error().Message());
    return;
  }
  std::shared_ptr<ClientSession> session = previous;
  if (!session || session->client != started->client) {
    session = std::make_shared<ClientSession>(started->client);
    gateway.SetSession(session);
  }
  std::shared_ptr<client::Client> cli = started->client;
  PrintLog("Menjalankan Client...");

  HandlerContext hc;
  hc.Client = cli;
  hc.Db = gateway.Database();
  hc.Config = gateway.ActiveConfig();
  hc.Jalurharga = gateway.JalurHarga();
  hc.PrintLog = [](const std::string& text) { PrintLog(text); };
  hc.LoggedOut = [] {};
  hc.StartedTime = std::chrono::system_clock::now();
  std::function<client::EventHandler(const HandlerContext&)> factory;
  {
    std::lock_guard<std::mutex> lk(TheHooks().mu);
    factory = TheHooks().handler_factory;
  }
  client::EventHandler handler = factory ? factory(hc) : [](const events::Event&) {};
  if (session->handler_id) cli->RemoveEventHandler(*session->handler_id);
  session->handler_id = cli->AddEventHandler(std::move(handler));

  if (!started->qr_text.empty()) {
    PrintLog("Login tidak ditemukan");
    std::thread([&gateway, cli, text = started->qr_text] {
      RunQrTask(gateway, cli, text);
    }).detach();
    return;
  }
  if (started->pairing_ended) {
    cli->Disconnect();
    PrintLog("Login Gagal");
    return;
  }
  PrintLog("Login Ditemukan");
  PrintLog("Berhasil Menjalankan WhatsApp");
  ReadMessages(gateway);
}

}  // namespace app
