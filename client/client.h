// Client: the messaging client of one linked device, as applications use
// it. It owns the connection to the service, the tasks that serve it, and
// the event handlers through which the application hears about everything.
//
//   auto cli = client::NewClient(device, logger);
//   cli->AddEventHandler([](const events::Event& evt) { ... });
//   if (util::Error err = cli->Connect(); !err.ok()) ...
//
// Lifetime: keep the shared_ptr NewClient returns. Dropping the last
// reference disconnects and stops every task the client started, and waits
// for running event handlers, so it must not happen inside one of the
// client's own callbacks. Settings are set before the first Connect unless
// noted.
//
// The library's own parts work on ClientImpl (client/client_impl.h), which
// holds the connection machinery; applications never need it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/media/media.h"
#include "client/qr_channel.h"
#include "client/send_types.h"
#include "socket/frame_socket.h"
#include "store/device.h"
#include "types/events/event.h"
#include "types/jid.h"
#include "types/privacy_settings.h"
#include "types/status_privacy.h"
#include "types/timestamp.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logger.h"
#include "util/result.h"

namespace WAWebProtobufsWa6 {
class ClientPayload;
}
namespace WAWebProtobufsE2E {
class Message;
}
namespace WACommon {
class MessageKey;
}
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace events {
struct Message;
struct Receipt;
}  // namespace events

namespace client {

using EventHandler = std::function<void(const events::Event&)>;

// Settings of the alternative service mode.
struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// Times the connection machinery waits. The defaults are the protocol's;
// tests shorten them.
struct ClientTimings {
  // Keepalive pings are sent after a random wait in [min, max).
  std::chrono::milliseconds KeepAliveIntervalMin{20000};
  std::chrono::milliseconds KeepAliveIntervalMax{30000};
  // How long a ping waits for its answer.
  util::Duration KeepAliveResponseDeadline{std::chrono::seconds(10)};
  // Failing pings force a reconnect once the last success is this old.
  util::Duration KeepAliveMaxFailTime{std::chrono::minutes(3)};
  // Reconnect delay per failed attempt (0, 1x, 2x, ...).
  util::Duration ReconnectBackoffStep{std::chrono::seconds(2)};
  // How long an interrupted request waits for the new connection.
  util::Duration RequestRetryWait{std::chrono::seconds(5)};
  // A node handler slower than this is logged.
  util::Duration SlowHandlerWarning{std::chrono::seconds(5)};
  // The handler queue stops waiting for a handler after this.
  util::Duration HandlerWaitLimit{std::chrono::minutes(5)};
  // How long a QR code stays valid: the first of the usual six codes, and
  // every other one.
  util::Duration QRFirstCodeLifetime{std::chrono::seconds(60)};
  util::Duration QRCodeLifetime{std::chrono::seconds(20)};
  // A connection that stayed logged in this long resets the reconnect
  // back-off when it drops; shorter ones keep backing off.
  util::Duration StableConnection{std::chrono::seconds(60)};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Settings (set before Connect unless noted) ----
  std::shared_ptr<store::Device> Store;
  util::LoggerPtr Log;

  std::atomic<bool> EnableAutoReconnect{true};
  std::atomic<bool> InitialAutoReconnect{false};
  std::atomic<bool> DisableLoginAutoReconnect{false};
  // Asked after each failed reconnect; false stops reconnecting.
  std::function<bool(const util::Error&)> AutoReconnectHook;
  // Replaces the device's client payload in the handshake when set.
  std::function<WAWebProtobufsWa6::ClientPayload()> GetClientPayload;
  bool AutoTrustIdentity = true;
  // Asked before a pairing is accepted (account JID, platform, business
  // name); false rejects it. Unset: every pairing is accepted.
  std::function<bool(const types::JID& account, const std::string& platform,
                     const std::string& business_name)>
      PrePairCallback;
  std::optional<MessengerConfig> Messenger;
  std::function<util::Error()> RefreshCAT;

