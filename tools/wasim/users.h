// Simulated users of the service: people with their own Signal identities
// and devices. The service answers device queries ("usync") for them and
// for the logged-in account's own devices, hands out their prekey bundles,
// decrypts the "message" elements the client sends them, checks and strips
// the padding, records what each device read, and acknowledges each message
// (with "t", or with an error code or another "phash" when a test asks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "binary/node.h"
#include "store/device.h"
#include "store/signal_session.h"
#include "tools/wasim/service.h"
#include "types/jid.h"
#include "util/call_gate.h"
#include "util/logger.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace wasim {

// What one simulated device read from one "message" element.
struct ReceivedMessage {
  types::JID device;    // the simulated device (as listed to the client)
  std::string id;       // the message id
  std::string encType;  // "pkmsg" or "msg"
  bool paddingOK = false;
  // The text (conversation or extended text) of the message, or of the
  // message inside a copy sent to the account's own devices.
  std::string text;
  // The destination of such a copy; empty for a message to the user.
  std::string destination;
  // The group of a sender key distribution the message carried; empty when
  // it carried none.
  std::string senderKeyGroup;
  // A group message: the group, and whether the text came from the group
  // ciphertext ("skmsg") read with that distribution.
  std::string group;
  bool fromGroupCiphertext = false;
  // Why the device could not read it; empty on success.
  std::string error;
};

// How to acknowledge one message.
struct AckPlan {
  int error = 0;            // "error" attribute when non-zero
  std::string phash;        // "phash" attribute when not empty
  bool hold = false;        // keep the ack until ReleaseHeldAcks
  bool drop = false;        // never acknowledge
  bool disconnect = false;  // drop the network connection instead of acknowledging
};

// A bot's reply ("msmsg") to the client's message targetID, encrypted with
// keys derived from that message's secret; targetSender is the author of
// that message.
binary::Node BotReply(const types::JID& bot, const std::string& id, const std::string& targetID,
                      const types::JID& targetSender, std::span<const uint8_t> secret,
                      const std::string& text);

// How a simulated group answers metadata queries.
struct GroupOptions {
  std::string subject = "Grup";
  std::string addressingMode = "pn";
  // Answer metadata queries with this error code (403, 404) when set.
  int errorCode = 0;
  // Members listed without a "jid" attribute, after the real ones.
  int membersWithoutJID = 0;
  // Hidden user ids of members (by phone-number JID). A group addressed by
  // "lid" lists such a member by its hidden id with "phone_number"; any
  // other lists it by number with a "lid" attribute.
  std::map<types::JID, types::JID> hiddenIDs;
};

class Users {
 public:
  // Installs itself as the service's request and node handler. Requests
  // that are not device queries or prekey fetches go to SetFallback's
  // handler (or get the service's default answer).
  Users(Service& service, const util::LoggerPtr& log = nullptr);
  ~Users();
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  // Adds a user on the default user server whose listed devices are the
  // given numbers, each with its own identity. For the logged-in account the
  // client's own device is listed as well.
  void AddUser(const std::string& user, const std::vector<uint16_t>& devices);
  // Gives a simulated device a new identity and new keys, as a
  // reinstalled app would have.
  void ResetDevice(const types::JID& device);
  // Gives every device of a user a new identity (user_devices.cpp).
  void ResetUser(const std::string& user);
  // Adds a device to a user's list, or removes it, and returns the "devices"
  // notification that tells the client, carrying the hash of the new list
  // (or a wrong hash when correct_hash is false). A new device gets its own
  // identity.
  util::Result<binary::Node> AddDevice(const std::string& user, uint16_t device,
                                       bool correct_hash = true);
  util::Result<binary::Node> RemoveDevice(const std::string& user, uint16_t device,
                                          bool correct_hash = true);
  // Makes a user unknown to the service (device queries list no device for
  // it, as for a number without WhatsApp), or known again.
  void SetUnknown(const std::string& user, bool unknown);
  // Withholds the service's acknowledgements of messages the client sends
  // to this user until ReleaseHeldAcks (or, with `hold` false, from now on
  // acknowledges them again).
  void WithholdAcks(const std::string& user, bool hold);
  // The devices listed for a user, as JIDs.
  std::vector<types::JID> DevicesOf(const std::string& user) const;
  void SetFallback(std::function<IQAction(const binary::Node& iq)> fn);
  // Consulted before anything else for every request: an action other than
  // kDefault replaces the answer (to drop the connection at a device query,
  // for example).
  void SetOverride(std::function<IQAction(const binary::Node& iq)> fn);
  void SetAckPlan(std::function<AckPlan(const binary::Node& message)> fn);
  // Sends the acknowledgements that were held, in order.
  void ReleaseHeldAcks();
  // Messages held so far.
  size_t HeldAcks() const;

