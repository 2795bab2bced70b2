// The node-level service: after the handshake it reads the client payload,
// answers a login with "success" (carrying a LID), answers requests
// ("iq") with results unless a test scripts something else, answers
// keepalive pings, and lets tests push "failure", "stream:error" and any
// other node, or drop the connection. Every node in both directions is
// recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binary/node.h"
#include "store/keys.h"
#include "tools/wasim/cert_chain.h"
#include "tools/wasim/connection.h"
#include "tools/wasim/login.h"
#include "tools/wasim/server.h"
#include "types/jid.h"
#include "util/error.h"
#include "util/logger.h"
#include "util/result.h"

namespace wasim {

// What to do with a request from the client.
struct IQAction {
  enum Kind {
    kDefault,  // the service's own answer (a bare result)
    kAnswer,   // send `answer` (its "id" is set to the request's)
    kIgnore,   // never answer
    kDrop,     // drop the network connection without answering
  };
  Kind kind = kDefault;
  binary::Node answer;

  static IQAction Default() { return {}; }
  static IQAction Answer(binary::Node n) { return {kAnswer, std::move(n)}; }
  static IQAction Ignore() { return {kIgnore, {}}; }
  static IQAction Drop() { return {kDrop, {}}; }
};

// How the simulated phone treats a scanned QR text; the defaults make an
// ordinary, valid pairing. The other settings produce the faults a client
// must reject.
struct ScanOptions {
  bool hosted = false;
  // For a hosted account: whether the HMAC covers the hosted prefix.
  bool hmac_with_prefix = true;
  bool corrupt_hmac = false;
  // Bytes of the account key sent (32 normally).
  size_t account_key_length = 32;
  uint32_t key_index = 1;
  std::string platform = "android";
  std::string business_name;
  // End the stream with 515 after a confirmed pairing, as the service does.
  bool restart = true;
  util::Duration answer_timeout = std::chrono::seconds(10);
};

// The client's answer to "pair-success".
struct PairResult {
  bool confirmed = false;
  types::JID jid;
  types::JID lid;
  // Of a "pair-device-sign" confirmation.
  uint32_t key_index = 0;
  // Of a pairing error answer.
  int error_code = 0;
  std::string error_text;
};

// What the service holds for one device after its prekey uploads.
struct UploadedKeys {
  uint32_t registration_id = 0;
  store::Key32 identity{};
  std::map<uint32_t, store::Key32> prekeys;
  uint32_t signed_prekey_id = 0;
  store::Key32 signed_prekey{};
  store::Signature64 signed_prekey_signature{};
  int uploads = 0;
};

struct NodeRecord {
  uint64_t conn = 0;
  Direction dir = Direction::kIn;  // kIn: from the client
  binary::Node node;
};

class Service {
 public:
  struct Options {
    util::LoggerPtr log;
    uint16_t port = 0;
    // The LID sent in "success" for a login of user U is U on the "lid"
    // server unless this is set.
    std::optional<types::JID> lid;
    // Answer a login with "success" at once.
    bool auto_success = true;
    // Called for every node recorded and every handshake (on the
    // connection's task; must not call back into the service's waits).
    std::function<void(const NodeRecord&)> on_node;
    std::function<void(uint64_t conn, const LoginRequest&)> on_login;
    // The simulated phone: send "pair-device" with pair_refs refs to every
    // registration.
    bool send_pair_device = true;
    int pair_refs = 6;
    // The account the phone belongs to: phone number and LID user.
    std::string phone_user = "6281234567890";
    std::string phone_lid_user = "123456789012345";
    // As the service does: a "message", "receipt" or "notification" the
    // client has not acknowledged when its connection closes is delivered
    // again, byte for byte, at the device's next login, between the offline
    // markers ("ib" with "offline_preview" before, "ib" with "offline"
    // after); the markers come at every login.
    bool offline_delivery = false;
    // A simulated network delay on every frame both ways (latency.h).
    Latency latency;
  };