  // Answering a device that could not decrypt a message we sent: finds a
  // message that is no longer among the last 256 sends (requesting device,
  // chat, message id); null when unknown. The default knows none.
  std::function<std::shared_ptr<WAWebProtobufsE2E::Message>(
      const types::JID& requester, const types::JID& chat, const std::string& id)>
      GetMessageForRetry;
  // Asked before such an answer is sent (the retry receipt, message id,
  // retry count, the message to resend); false cancels the answer.
  std::function<bool(const events::Receipt& receipt, const std::string& id, int retry_count,
                     const WAWebProtobufsE2E::Message& message)>
      PreRetryCallback;

  bool SynchronousAck = false;
  bool EnableDecryptedEventBuffer = false;
  // Atomic: may be switched while the client runs (tasks already queued
  // read it when they start).
  std::atomic<bool> AutomaticMessageRerequestFromPhone{false};
  bool EmitAppStateEventsOnFullSync = false;
  bool ErrorOnSubscribePresenceWithoutToken = false;

  // Where the service is: its chat WebSocket address, the origin presented,
  // and the root key its certificate chain must be signed with. Default to
  // the real service; tests point them at the simulator.
  std::string WebSocketURL;
  std::string WebOrigin;
  std::array<uint8_t, 32> CertRootKey{};

  ClientTimings Timings;

  // Last "success" node; failed reconnects since the last connection that
  // stayed up (see Timings.StableConnection). Written by the reconnect loop
  // and the login handler.
  std::atomic<int64_t> LastSuccessfulConnectUnixMilli{0};
  std::atomic<int> AutoReconnectErrors{0};
  types::Time LastSuccessfulConnect() const;

  // ---- Connection ----
  // Connects; with InitialAutoReconnect and EnableAutoReconnect set, a
  // network failure is retried in the background and success is returned.
  [[nodiscard]] virtual util::Error Connect() = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsLoggedIn() const = 0;
  // True as soon as the client is connected and logged in; false after the
  // timeout.
  virtual bool WaitForConnection(util::Duration timeout) = 0;
  virtual void Disconnect() = 0;
  [[nodiscard]] virtual util::Error Logout(const util::Context& ctx) = 0;
  virtual void StoreLIDPNMapping(const util::Context& ctx, const types::JID& first,
                                 const types::JID& second) = 0;
  [[nodiscard]] virtual util::Error SetPassive(const util::Context& ctx, bool passive) = 0;

  // The proxy for the WebSocket dial: from the environment by default. Set
  // an empty function for direct connections.
  virtual void SetProxy(std::function<util::Result<std::string>(const std::string& url)> proxy) = 0;
  virtual void SetProxyOnlyLogin(bool only) = 0;
  // Replaces the dial settings (and the proxy choice) entirely when set.
  virtual void SetWSDialer(std::optional<transport::WSDialer> dialer) = 0;

  // ---- Pairing ----
  // The channel of a QR pairing; call it before Connect on a device without
  // an ID. The channel ends with one final item (see qr_channel.h); ending
  // ctx stops the codes, closes the channel and disconnects.
  [[nodiscard]] virtual util::Result<QRChannel> GetQRChannel(const util::Context& ctx) = 0;

  // ---- Events ----
  // Handlers run in the order they were added. A handler may add or remove
  // handlers, itself included; once RemoveEventHandler returns, the handler
  // is not running (on another thread) and is not called again.
  virtual uint32_t AddEventHandler(EventHandler handler) = 0;
  virtual bool RemoveEventHandler(uint32_t id) = 0;

