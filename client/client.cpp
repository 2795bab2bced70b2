// Construction, destruction and the small state accessors of Client.
#include "client/client_impl.h"

#include "client/appstate/appstate_sync.h"
#include "store/keys.h"
#include "types/service_values.h"
#include "util/crypto.h"
#include "util/format.h"

namespace client {

namespace {
// Short tasks: acks, receipts, events, reconnects, node handler runs. A
// handler that blocks for long keeps its worker; the rest go on.
constexpr size_t kMaxPoolWorkers = 32;
// Nodes waiting for their handler.
constexpr size_t kHandlerQueueSize = 2048;
}  // namespace

// The constructor is private and this function is a friend, so it calls new itself;
// std::make_shared could not reach the constructor.
std::shared_ptr<ClientImpl> NewClientImpl(std::shared_ptr<store::Device> device,
                                          util::LoggerPtr log) {
  return std::shared_ptr<ClientImpl>(new ClientImpl(std::move(device), std::move(log)));
}

std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, util::LoggerPtr log) {
  return NewClientImpl(std::move(device), std::move(log));
}

Client::Client(std::shared_ptr<store::Device> device, util::LoggerPtr log)
    : Store(std::move(device)),
      Log(log ? std::move(log) : util::NoopLogger()),
      WebSocketURL(service::kWebSocketURL),
      WebOrigin(service::kWebOrigin),
      CertRootKey(service::kCertRootKey) {
  // A default that finds nothing, so the hook is callable even when the application sets none.
  GetMessageForRetry = [](const types::JID&, const types::JID&, const std::string&) {
    return std::shared_ptr<WAWebProtobufsE2E::Message>();
  };
}

Client::~Client() = default;

ClientImpl::ClientImpl(std::shared_ptr<store::Device> device, util::LoggerPtr log)
    : Client(std::move(device), std::move(log)),
      socketWait_(util::Context::WithCancel(util::Context::Background())),
      proxy_(ProxyFromEnvironment),
      handlerQueue_(std::make_shared<util::Channel<binary::Node>>(kHandlerQueueSize)),
      handlerLoopTurn_(std::make_shared<util::Channel<bool>>(1)),
      lifetime_(util::Context::WithCancel(util::Context::Background())),
      gate_(std::make_shared<util::CallGate>()),
      pool_(std::make_unique<TaskPool>(kMaxPoolWorkers)) {
  // Set in the body, not in the initializer list: reconnectScope_ is declared before lifetime_, so
  // there it would be built from a context that does not exist yet.
  reconnectScope_ = util::Context::WithCancel(lifetime_);
  recvLog = Log->Sub("Recv");
  sendLog = Log->Sub("Send");
  handlerLoopTurn_->TrySend(true);  // no loop runs yet: the turn is free
  // History notices from the own phone go to the history loop.
  receiveState.historySyncNotificationHook =
      [this](const types::MessageInfo&, const WAWebProtobufsE2E::HistorySyncNotification& notice) {
        queueHistorySyncNotification(notice);
      };
  uint8_t unique[2];
  util::crypto::RandomBytes(unique);  // stops the program when the source fails
  // The bytes are printed as decimal numbers: 7 and 200 give "7.200-".
  uniqueID_ = fmt::format("{}.{}-", unique[0], unique[1]);

  // nodeHandlers_ has no lock, so handlers are registered here, before any connection can deliver
  // a node. Registering a tag again replaces its handler.
  setNodeHandler("success", [this](const binary::Node& n) { handleConnectSuccess(n); });
  setNodeHandler("failure", [this](const binary::Node& n) { handleConnectFailure(n); });
  setNodeHandler("stream:error", [this](const binary::Node& n) { handleStreamError(n); });
  setNodeHandler("iq", [this](const binary::Node& n) { handleIQ(n); });
  setNodeHandler("ib", [this](const binary::Node& n) { handleIB(n); });
  setNodeHandler("receipt", [this](const binary::Node& n) { handleReceipt(n); });
  setNodeHandler("message", [this](const binary::Node& n) { handleEncryptedMessage(n); });
  setNodeHandler("appdata", [this](const binary::Node& n) { handleEncryptedMessage(n); });
  setNodeHandler("notification", [this](const binary::Node& n) { handleNotification(n); });
  setNodeHandler("call", [this](const binary::Node& n) { handleCallEvent(n); });
  setNodeHandler("chatstate", [this](const binary::Node& n) { handleChatState(n); });
  setNodeHandler("presence", [this](const binary::Node& n) { handlePresence(n); });
  installGroupFeature();
  installAppStateFeature(*this);
}

