// Device-list notifications: edits of the device cache when a user (or the
// account itself) adds or removes a device. An edit is kept only when the
// participant-list hash of the edited list equals the hash the service
// announced; otherwise the entry is dropped and the next send asks again.
#include <algorithm>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/send/device_discovery.h"
#include "util/format.h"

namespace client {

namespace {

// More devices than any account has. A notification that edits a list
// beyond this is not believed: every change costs a hash of the whole list,
// so a long run of additions would otherwise take time quadratic in the
// notification's size while the device cache is locked.
constexpr size_t kMaxEditedDevices = 64;

// Any tag other than "add" removes, so callers must filter tags first. Adding does not look for an
// existing entry, while removing takes out every entry equal to jid: [A, B, A] without A becomes
// [B].
void ApplyChange(std::vector<types::JID>& list, const std::string& tag, const types::JID& jid) {
  if (tag == "add") {
    list.push_back(jid);
  } else {
    list.erase(std::remove(list.begin(), list.end(), jid), list.end());
  }
}

}  // namespace

// Rebuilds the account's own list from the "device" children instead of editing the cached one. It
// only refreshes an entry that already exists; without one, nothing is stored.
void ClientImpl::handleOwnDevicesNotification(const util::Context&, const binary::Node& child) {
  // Held to the end, because the iterator found below is used for the final assignment or erase.
  std::lock_guard<std::mutex> lk(sendState.userDevicesCacheLock);
  const std::optional<types::JID> id = Store->GetID();
  if (!id) {
    Log->Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  // Cache entries are looked up by the address without its device part, so the own address is
  // reduced to that form first.
  const types::JID own = id->ToNonAD();
  auto cached = sendState.userDevicesCache.find(own);
  if (cached == sendState.userDevicesCache.end()) {
    Log->Debugf("Ignoring own device change notification, device list not cached");
    return;
  }
  auto ag = child.AttrGetter();
  const std::string dhash = ag.String("dhash");
  std::vector<types::JID> devices;
  for (const binary::Node& device : child.GetChildrenByTag("device")) {
    auto dag = device.AttrGetter();
    types::JID jid = dag.JID("jid");
    // An address that cannot be read is left out, and the hash below is then computed over the
    // shorter list.
    if (!jid.IsEmpty()) devices.push_back(std::move(jid));
  }
  const std::string old_hash = cached->second.dhash;
  // The list is moved into the cache only after it has been hashed; the other branch still needs
  // it intact for its log line.
  if (participantListHashV2(devices) == dhash) {
    Log->Debugf("Received own device list change notification {} -> {}", old_hash, dhash);
    cached->second = DeviceCache{std::move(devices), dhash};
  } else {
    Log->Debugf("Received own device list change notification {} -> {}, but expected hash was {}",
                old_hash, participantListHashV2(devices), dhash);
    sendState.userDevicesCache.erase(cached);
  }
}

// Edits working copies of the sender's phone-number and LID lists, one change at a time, and
// writes a copy back whenever its hash agrees with the one given for that change. The lock covers
// the whole loop, so other holders of the lock never see a half-processed notification.
void ClientImpl::handleDeviceNotification(const util::Context& ctx, const binary::Node& node) {
  std::lock_guard<std::mutex> lk(sendState.userDevicesCacheLock);
  auto ag = node.AttrGetter();
  const types::JID from = ag.JID("from");
  const std::optional<types::JID> lid = ag.OptionalJID("lid");
  // Done before the cache lookup, so the mapping is learned even when no device list is cached for
  // the sender.
  if (lid) StoreLIDPNMapping(ctx, *lid, from);
  auto cached = sendState.userDevicesCache.find(from);
  if (cached == sendState.userDevicesCache.end()) {
    Log->Debugf("No device list cached for {}, ignoring device list notification", from);
    return;
  }
  // A copy, because the entry may be erased in the loop while the list is still needed for later
  // changes.
  std::vector<types::JID> devices = cached->second.devices;
  const std::string stored_hash = cached->second.dhash;
  const std::string old_hash = participantListHashV2(devices);
  std::vector<types::JID> lid_devices;
  std::string lid_stored_hash;
  if (lid) {
    // Without a cached LID entry the LID list starts empty, and the changes are applied to that.
    if (auto lc = sendState.userDevicesCache.find(*lid); lc != sendState.userDevicesCache.end()) {
      lid_devices = lc->second.devices;
      lid_stored_hash = lc->second.dhash;
    }
  }
  const std::string lid_old_hash = participantListHashV2(lid_devices);

  for (const binary::Node& change : node.GetChildren()) {
    if (change.Tag != "add" && change.Tag != "remove") {
      Log->Debugf("Unknown device list change tag {}", change.Tag);
      continue;
    }
    auto cag = change.AttrGetter();
    const std::string device_hash = cag.String("device_hash");
    const std::string device_lid_hash = cag.OptionalString("device_lid_hash");
    const binary::Node device = change.GetChildByTag("device");
    auto dag = device.AttrGetter();
    // The address is read only from a real "device" child; otherwise it stays empty and the check
    // below skips the change.
    const types::JID jid = device.Tag == "device" ? dag.JID("jid") : types::JID{};
    const std::optional<types::JID> device_lid =
        device.Tag == "device" ? dag.OptionalJID("lid") : std::nullopt;
    if (!cag.OK() || !dag.OK() || device.Tag != "device") {
      // Applying half a change would only make the hash check fail.
      Log->Debugf("Ignoring device list change with unexpected content: {}", change);
      continue;
    }
    ApplyChange(devices, change.Tag, jid);
    const bool check_lid = lid && device_lid && !device_lid_hash.empty();
    // The LID list is edited even when the change names no LID hash. Otherwise a later change that
    // does name one would be compared with a list missing this edit.
    if (lid && device_lid) ApplyChange(lid_devices, change.Tag, *device_lid);
    // With 64 devices cached, one "add" gives 65 and drops both entries. The method returns at
    // once, so later changes cannot bring them back.
    if (devices.size() > kMaxEditedDevices || lid_devices.size() > kMaxEditedDevices) {
      Log->Warnf("Ignoring the rest of {}'s device list notification: more than {} devices", from,
                 kMaxEditedDevices);
      sendState.userDevicesCache.erase(from);
      if (lid) sendState.userDevicesCache.erase(*lid);
      return;
    }

    // Each change is checked against its own hash. From [A], "add B" and "remove A" are compared
    // as [A, B] and then [B]; if the first fails and the second matches, the entry is erased and
    // then stored again as [B].
    const std::string new_hash = participantListHashV2(devices);
    if (new_hash == device_hash) {
      Log->Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", from,
                  old_hash, device_hash, change.Tag);
      sendState.userDevicesCache[from] = DeviceCache{devices, stored_hash};
    } else {
      Log->Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})",
                 from, old_hash, device_hash, change.Tag, new_hash);
      sendState.userDevicesCache.erase(from);
    }
    // The LID result is independent of the one above: either entry can be kept while the other is
    // dropped.
    if (check_lid) {
      const std::string new_lid_hash = participantListHashV2(lid_devices);
      if (new_lid_hash == device_lid_hash) {
        Log->Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", *lid,
                    lid_old_hash, device_lid_hash, change.Tag);
        sendState.userDevicesCache[*lid] = DeviceCache{lid_devices, lid_stored_hash};
      } else {
        Log->Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})",
                   *lid, lid_old_hash, device_lid_hash, change.Tag, new_lid_hash);
        sendState.userDevicesCache.erase(*lid);
      }
    }
  }
}

// Replaces the sender's whole entry with the list in the notification, whether or not one was
// cached before.
void ClientImpl::handleFBDeviceNotification(const util::Context&, const binary::Node& node) {
  std::lock_guard<std::mutex> lk(sendState.userDevicesCacheLock);
  auto ag = node.AttrGetter();
  const types::JID from = ag.JID("from");
  if (!ag.OK()) {
    Log->Debugf("Ignoring Messenger device list notification without sender: {}", node);
    return;
  }
  auto devices = node.GetOptionalChildByTag("devices");
  DeviceListCut cut;
  // Without a "devices" child the entry becomes an empty DeviceCache instead of being erased, so a
  // later lookup still finds it.
  sendState.userDevicesCache[from] =
      devices ? parseFBDeviceList(from, *devices, &cut) : DeviceCache{};
  logDeviceListCut(Log, from, cut);
}

}  // namespace client
