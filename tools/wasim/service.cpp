/*
 * Runs the node traffic of the simulated service: Start puts a Server in front of Serve, which
 * runs once per connection on that connection's task. Serve performs the handshake, notes the
 * login, then turns each frame into a node for HandleNode, which records it and answers requests.
 * Nodes sent from here go through SendBytes, which records them before writing them out.
 * Connection tasks and test threads share their state under mu_, and cv_ wakes waiters when
 * handshakes_ or records_ has changed. Since mu_ is not recursive, it is released before
 * callbacks, sends and calls to other locking methods.
 */
#include "tools/wasim/service.h"

#include <chrono>
#include <ctime>

#include "binary/attr_utility.h"
#include "binary/codec.h"
#include "util/format.h"

namespace wasim {

namespace {
// A connection that does not finish its handshake in this time is dropped.
constexpr auto kHandshakeTimeout = std::chrono::seconds(20);
const types::JID& ServerAddr() {
  static const types::JID j = types::NewJID("", types::kDefaultUserServer);
  return j;
}
}  // namespace

Service::Service(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.log ? opts_.log : util::NoopLogger()),
      account_key_(store::NewKeyPair()) {
  // Set before the server starts and not changed here afterwards, so connection tasks read it
  // without a lock.
  identity_ = ca_.NewIdentity();
}

// The explicit Stop is needed because server_ is declared before mu_, cv_ and the records. Members
// are destroyed in reverse order, so without it connection tasks could still be using those after
// they were gone.
Service::~Service() {
  if (server_) server_->Stop();
}

util::Result<std::unique_ptr<Service>> Service::Start(Options opts) {
  std::unique_ptr<Service> s(new Service(std::move(opts)));
  Server::Options so;
  so.port = s->opts_.port;
  so.log = s->log_;
  so.latency = s->opts_.latency;
  // The callbacks keep a plain pointer. It stays valid when the unique_ptr is returned, as the
  // object itself does not move, and the destructor ends the tasks that use it.
  Service* self = s.get();
  so.identity = [self] { return self->identity_; };
  so.handler = [self](const std::shared_ptr<Connection>& c) { self->Serve(c); };
  auto server = Server::Start(std::move(so));
  if (!server.ok()) return server.error();
  s->server_ = std::move(server).value();
  return s;
}

void Service::SetIQHandler(std::function<IQAction(const binary::Node&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  iq_handler_ = std::move(fn);
}

void Service::SetNodeHandler(std::function<void(const binary::Node&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  node_handler_ = std::move(fn);
}

// Looks at the newest connection only: if that one has closed, the result is null even when an
// older one is still open.
std::shared_ptr<Connection> Service::Current() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (current_ && !current_->Closed()) return current_;
  return nullptr;
}

void Service::Record(uint64_t conn, Direction dir, const binary::Node& node) {
  NodeRecord rec{conn, dir, node};
  // Called before mu_ is taken, so the callback may use methods that lock it; the node is not yet
  // in records_ at that point.
  if (opts_.on_node) opts_.on_node(rec);
  {
    std::lock_guard<std::mutex> lk(mu_);
    records_.push_back(std::move(rec));
  }
  cv_.notify_all();
}

util::Error Service::Send(const std::shared_ptr<Connection>& conn, const binary::Node& node) {
  if (!conn) return util::Error::New("no open connection");
  std::vector<uint8_t> bytes = binary::Marshal(node);
  if (opts_.offline_delivery &&
      (node.Tag == "message" || node.Tag == "receipt" || node.Tag == "notification")) {
    // Held before it is sent, so that a quick acknowledgement finds the entry and a failed send
    // still leaves it for the next login. A connection without a login has no device, and nothing
    // is held for it.
    std::lock_guard<std::mutex> lk(mu_);
    if (auto dev = conn_device_.find(conn->ID()); dev != conn_device_.end()) {
      const binary::Value* id = node.Attrs.Find("id");
      // Must match the key HandleNode builds from an "ack": a "message" with id "A1" is held as
      // "message/A1", which class "message" and id "A1" produce again. Without an id the key is
      // "message/".
      std::string key =
          std::string(node.Tag.view()) + "/" + (id && id->AsString() ? *id->AsString() : "");
      unacked_[dev->second.String()].push_back(Unacked{conn->ID(), std::move(key), node, bytes});
    }
  }
  return SendBytes(conn, node, bytes);
}

util::Error Service::SendBytes(const std::shared_ptr<Connection>& conn, const binary::Node& node,
                               const std::vector<uint8_t>& bytes) {
  Record(conn->ID(), Direction::kOut, node);
  log_->Debugf("-> {}", node);
  return conn->SendEncrypted(bytes);
}

size_t Service::Unacknowledged() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& [device, list] : unacked_) n += list.size();
  return n;
}

