// The WhatsApp side of "Start": the device store wa.db, the one messaging
// client of the process, the gateway's event handler on it, and the QR
// window while a new device waits for the phone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/database.h"
#include "app/gateway.h"
#include "app/reply_queue.h"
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
  bool WaitForConnection(std::chrono::milliseconds timeout) override {
    return client->WaitForConnection(timeout);
  }
  void Disconnect() override { client->Disconnect(); }
  util::Error Logout() override;
  // Fails until the client can send messages, and when the send takes
  // longer than the send's deadline.
  util::Error SendText(const types::JID& to, const std::string& text,
                       const SendParams& params) override;
  std::string NewMessageID() override { return client->GenerateMessageID(); }
  std::optional<types::JID> PhoneForLID(const types::JID& lid) override;

  std::shared_ptr<client::Client> client;
  std::optional<uint32_t> handler_id;
  // Set to end the QR task of an earlier "Start" quietly (its window
  // closes; the new start has its own).
  std::shared_ptr<std::atomic<bool>> qr_superseded;
  // The QR channel of the last start that asked for one, and the context
  // that ends it.
  client::QRChannel qr_channel;
  util::Context qr_context;
  // Replies of the inbound relay (see ReplyQueue); kept across starts.
  std::shared_ptr<ReplyQueue> replies = std::make_shared<ReplyQueue>();
};

// What NewWhatsappClient hands back: the client, and the first QR text when
// the device still has to be linked.
struct WhatsappClient {
  std::shared_ptr<client::Client> client;
  std::string qr_text;
  // The QR channel closed before it offered any code.
  bool pairing_ended = false;
  // The QR channel asked for (if any) and the context that ends it.
  client::QRChannel qr_channel;
  util::Context qr_context;
};

// Opens wa.db and makes the client when none is given, reconnects it, and
// for a device without an ID asks for the QR channel before connecting and
// waits for its first code.
// `before_connect` runs once the client exists and is disconnected, before
// it connects (the event handler must be in place when the service
// delivers what it held). A start whose connect fails ends its QR channel.
util::Result<WhatsappClient> NewWhatsappClient(
    std::shared_ptr<client::Client> existing,
    const std::function<void(client::Client&)>& before_connect = nullptr);

// The last step of "Start" (see Gateway::SetStartWhatsapp).
void StartWhatsapp(Gateway& gateway);

// Where new clients connect; tests and demos point them at wasim. Unset:
// the real service.
struct ServiceEndpoint {
  std::string url;
  std::array<uint8_t, 32> root_key{};
};
void SetServiceEndpoint(std::optional<ServiceEndpoint> endpoint);
// The endpoint of a simulated service: its URL and its root key (64 hex
// digits). Only the sandbox gateway takes one; the real gateway always talks
// to the real service.
util::Result<ServiceEndpoint> ParseServiceEndpoint(const std::string& url, const std::string& hex);

// Whether the device store holds a linked device (one with an ID); a
// missing file holds none and is not created.
util::Result<bool> StoreHasLinkedDevice(const std::string& path = "wa.db");

// Writes the QR code of text as a 256 x 256 PNG (level M, quiet zone).
util::Error WriteQrImage(const std::string& text, const std::string& path);

}  // namespace app
