// The WhatsApp side of "Start": the device store wa.db, the one messaging
// client of the process, the gateway's event handler on it, and the QR
// window while a new device waits for the phone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/database.h"
#include "app/gateway.h"
#include "client/client.h"
#include "util/result.h"

class QApplication;

namespace app {

// The messaging client behind the buttons, with the id of the gateway's
// event handler registered on it. Written only by the "Start" sequence.
class ClientSession : public WhatsAppSession {
 public:
  explicit ClientSession(std::shared_ptr<client::Client> cli) : client(std::move(cli)) {}
  bool IsConnected() const override { return client->IsConnected(); }
  void Disconnect() override { client->Disconnect(); }
  util::Error Logout() override { return client->Logout(util::Context::Background()); }

  std::shared_ptr<client::Client> client;
  std::optional<uint32_t> handler_id;
};

// What NewWhatsappClient hands back: the client, and the first QR text when
// the device still has to be linked.
struct WhatsappClient {
  std::shared_ptr<client::Client> client;
  std::string qr_text;
  // The QR channel closed before it offered any code.
  bool pairing_ended = false;
};

// Opens wa.db and makes the client when none is given, reconnects it, and
// for a device without an ID asks for the QR channel before connecting and
// waits for its first code.
util::Result<WhatsappClient> NewWhatsappClient(std::shared_ptr<client::Client> existing);

// The last step of "Start" (see Gateway::SetStartWhatsapp).
void StartWhatsapp(Gateway& gateway);

// The values the gateway's event handler is built from, copied at "Start".
struct HandlerContext {
  std::shared_ptr<client::Client> Client;
  DbHandle Db;
  app::Config Config;
  std::string Jalurharga;
  std::function<void(const std::string&)> PrintLog;
  std::function<void()> LoggedOut;
  std::chrono::system_clock::time_point StartedTime;
};

// Hooks of the relay parts: the gateway's event handler for incoming
// messages, and the outbound dispatcher started once the device is linked.
// Unset: events are not relayed and no dispatcher starts.
void SetEventHandlerFactory(std::function<client::EventHandler(const HandlerContext&)> factory);
void SetReadMessages(std::function<void(Gateway&)> read_messages);

// Where new clients connect; tests and demos point them at wasim. Unset:
// the real service.
struct ServiceEndpoint {
  std::string url;
  std::array<uint8_t, 32> root_key{};
};
void SetServiceEndpoint(std::optional<ServiceEndpoint> endpoint);

// Writes the QR code of text as a 256 x 256 PNG (level M, quiet zone).
util::Error WriteQrImage(const std::string& text, const std::string& path);

}  // namespace app