// Collects the entries under the lock and sends them after releasing it, since Send and Record
// lock mu_ too.
void Service::Redeliver(const std::shared_ptr<Connection>& conn) {
  std::vector<Unacked> again;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto dev = conn_device_.find(conn->ID());
    if (dev == conn_device_.end()) return;
    for (Unacked& u : unacked_[dev->second.String()]) {
      // Already sent on this connection. Moving the other entries to this connection's id means
      // that a second "success" here does not send them again.
      if (u.conn == conn->ID()) continue;
      u.conn = conn->ID();
      again.push_back(u);
    }
  }
  int messages = 0, receipts = 0, notifications = 0;
  for (const Unacked& u : again) {
    if (u.node.Tag == "message") ++messages;
    if (u.node.Tag == "receipt") ++receipts;
    if (u.node.Tag == "notification") ++notifications;
  }
  // Two messages and one receipt give count "3", message "2", receipt "1" and notification "0".
  // With nothing held, both markers still go out, with count "0".
  const std::string count = std::to_string(again.size());
  binary::Node preview{
      "ib",
      {{"from", ServerAddr()}},
      binary::Nodes{binary::Node{"offline_preview",
                                 {{"count", count},
                                  {"message", std::to_string(messages)},
                                  {"receipt", std::to_string(receipts)},
                                  {"notification", std::to_string(notifications)},
                                  {"appdata", "0"}},
                                 {}}}};
  util::Error err = Send(conn, preview);
  for (const Unacked& u : again) {
    if (!err.ok()) break;
    // SendBytes rather than Send, which would hold the node a second time. After a failure the
    // loop stops, and the entries stay in unacked_ for a later connection.
    err = SendBytes(conn, u.node, u.bytes);
  }
  if (err.ok()) {
    err = Send(conn, binary::Node{"ib",
                                  {{"from", ServerAddr()}},
                                  binary::Nodes{binary::Node{"offline", {{"count", count}}, {}}}});
  }
  if (!err.ok()) log_->Warnf("Failed to deliver what was held: {}", err);
}

util::Error Service::SendNode(const binary::Node& node) { return Send(Current(), node); }

util::Error Service::SendFailure(int reason, binary::AttrMap extra) {
  binary::Node n{"failure", std::move(extra), {}};
  n.Attrs.Set("reason", std::to_string(reason));
  return SendNode(n);
}

util::Error Service::SendStreamError(const std::string& code, const std::string& conflict) {
  binary::Node n{"stream:error", {}, {}};
  if (!code.empty()) n.Attrs.Set("code", code);
  if (!conflict.empty()) n.Content = binary::Nodes{binary::Node{"conflict", {{"type", conflict}}, {}}};
  return SendNode(n);
}

// The LID comes from the options if set there, otherwise from the username of the last login; with
// neither, the attribute is left out. Held nodes follow only once "success" has been sent without
// error.
util::Error Service::SendSuccess() {
  std::shared_ptr<Connection> conn = Current();
  std::optional<LoginRequest> login = LastLogin();
  types::JID lid;
  if (opts_.lid) {
    lid = *opts_.lid;
  } else if (login) {
    lid = types::NewJID(std::to_string(login->username), types::kHiddenUserServer);
  }
  binary::Node n{"success", {{"t", std::to_string(std::time(nullptr))}, {"props", "1"}}, {}};
  if (!lid.IsEmpty()) n.Attrs.Set("lid", lid);
  util::Error err = Send(conn, n);
  if (err.ok() && conn && opts_.offline_delivery) Redeliver(conn);
  return err;
}

