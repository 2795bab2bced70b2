// Connecting, reconnecting, disconnecting and logging out.
//
// This folder, client/connection/, is the way to and from the service:
// dialling (with proxies), the Noise handshake and its certificate, the
// login payload and version, success and failure of the login, keepalive and
// stream errors.
#include <chrono>

#include "client/client_impl.h"
#include "client/connection/handshake.h"
#include "util/duration.h"
#include "util/format.h"
#include "util/thread.h"

namespace client {

namespace {

// Marks an error of the network layer (a failed dial) without changing its
// text, so Connect can tell it from handshake and usage errors.
class NetworkErrorMark : public util::ErrorBase {
 public:
  explicit NetworkErrorMark(util::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Message(); }
  std::vector<util::Error> Causes() const override { return {cause_}; }

 private:
  util::Error cause_;
};

}  // namespace

const util::Error& ErrClientClosing() {
  static const util::Error e = util::Error::New("client is being destroyed");
  return e;
}

bool IsNetworkError(const util::Error& err) { return err.As<NetworkErrorMark>() != nullptr; }

util::Context ClientImpl::reconnectScope() {
  std::lock_guard<std::mutex> lk(reconnectMu_);
  return reconnectScope_;
}

util::Error ClientImpl::Connect() {
  {
    // A Disconnect of the application ended the earlier scope.
    std::lock_guard<std::mutex> lk(reconnectMu_);
    if (reconnectScope_.Done()) reconnectScope_ = util::Context::WithCancel(lifetime_);
  }
  util::Error err = connect();
  if (!err.ok() && IsNetworkError(err) && InitialAutoReconnect.load() &&
      EnableAutoReconnect.load()) {
    Log->Errorf("Initial connection failed but reconnecting in background");
    dispatchEventAsync(std::make_shared<events::Disconnected>());
    submitTask([this] { autoReconnect(); });
    return {};
  }
  return err;
}

transport::WSDialer ClientImpl::makeDialer() const {
  std::lock_guard<std::mutex> lk(dialMu_);
  if (wsDialer_) return *wsDialer_;
  transport::WSDialer d;
  if (!(proxyOnlyLogin_.load() && Store && !Store->GetJID().IsEmpty())) d.Proxy = proxy_;
  return d;
}

util::Error ClientImpl::connect() {
  std::shared_ptr<transport::NoiseSocket> old;
  util::Error result;
  {
    std::unique_lock<std::shared_mutex> lk(socketLock_);
    // A client being destroyed never opens a connection again (a reconnect
    // task racing with the destructor would leave one nobody closes).
    if (lifetime_.Done()) return ErrClientClosing();
    if (socket_) {
      if (socket_->IsConnected()) return ErrAlreadyConnected();
      old = unlockedDisconnect();
    }
    resetExpectedDisconnect();

    auto fs = std::make_shared<transport::FrameSocket>(Log->Sub("Socket"));
    fs->Frames = std::make_shared<util::Channel<transport::Frame>>(0);
    fs->Header.assign(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader));
    fs->Dialer = makeDialer();
    if (Messenger) {
      fs->URL = Messenger->WebsocketURL;
      fs->HTTPHeaders["Origin"] = {Messenger->BaseURL};
      fs->HTTPHeaders["User-Agent"] = {Messenger->UserAgent};
      fs->HTTPHeaders["Cache-Control"] = {"no-cache"};
      fs->HTTPHeaders["Pragma"] = {"no-cache"};
    } else {
      fs->URL = WebSocketURL;
      fs->HTTPHeaders["Origin"] = {WebOrigin};
    }
    if (util::Error err = fs->Connect(reconnectScope()); !err.ok()) {
      fs->Close(0);
      // Only failures of the network are worth retrying; a malformed
      // address, a certificate or a refused upgrade would fail forever.
      if (!transport::IsNetworkFailure(err)) return err;
      return util::Error(std::make_shared<NetworkErrorMark>(err));
    }
    HandshakeParams hp;
    hp.FrameSocket = fs;
    hp.Ephemeral = store::NewKeyPair();
    hp.Device = Store.get();
    hp.Payload = GetClientPayload;
    hp.CertRootKey = CertRootKey;
    hp.OnFrame = frameHandler();
    hp.OnDisconnect = disconnectHandler();
    hp.BeforeFinish = afterHandshakeSentHook;
    auto ns = doHandshake(hp);
    if (!ns.ok()) {
      fs->Close(0);
      return util::Wrap(ns.error(), "noise handshake failed");
    }
    // A connection that closed before the noise socket took it over had
    // nobody to report the close to: it is a failed connect, not a silent
    // dead one.
    std::optional<util::Context> ctx = fs->Context();
    if (!ctx || !fs->IsConnected()) {
      (*ns)->Stop(true);
      fs->Close(0);
      return util::Error(std::make_shared<NetworkErrorMark>(
          util::Error::New("websocket closed right after the handshake")));
    }
    socket_ = *ns;
    util::Context c = *ctx;
    startLoop([this, c] { keepAliveLoop(c); });
    startLoop([this, c] { handlerQueueLoop(c); });
  }
  old.reset();
  return result;
}

std::shared_ptr<transport::NoiseSocket> ClientImpl::unlockedDisconnect() {
  std::shared_ptr<transport::NoiseSocket> old = std::move(socket_);
  socket_.reset();
  if (old) old->Stop(true);
  clearResponseWaiters(StreamEndNode());
  return old;
}

void ClientImpl::Disconnect() {
  // Handled messages are marked so in the store (and acknowledged) before
  // the connection goes.
  flushBufferedClears(lifetime());
  // The application's Disconnect also ends pending reconnects and a dial in
  // progress (which holds socketLock_).
  reconnectScope().Cancel();
  disconnectSocket();
}

