// Fetching prekey bundles of other devices, and reading prekeys and
// bundles out of the service's answer.
#include <algorithm>
#include <cstring>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/prekeys/prekeys.h"
#include "util/format.h"

namespace client {

namespace {

// The byte content of a child, or why it is missing. `what` names the
// field in the error texts ("ID", "value", "signature"); `tag` is the child.
util::Result<binary::Bytes> FixedChild(const binary::Node& node, const char* tag, const char* what,
                                       size_t want) {
  // A field passes three gates in order: the child exists, its content is bytes, and the length is
  // exactly `want`. Each gate has its own error text, so a log tells a missing field from a
  // malformed one.
  auto child = node.GetOptionalChildByTag(tag);
  if (!child) return util::NewError("prekey node doesn't contain {} tag", what);
  const binary::Bytes* b = child->Content.AsBytes();
  if (b == nullptr)
    return util::NewError("prekey {} has unexpected content ({})", what, child->Content.TypeName());
  // The exact length is what lets the callers index the bytes and copy a fixed count without
  // another check. A 2-byte "id" is refused here with "2, expected 3".
  if (b->size() != want) {
    return util::NewError("prekey {} has unexpected number of bytes ({}, expected {})", what,
                          b->size(), want);
  }
  return *b;
}

// Copies N bytes without looking at the size of b, so the caller must have compared it with N
// first, through FixedChild or a check of its own.
template <size_t N>
std::array<uint8_t, N> ToArray(const binary::Bytes& b) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), b.data(), N);
  return out;
}

// The most devices one prekey request names: a list header counts at most
// 65535 children.
constexpr size_t kMaxPreKeyRequestDevices = 65535;

}  // namespace

// Fails on the first bad field. The tag decides about the signature: a "skey" must have one of 64
// bytes, while under another tag a "signature" child is ignored and key.Signature stays unset.
util::Result<store::PreKey> nodeToPreKey(const binary::Node& node) {
  store::PreKey key;
  auto id = FixedChild(node, "id", "ID", 3);
  if (!id.ok()) return id.error();
  // Big-endian: the bytes 01 02 03 give 0x010203, which is 66051.
  key.KeyID = uint32_t((*id)[0]) << 16 | uint32_t((*id)[1]) << 8 | (*id)[2];
  auto value = FixedChild(node, "value", "value", 32);
  if (!value.ok()) return value.error();
  key.Pub = ToArray<32>(*value);
  if (node.Tag == "skey") {
    auto sig = FixedChild(node, "signature", "signature", 64);
    if (!sig.ok()) return sig.error();
    key.Signature = ToArray<64>(*sig);
  }
  return key;
}

// An "error" child wins over whatever else the node holds. The registration ID is read from the
// node itself, the keys from its "keys" child when there is one.
util::Result<store::sig::PreKeyBundle> nodeToPreKeyBundle(uint32_t device_id,
                                                          const binary::Node& node) {
  if (auto err = node.GetOptionalChildByTag("error")) {
    return util::NewError("got error getting prekeys: {}", err->XMLString());
  }
  auto reg = node.GetOptionalChildByTag("registration");
  const binary::Bytes* reg_bytes = reg ? reg->Content.AsBytes() : nullptr;
  if (reg_bytes == nullptr || reg_bytes->size() != 4) {
    return util::NewError("invalid registration ID in prekey response");
  }
  store::sig::PreKeyBundle bundle;
  // Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more shifted by
  // 24 would not fit an int. The bytes 00 00 30 39 give 12345.
  bundle.RegistrationID = uint32_t((*reg_bytes)[0]) << 24 | uint32_t((*reg_bytes)[1]) << 16 |
                          uint32_t((*reg_bytes)[2]) << 8 | (*reg_bytes)[3];
  bundle.DeviceID = static_cast<int32_t>(device_id);

  auto keys_child = node.GetOptionalChildByTag("keys");
  // Without a "keys" child the identity and prekeys are looked up directly under the node.
  const binary::Node& keys = keys_child ? *keys_child : node;

  auto identity = keys.GetOptionalChildByTag("identity");
  const binary::Bytes* identity_bytes = identity ? identity->Content.AsBytes() : nullptr;
  if (identity_bytes == nullptr || identity_bytes->size() != 32) {
    return util::NewError("invalid identity key in prekey response");
  }
  bundle.IdentityKey = ToArray<32>(*identity_bytes);

  // The one-time prekey is optional: without a "key" child the bundle goes on without one. A "key"
  // that is present but malformed fails the whole bundle.
  if (auto one_time = keys.GetOptionalChildByTag("key")) {
    auto pre = nodeToPreKey(*one_time);
    if (!pre.ok()) return util::Wrap(pre.error(), "invalid prekey in prekey response");
    bundle.PreKeyID = pre->KeyID;
    bundle.PreKeyPublic = pre->Pub;
  }
  // Without an "skey" the key node itself is read, which fails on its ID.
  auto skey_child = keys.GetOptionalChildByTag("skey");
  auto signed_pre = nodeToPreKey(skey_child ? *skey_child : keys);
  if (!signed_pre.ok())
    return util::Wrap(signed_pre.error(), "invalid signed prekey in prekey response");
  bundle.SignedPreKeyID = signed_pre->KeyID;
  bundle.SignedPreKeyPublic = signed_pre->Pub;
  if (signed_pre->Signature) bundle.SignedPreKeySignature = *signed_pre->Signature;
  return bundle;
}