void Service::DropConnection() {
  if (auto c = Current()) c->Drop();
}

int Service::Handshakes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return handshakes_;
}

int Service::Logins() const {
  std::lock_guard<std::mutex> lk(mu_);
  return logins_;
}

std::optional<LoginRequest> Service::LastLogin() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_login_;
}

// Counts from the start of the service, registrations included, so it returns at once if n was
// reached earlier. False means the time ran out.
bool Service::WaitHandshakes(int n, util::Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return handshakes_ >= n; });
}

std::vector<NodeRecord> Service::Records() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_;
}

// The scan starts again at from_index on each wake-up and gives nothing on timeout. from_index
// counts records of both directions, so the size of Records() taken before an action skips
// everything older. pred runs with mu_ held and must not call methods of the service that lock it.
std::optional<binary::Node> Service::WaitForNode(const std::function<bool(const binary::Node&)>& pred,
                                                 util::Duration timeout, size_t from_index) const {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<binary::Node> found;
  cv_.wait_for(lk, timeout, [&] {
    for (size_t i = from_index; i < records_.size(); ++i) {
      if (records_[i].dir == Direction::kIn && pred(records_[i].node)) {
        found = records_[i].node;
        return true;
      }
    }
    return false;
  });
  return found;
}

// As in WaitForNode, pred runs under mu_.
size_t Service::CountNodes(const std::function<bool(const binary::Node&)>& pred) const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& r : records_) {
    if (r.dir == Direction::kIn && pred(r.node)) ++n;
  }
  return n;
}

void Service::Serve(const std::shared_ptr<Connection>& conn) {
  auto accepted = AcceptLogin(*conn, identity_, kHandshakeTimeout);
  if (!accepted.ok()) {
    log_->Warnf("Handshake with connection {} failed: {}", conn->ID(), accepted.error());
    conn->Drop();
    return;
  }
  const LoginRequest& login = accepted->request;
  {
    // All of this must be in place before SendSuccess, which finds its connection through Current
    // and its username through LastLogin, and before any Send that has to know the device.
    std::lock_guard<std::mutex> lk(mu_);
    ++handshakes_;
    current_ = conn;
    if (!login.IsRegistration()) {
      ++logins_;
      // The text of this JID is the key into both unacked_ and uploaded_, so what a device left
      // behind is found again on its next connection.
      conn_device_[conn->ID()] =
          types::NewADJID(std::to_string(login.username), 0, static_cast<uint8_t>(login.device));
    }
    last_login_ = login;
  }
  cv_.notify_all();
  // Runs without the lock and before "success" goes out, so the callback comes ahead of any node
  // sent from here on this connection.
  if (opts_.on_login) opts_.on_login(conn->ID(), login);
  if (!login.IsRegistration() && opts_.auto_success) {
    if (util::Error err = SendSuccess(); !err.ok()) log_->Warnf("Failed to send success: {}", err);
  }
  if (login.IsRegistration() && opts_.send_pair_device) SendPairDevice(conn);
  // Only a closed connection ends the loop and with it the task. A receive that fails while the
  // connection is open, a timeout included, is logged and reading goes on.
  for (;;) {
    auto frame = conn->RecvEncrypted(std::chrono::hours(24));
    if (!frame.ok()) {
      if (conn->Closed()) break;
      log_->Warnf("Connection {}: {}", conn->ID(), frame.error());
      continue;
    }
    binary::Bytes payload(std::move(frame).value());
    auto unpacked = binary::Unpack(payload);
    // A frame that cannot be unpacked or decoded is skipped and leaves no record, so WaitForNode
    // does not see it.
    if (!unpacked.ok()) {
      log_->Warnf("Connection {} sent an unreadable frame: {}", conn->ID(), unpacked.error());
      continue;
    }
    auto node = binary::Unmarshal(*unpacked);
    if (!node.ok()) {
      log_->Warnf("Connection {} sent an undecodable node: {}", conn->ID(), node.error());
      continue;
    }
    HandleNode(conn, *node);
  }
}

