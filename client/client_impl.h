// ClientImpl: the Client as the library's own parts see it. It holds the
// connection machinery (socket, handler queue, request waiters, loops, task
// pool) and the operations the pipelines share: sending nodes and requests,
// dispatching events, the hooks of the features. Applications use client.h.
//
// Files: client.cpp (construction, state) here; in connection/:
// connection.cpp (connect, reconnect, disconnect, logout), login.cpp (success
// and failure nodes), stream_error.cpp, keepalive.cpp, proxy.cpp and the
// handshake; in dispatch/: dispatch.cpp (frames, handler queue, sending),
// request.cpp (requests), handlers.cpp ("iq" and "ib"), events.cpp (event
// handlers). Each pipeline has its folder: pairing/, prekeys/, receive/,
// send/, notify/, groups/.
//
// Locks, taken in this order where nested: socketLock_, then the short
// locks (dialMu_, socketWaitMu_, responseWaitersLock_, overflowMu_,
// loopsMu_, handlerRunMu_). eventHandlersLock_ is never held while a
// handler runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "binary/attr_utility.h"
#include "binary/node.h"
#include "client/client.h"
#include "client/history/history_state.h"
#include "client/media/http_get.h"
#include "client/media/media_state.h"
#include "client/notify/notify_state.h"
#include "client/pairing/pairing.h"
#include "client/receive/message_source.h"
#include "client/prekeys/prekeys.h"
#include "client/receive/receive_state.h"
#include "client/dispatch/request.h"
#include "client/dispatch/task_pool.h"
#include "client/groups/group_state.h"
#include "client/send/send_state.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "proto/WAWebProtobufsHistorySync.pb.h"
#include "proto/WAWebProtobufsWeb.pb.h"
#include "socket/noise_socket.h"
#include "store/keys.h"
#include "store/store.h"
#include "types/events/connection.h"
#include "types/events/group.h"
#include "types/events/message.h"
#include "types/group.h"
#include "types/privacy_settings.h"
#include "types/status_privacy.h"
#include "util/call_gate.h"
#include "util/channel.h"
#include "util/thread_annotations.h"

namespace client {

class ClientImpl final : public Client {
 public:
  ~ClientImpl() override;

  // ---- The public API (see client.h) ----
  util::Error Connect() override;
  bool IsConnected() const override;
  bool IsLoggedIn() const override { return isLoggedIn_.load(); }
  bool WaitForConnection(util::Duration timeout) override;
  void Disconnect() override;
  util::Error Logout(const util::Context& ctx) override;
  void StoreLIDPNMapping(const util::Context& ctx, const types::JID& first,
                         const types::JID& second) override;
  util::Error SetPassive(const util::Context& ctx, bool passive) override;
  void SetProxy(std::function<util::Result<std::string>(const std::string& url)> proxy) override;
  void SetProxyOnlyLogin(bool only) override { proxyOnlyLogin_ = only; }
  void SetWSDialer(std::optional<transport::WSDialer> dialer) override;
  uint32_t AddEventHandler(EventHandler handler) override;
  bool RemoveEventHandler(uint32_t id) override;
  util::Result<QRChannel> GetQRChannel(const util::Context& ctx) override;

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
  void onDisconnect(const std::shared_ptr<transport::NoiseSocket>& ns, bool remote);
  bool isExpectedDisconnect() const { return expectedDisconnect_.load(); }
  void expectDisconnect() { expectedDisconnect_.store(true); }
  void resetExpectedDisconnect() { expectedDisconnect_.store(false); }

  // Tests only: runs after the handshake's last message is sent and before
  // the noise socket takes over the frame socket.
  std::function<void(transport::FrameSocket&)> afterHandshakeSentHook;
  // Called by the overflow drain before it waits to put a node on the full
  // handler queue; tests use it to force arrivals into that moment.
  std::function<void()> beforeOverflowSend;