  // A message from a simulated device to the logged-in client device,
  // encrypted in the session the client started (what the device would
  // send as a reply).
  util::Result<store::sig::Ciphertext> Reply(const types::JID& device, const std::string& text);

  // Messages from a simulated device to the logged-in client device
  // (user_send.cpp). The first one to the client starts a session from the
  // prekeys the client uploaded ("pkmsg"); later ones are "msg". Each
  // returns the "message" node, which SendToClient delivers.
  struct Outgoing {
    Outgoing(std::string id_, std::string text_, bool bad_padding = false)
        : id(std::move(id_)), text(std::move(text_)), badPadding(bad_padding) {}
    std::string id;
    std::string text;
    bool badPadding = false;  // end the plaintext with 02 03
    // Sent instead of a conversation text when set: an extended text, a
    // picture, an edit and so on.
    std::shared_ptr<const WAWebProtobufsE2E::Message> content;
    // The message's time stamp ("t"); now when unset.
    std::optional<std::chrono::system_clock::time_point> sentAt;
  };
  util::Result<binary::Node> DirectMessage(const types::JID& from, const Outgoing& msg);
  // A group message: the sender key distribution (in a one-to-one payload)
  // when withDistribution, then the text as "skmsg".
  util::Result<binary::Node> GroupMessage(const types::JID& from, const types::JID& group,
                                          const Outgoing& msg, bool withDistribution);
  // A one-to-one payload of any content: a version-2 plaintext gets the
  // padding, a version-3 one (message transport) goes as it is.
  util::Result<binary::Node> DirectPayload(const types::JID& from, const std::string& id,
                                           std::string plaintext, int version);
  // A message whose content the service did not deliver to the client.
  binary::Node UnavailableMessage(const types::JID& from, const std::string& id,
                                  const std::string& type);
  util::Error SendToClient(const binary::Node& message) { return service_.SendNode(message); }

  // ---- Retry receipts both ways (user_retry.cpp) ----
  // Forgets the session a simulated device has with the logged-in client,
  // as a device whose state was lost would.
  util::Error LoseSession(const types::JID& device);
  struct RetryRequest {
    std::string id;  // the message the client sent
    int count = 1;
    // Attach a fresh prekey bundle of the device ("keys").
    bool withKeys = false;
    // "recipient": the chat, when the receipt comes from one of the
    // account's own devices.
    types::JID recipient;
  };
  // A retry receipt from a simulated device for a message the client sent
  // it; SendToClient delivers it.
  util::Result<binary::Node> RetryReceipt(const types::JID& from, const RetryRequest& req);
  // A message the client cannot decrypt (its ciphertext is damaged). A
  // count above 0 is set as the "count" of the "enc" element, as a sender's
  // own retry would carry it.
  util::Result<binary::Node> UndecryptableMessage(const types::JID& from, const std::string& id,
                                                  int count = 0);
  // When on, a simulated device answers the client's retry receipt for a
  // message it sent by sending the text again (in a new session when the
  // receipt carries keys), with "count" set to the receipt's count.
  void SetAnswerRetries(bool answer);
  // Retry receipts the simulated devices answered.
  int RetriesAnswered() const;
  // When on, a simulated device that cannot read a message from the client
  // asks for it again with a retry receipt (counting per message; keys when
  // it has no session with the client or from the second attempt on), up
  // to five times per message.
  void SetRetryOnFailure(bool retry);
  // Retry receipts the simulated devices sent that way.
  int RetriesRequested() const;

