// User-sync queries ("usync") and the Messenger device queries
// ("fbid:devices").
#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "util/format.h"

namespace client {

namespace {
// Messenger users asked per "fbid:devices" request.
constexpr size_t kFBIDChunkSize = 15;
}  // namespace

// Asks for the given users in a single request and returns the response's "list" node for the
// caller to parse. Users are turned into nodes before anything is sent, so one JID with an
// unsupported server fails the whole call without a request.
util::Result<binary::Node> ClientImpl::usync(const util::Context& ctx,
                                             const std::vector<types::JID>& jids,
                                             const std::string& mode, const std::string& context,
                                             const binary::Nodes& query) {
  binary::Nodes users;
  users.reserve(jids.size());
  for (const auto& jid : jids) {
    // These two servers' users are named by a "jid" attribute; legacy users go as the text of a
    // "contact" child instead.
    if (jid.Server == types::kDefaultUserServer || jid.Server == types::kHiddenUserServer) {
      users.push_back(binary::Node{"user", {{"jid", jid}}, {}});
    } else if (jid.Server == types::kLegacyUserServer) {
      users.push_back(
          binary::Node{"user", {}, binary::Nodes{binary::Node{"contact", {}, jid.String()}}});
    } else {
      return util::NewError("unknown user server '{}'", jid.Server);
    }
  }
  InfoQuery q;
  q.Namespace = "usync";
  q.Type = InfoQueryType::kGet;
  q.To = types::ServerJID();
  q.Context = ctx;
  // The query node says what to fetch and the list node for whom. The request declares itself
  // complete in one part: index 0, and also the last.
  q.Content = binary::Nodes{binary::Node{
      "usync",
      {{"sid", generateRequestID()},
       {"mode", mode},
       {"last", "true"},
       {"index", "0"},
       {"context", context}},
      binary::Nodes{binary::Node{"query", {}, query}, binary::Node{"list", {}, std::move(users)}}}};
  auto resp = sendIQ(std::move(q));
  if (!resp.ok()) return util::Wrap(resp.error(), "failed to send usync query");
  // The path is followed from the response's root, so a missing "usync" and a missing "list" both
  // end in the same error below.
  auto list = resp->GetOptionalChildByTag("usync", "list");
  if (!list) return NewElementMissingError("list", "response to usync query");
  return *std::move(list);
}

// Sends one request for the users it is given and returns the "users" node. It sets no limit on
// their number; getFBIDDevices does the splitting.
util::Result<binary::Node> ClientImpl::getFBIDDevicesInternal(const util::Context& ctx,
                                                              const std::vector<types::JID>& jids) {
  binary::Nodes users;
  users.reserve(jids.size());
  for (const auto& jid : jids) users.push_back(binary::Node{"user", {{"jid", jid}}, {}});
  InfoQuery q;
  q.Namespace = "fbid:devices";
  q.Type = InfoQueryType::kGet;
  q.To = types::ServerJID();
  q.Context = ctx;
  q.Content = binary::Nodes{binary::Node{"users", {}, std::move(users)}};
  auto resp = sendIQ(std::move(q));
  if (!resp.ok()) return util::Wrap(resp.error(), "failed to send usync query");
  auto list = resp->GetOptionalChildByTag("users");
  if (!list) return NewElementMissingError("users", "response to fbid devices query");
  return *std::move(list);
}

// Collects the devices of the given users chunk by chunk and refreshes their cache entries on the
// way. An empty input sends no request and gives an empty list.
util::Result<std::vector<types::JID>> ClientImpl::getFBIDDevices(
    const util::Context& ctx, const std::vector<types::JID>& jids) {
  std::vector<types::JID> devices;
  for (size_t start = 0; start < jids.size(); start += kFBIDChunkSize) {
    // The last chunk may be short: 32 users are asked as 0-14, 15-29 and 30-31.
    size_t end = std::min(jids.size(), start + kFBIDChunkSize);
    std::vector<types::JID> chunk(jids.begin() + static_cast<std::ptrdiff_t>(start),
                                  jids.begin() + static_cast<std::ptrdiff_t>(end));
    auto users = getFBIDDevicesInternal(ctx, chunk);
    // One failed chunk fails the call and drops the devices gathered so far, but the cache entries
    // written for earlier chunks stay.
    if (!users.ok()) return users.error();
    for (const auto& user : users->GetChildren()) {
      if (user.Tag != "user") continue;
      auto ag = user.AttrGetter();
      auto [jid, ok] = ag.GetJID("jid", true);
      // Without a usable JID there is no key to cache the devices under, so the user is left out
      // and the others still count.
      if (!ok) continue;
      auto devices_node = user.GetOptionalChildByTag("devices");
      DeviceListCut cut;
      // A user answered without a "devices" node gets an empty entry, which adds no devices to the
      // result and replaces what was cached for that user.
      DeviceCache entry =
          devices_node ? parseFBDeviceList(jid, *devices_node, &cut) : DeviceCache{};
      logDeviceListCut(Log, jid, cut);
      // Copied out before the next line moves the entry into the cache; the other way round the
      // list could already be empty.
      devices.insert(devices.end(), entry.devices.begin(), entry.devices.end());
      sendState.userDevicesCache[jid] = std::move(entry);
    }
  }
  return devices;
}

}  // namespace client
