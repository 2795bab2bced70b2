/*
 * Builds the handshake payload a device sends when it connects: a registration payload while it
 * has no ID, a login payload once it has one. Both start from a copy of one process-wide template,
 * guarded by a mutex together with the device properties. SetOSInfo edits that shared state, so it
 * affects only payloads built afterwards. GetClientPayload picks the variant.
 */
#include "client/connection/client_payload.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "client/connection/client_version.h"
#include "util/error.h"
#include "util/format.h"
#include "util/strconv.h"

namespace client {
namespace {

using UserAgent = ClientPayload::UserAgent;

constexpr std::string_view kDefaultOSVersion = "0.1.0";

struct ProcessValues {
  // Guards both base and props. It is not recursive, so code holding it must not call SetOSInfo,
  // BaseClientPayload or GetDeviceProps.
  std::mutex mu;
  ClientPayload base;
  WACompanionReg::DeviceProps props;
};

ProcessValues& Values() {
  // Initialisation of a function-local static runs once even with concurrent first callers. The
  // object is never deleted, so it stays valid during static destruction.
  static ProcessValues* values = [] {
    auto* v = new ProcessValues;
    ClientPayload& p = v->base;
    UserAgent* ua = p.mutable_useragent();
    ua->set_platform(UserAgent::WEB);
    ua->mutable_appversion()->set_primary(kClientVersion.Primary);
    ua->mutable_appversion()->set_secondary(kClientVersion.Secondary);
    ua->mutable_appversion()->set_tertiary(kClientVersion.Tertiary);
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion(std::string(kDefaultOSVersion));
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_osbuildnumber(std::string(kDefaultOSVersion));
    ua->set_releasechannel(UserAgent::RELEASE);
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("en");
    p.mutable_webinfo()->set_websubplatform(ClientPayload::WebInfo::WEB_BROWSER);
    p.set_connecttype(ClientPayload::WIFI_UNKNOWN);
    p.set_connectreason(ClientPayload::USER_ACTIVATED);

    WACompanionReg::DeviceProps& props = v->props;
    props.set_os(std::string(kDefaultOSName));
    props.mutable_version()->set_primary(0);
    props.mutable_version()->set_secondary(1);
    props.mutable_version()->set_tertiary(0);
    props.set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
    props.set_requirefullsync(false);
    return v;
  }();
  return *values;
}

// Writes the lowest byte last and works backwards, so 0x1234 with bytes = 3 gives 00 12 34. Higher
// bytes that do not fit are dropped. Keep bytes at 4 or below, because shifting a 32-bit value by
// 32 or more is undefined.
std::string BigEndian(uint32_t v, size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) {
    out[bytes - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

// Copies raw bytes, embedded zeros included. The length is c.size(), so elements must be one byte
// wide.
template <class Container>
std::string AsString(const Container& c) {
  return std::string(reinterpret_cast<const char*>(c.data()), c.size());
}

}  // namespace

void SetOSInfo(std::string_view name, uint32_t primary, uint32_t secondary, uint32_t tertiary) {
  ProcessValues& v = Values();
  std::lock_guard<std::mutex> lock(v.mu);
  v.props.set_os(std::string(name));
  v.props.mutable_version()->set_primary(primary);
  v.props.mutable_version()->set_secondary(secondary);
  v.props.mutable_version()->set_tertiary(tertiary);
  // Versions 10, 0, 3 become "10.0.3", used for both the OS version and the build number.
  std::string text = fmt::format("{}.{}.{}", primary, secondary, tertiary);
  v.base.mutable_useragent()->set_osversion(text);
  v.base.mutable_useragent()->set_osbuildnumber(text);
}

ClientPayload BaseClientPayload() {
  // Fetched before locking, so mu is not held during this call.
  const WAVersionContainer version = CurrentClientVersion();
  ProcessValues& v = Values();
  std::lock_guard<std::mutex> lock(v.mu);
  ClientPayload p = v.base;
  auto* app_version = p.mutable_useragent()->mutable_appversion();
  // Replaces the version seeded in Values(), so each payload carries the one current at the time
  // of the call.
  app_version->set_primary(version.Primary);
  app_version->set_secondary(version.Secondary);
  app_version->set_tertiary(version.Tertiary);
  return p;
}

WACompanionReg::DeviceProps GetDeviceProps() {
  ProcessValues& v = Values();
  std::lock_guard<std::mutex> lock(v.mu);
  return v.props;
}

ClientPayload GetLoginPayload(const types::JID& jid) {
  ClientPayload p = BaseClientPayload();
  util::Result<uint64_t> user = util::ParseUint(jid.User);
  // A User that does not parse as an unsigned integer gives username 0, not an error.
  p.set_username(user.ok() ? *user : 0);
  p.set_passive(true);
  p.set_device(jid.Device);
  p.set_pull(true);
  return p;
}

ClientPayload GetRegistrationPayload(const store::Device& device) {
  ClientPayload p = BaseClientPayload();
  ClientPayload::DevicePairingRegistrationData* reg = p.mutable_devicepairingdata();
  reg->set_eregid(BigEndian(device.RegistrationID, 4));
  reg->set_ekeytype(std::string(1, static_cast<char>(store::kDjbKeyType)));
  reg->set_eident(AsString(device.IdentityKey.Pub));
  // The id travels as the low three bytes of its four-byte big-endian form.
  reg->set_eskeyid(BigEndian(device.SignedPreKey.KeyID, 3));
  reg->set_eskeyval(AsString(device.SignedPreKey.Pub));
  // Without a signature the field stays unset.
  if (device.SignedPreKey.Signature) reg->set_eskeysig(AsString(*device.SignedPreKey.Signature));
  reg->set_buildhash(AsString(BuildHash()));
  // The properties are embedded as serialized bytes, not as a nested message.
  reg->set_deviceprops(GetDeviceProps().SerializeAsString());
  p.set_passive(false);
  p.set_pull(false);
  return p;
}

ClientPayload GetClientPayload(const store::Device& device) {
  // The pairing task writes the ID while the application may be
  // connecting, so it is read through the synchronised accessor.
  const std::optional<types::JID> id = device.GetID();
  if (!id) return GetRegistrationPayload(device);
  // An ID that is present but empty is a caller error, distinct from having no ID, which means
  // registration.
  if (id->IsEmpty()) {
    util::Fatal("GetClientPayload called with empty JID");
  }
  return GetLoginPayload(*id);
}

}  // namespace client