  static util::Result<std::unique_ptr<Service>> Start(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string URL() const { return server_->URL(); }
  // The root key clients must trust instead of the real service's.
  const store::Key32& RootKey() const { return ca_.RootPublicKey(); }

  // Decides about each request from the client (runs on the connection's
  // task; return quickly).
  void SetIQHandler(std::function<IQAction(const binary::Node& iq)> fn);
  // Called with every other node from the client after it is recorded (on
  // the connection's task).
  void SetNodeHandler(std::function<void(const binary::Node& node)> fn);
  // When false, keepalive pings ("w:p") are not answered.
  void SetAnswerPings(bool answer) { answer_pings_.store(answer); }

  // The latest connection that finished the handshake, if it is open.
  std::shared_ptr<Connection> Current() const;
  // Sends a node on the latest connection.
  util::Error SendNode(const binary::Node& node);
  util::Error SendFailure(int reason, binary::AttrMap extra = {});
  // code may be empty (no "code" attribute); a non-empty conflict adds a
  // "conflict" child with that "type".
  util::Error SendStreamError(const std::string& code, const std::string& conflict = "");
  util::Error SendSuccess();
  // Drops the latest connection's network connection (the client sees a
  // remote close).
  void DropConnection();

  // Nodes sent to a device and not acknowledged yet (offline_delivery).
  size_t Unacknowledged() const;

  // Handshakes completed, logins (payloads with a username) and
  // registrations seen so far.
  int Handshakes() const;
  int Logins() const;
  std::optional<LoginRequest> LastLogin() const;
  // Waits until at least n handshakes completed.
  bool WaitHandshakes(int n, util::Duration timeout) const;

  // ---- The simulated phone (phone.cpp) ----
  // The refs sent in "pair-device" requests so far.
  std::vector<std::string> IssuedRefs() const;
  // Scans a QR text ("ref,noise key,identity key,adv secret"): sends
  // "pair-success" with a device identity signed by the account, waits for
  // the client's answer, checks the device signature of a confirmation and
  // (unless told otherwise) ends the stream with 515. An error means the
  // text was not a QR text of this service or the client did not answer.
  util::Result<PairResult> Scan(const std::string& qr, const ScanOptions& opts = {});
  // The account key that signs device identities.
  const store::KeyPair& AccountKey() const { return account_key_; }

  // ---- Prekeys (prekey_service.cpp) ----
  // What the devices uploaded, by device JID text.
  std::optional<UploadedKeys> KeysOf(const types::JID& device) const;
  // Sets the number of one-time prekeys the service holds for a device
  // (made-up keys), as if it had uploaded them earlier.
  void SeedPreKeys(const types::JID& device, int count);
  // Lowers the number of one-time prekeys the service holds for a device to
  // count (as if the others had been handed out); more are never added.
  // Returns the number held now.
  int SetPreKeyCount(const types::JID& device, int count);

  std::vector<NodeRecord> Records() const;
  // Waits for a node from the client matching pred (including ones already
  // recorded after `from_index`); returns it.
  std::optional<binary::Node> WaitForNode(const std::function<bool(const binary::Node&)>& pred,
                                          util::Duration timeout, size_t from_index = 0) const;
  // Number of nodes received from the client matching pred.
  size_t CountNodes(const std::function<bool(const binary::Node&)>& pred) const;

 private:
  explicit Service(Options opts);
  void Serve(const std::shared_ptr<Connection>& conn);
  void HandleNode(const std::shared_ptr<Connection>& conn, const binary::Node& node);
  util::Error Send(const std::shared_ptr<Connection>& conn, const binary::Node& node);
  void Record(uint64_t conn, Direction dir, const binary::Node& node);
  void SendPairDevice(const std::shared_ptr<Connection>& conn);
  // offline_delivery: what the device did not acknowledge on its earlier
  // connections, between the offline markers.
  void Redeliver(const std::shared_ptr<Connection>& conn);
  util::Error SendBytes(const std::shared_ptr<Connection>& conn, const binary::Node& node,
                        const std::vector<uint8_t>& bytes);
  // The answer to an "encrypt" request, or nothing to leave it to the
  // default.
  std::optional<binary::Node> AnswerEncrypt(uint64_t conn, const binary::Node& iq);

  Options opts_;
  util::LoggerPtr log_;
  CertAuthority ca_;
  ServerIdentity identity_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> answer_pings_{true};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<IQAction(const binary::Node&)> iq_handler_;
  std::function<void(const binary::Node&)> node_handler_;
  std::shared_ptr<Connection> current_;
  int handshakes_ = 0;
  int logins_ = 0;
  std::optional<LoginRequest> last_login_;
  std::vector<NodeRecord> records_;
  // The device each logged-in connection belongs to.
  std::map<uint64_t, types::JID> conn_device_;
  // offline_delivery: by device, what was sent and not acknowledged.
  struct Unacked {
    uint64_t conn = 0;  // the connection it was last sent on
    std::string key;    // tag "/" id
    binary::Node node;
    std::vector<uint8_t> bytes;
  };
  std::map<std::string, std::vector<Unacked>> unacked_;

  store::KeyPair account_key_;
  std::vector<std::string> refs_;
  int next_device_ = 1;
  uint64_t next_request_ = 1;
  std::map<std::string, UploadedKeys> uploaded_;
};

// The service as a program ("wasim --service"): JSON lines on standard
// output and commands on standard input. Returns the exit code.
int ServiceMain(int argc, char** argv);

}  // namespace wasim
