// Server notifications: one encoded node, read by every notification
// parser and then handled as a "notification" by a client without a
// connection. The kinds the client handles on tasks of their own are run
// inline here so that each input is handled completely before the next.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "binary/codec.h"
#include "client/notify/notification_parsers.h"
#include "tests/fuzz/fuzz_client.h"
#include "types/privacy_settings.h"

namespace {

void ReadWithParsers(const binary::Node& node) {
  const util::LoggerPtr& log = fuzzclient::DebugLogger();
  (void)client::parsePictureNotification(node, log);
  (void)client::parseStatusNotification(node, log);
  (void)client::parseMediaRetryNotification(node);
  (void)client::parseBlocklist(node, log);
  types::PrivacySettings settings;
  (void)client::parsePrivacySettings(node, settings);
  (void)client::parsePrivacyTokens(node, fuzzclient::OwnID(), fuzzclient::OwnID().ToNonAD(), log);
  (void)client::parseNewsletterMessages(node, log);
  for (const binary::Node& child : node.GetChildren()) {
    if (child.Tag == "blocklist") (void)client::parseBlocklist(child, log);
    if (child.Tag == "privacy") (void)client::parsePrivacySettings(child, settings);
    if (child.Tag == "tokens") {
      (void)client::parsePrivacyTokens(child, fuzzclient::OwnID(), fuzzclient::OwnID().ToNonAD(),
                                       log);
    }
    if (child.Tag == "live_updates") (void)client::parseNewsletterMessages(child, log);
  }
}

// Device-list edits only apply to cached lists: the sender of the input
// (and its "lid") get one before each run.
void SeedDeviceCache(client::ClientImpl& c, const binary::Node& node) {
  std::lock_guard<std::mutex> lk(c.sendState.userDevicesCacheLock);
  c.sendState.userDevicesCache.clear();
  auto own = fuzzclient::OwnID().ToNonAD();
  c.sendState.userDevicesCache[own] = client::DeviceCache{{fuzzclient::OwnID()}, "own"};
  for (const char* attr : {"from", "lid"}) {
    const binary::Value* v = node.Attrs.Find(attr);
    const types::JID* jid = v ? v->AsJID() : nullptr;
    if (jid == nullptr) continue;
    types::JID device = *jid;
    device.Device = 1;
    c.sendState.userDevicesCache[*jid] = client::DeviceCache{{*jid, device}, "cached"};
  }
}

// Join and leave notifications only edit cached groups: a group named by
// "from" gets a cached member list before each run.
void SeedGroupCache(client::ClientImpl& c, const binary::Node& node) {
  std::lock_guard<std::mutex> lk(c.groupState.groupCacheLock);
  c.groupState.groupCache.clear();
  const binary::Value* v = node.Attrs.Find("from");
  const types::JID* jid = v ? v->AsJID() : nullptr;
  if (jid == nullptr || jid->Server != types::kGroupServer) return;
  client::groupMetaCache entry;
  entry.Members = {fuzzclient::OwnID().ToNonAD(),
                   types::NewJID("6282222222222", types::kDefaultUserServer),
                   types::NewJID("6283333333333", types::kDefaultUserServer)};
  c.groupState.groupCache[*jid] = std::move(entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  binary::Bytes encoded(std::vector<uint8_t>(data, data + size));
  auto decoded = binary::Unmarshal(encoded);
  if (!decoded.ok()) return 0;
  binary::Node& node = *decoded;
  ReadWithParsers(node);

  client::ClientImpl& c = fuzzclient::Client();
  SeedDeviceCache(c, node);
  SeedGroupCache(c, node);
  const util::Context& ctx = c.lifetime();
  const binary::Value* type_attr = node.Attrs.Find("type");
  const std::string* type = type_attr ? type_attr->AsString() : nullptr;
  if (type && *type == "encrypt") {
    c.handleEncryptNotification(ctx, node);
  } else if (type && *type == "server_sync") {
    c.handleAppStateNotification(ctx, node);
  } else if (type && *type == "account_sync") {
    c.handleAccountSyncNotification(ctx, node);
  } else if (type && *type == "link_code_companion_reg") {
    c.handleCodePairNotificationTask(ctx, node);
  } else {
    c.handleNotification(node);
  }
  return 0;
}