void ClientImpl::disconnectSocket() {
  std::shared_ptr<transport::NoiseSocket> old;
  {
    std::unique_lock<std::shared_mutex> lk(socketLock_);
    if (!socket_) return;
    old = unlockedDisconnect();
  }
  old.reset();
  clearDelayedMessageRequests();
}

void ClientImpl::onDisconnect(const std::shared_ptr<transport::NoiseSocket>& ns, bool remote) {
  if (ns) ns->Stop(false);
  {
    std::unique_lock<std::shared_mutex> lk(socketLock_);
    if (socket_ != ns) {
      Log->Debugf("Ignoring OnDisconnect on different socket");
      return;
    }
    socket_.reset();
    clearResponseWaiters(StreamEndNode());
  }
  const int64_t logged_in_at = loggedInAtMilli_.exchange(0);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const bool stable = logged_in_at != 0 &&
                      std::chrono::milliseconds(now - logged_in_at) >= Timings.StableConnection;
  if (isExpectedDisconnect()) {
    if (remote) {
      Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
    } else {
      Log->Debugf("OnDisconnect() called after manual disconnection");
    }
  } else if (remote) {
    if (stable) AutoReconnectErrors.store(0);
    Log->Debugf("Emitting Disconnected event");
    dispatchEventAsync(std::make_shared<events::Disconnected>());
    startAutoReconnect();
  } else {
    Log->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void ClientImpl::startAutoReconnect() {
  submitTask([this] { autoReconnect(); });
}

void ClientImpl::autoReconnect(bool immediately) {
  const util::Context scope = reconnectScope();
  if (immediately) {
    if (scope.Done()) return;
    util::Error err = connect();
    if (err.ok() || err.Is(ErrAlreadyConnected())) return;
    Log->Errorf("Failed to reconnect after 515 code: {}", err);
    if (AutoReconnectHook && !AutoReconnectHook(err)) {
      Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
  if (!EnableAutoReconnect.load() || !Store || Store->GetJID().IsEmpty()) return;
  for (;;) {
    if (scope.Done()) return;  // the client is being destroyed or was told to stop
    int errors = AutoReconnectErrors.fetch_add(1);
    util::Duration delay = Timings.ReconnectBackoffStep * errors;
    Log->Debugf("Automatically reconnecting after {}", delay);
    if (scope.WaitFor(delay)) return;
    util::Error err = connect();
    if (err.ok()) return;
    if (err.Is(ErrAlreadyConnected())) {
      Log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (scope.Done()) return;  // a dial aborted by Disconnect
    Log->Errorf("Error reconnecting after autoreconnect sleep: {}", err);
    if (AutoReconnectHook && !AutoReconnectHook(err)) {
      Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

void ClientImpl::startLoop(std::function<void()> loop) {
  reapLoops(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lk(loopsMu_);
  // The client is going: its last reap may already have run, and a loop
  // started now would never be joined.
  if (lifetime_.Done()) return;
  loops_.push_back(Loop{std::thread([loop = std::move(loop), done] {
                          loop();
                          done->store(true);
                        }),
                        done});
}

void ClientImpl::reapLoops(bool all) {
  std::vector<Loop> finished;
  {
    std::lock_guard<std::mutex> lk(loopsMu_);
    for (auto it = loops_.begin(); it != loops_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : finished) util::JoinOrDetach(l.thread);
}

util::Error ClientImpl::Logout(const util::Context& ctx) {
  if (Messenger) return util::Error::New("can't logout with Messenger credentials");
  if (!Store || Store->GetJID().IsEmpty()) return util::Error::New("the store doesn't contain a device JID");
  types::JID own = Store->GetJID();
  InfoQuery q;
  q.Namespace = "md";
  q.Type = InfoQueryType::kSet;
  q.To = types::ServerJID();
  q.Content = binary::Nodes{binary::Node{
      "remove-companion-device", binary::AttrMap{{"jid", own}, {"reason", "user_initiated"}}, {}}};
  q.Context = ctx;
  auto resp = sendIQ(std::move(q));
  if (!resp.ok()) return util::Wrap(resp.error(), "error sending logout request");
  // The service has unlinked this device: it is no longer logged in, even
  // when the store below cannot forget it.
  isLoggedIn_.store(false);
  Disconnect();
  if (util::Error err = Store->Delete(ctx); !err.ok())
    return util::Wrap(err, "error deleting data from store");
  return {};
}

void ClientImpl::StoreLIDPNMapping(const util::Context& ctx, const types::JID& first,
                                   const types::JID& second) {
  types::JID lid, pn;
  if (first.Server == types::kHiddenUserServer && second.Server == types::kDefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == types::kDefaultUserServer && second.Server == types::kHiddenUserServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  if (!Store || !Store->LIDs) {
    Log->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid, pn,
                util::Error::New("no LID store"));
    return;
  }
  if (util::Error err = Store->LIDs->PutLIDMapping(ctx, lid, pn); !err.ok()) {
    Log->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid, pn, err);
  }
}

util::Error ClientImpl::SetPassive(const util::Context& ctx, bool passive) {
  InfoQuery q;
  q.Namespace = "passive";
  q.Type = InfoQueryType::kSet;
  q.To = types::ServerJID();
  q.Content = binary::Nodes{binary::Node{passive ? "passive" : "active", {}, {}}};
  q.Context = ctx;
  auto resp = sendIQ(std::move(q));
  return resp.ok() ? util::Error() : resp.error();
}

}  // namespace client