// Two levels of failure: a request that fails or comes back empty fails the whole fetch, while a
// bad answer for one device becomes the error of that device's entry and leaves the others intact.
util::Result<PreKeyFetchResult> fetchPreKeys(ClientImpl& cli, const util::Context& ctx,
                                             const std::vector<types::JID>& devices) {
  // One request names at most kMaxPreKeyRequestDevices devices; more are
  // asked in several requests, and the first that fails fails the fetch.
  if (devices.size() > kMaxPreKeyRequestDevices) {
    PreKeyFetchResult out;
    // For 70000 devices the slices are 0 to 65535 and 65535 to 70000, the end excluded. A slice is
    // within the limit, so the inner call takes the single-request path and the recursion stops
    // there.
    for (size_t start = 0; start < devices.size(); start += kMaxPreKeyRequestDevices) {
      const size_t end = std::min(devices.size(), start + kMaxPreKeyRequestDevices);
      auto part =
          fetchPreKeys(cli, ctx,
                       std::vector<types::JID>(devices.begin() + static_cast<std::ptrdiff_t>(start),
                                               devices.begin() + static_cast<std::ptrdiff_t>(end)));
      if (!part.ok()) return part.error();
      // merge keeps an entry already in out, so a device named in two slices keeps its first
      // answer.
      out.merge(*part);
    }
    return out;
  }
  binary::Nodes users;
  users.reserve(devices.size());
  for (const auto& jid : devices) {
    users.push_back(binary::Node{"user", {{"jid", jid}, {"reason", "identity"}}, {}});
  }
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = InfoQueryType::kGet;
  q.To = types::ServerJID();
  q.Content = binary::Nodes{binary::Node{"key", {}, std::move(users)}};
  q.Context = ctx;
  auto resp = cli.sendIQ(std::move(q));
  if (!resp.ok()) return util::Wrap(resp.error(), "failed to send prekey request");
  if (resp->GetChildren().empty()) return util::NewError("got empty response to prekey request");

  PreKeyFetchResult out;
  auto list = resp->GetChildByTag("list");
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    auto ag = child.AttrGetter();
    types::JID jid = ag.JID("jid");
    // The getter collects its errors, so they are checked after the read. An answer without a
    // readable address has no key to be stored under.
    if (!ag.OK()) {
      cli.Log->Warnf("Skipping prekey answer without a device address: {}", ag.Error());
      continue;
    }
    // The device number comes from the answer's own address, so answers may arrive in another
    // order than the devices were asked for.
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    if (bundle.ok()) {
      out[jid] = PreKeyResp{std::move(bundle).value(), {}};
    } else {
      out[jid] = PreKeyResp{std::nullopt, bundle.error()};
    }
  }
  return out;
}

}  // namespace client
