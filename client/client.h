// Client: the messaging client of one linked device. It owns the connection
// to the service, the tasks that serve it (handler queue loop, keepalive,
// and short tasks on a bounded pool), the request waiters and the event
// handlers through which the application hears about everything.
//
// Lifetime: create with NewClient and keep the returned shared_ptr. The
// destructor disconnects and stops every task the client started, so no
// task outlives what it uses; it waits for running event handlers, so the
// last reference must not be dropped from inside one of the client's own
// callbacks. Node handlers and hooks are set before the first Connect.
//
// Files: client.cpp (construction, state), connection.cpp (connect,
// reconnect, disconnect, logout), login.cpp (success and failure nodes),
// stream_error.cpp, dispatch.cpp (frames, handler queue, sending), request.cpp
// (requests), keepalive.cpp, handlers.cpp ("iq" and "ib"), events.cpp
// (event handlers), proxy.cpp. The connection handshake lives in
// handshake.cpp beside them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "binary/node.h"
#include "client/request.h"
#include "client/task_pool.h"
#include "socket/frame_socket.h"
#include "socket/noise_socket.h"
#include "store/device.h"
#include "store/keys.h"
#include "types/events/connection.h"
#include "types/events/event.h"
#include "types/jid.h"
#include "types/timestamp.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logger.h"
#include "util/result.h"

