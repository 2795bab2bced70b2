// The notifications the service pushes to a logged-in client, built as the
// service sends them: a "notification" element with "id", "type", "from" and
// "t", and the children of its kind. Send them with Service::SendNode (or
// Users::SendToClient).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binary/node.h"
#include "types/jid.h"

namespace wasim {

// A notification of any type (also ones no client knows) with a fresh id.
binary::Node Notification(const std::string& type, const types::JID& from,
                          binary::Nodes children = {});

// The service's count of one-time prekeys it still holds for the device.
binary::Node PreKeyCountNotification(int count);
// A user's identity key changed (the user reinstalled).
binary::Node IdentityChangeNotification(const types::JID& user);

// "picture": jid set a new picture with id picture_id, or removed it when
// picture_id is empty; author is left out when empty.
binary::Node PictureNotification(const types::JID& jid, const std::string& picture_id,
                                 const types::JID& author = {});
// "status": the user's new status text.
binary::Node StatusNotification(const types::JID& from, const std::string& text);

struct PrivacyTokenItem {
  types::JID jid;  // who the token is for
  std::string type = "trusted_contact";
  std::vector<uint8_t> token;
  int64_t t = 0;  // 0: no "t"
};
// "privacy_token": tokens from `from`.
binary::Node PrivacyTokenNotification(const types::JID& from,
                                      const std::vector<PrivacyTokenItem>& tokens);

// "mex": one "update" holding the JSON text.
binary::Node MexNotification(const std::string& json);
// "newsletter": a live update of one channel message's views.
binary::Node NewsletterViewsNotification(const types::JID& channel, int64_t server_id,
                                         int64_t views);

// "account_sync" with the given items; the items below build the usual ones.
binary::Node AccountSyncNotification(const types::JID& own_user, binary::Nodes items);
binary::Node OwnDevicesItem(const std::vector<types::JID>& devices, const std::string& dhash);
binary::Node PrivacyItem(const std::vector<std::pair<std::string, std::string>>& categories);
binary::Node BlocklistItem(const std::vector<std::pair<types::JID, std::string>>& changes,
                           const std::string& dhash);

// "devices": one device added or removed, with the hash of the user's list
// after the change.
binary::Node DeviceChangeNotification(const types::JID& user, bool add, const types::JID& device,
                                      const std::string& device_hash);
// "fbid:devices": a Messenger user's full device list.
binary::Node FBDevicesNotification(const types::JID& user, const std::vector<uint16_t>& devices);
// "mediaretry": the phone's answer to a re-upload request; with error_code
// non-zero an error answer instead of the encrypted one.
binary::Node MediaRetryNotification(const std::string& message_id, const types::JID& chat,
                                    bool from_me, const std::vector<uint8_t>& ciphertext,
                                    const std::vector<uint8_t>& iv, int error_code = 0);
// "link_code_companion_reg": a phone-number pairing step.
binary::Node LinkCodeNotification(const types::JID& own_user);
// "w:gp2": a group's subject changed.
binary::Node GroupSubjectNotification(const types::JID& group, const types::JID& author,
                                      const std::string& subject);
// "server_sync": app-state collections with their new versions.
binary::Node ServerSyncNotification(const std::vector<std::pair<std::string, int>>& collections);

// Call signalling from a peer: a "call" element from `from` whose one child
// is the kind ("offer", "offer_notice", "accept", "preaccept", "transport",
// "relaylatency", "terminate", "reject", ...), naming the call and its
// creator; child_attrs are added to the child ("media", "type", "reason").
// An offer, accept, preaccept or transport carries the caller's platform
// and version.
binary::Node CallNode(const types::JID& from, const std::string& kind, const std::string& call_id,
                      binary::AttrMap child_attrs = {});
// A contact's presence: "type" and "last" are left out when empty.
binary::Node PresenceNode(const types::JID& from, const std::string& type,
                          const std::string& last);
// Typing state in a chat: state is the child's tag ("composing", "paused");
// participant (groups) and media are left out when empty.
binary::Node ChatStateNode(const types::JID& chat, const types::JID& participant,
                           const std::string& state, const std::string& media = "");

// The participant-list hash the service announces for a device list: "2:"
// and the unpadded Base64 of the first 6 bytes of the SHA-256 of the
// devices' "user.agent:device@server" texts, sorted and concatenated.
std::string ParticipantHash(const std::vector<types::JID>& devices);

}  // namespace wasim