  // ---- Sending (client/send/send.cpp) ----
  // Sends an end-to-end encrypted message to a person, a group or a channel
  // and waits for the service's acknowledgement. The result is filled as
  // far as the send got, also when an error comes back.
  [[nodiscard]] virtual std::pair<SendResult, util::Error> SendMessage(
      const util::Context& ctx, const types::JID& to, const WAWebProtobufsE2E::Message& message,
      const SendOptions& options) = 0;
  [[nodiscard]] std::pair<SendResult, util::Error> SendMessage(
      const util::Context& ctx, const types::JID& to, const WAWebProtobufsE2E::Message& message) {
    return SendMessage(ctx, to, message, SendOptions{});
  }
  // "3EB0" and 18 upper-case hex digits; in Messenger mode a decimal number.
  virtual std::string GenerateMessageID() = 0;
  // Every device of the given users (cached per user after the first ask).
  [[nodiscard]] virtual util::Result<std::vector<types::JID>> GetUserDevicesContext(
      const util::Context& ctx, const std::vector<types::JID>& jids) = 0;
  virtual WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                               const std::string& id) = 0;
  // Asks the own phone to resend a message this device could not decrypt.
  virtual WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat,
                                                                    const types::JID& sender,
                                                                    const std::string& id) = 0;
  // The Message event of a message kept in history form (resent by the
  // phone, or from history sync). An empty chat means the key's remote JID.
  [[nodiscard]] virtual util::Result<events::Message> ParseWebMessage(
      const types::JID& chat, const WAWebProtobufsWeb::WebMessageInfo& web_msg) = 0;

  // ---- Media (client/media/) ----
  // Downloads, verifies and decrypts the blob a record references: from its
  // URL, else through the media hosts by its direct path. The plaintext
  // comes back in memory, goes to a file (written as "<path>.part" and
  // renamed once every check passed) or to a sink, so a large blob needs
  // only a few kilobytes of memory.
  [[nodiscard]] virtual util::Result<util::Bytes> Download(const util::Context& ctx,
                                                           const media::Downloadable& msg) = 0;
  [[nodiscard]] virtual util::Error DownloadToFile(const util::Context& ctx,
                                                   const media::Downloadable& msg,
                                                   const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual util::Error DownloadToSink(const util::Context& ctx,
                                                   const media::Downloadable& msg,
                                                   media::MediaSink& sink) = 0;
  // The same from the parts (direct path, hashes, key, length or -1, media
  // type, media-server type or empty).
  [[nodiscard]] virtual util::Result<util::Bytes> DownloadMediaWithPath(
      const util::Context& ctx, const media::DownloadParts& parts) = 0;
  [[nodiscard]] virtual util::Error DownloadMediaWithPathToSink(const util::Context& ctx,
                                                                const media::DownloadParts& parts,
                                                                media::MediaSink& sink) = 0;

  // ---- Account ----
  // The account's privacy settings: the cached ones unless ignore_cache,
  // else asked from the service (and cached).
  [[nodiscard]] virtual util::Result<types::PrivacySettings> TryFetchPrivacySettings(
      const util::Context& ctx, bool ignore_cache) = 0;
  // Who sees the account's status updates; the list in use comes first. A
  // service that keeps none answers the default (contacts).
  [[nodiscard]] virtual util::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(
      const util::Context& ctx) = 0;

 protected:
  Client(std::shared_ptr<store::Device> device, util::LoggerPtr log);
};

// A client for the device with the given logger (nothing: a logger that
// discards everything).
std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, util::LoggerPtr log = nullptr);

// The proxy for a WebSocket address from HTTPS_PROXY/HTTP_PROXY/ALL_PROXY
// (and lower-case forms) honouring NO_PROXY; never for loopback hosts.
util::Result<std::string> ProxyFromEnvironment(const std::string& url);

// "Connect() said ..." and friends compare against this.
const util::Error& ErrAlreadyConnected();  // "websocket is already connected"
const util::Error& ErrClientClosing();     // "client is being destroyed"

// Network-level failures (dial, refused, reset, unreachable, timed out):
// the only errors the background start of Connect retries.
bool IsNetworkError(const util::Error& err);

}  // namespace client