namespace WAWebProtobufsWa6 {
class ClientPayload;
}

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
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using NodeHandler = void (Client::*)(const binary::Node&);

  ~Client();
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
  std::optional<MessengerConfig> Messenger;
  std::function<util::Error()> RefreshCAT;

  bool SynchronousAck = false;
  bool EnableDecryptedEventBuffer = false;
  bool AutomaticMessageRerequestFromPhone = false;
  bool EmitAppStateEventsOnFullSync = false;
  bool ErrorOnSubscribePresenceWithoutToken = false;

  // Where the service is: its chat WebSocket address, the origin presented,
  // and the root key its certificate chain must be signed with. Default to
  // the real service; tests point them at the simulator.
  std::string WebSocketURL;
  std::string WebOrigin;
  std::array<uint8_t, 32> CertRootKey{};

  ClientTimings Timings;

  // Last "success" node; failed reconnects since then. Written by the
  // reconnect loop and the login handler.
  std::atomic<int64_t> LastSuccessfulConnectUnixMilli{0};
  std::atomic<int> AutoReconnectErrors{0};
  types::Time LastSuccessfulConnect() const;

  // ---- Connection ----
  // Connects; with InitialAutoReconnect and EnableAutoReconnect set, a
  // network failure is retried in the background and success is returned.
  util::Error Connect();
  bool IsConnected() const;
  bool IsLoggedIn() const { return isLoggedIn_.load(); }
  // True as soon as the client is connected and logged in; false after the
  // timeout.
  bool WaitForConnection(util::Duration timeout);
  void Disconnect();
  util::Error Logout(const util::Context& ctx);
  void StoreLIDPNMapping(const util::Context& ctx, const types::JID& first, const types::JID& second);
  util::Error SetPassive(const util::Context& ctx, bool passive);

  // The proxy for the WebSocket dial: from the environment by default. Set
  // an empty function for direct connections.
  void SetProxy(std::function<util::Result<std::string>(const std::string& url)> proxy);
  void SetProxyOnlyLogin(bool only) { proxyOnlyLogin_ = only; }
  // Replaces the dial settings (and the proxy choice) entirely when set.
  void SetWSDialer(std::optional<transport::WSDialer> dialer);

  // ---- Events ----
  uint32_t AddEventHandler(EventHandler handler);
  bool RemoveEventHandler(uint32_t id);

  // ---- Requests (used by every part of the client) ----
  util::Error sendNode(const binary::Node& node);
  util::Result<std::vector<uint8_t>> sendNodeAndGetData(const binary::Node& node);
  std::string generateRequestID();
  struct AsyncIQ {
    std::shared_ptr<util::Channel<binary::Node>> waiter;
    std::vector<uint8_t> data;
  };
  util::Result<AsyncIQ> sendIQAsyncAndGetData(InfoQuery& query);
  util::Result<binary::Node> sendIQ(InfoQuery query);

  // ---- Events out ----
  void dispatchEvent(const events::Event& evt);
  // Dispatches on a task of its own (order among such events is not kept).
  void dispatchEventAsync(std::shared_ptr<const events::Event> evt);
  // Runs a short task on the client's pool.
  bool submitTask(std::function<void()> task);

  // ---- Internal state shared with the handshake and the other parts ----
  // The frame and disconnect handlers every new NoiseSocket gets (give
  // these to NoiseHandshake::Finish): they call handleFrame and onDisconnect
  // while the client exists and do nothing once it is being destroyed.
  transport::NoiseSocket::FrameHandler frameHandler();
  transport::NoiseSocket::DisconnectHandler disconnectHandler();
  void handleFrame(util::Bytes payload);
  void onDisconnect(std::shared_ptr<transport::NoiseSocket> ns, bool remote);
  bool isExpectedDisconnect() const { return expectedDisconnect_.load(); }
  void expectDisconnect() { expectedDisconnect_.store(true); }
  void resetExpectedDisconnect() { expectedDisconnect_.store(false); }

  // Hooks filled by the features that own them; unset hooks are skipped.
  // Counting the prekeys on the server and uploading new ones (post-login
  // check).
  std::function<util::Result<int>(const util::Context&)> getServerPreKeyCount;
  std::function<util::Error(const util::Context&)> uploadPreKeys;
  // Pairing elements from the server ("pair-device", "pair-success").
  std::function<void(const binary::Node& iq)> handlePairDevice;
  std::function<void(const binary::Node& iq)> handlePairSuccess;
  // Clears delayed message re-requests on Disconnect.
  std::function<void()> clearDelayedMessageRequests;

  // The node handler of a tag; other features register theirs at creation.
  void setNodeHandler(const std::string& tag, std::function<void(const binary::Node&)> handler);

  util::LoggerPtr recvLog;
  util::LoggerPtr sendLog;

  // The socket, under the read lock.
  std::shared_ptr<transport::NoiseSocket> currentSocket() const;

 private:
  friend std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device>, util::LoggerPtr);
  Client(std::shared_ptr<store::Device> device, util::LoggerPtr log);

  // connection.cpp
  util::Error connect();
  // Stops and forgets the socket and releases the waiters; returns the old
  // socket so the caller lets it go after unlocking.
  std::shared_ptr<transport::NoiseSocket> unlockedDisconnect();
  void autoReconnect();
  transport::WSDialer makeDialer() const;
  void startAutoReconnect();
  // Starts a long-lived per-connection loop on a thread the client joins.
  void startLoop(std::function<void()> loop);
  void reapLoops(bool all);

  // login.cpp / stream_error.cpp
  void handleConnectSuccess(const binary::Node& node);
  void handleConnectFailure(const binary::Node& node);
  void handleStreamError(const binary::Node& node);
  void postLogin();
  void closeSocketWait();

  // dispatch.cpp
  void queueForHandler(binary::Node node);
  void handlerQueueLoop(util::Context ctx);
  void runHandler(const binary::Node& node);
  bool receiveResponse(const binary::Node& node);
  void clearResponseWaiters(const binary::Node& node);
  std::shared_ptr<util::Channel<binary::Node>> addResponseWaiter(const std::string& id);
  void cancelResponse(const std::string& id);

  // request.cpp
  util::Result<binary::Node> retryFrame(const std::string& req_type, const std::string& id,
                                        const std::vector<uint8_t>& data, const binary::Node& orig,
                                        const std::optional<util::Context>& ctx, util::Duration timeout);

  // keepalive.cpp
  void keepAliveLoop(util::Context ctx);

  // handlers.cpp
  void handleIQ(const binary::Node& node);
  void handleIB(const binary::Node& node);

  std::atomic<bool> isLoggedIn_{false};
  std::atomic<bool> expectedDisconnect_{false};

  mutable std::shared_mutex socketLock_;
  std::shared_ptr<transport::NoiseSocket> socket_;
  // Cancelled and replaced after every login to wake WaitForConnection.
  std::mutex socketWaitMu_;
  util::Context socketWait_;

  mutable std::mutex dialMu_;
  std::optional<transport::WSDialer> wsDialer_;
  std::function<util::Result<std::string>(const std::string& url)> proxy_;
  std::atomic<bool> proxyOnlyLogin_{false};

  std::shared_ptr<util::Channel<binary::Node>> handlerQueue_;
  // Nodes that found the handler queue full, in arrival order.
  std::mutex overflowMu_;
  std::deque<binary::Node> overflow_;
  bool overflowDraining_ = false;
  std::map<std::string, std::function<void(const binary::Node&)>> nodeHandlers_;

  std::mutex responseWaitersLock_;
  std::map<std::string, std::shared_ptr<util::Channel<binary::Node>>> responseWaiters_;

  std::shared_mutex eventHandlersLock_;
  struct WrappedEventHandler {
    uint32_t id;
    EventHandler fn;
  };
  std::vector<WrappedEventHandler> eventHandlers_;

  std::string uniqueID_;
  std::atomic<uint64_t> idCounter_{0};

  // Cancelled by the destructor: ends sleeps and waits of the client's tasks.
  util::Context lifetime_;
  // Lets socket callbacks, which may run on the socket's own threads after
  // the client is gone, find out safely; the destructor closes it and waits
  // for callbacks in progress.
  struct CallbackGate {
    std::mutex mu;
    std::condition_variable cv;
    int inflight = 0;
    bool closed = false;
    bool Enter();
    void Leave();
    void Close();
  };
  std::shared_ptr<CallbackGate> gate_;
  std::mutex loopsMu_;
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Loop> loops_;
  std::unique_ptr<TaskPool> pool_;
};

// A client for the device with the given logger (nothing: a logger that
// discards everything).
std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, util::LoggerPtr log = nullptr);

// Whether a disconnect node means the session is no longer valid: a
// "stream:error" with code "401" or conflict type "replaced" or
// "device_removed".
bool isAuthErrorDisconnect(const binary::Node& node);

// The proxy for a WebSocket address from HTTPS_PROXY/HTTP_PROXY/ALL_PROXY
// (and lower-case forms) honouring NO_PROXY; never for loopback hosts.
util::Result<std::string> ProxyFromEnvironment(const std::string& url);

// A random keepalive interval in [KeepAliveIntervalMin, KeepAliveIntervalMax)
// in whole milliseconds.
std::chrono::milliseconds keepAliveInterval(const ClientTimings& timings);

// "Connect() said ..." and friends compare against this.
const util::Error& ErrAlreadyConnected();  // "websocket is already connected"
const util::Error& ErrClientClosing();     // "client is being destroyed"

// Network-level failures (dial, refused, reset, unreachable, timed out):
// the only errors the background start of Connect retries.
bool IsNetworkError(const util::Error& err);

}  // namespace client