  // The node handler of a tag; other features register theirs at creation.
  void setNodeHandler(const std::string& tag, std::function<void(const binary::Node&)> handler);

  util::LoggerPtr recvLog;
  util::LoggerPtr sendLog;

  // The socket, under the read lock.
  std::shared_ptr<transport::NoiseSocket> currentSocket() const;
  // Ends when the client is being destroyed.
  const util::Context& lifetime() const { return lifetime_; }

  // ---- Pairing (pairing.cpp) ----
  void handlePairDevice(const binary::Node& iq);
  std::string makeQRData(const std::string& ref) const;
  void handlePairSuccess(const binary::Node& iq);
  util::Error handlePair(const util::Context& ctx,
                         const std::vector<uint8_t>& device_identity_bytes,
                         const std::string& req_id, const std::string& business_name,
                         const std::string& platform, const types::JID& jid, const types::JID& lid);
  void sendPairError(const std::string& id, int code, const std::string& text);
  // The answer to a phone-number pairing notification; this client never
  // starts such a pairing, so it is always an error (only logged).
  util::Error handleCodePairNotification(const binary::Node& notification);

  // ---- Prekeys (prekey_upload.cpp) ----
  // The number of one-time prekeys the service holds for us.
  util::Result<int> getServerPreKeyCount(const util::Context& ctx);
  // Uploads a batch of new prekeys; logs its own failures.
  void uploadPreKeys(const util::Context& ctx);

