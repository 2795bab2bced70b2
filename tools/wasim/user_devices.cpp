// Simulated users changing their devices: a reinstall (new identities) and
// devices added or removed, with the notification the service sends about
// each change.
#include <algorithm>

#include "store/memory_store.h"
#include "tools/wasim/notifications.h"
#include "tools/wasim/users.h"
#include "util/format.h"

namespace wasim {

namespace {

// Device 0 is a valid argument: AddDevice and RemoveDevice use it to name the account itself as
// the subject of their notification.
types::JID DeviceJID(const std::string& user, uint16_t device) {
  types::JID jid = types::NewJID(user, types::kDefaultUserServer);
  jid.Device = device;
  return jid;
}

}  // namespace

// Only the key stores are replaced. The JIDs and the device list in users_ stay, so a later prekey
// fetch for the same address is answered from the new store.
void Users::ResetUser(const std::string& user) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [jid, dev] : devices_) {
    if (jid.User != user) continue;
    auto fresh = store::NewMemoryDevice();
    fresh->SetID(jid);
    dev.device = std::move(fresh);
  }
}

// ListedDevices takes no lock of its own, so mu_ is held here across the call. For the client's
// own account the result includes the logged-in device.
std::vector<types::JID> Users::DevicesOf(const std::string& user) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<types::JID> out;
  for (uint16_t d : ListedDevices(user)) out.push_back(DeviceJID(user, d));
  return out;
}

util::Result<binary::Node> Users::AddDevice(const std::string& user, uint16_t device,
                                            bool correct_hash) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return util::NewError("{} is not a simulated user", user);
  if (std::find(it->second.begin(), it->second.end(), device) != it->second.end()) {
    return util::NewError("{} already has device {}", user, device);
  }
  it->second.push_back(device);
  const types::JID jid = DeviceJID(user, device);
  // A JID can still have a store while it is not listed, because AddUser replaces a list without
  // erasing stores. Such a store is kept, along with its sessions.
  if (!devices_.count(jid)) {
    auto dev = store::NewMemoryDevice();
    dev->SetID(jid);
    devices_[jid] = SimDevice{jid, std::move(dev)};
  }
  // The list is read after the push above, so the hash covers the new device too.
  std::vector<types::JID> listed;
  for (uint16_t d : ListedDevices(user)) listed.push_back(DeviceJID(user, d));
  // With correct_hash false, the hash is a fixed text that does not depend on the devices.
  const std::string hash = correct_hash ? ParticipantHash(listed) : "2:AAAAAAAA";
  return DeviceChangeNotification(DeviceJID(user, 0), true, jid, hash);
}

util::Result<binary::Node> Users::RemoveDevice(const std::string& user, uint16_t device,
                                               bool correct_hash) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return util::NewError("{} is not a simulated user", user);
  auto pos = std::find(it->second.begin(), it->second.end(), device);
  if (pos == it->second.end()) return util::NewError("{} has no device {}", user, device);
  it->second.erase(pos);
  // The device is gone for good: it reads nothing more.
  const types::JID jid = DeviceJID(user, device);
  devices_.erase(jid);
  // The hash describes the devices that remain, so the list is built after the erase.
  std::vector<types::JID> listed;
  for (uint16_t d : ListedDevices(user)) listed.push_back(DeviceJID(user, d));
  const std::string hash = correct_hash ? ParticipantHash(listed) : "2:AAAAAAAA";
  return DeviceChangeNotification(DeviceJID(user, 0), false, jid, hash);
}

}  // namespace wasim