void Service::HandleNode(const std::shared_ptr<Connection>& conn, const binary::Node& node) {
  log_->Debugf("<- {}", node);
  // Done before the node is recorded, so a test that waits for the "ack" already finds
  // Unacknowledged lowered. Each entry of the device with this key goes, whichever connection it
  // was sent on.
  if (node.Tag == "ack" && opts_.offline_delivery) {
    auto ag = node.AttrGetter();
    const std::string key = ag.OptionalString("class") + "/" + ag.OptionalString("id");
    std::lock_guard<std::mutex> lk(mu_);
    if (auto dev = conn_device_.find(conn->ID()); dev != conn_device_.end()) {
      std::erase_if(unacked_[dev->second.String()], [&](const Unacked& u) { return u.key == key; });
    }
  }
  if (node.Tag != "iq") {
    Record(conn->ID(), Direction::kIn, node);
    std::function<void(const binary::Node&)> handler;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Copied so that it runs without mu_ and may itself call methods such as SendNode.
      handler = node_handler_;
    }
    if (handler) handler(node);
    return;
  }
  auto ag = node.AttrGetter();
  const std::string id = ag.OptionalString("id");
  const std::string xmlns = ag.OptionalString("xmlns");
  const std::string type = ag.OptionalString("type");
  // Answers end here: they reach neither handler and get no reply.
  if (type == "result" || type == "error") {
    // An answer to one of our requests (acknowledgements, pairing).
    Record(conn->ID(), Direction::kIn, node);
    return;
  }
  IQAction action;
  std::function<IQAction(const binary::Node&)> handler;
  {
    std::lock_guard<std::mutex> lk(mu_);
    handler = iq_handler_;
  }
  // Switched-off pings take precedence, so the request handler is not asked about them. With no
  // handler set, action keeps its default kind.
  if (xmlns == "w:p" && !answer_pings_.load()) {
    action = IQAction::Ignore();
  } else if (handler) {
    action = handler(node);
  }
  // Recorded after deciding, so a test waiting for this node sees the
  // connection already dropped when it asked for that.
  switch (action.kind) {
    case IQAction::kIgnore:
      Record(conn->ID(), Direction::kIn, node);
      return;
    case IQAction::kDrop:
      conn->Drop();
      Record(conn->ID(), Direction::kIn, node);
      return;
    case IQAction::kAnswer: {
      // Recorded before the answer is sent, so the request precedes its answer in Records.
      Record(conn->ID(), Direction::kIn, node);
      binary::Node answer = std::move(action.answer);
      // Replaces whatever id the script gave, because the client matches answers by the request's
      // id; "from" is filled in only when the script left it out.
      answer.Attrs.Set("id", id);
      if (!answer.Attrs.Contains("from")) answer.Attrs.Set("from", ServerAddr());
      if (util::Error err = Send(conn, answer); !err.ok())
        log_->Warnf("Failed to answer {}: {}", id, err);
      return;
    }
    case IQAction::kDefault:
      break;
  }
  Record(conn->ID(), Direction::kIn, node);
  if (xmlns == "encrypt") {
    // Nothing comes back for "encrypt" requests other than a count query or a key upload; those
    // fall through to the bare result.
    if (std::optional<binary::Node> answer = AnswerEncrypt(conn->ID(), node)) {
      answer->Attrs.Set("id", id);
      if (util::Error err = Send(conn, *answer); !err.ok())
        log_->Warnf("Failed to answer {}: {}", id, err);
      return;
    }
  }
  // The answer for every request not settled above, pings included while they are answered.
  binary::Node result{"iq", {{"id", id}, {"type", "result"}, {"from", ServerAddr()}}, {}};
  if (util::Error err = Send(conn, result); !err.ok())
    log_->Warnf("Failed to answer {}: {}", id, err);
}

}  // namespace wasim