ClientImpl::~ClientImpl() {
  // Order matters: stop new work, end the connection (which ends its
  // loops), then wait for every task and callback that may still touch us.
  EnableAutoReconnect.store(false);
  // Comes before the first disconnect, so that connect already refuses and threads in
  // WaitForConnection wake up and return false.
  lifetime_.Cancel();
  expectDisconnect();
  auto disconnect = [this] {
    // Declared outside the locked block, so this reference to the socket is let go only after
    // socketLock_ is released.
    std::shared_ptr<transport::NoiseSocket> old;
    {
      std::unique_lock<std::shared_mutex> lk(socketLock_);
      if (socket_) old = unlockedDisconnect();
    }
  };
  disconnect();
  // From here on socket callbacks are turned away at Enter, so they can bring no new work while
  // the pool shuts down.
  gate_->Close();
  pool_->Shutdown();
  // connect refuses once lifetime_ is done, but one that was already past
  // that check when we disconnected may have finished since.
  disconnect();
  reapLoops(true);
  handlerQueue_->Close();
}

types::Time Client::LastSuccessfulConnect() const {
  return types::TimeFromUnixMilli(LastSuccessfulConnectUnixMilli.load());
}

// The handler holds its own reference to the gate, which therefore outlives the client. The raw
// this is touched only between a successful Enter and Leave; a frame arriving after the gate has
// closed is dropped.
transport::NoiseSocket::FrameHandler ClientImpl::frameHandler() {
  std::shared_ptr<util::CallGate> gate = gate_;
  return [gate, this](util::Bytes payload) {
    if (!gate->Enter()) return;
    handleFrame(std::move(payload));
    gate->Leave();
  };
}

transport::NoiseSocket::DisconnectHandler ClientImpl::disconnectHandler() {
  std::shared_ptr<util::CallGate> gate = gate_;
  return [gate, this](const std::shared_ptr<transport::NoiseSocket>& ns, bool remote) {
    if (!gate->Enter()) {
      // onDisconnect can no longer run, so the socket is stopped directly.
      if (ns) ns->Stop(false);
      return;
    }
    onDisconnect(ns, remote);
    gate->Leave();
  };
}

// Returns a counted reference, so the socket stays alive for the caller even if the client
// replaces it meanwhile. Null when there is no socket.
std::shared_ptr<transport::NoiseSocket> ClientImpl::currentSocket() const {
  std::shared_lock<std::shared_mutex> lk(socketLock_);
  return socket_;
}

bool ClientImpl::IsConnected() const {
  std::shared_lock<std::shared_mutex> lk(socketLock_);
  return socket_ != nullptr && socket_->IsConnected();
}

bool ClientImpl::WaitForConnection(util::Duration timeout) {
  const util::TimePoint deadline = util::Clock::now() + timeout;
  for (;;) {
    util::Context wait;
    {
      std::lock_guard<std::mutex> lk(socketWaitMu_);
      // Copied before the state is checked. A login that completes between the check and the wait
      // cancels this very copy, so its wake-up is not lost.
      wait = socketWait_;
    }
    // Tested before the deadline, so a zero timeout still reports true when the client is already
    // logged in.
    if (IsConnected() && IsLoggedIn()) return true;
    if (util::Clock::now() >= deadline || lifetime_.Done()) return false;
    // Wakes on the next login, on destruction or at the deadline.
    util::Context either = util::Context::WithDeadline(wait, deadline);
    uint64_t link = lifetime_.OnCancel([either] { either.Cancel(); });
    either.Wait();
    // Each round links a new callback to lifetime_; without this they would pile up there.
    lifetime_.RemoveOnCancel(link);
    either.Cancel();
  }
}

// Wakes everyone in WaitForConnection, who hold copies of the old context. The new context is
// needed because a cancelled one would end each later wait at once, and a waiter not yet logged in
// would spin until its deadline. The locks are taken in the class's order, socketLock_ first.
void ClientImpl::closeSocketWait() {
  std::unique_lock<std::shared_mutex> slk(socketLock_);
  std::lock_guard<std::mutex> lk(socketWaitMu_);
  socketWait_.Cancel();
  socketWait_ = util::Context::WithCancel(util::Context::Background());
}

void ClientImpl::SetProxy(std::function<util::Result<std::string>(const std::string& url)> proxy) {
  std::lock_guard<std::mutex> lk(dialMu_);
  proxy_ = std::move(proxy);
}

// Passing nullopt removes an earlier override.
void ClientImpl::SetWSDialer(std::optional<transport::WSDialer> dialer) {
  std::lock_guard<std::mutex> lk(dialMu_);
  wsDialer_ = std::move(dialer);
}

bool ClientImpl::submitTask(std::function<void()> task) { return pool_->Submit(std::move(task)); }

void ClientImpl::setNodeHandler(const std::string& tag, std::function<void(const binary::Node&)> handler) {
  nodeHandlers_[tag] = std::move(handler);
}

// The error is built once, on first use, and lives until the program ends, so callers may keep the
// reference.
const util::Error& ErrAlreadyConnected() {
  static const util::Error e = util::Error::New("websocket is already connected");
  return e;
}

}  // namespace client