  // ---- Groups (user_groups.cpp) ----
  // A group the service knows: its members (user JIDs; simulated users, the
  // account itself or anyone else) answer the client's metadata queries
  // ("w:g2"), and each member device the client encrypts for reads the
  // sender key distribution and then the group text ("skmsg").
  void AddGroup(const types::JID& group, const std::vector<types::JID>& members,
                GroupOptions options = {});
  void SetGroupError(const types::JID& group, int code);
  // Adds or removes members and returns the "w:gp2" notification that tells
  // the client (sent by `by`).
  util::Result<binary::Node> ChangeGroupMembers(const types::JID& group, bool add,
                                                const std::vector<types::JID>& members,
                                                const types::JID& by);
  std::vector<types::JID> GroupMembers(const types::JID& group) const;
  // Metadata queries answered so far.
  int GroupQueries() const;

  std::vector<ReceivedMessage> Received() const;
  // Waits until at least n messages were recorded.
  bool WaitReceived(size_t n, util::Duration timeout) const;
  // Called for every message read (on the connection's task).
  void SetOnReceived(std::function<void(const ReceivedMessage&)> fn);

  int UsyncQueries() const;
  int PreKeyFetches() const;

 private:
  struct SimDevice {
    types::JID jid;
    std::shared_ptr<store::Device> device;
  };
  IQAction HandleIQ(const binary::Node& iq);
  binary::Node AnswerUsync(const binary::Node& iq);
  binary::Node AnswerPreKeys(const binary::Node& iq);
  // user_groups.cpp
  binary::Node AnswerGroupQuery(const binary::Node& iq);
  // Reads a group text ("skmsg") after the device processed the
  // distribution it was sent.
  void ReadGroupText(SimDevice& dev, const types::JID& group, const types::JID& sender,
                     const std::string& distribution, const binary::Node& skmsg,
                     ReceivedMessage& rec);
  void HandleMessage(const binary::Node& node);
  // distribution, when given, receives the sender key distribution the
  // message carried.
  ReceivedMessage Decrypt(SimDevice& dev, const types::JID& sender, const std::string& id,
                          const binary::Node& enc, std::string* distribution = nullptr);
  std::vector<uint16_t> ListedDevices(const std::string& user) const;
  // user_send.cpp
  util::Result<types::JID> ClientDevice() const;
  util::Result<binary::Node> EncryptToClient(SimDevice& dev, const types::JID& client,
                                             const std::string& plaintext);
  // user_retry.cpp: a retry receipt from the client.
  void HandleClientRetry(const binary::Node& receipt);

  Service& service_;
  util::LoggerPtr log_;
  // Lets handler calls that started before the destructor finish, and
  // turns later ones away (the service may call a handler copy it took just
  // before the handlers were removed).
  std::shared_ptr<util::CallGate> gate_ = std::make_shared<util::CallGate>();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<uint16_t>> users_;
  std::set<std::string> unknown_;   // users listed with no devices
  std::set<std::string> withheld_;  // users whose acks are held
  std::map<types::JID, SimDevice> devices_;
  std::function<IQAction(const binary::Node&)> fallback_;
  std::function<IQAction(const binary::Node&)> override_;
  std::function<AckPlan(const binary::Node&)> ack_plan_;
  std::function<void(const ReceivedMessage&)> on_received_;
  std::vector<binary::Node> held_;
  std::vector<ReceivedMessage> received_;
  // "device/id" of every message a simulated device read.
  std::set<std::string> delivered_;
  int usync_queries_ = 0;
  // The client's one-time prekeys already used by a simulated device.
  std::set<uint32_t> used_client_prekeys_;
  int prekey_fetches_ = 0;
  // Texts the simulated devices sent to the client, by message id.
  struct SentText {
    types::JID from;
    std::string text;
  };
  std::map<std::string, SentText> sent_texts_;
  bool answer_retries_ = false;
  bool retry_on_failure_ = false;
  int retries_requested_ = 0;
  std::map<std::pair<types::JID, std::string>, int> failed_reads_;
  int retries_answered_ = 0;
  struct SimGroup {
    std::vector<types::JID> members;
    GroupOptions options;
    int version = 1;
  };
  std::map<types::JID, SimGroup> groups_;
  int group_queries_ = 0;
};

}  // namespace wasim