  // ---- Outgoing messages ----
  // send.cpp (the pipeline), device_cache.cpp and usync.cpp (device
  // discovery), encrypt_for_devices.cpp (per-device encryption),
  // recent_messages.cpp (sent messages kept for retry receipts).
  // Their state and its lock order: sendState (send/send_state.h).
  using Client::SendMessage;
  std::pair<SendResult, util::Error> SendMessage(const util::Context& ctx, const types::JID& to,
                                                 const WAWebProtobufsE2E::Message& message,
                                                 const SendOptions& options) override;
  std::string GenerateMessageID() override;
  util::Result<std::vector<types::JID>> GetUserDevicesContext(
      const util::Context& ctx, const std::vector<types::JID>& jids) override;
  WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                       const std::string& id) override;
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat,
                                                            const types::JID& sender,
                                                            const std::string& id) override;

  // The "list" element of a user-sync answer.
  util::Result<binary::Node> usync(const util::Context& ctx, const std::vector<types::JID>& jids,
                                   const std::string& mode, const std::string& context,
                                   const binary::Nodes& query);
  // Messenger users' devices, in chunks of 15 per request; the caller holds
  // userDevicesCacheLock.
  util::Result<std::vector<types::JID>> getFBIDDevices(const util::Context& ctx,
                                                       const std::vector<types::JID>& jids)
      REQUIRES(sendState.userDevicesCacheLock);
  util::Result<binary::Node> getFBIDDevicesInternal(const util::Context& ctx,
                                                    const std::vector<types::JID>& jids);

  // Per-device encryption. Failures of single devices are logged and leave
  // the device out.
  struct EncryptedNodes {
    binary::Nodes nodes;
    bool includeIdentity = false;  // some device got a prekey message
  };
  EncryptedNodes encryptMessageForDevices(const util::Context& ctx,
                                          const std::vector<types::JID>& devices,
                                          const std::string& id,
                                          const std::vector<uint8_t>& plaintext,
                                          const std::optional<std::vector<uint8_t>>& dsm_plaintext,
                                          const binary::AttrMap& enc_attrs);
  struct EncryptedNode {
    binary::Node node;
    bool isPreKey = false;
  };
  util::Result<EncryptedNode> encryptMessageForDeviceAndWrap(const util::Context& ctx,
                                                             const std::vector<uint8_t>& plaintext,
                                                             const types::JID& wire_identity,
                                                             const types::JID& encryption_identity,
                                                             const store::sig::PreKeyBundle* bundle,
                                                             const binary::AttrMap& enc_attrs);
  util::Result<EncryptedNode> encryptMessageForDevice(const util::Context& ctx,
                                                      const std::vector<uint8_t>& plaintext,
                                                      const types::JID& to,
                                                      const store::sig::PreKeyBundle* bundle,
                                                      const binary::AttrMap& enc_attrs);
  binary::Node makeDeviceIdentityNode();
  // Moves the Signal state of a phone-number user to its hidden user id.
  void migrateSessionStore(const util::Context& ctx, const types::JID& pn, const types::JID& lid);
  // Forgets a changed identity and its session, and announces the change.
  util::Error clearUntrustedIdentity(const util::Context& ctx, const types::JID& target);

  // Extra elements passed down to the node builders.
  struct MessageNodeExtras {
    std::optional<binary::Node> BotNode;
    std::optional<binary::Node> MetaNode;
    std::string AddressingMode;
  };
  util::Result<std::vector<uint8_t>> sendDM(const util::Context& ctx, const types::JID& own_id,
                                            const types::JID& to, const std::string& id,
                                            const WAWebProtobufsE2E::Message& message,
                                            SendTimings& timings, const MessageNodeExtras& extras);
  util::Result<std::vector<uint8_t>> sendPeerMessage(const util::Context& ctx, const types::JID& to,
                                                     const std::string& id,
                                                     const WAWebProtobufsE2E::Message& message,
                                                     SendTimings& timings);
  util::Result<binary::Node> preparePeerMessageNode(const util::Context& ctx, const types::JID& to,
                                                    const std::string& id,
                                                    const WAWebProtobufsE2E::Message& message,
                                                    SendTimings& timings);
  util::Result<std::vector<uint8_t>> sendNewsletter(const types::JID& to, const std::string& id,
                                                    const WAWebProtobufsE2E::Message& message,
                                                    const std::string& media_id,
                                                    SendTimings& timings);
  struct PreparedNode {
    binary::Node node;
    std::vector<types::JID> devices;
  };
  util::Result<PreparedNode> prepareMessageNode(
      const util::Context& ctx, const types::JID& to, const std::string& id,
      const WAWebProtobufsE2E::Message& message, const std::vector<types::JID>& participants,
      const std::vector<uint8_t>& plaintext,
      const std::optional<std::vector<uint8_t>>& dsm_plaintext, SendTimings& timings,
      const MessageNodeExtras& extras);
  binary::Nodes getMessageContent(binary::Node base_node, const WAWebProtobufsE2E::Message& message,
                                  const binary::AttrMap& msg_attrs, bool include_identity,
                                  const MessageNodeExtras& extras);

  // Group and broadcast-list sending belongs to the group feature, which
  // fills this hook; without it such sends fail before anything is sent.
  struct GroupSendHooks {
    // The members of a group or broadcast list and, for groups, the
    // addressing mode ("lid" or "pn") and whether it is a community
    // announcement group.
    struct Members {
      std::vector<types::JID> participants;
      std::string addressingMode;
      bool isAnnouncementGroup = false;
    };
    std::function<util::Result<Members>(const util::Context&, const types::JID&)> getMembers;
    // Sends the group message; returns the node bytes and the phash sent.
    std::function<util::Result<std::pair<std::vector<uint8_t>, std::string>>(
        const util::Context&, const types::JID& to, const std::vector<types::JID>& participants,
        const std::string& id, const WAWebProtobufsE2E::Message& message, SendTimings& timings,
        const MessageNodeExtras& extras)>
        sendGroup;
    // Drops a group's cached metadata after a participant-list mismatch.
    std::function<void(const types::JID&)> invalidateGroup;
  };
  GroupSendHooks groupSend;

  // ---- Groups and the status broadcast (client/groups/) ----
  // groups.cpp (the group send, the metadata cache and query),
  // group_info.cpp (reading group and participant elements),
  // group_notifications.cpp ("w:gp2" notifications and the cache edits they
  // make), broadcast.cpp (status recipients and status privacy). Their state
  // and its lock: groupState (groups/group_state.h).
  // Fills the groupSend hooks and the group notification hook (at creation).
  void installGroupFeature();
  util::Result<std::pair<std::vector<uint8_t>, std::string>> sendGroup(
      const util::Context& ctx, const types::JID& to, const std::vector<types::JID>& participants,
      const std::string& id, const WAWebProtobufsE2E::Message& message, SendTimings& timings,
      const MessageNodeExtras& extras);
  util::Result<groupMetaCache> getCachedGroupData(const util::Context& ctx, const types::JID& jid);
  // Asks the service for a group's metadata and refreshes its cache entry;
  // the caller holds groupCacheLock. With an attribute error the partly
  // filled info comes back in *partial.
  util::Result<types::GroupInfo> getGroupInfo(const util::Context& ctx, const types::JID& jid,
                                              types::GroupInfo* partial = nullptr)
      REQUIRES(groupState.groupCacheLock);
  util::Result<binary::Node> sendGroupIQ(const util::Context& ctx, InfoQueryType type,
                                         const types::JID& jid, binary::Node content);
  util::Result<std::vector<types::JID>> getBroadcastListParticipants(const util::Context& ctx,
                                                                     const types::JID& jid);
  util::Result<std::vector<types::JID>> getStatusBroadcastRecipients(const util::Context& ctx);
  util::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(
      const util::Context& ctx) override;
  // The info of a "group" element; attribute errors of the element itself
  // come back as an error together with the info.
  std::pair<types::GroupInfo, util::Error> parseGroupNode(const binary::Node& node);
  types::GroupParticipant parseParticipant(binary::AttrUtility& ag, const binary::Node& node);
  util::Result<std::shared_ptr<const events::Event>> parseGroupNotification(
      const binary::Node& node);
  util::Result<events::JoinedGroup> parseGroupCreate(const binary::Node& node,
                                                     const binary::Node& create);
  util::Result<events::GroupInfo> parseGroupChange(const binary::Node& node);
  util::Result<types::GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& node);
  void updateGroupParticipantCache(const events::GroupInfo& evt);

  // ---- Calls, presence and chat state (notify/calls_presence.cpp) ----
  void handleCallEvent(const binary::Node& node);
  void handleChatState(const binary::Node& node);
  void handlePresence(const binary::Node& node);

  // ---- Incoming messages and receipts ----
  // receipts.cpp (acknowledgements, receipts), message_source.cpp (node
  // metadata).
  OwnIdentities ownIdentities() const;
  void sendAck(const binary::Node& node);
  // Sends the acknowledgement now (from a task) and returns a no-op, or,
  // with SynchronousAck, returns the operation that sends it.
  std::function<void()> maybeDeferredAck(const binary::Node& node);
  void sendMessageReceipt(const types::MessageInfo& info);
  void handleReceipt(const binary::Node& node);

  // ---- Answering peers' retry receipts (retry_answer.cpp) ----
  // Sends the recorded message once more to the one device that could not
  // decrypt it; runs on a task of its own, outside the send lock.
  [[nodiscard]] util::Error handleRetryReceipt(const util::Context& ctx,
                                               const events::Receipt& receipt,
                                               const binary::Node& node);
  // The message a retry receipt names: from the ring of recent sends, else
  // from GetMessageForRetry.
  [[nodiscard]] util::Result<WAWebProtobufsE2E::Message> getMessageForRetry(
      const util::Context& ctx, const events::Receipt& receipt, const std::string& id);
  // Whether to fetch a new bundle for a device that asks again without
  // sending one, and why.
  std::pair<std::string, bool> shouldRecreateSession(const util::Context& ctx, int retry_count,
                                                     const types::JID& jid);

  // ---- Server notifications ----
  // notifications.cpp (dispatch by "type", prekey counts, identity changes,
  // app state, account sync, pictures, status texts, media re-uploads),
  // device_notifications.cpp (device-list cache edits), privacy.cpp
  // (privacy settings and tokens), newsletter_notifications.cpp (channels),
  // notification_parsers.* (the readers behind them).
  void handleNotification(const binary::Node& node);
  void handleEncryptNotification(const util::Context& ctx, const binary::Node& node);
  void handleAppStateNotification(const util::Context& ctx, const binary::Node& node);
  void handleAccountSyncNotification(const util::Context& ctx, const binary::Node& node);
  void handleOwnDevicesNotification(const util::Context& ctx, const binary::Node& child);
  void handleBlocklist(const util::Context& ctx, const binary::Node& child);
  void handlePrivacySettingsNotification(const util::Context& ctx, const binary::Node& child);
  void handleDeviceNotification(const util::Context& ctx, const binary::Node& node);
  void handleFBDeviceNotification(const util::Context& ctx, const binary::Node& node);
  void handlePictureNotification(const util::Context& ctx, const binary::Node& node);
  void handleMediaRetryNotification(const util::Context& ctx, const binary::Node& node);
  void handlePrivacyTokenNotification(const util::Context& ctx, const binary::Node& node);
  void handleNewsletterNotification(const util::Context& ctx, const binary::Node& node);
  void handleMexNotification(const util::Context& ctx, const binary::Node& node);
  void handleStatusNotification(const util::Context& ctx, const binary::Node& node);
  void handleCodePairNotificationTask(const util::Context& ctx, const binary::Node& node);
  // "w:gp2": through parseGroupNotification (client/groups/).
  void handleGroupNotification(const binary::Node& node);
  util::Result<types::PrivacySettings> TryFetchPrivacySettings(const util::Context& ctx,
                                                               bool ignore_cache) override;

  // decrypt.cpp (the incoming pipeline), decrypted_message.cpp (what
  // follows a successful decryption, and the names learned on the way).
  void handleEncryptedMessage(const binary::Node& node);
  void handlePlaintextMessage(const util::Context& ctx, const types::MessageInfo& info,
                              const binary::Node& node);
  void decryptMessages(const util::Context& ctx, types::MessageInfo& info,
                       const binary::Node& node);
  struct DecryptedPayload {
    std::vector<uint8_t> plaintext;
    std::optional<store::Hash32> hash;  // the ciphertext hash, when there is one
  };
  util::Result<DecryptedPayload> decryptDM(const util::Context& ctx, const binary::Node& enc,
                                           const types::JID& from, bool is_prekey,
                                           types::Time server_time);
  util::Result<DecryptedPayload> decryptGroupMsg(const util::Context& ctx,
                                                 const binary::Node& enc, const types::JID& from,
                                                 const types::JID& chat, types::Time server_time);
  // "msmsg" payloads (msg_secret.cpp).
  util::Result<DecryptedPayload> decryptMsgSecretMessage(const util::Context& ctx,
                                                         const types::MessageInfo& info,
                                                         const binary::Node& enc);
  util::Result<DecryptedPayload> bufferedDecrypt(
      const util::Context& ctx, std::span<const uint8_t> ciphertext, types::Time server_time,
      const std::function<util::Result<std::vector<uint8_t>>(const util::Context&)>& decrypt);
  // The buffered plaintexts of handled messages are cleared in the next
  // decryption's transaction, or by flushBufferedClears once no node waits
  // (dispatch.cpp calls it after a handler);
  // an acknowledgement given to ackAfterBufferClear goes out only after the
  // clears before it are stored.
  void ackAfterBufferClear(std::function<void()> ack);
  void flushBufferedClears(const util::Context& ctx);
  // Nodes queued for handling and not finished (the one the queue's worker
  // runs included).
  size_t queuedNodes();
  void handleDecryptedMessage(const util::Context& ctx, const types::MessageInfo& info,
                              std::shared_ptr<const WAWebProtobufsE2E::Message> msg,
                              int retry_count);
  // Version-3 payloads (armadillo.cpp); whether the payload was handled.
  bool handleDecryptedArmadillo(const util::Context& ctx, const types::MessageInfo& info,
                                std::span<const uint8_t> plaintext, int retry_count);
  void processProtocolParts(const util::Context& ctx, const types::MessageInfo& info,
                            const WAWebProtobufsE2E::Message& msg);
  void handleSenderKeyDistributionMessage(const util::Context& ctx, const types::JID& chat,
                                          const types::JID& from, const std::string& axolotl);
  void handleProtocolMessage(const util::Context& ctx, const types::MessageInfo& info,
                             const WAWebProtobufsE2E::Message& msg);
  void sendProtocolMessageReceipt(const std::string& id, const std::string& type);
  void storeMessageSecret(const util::Context& ctx, const types::MessageInfo& info,
                          const WAWebProtobufsE2E::Message& msg);
  // Secrets and privacy tokens of history-sync conversations
  // (history_secrets.cpp); failures are logged.
  void storeHistoricalMessageSecrets(
      const util::Context& ctx,
      const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Conversation>&
          conversations);
  void updatePushName(const util::Context& ctx, const types::JID& user,
                      std::shared_ptr<const types::MessageInfo> info, const std::string& name);
  void updateBusinessName(const util::Context& ctx, const types::JID& user,
                          std::shared_ptr<const types::MessageInfo> info, const std::string& name);

  // ---- Retry requests for undecryptable messages (retry_receipt.cpp) ----
  // Asks the sender's device to encrypt the message again; with key
  // material from the second attempt on, or at once with include_keys (the
  // sender key is missing). At most four per message id.
  void sendRetryReceipt(const util::Context& ctx, const binary::Node& node,
                        const types::MessageInfo& info, bool include_keys);
  // With AutomaticMessageRerequestFromPhone: waits phoneRerequestDelay, then
  // asks the own phone for the message unless cancelled first.
  void delayedRequestMessageFromPhone(const types::MessageInfo& info);
  void cancelDelayedRequestFromPhone(const std::string& id);
  // Cancels every waiting phone request (on Disconnect).
  void clearDelayedMessageRequests();
  // Whether a phone request for the id is waiting.
  bool hasPendingPhoneRerequest(const std::string& id);
  // The phone's answer to a placeholder resend request: one Message event
  // per resent message.
  void handlePlaceholderResendResponse(
      const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response);
  util::Result<events::Message> ParseWebMessage(
      const types::JID& chat, const WAWebProtobufsWeb::WebMessageInfo& web_msg) override;

  // ---- Media (media/) ----
  util::Result<util::Bytes> Download(const util::Context& ctx,
                                     const media::Downloadable& msg) override;
  util::Error DownloadToFile(const util::Context& ctx, const media::Downloadable& msg,
                             const std::filesystem::path& path) override;
  util::Error DownloadToSink(const util::Context& ctx, const media::Downloadable& msg,
                             media::MediaSink& sink) override;
  util::Result<util::Bytes> DownloadMediaWithPath(const util::Context& ctx,
                                                  const media::DownloadParts& parts) override;
  util::Error DownloadMediaWithPathToSink(const util::Context& ctx,
                                          const media::DownloadParts& parts,
                                          media::MediaSink& sink) override;
  // The cached media connection, or a new one when forced, missing or past
  // its TTL; a failed query leaves no cache.
  util::Result<std::shared_ptr<const media::MediaConn>> refreshMediaConn(const util::Context& ctx,
                                                                         bool force);
  util::Result<media::MediaConn> queryMediaConn(const util::Context& ctx);
  // Up to five attempts on one URL, then the MAC, decryption and checks.
  util::Error downloadAndDecrypt(const util::Context& ctx, const std::string& url,
                                 const media::DownloadParts& parts, media::MediaSink& sink);
  // Headers, proxy and trusted roots of a media request.
  util::Result<media::HTTPGetOptions> mediaHTTPOptions(const std::string& url) const;

  // ---- History sync (history/) ----
  // Queues a history-sync notice from the own phone and starts the loop
  // when it is not running; waits while the queue is full.
  void queueHistorySyncNotification(const WAWebProtobufsE2E::HistorySyncNotification& notice);
  void handleHistorySyncNotificationLoop();
  void handleHistorySyncNotification(const util::Context& ctx,
                                     const WAWebProtobufsE2E::HistorySyncNotification& notice);
  void handleHistoricalPushNames(
      const util::Context& ctx,
      const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Pushname>& names);

  // ---- The rooms' own state (see each room's *_state.h) ----
  SendState sendState;
  ReceiveState receiveState;
  PairingState pairingState;
  PreKeyUploadState preKeyState;
  NotifyState notifyState;
  MediaState mediaState;
  HistoryState historyState;
  GroupState groupState;

 private:
  friend std::shared_ptr<ClientImpl> NewClientImpl(std::shared_ptr<store::Device>, util::LoggerPtr);
  ClientImpl(std::shared_ptr<store::Device> device, util::LoggerPtr log);

  // connection.cpp
  util::Error connect();
  // Stops and forgets the socket and releases the waiters; returns the old
  // socket so the caller lets it go after unlocking.
  std::shared_ptr<transport::NoiseSocket> unlockedDisconnect();
  // Reconnects until it succeeds, a hook or the application stops it. With
  // immediately, the first attempt has no delay and does not count as a
  // failure (the reconnect the service asked for with 515).
  void autoReconnect(bool immediately = false);
  // Ends the connection without ending pending reconnects.
  void disconnectSocket();
  // Cancelled by the application's Disconnect: ends pending reconnects and a
  // dial in progress. Replaced by the next Connect.
  util::Context reconnectScope();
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
  bool handleInline(const binary::Node& node);
  void endInline(uint64_t run);
  void handlerQueueLoop(const util::Context& ctx);
  struct HandlerWorker;
  void handlerWorkerLoop(const util::Context& ctx, const std::shared_ptr<HandlerWorker>& worker);
  void runHandler(const binary::Node& node);
  bool receiveResponse(const binary::Node& node);
  void clearResponseWaiters(const binary::Node& node);
  std::shared_ptr<util::Channel<binary::Node>> addResponseWaiter(const std::string& id);
  void cancelResponse(const std::string& id);

  // request.cpp
  // hold_while_writing, when given, is called just before the frame is
  // written again; what it returns is let go right after the write.
  util::Result<binary::Node> retryFrame(
      const std::string& req_type, const std::string& id, const std::vector<uint8_t>& data,
      const binary::Node& orig, const std::optional<util::Context>& ctx, util::Duration timeout,
      const std::function<std::shared_ptr<void>()>& hold_while_writing = nullptr);

  // keepalive.cpp
  void keepAliveLoop(const util::Context& ctx);

  // handlers.cpp
  void handleIQ(const binary::Node& node);
  void handleIB(const binary::Node& node);

  std::atomic<bool> isLoggedIn_{false};
  std::atomic<bool> expectedDisconnect_{false};

  mutable std::shared_mutex socketLock_;
  std::shared_ptr<transport::NoiseSocket> socket_ GUARDED_BY(socketLock_);
  // Cancelled and replaced after every login to wake WaitForConnection.
  std::mutex socketWaitMu_;
  util::Context socketWait_ GUARDED_BY(socketWaitMu_);

  std::mutex reconnectMu_;
  util::Context reconnectScope_ GUARDED_BY(reconnectMu_);
  // When the current connection logged in; a connection that stays up for
  // Timings.StableConnection clears the reconnect back-off.
  std::atomic<int64_t> loggedInAtMilli_{0};

  mutable std::mutex dialMu_;
  std::optional<transport::WSDialer> wsDialer_ GUARDED_BY(dialMu_);
  std::function<util::Result<std::string>(const std::string& url)> proxy_ GUARDED_BY(dialMu_);
  std::atomic<bool> proxyOnlyLogin_{false};

  std::shared_ptr<util::Channel<binary::Node>> handlerQueue_;
  // Nodes that found the handler queue full, in arrival order.
  std::mutex overflowMu_;
  std::deque<binary::Node> overflow_ GUARDED_BY(overflowMu_);
  bool overflowDraining_ GUARDED_BY(overflowMu_) = false;
  // The handler queue loops' turn: one place, holding a token while no loop
  // handles nodes.
  std::shared_ptr<util::Channel<bool>> handlerLoopTurn_;
  // The handler lane: how many queued nodes are not yet handled, and the
  // handler running on the reading thread itself, if any (see handleInline).
  std::mutex laneMu_;
  std::condition_variable laneCv_;
  uint64_t laneQueued_ GUARDED_BY(laneMu_) = 0;
  // The node of the run on a reading thread that is waited for (null when
  // none is), its number and its start.
  const binary::Node* inlineNode_ GUARDED_BY(laneMu_) = nullptr;
  uint64_t inlineRun_ GUARDED_BY(laneMu_) = 0;
  util::TimePoint inlineStarted_ GUARDED_BY(laneMu_);
  std::map<std::string, std::function<void(const binary::Node&)>> nodeHandlers_;

  std::mutex responseWaitersLock_;
  std::map<std::string, std::shared_ptr<util::Channel<binary::Node>>> responseWaiters_
      GUARDED_BY(responseWaitersLock_);
  // The ack waiters of messages being sent, registered before the
  // recipients' devices are looked up. A disconnection while that goes on
  // clears the waiter; when the message node is then written on the new
  // connection, sendNodeAndGetData registers it again, so the stale stream
  // end does not make the message go out a second time.
  std::map<std::string, std::shared_ptr<util::Channel<binary::Node>>> messageAckWaiters_
      GUARDED_BY(responseWaitersLock_);

  // Handlers run outside eventHandlersLock_ (on a snapshot of the list),
  // so a handler may add or remove handlers, itself included.
  struct WrappedEventHandler {
    uint32_t id;
    EventHandler fn;
    bool removed = false;  // guarded by handlerRunMu_
    int running = 0;       // calls in progress; guarded by handlerRunMu_
  };
  std::shared_mutex eventHandlersLock_;
  std::vector<std::shared_ptr<WrappedEventHandler>> eventHandlers_ GUARDED_BY(eventHandlersLock_);
  std::mutex handlerRunMu_;
  std::condition_variable handlerRunCv_;

  std::string uniqueID_;
  std::atomic<uint64_t> idCounter_{0};

  // Cancelled by the destructor: ends sleeps and waits of the client's tasks.
  util::Context lifetime_;
  // Lets socket callbacks, which may run on the socket's own threads after
  // the client is gone, find out safely; the destructor closes it and waits
  // for callbacks in progress.
  std::shared_ptr<util::CallGate> gate_;
  std::mutex loopsMu_;
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Loop> loops_ GUARDED_BY(loopsMu_);
  std::unique_ptr<TaskPool> pool_;
};


// NewClient's internal form, for the library's parts and their tests.
std::shared_ptr<ClientImpl> NewClientImpl(std::shared_ptr<store::Device> device,
                                          util::LoggerPtr log = nullptr);

// Whether a disconnect node means the session is no longer valid: a
// "stream:error" with code "401" or conflict type "replaced" or
// "device_removed".
bool isAuthErrorDisconnect(const binary::Node& node);

// A random keepalive interval in [KeepAliveIntervalMin, KeepAliveIntervalMax)
// in whole milliseconds.
std::chrono::milliseconds keepAliveInterval(const ClientTimings& timings);

}  // namespace client
