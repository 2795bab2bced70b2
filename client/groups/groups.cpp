// Sending to a group or the status broadcast, and the group metadata the
// send needs. The message is encrypted once with this device's sender key;
// every member device (the account's own devices, this one included) gets
// the sender key's distribution message in a copy encrypted for it alone,
// on every send: nothing remembers who already has it.
//
// This folder, client/groups/, holds everything about groups: the group
// send, the metadata cache and its query, reading group and participant
// elements, the "w:gp2" notifications, and the status broadcast's
// recipients and privacy lists.
#include <algorithm>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/groups/groups.h"
#include "client/send/device_discovery.h"
#include "client/send/encrypt_for_devices.h"
#include "client/send/message_attrs.h"
#include "store/signal_session.h"
#include "util/format.h"

namespace client {

namespace {

util::Duration Since(util::TimePoint start) { return util::Clock::now() - start; }

}  // namespace

// Built on the first call and handed out by reference, so callers compare against one lasting
// object and no order of static initialization matters.
const util::Error& ErrGroupNotFound() {
  static const util::Error e = util::Error::New("that group does not exist");
  return e;
}

const util::Error& ErrNotInGroup() {
  static const util::Error e = util::Error::New("you're not participating in that group");
  return e;
}

// Fills the hooks through which the send path and the notification code reach the group code. The
// lambdas capture this, so the hooks must not be called after the ClientImpl is gone.
void ClientImpl::installGroupFeature() {
  groupSend.getMembers = [this](const util::Context& ctx,
                                const types::JID& to) -> util::Result<GroupSendHooks::Members> {
    // A group takes its members and both flags from the metadata cache. Other destinations go to
    // the broadcast list code, which supplies participants alone, so addressingMode and
    // isAnnouncementGroup keep their defaults there.
    GroupSendHooks::Members out;
    if (to.Server == types::kGroupServer) {
      auto data = getCachedGroupData(ctx, to);
      if (!data.ok()) return data.error();
      // getCachedGroupData returns a copy of the entry, so moving the members out leaves the cache
      // intact.
      out.participants = std::move(data->Members);
      out.addressingMode = std::move(data->AddressingMode);
      out.isAnnouncementGroup = data->CommunityAnnouncementGroup;
      return out;
    }
    auto recipients = getBroadcastListParticipants(ctx, to);
    if (!recipients.ok()) return recipients.error();
    out.participants = std::move(recipients).value();
    return out;
  };
  groupSend.sendGroup = [this](const util::Context& ctx, const types::JID& to,
                               const std::vector<types::JID>& participants, const std::string& id,
                               const WAWebProtobufsE2E::Message& message, SendTimings& timings,
                               const MessageNodeExtras& extras) {
    return sendGroup(ctx, to, participants, id, message, timings, extras);
  };
  // Erasing a group that is not cached does nothing. The next send to the group misses in
  // getCachedGroupData and queries the metadata again. The mutex is not recursive, so the hook
  // must not be called by code that already holds groupCacheLock.
  groupSend.invalidateGroup = [this](const types::JID& group) {
    std::lock_guard<std::mutex> lk(groupState.groupCacheLock);
    groupState.groupCache.erase(group);
  };
  notifyState.parseGroupNotification = [this](const binary::Node& node) {
    return parseGroupNotification(node);
  };
}

// Returns the data that sendNodeAndGetData yields, paired with the participant hash that was sent,
// so the caller can compare its own hash with the service's answer. A failure before the transmit
// step returns without sending the message node.
util::Result<std::pair<std::vector<uint8_t>, std::string>> ClientImpl::sendGroup(
    const util::Context& ctx, const types::JID& to, const std::vector<types::JID>& participants,
    const std::string& id, const WAWebProtobufsE2E::Message& message, SendTimings& timings,
    const MessageNodeExtras& extras) {
  auto start = util::Clock::now();
  auto marshaled = marshalMessage(to, &message);
  timings.Encoding = Since(start);
  if (!marshaled.ok()) return marshaled.error();

  start = util::Clock::now();
  // The sender key is looked up by the group and this device's LID address. The distribution
  // message and the encryption below must use the same name, or the members would receive a key
  // that does not fit the ciphertext.
  const store::SenderKeyName name{to.String(), Store->GetLID().SignalAddress()};
  // This has to come before GroupEncrypt. A distribution message describes the sender key chain at
  // its current position, and encrypting moves the chain forward; one created afterwards would not
  // let a new recipient decrypt this message.
  auto distribution = store::sig::CreateSenderKeyDistribution(ctx, *Store, name);
  if (!distribution.ok()) {
    return util::Wrap(distribution.error(),
                      "failed to create sender key distribution message to send {} to {}", id, to);
  }
  WAWebProtobufsE2E::Message skdm_message;
  auto* skdm = skdm_message.mutable_senderkeydistributionmessage();
  skdm->set_groupid(to.String());
  skdm->set_axolotlsenderkeydistributionmessage(
      std::string(distribution->begin(), distribution->end()));
  std::vector<uint8_t> skdm_plaintext(skdm_message.ByteSizeLong());
  if (!skdm_message.SerializeToArray(skdm_plaintext.data(),
                                     static_cast<int>(skdm_plaintext.size()))) {
    return util::Wrap(util::Error::New("protobuf serialization failed"),
                      "failed to marshal sender key distribution message to send {} to {}", id,
                      to);
  }
  auto ciphertext =
      store::sig::GroupEncrypt(ctx, *Store, name, padMessage(std::move(marshaled->plaintext)));
  if (!ciphertext.ok()) {
    return util::Wrap(ciphertext.error(), "failed to encrypt group message to send {} to {}", id,
                      to);
  }
  // The start time was reset before the distribution message was created, so this figure covers
  // creating and serializing it as well as encrypting the message.
  timings.GroupEncryption = Since(start);

  // What gets encrypted for the individual devices is skdm_plaintext, the key distribution, and
  // not the message text. The message content itself travels once, in the skmsg element added
  // below.
  auto prepared = prepareMessageNode(ctx, to, id, message, participants, skdm_plaintext,
                                     std::nullopt, timings, extras);
  if (!prepared.ok()) return prepared.error();
  binary::Node node = std::move(prepared->node);
  // The hash covers the devices that prepareMessageNode settled on, not the participants passed
  // in, so it can't be computed earlier. Only the node was moved out of prepared; the device list
  // is still whole.
  const std::string phash = participantListHashV2(prepared->devices);
  node.Attrs.Set("phash", phash);
  binary::Node sk_enc{"enc", {{"v", "2"}, {"type", "skmsg"}}, std::move(ciphertext).value()};
  if (std::string media = getMediaTypeFromMessage(message); !media.empty())
    sk_enc.Attrs.Set("mediatype", media);
  // Assigning Content replaces the whole child list, so the children already prepared are taken
  // over first and the group ciphertext is appended behind them.
  binary::Nodes children = node.GetChildren();
  children.push_back(std::move(sk_enc));
  node.Content = std::move(children);

  start = util::Clock::now();
  auto data = sendNodeAndGetData(node);
  timings.Transmit = Since(start);
  if (!data.ok()) return util::Wrap(data.error(), "failed to send message node");
  return std::make_pair(std::move(data).value(), phash);
}

// Returns a copy of the cached entry, querying the service on a miss. The lock stays held across
// the query, so a second send to the same group waits and then finds the entry instead of asking
// again. Lookups for other groups wait too. A failed query stores nothing, and the next call tries
// again.
util::Result<groupMetaCache> ClientImpl::getCachedGroupData(const util::Context& ctx,
                                                            const types::JID& jid) {
  std::lock_guard<std::mutex> lk(groupState.groupCacheLock);
  if (auto it = groupState.groupCache.find(jid); it != groupState.groupCache.end())
    return it->second;
  auto info = getGroupInfo(ctx, jid);
  if (!info.ok()) return info.error();
  // at() can't throw here: getGroupInfo stores the entry under this same jid before it returns
  // success, and the lock has been held since.
  return groupState.groupCache.at(jid);
}

util::Result<binary::Node> ClientImpl::sendGroupIQ(const util::Context& ctx, InfoQueryType type,
                                                   const types::JID& jid, binary::Node content) {
  InfoQuery q;
  q.Namespace = "w:g2";
  q.Type = type;
  q.To = jid;
  q.Content = binary::Nodes{std::move(content)};
  q.Context = ctx;
  return sendIQ(std::move(q));
}

// Queries one group and refreshes its cache entry on the way. It writes groupCache without
// locking, so the caller must hold groupCacheLock, as getCachedGroupData does; locking here as
// well would deadlock that path. partial is written only when the group element was found but
// failed to parse; after any other outcome it is untouched.
util::Result<types::GroupInfo> ClientImpl::getGroupInfo(const util::Context& ctx,
                                                        const types::JID& jid,
                                                        types::GroupInfo* partial) {
  auto resp = sendGroupIQ(ctx, InfoQueryType::kGet, jid,
                          binary::Node{"query", {{"request", "interactive"}}, {}});
  if (!resp.ok()) {
    // Only codes 404 and 403 get an error of their own. Other IQ codes, and failures that are not
    // IQ errors, are passed on unchanged.
    if (const IQError* iq = AsIQError(resp.error())) {
      if (iq->Code == 404) return WrapIQError(ErrGroupNotFound(), resp.error());
      if (iq->Code == 403) return WrapIQError(ErrNotInGroup(), resp.error());
    }
    return resp.error();
  }
  auto group = resp->GetOptionalChildByTag("group");
  if (!group) return NewElementMissingError("group", "response to group info query");
  auto [info, err] = parseGroupNode(*group);
  if (!err.ok()) {
    if (partial) *partial = std::move(info);
    return err;
  }

  groupMetaCache entry;
  entry.AddressingMode = info.AddressingMode;
  // Both flags are required: a default sub-group that is not in announcement mode, or an
  // announcement group outside that role, counts as an ordinary group.
  entry.CommunityAnnouncementGroup = info.IsAnnounce && info.IsDefaultSubGroup;
  entry.Members.reserve(info.Participants.size());
  std::vector<store::LIDMapping> mappings;
  mappings.reserve(info.Participants.size());
  for (const auto& p : info.Participants) {
    // A participant the service listed without an address (logged while
    // parsing) cannot be sent to.
    if (!p.JID.IsEmpty()) entry.Members.push_back(p.JID);
    store::LIDMapping m;
    if (!p.LID.IsEmpty() && !p.PhoneNumber.IsEmpty()) {
      m.LID = p.LID;
      m.PN = p.PhoneNumber;
    }
    mappings.push_back(std::move(m));
  }
  // Replaces an existing entry as a whole, so members who have left don't linger. It happens
  // before the LID mappings are stored, so a failure there doesn't cost the cache entry.
  groupState.groupCache[jid] = std::move(entry);
  if (Store->LIDs) {
    // A store failure is only logged, because the group info and the cached members are usable
    // without the mappings.
    if (util::Error err2 = Store->LIDs->PutManyLIDMappings(ctx, mappings); !err2.ok()) {
      Log->Warnf("Failed to store LID mappings for members of {}: {}", jid, err2);
    }
  }
  return info;
}

}  // namespace client
