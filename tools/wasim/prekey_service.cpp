// The service's prekey requests: it keeps what each device uploads and
// answers the count of one-time prekeys it holds.
#include <algorithm>

#include "binary/attr_utility.h"
#include "tools/wasim/service.h"
#include "util/format.h"

namespace wasim {

namespace {

// Folds the bytes in with the most significant first: 00 01 02 gives 258, and no bytes give 0.
// More than four bytes would push the first ones out of v, so callers check the length (three or
// four) beforehand.
uint32_t BigEndian(const binary::Bytes& b) {
  uint32_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

// Succeeds only for byte content of exactly N bytes; otherwise out is left untouched and the
// caller rejects the request.
template <size_t N>
bool CopyContent(const binary::Node& n, std::array<uint8_t, N>& out) {
  const binary::Bytes* b = n.Content.AsBytes();
  if (b == nullptr || b->size() != N) return false;
  std::copy(b->begin(), b->end(), out.begin());
  return true;
}

// Carries no "id": HandleNode copies the request's onto the answer before sending it.
binary::Node ErrorAnswer(int code, const std::string& text) {
  return binary::Node{"iq",
                      {{"type", "error"}},
                      binary::Nodes{binary::Node{"error", {{"code", code}, {"text", text}}, {}}}};
}

}  // namespace

std::optional<UploadedKeys> Service::KeysOf(const types::JID& device) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = uploaded_.find(device.String());
  if (it == uploaded_.end()) return std::nullopt;
  return it->second;
}

// Replaces only the one-time prekeys and creates an entry if the device has none; an earlier
// identity, signed prekey and upload count stay. Ids run up from 0xF00000, so a count of 3 gives
// 0xF00000 to 0xF00002, and zero or less leaves none.
void Service::SeedPreKeys(const types::JID& device, int count) {
  std::lock_guard<std::mutex> lk(mu_);
  UploadedKeys& keys = uploaded_[device.String()];
  keys.prekeys.clear();
  for (int i = 0; i < count; ++i)
    keys.prekeys[0xF00000 + static_cast<uint32_t>(i)] = store::NewKeyPair().Pub;
}

// Removes from the lowest id up, since the map is ordered: with 1, 2 and 3 held, a count of 1
// leaves 3. A negative count acts as zero, and an unknown device gives 0 without gaining an entry.
int Service::SetPreKeyCount(const types::JID& device, int count) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = uploaded_.find(device.String());
  if (it == uploaded_.end()) return 0;
  auto& prekeys = it->second.prekeys;
  while (static_cast<int>(prekeys.size()) > std::max(count, 0)) prekeys.erase(prekeys.begin());
  return static_cast<int>(prekeys.size());
}

std::optional<binary::Node> Service::AnswerEncrypt(uint64_t conn, const binary::Node& iq) {
  types::JID device;
  {
    // Held only for this block, because KeysOf and the upload branch lock mu_ again and it is not
    // recursive. A registration connection has no entry here, so its device stays empty and both
    // branches answer 401.
    std::lock_guard<std::mutex> lk(mu_);
    auto it = conn_device_.find(conn);
    if (it != conn_device_.end()) device = it->second;
  }
  const std::string type = iq.AttrGetter().OptionalString("type");
  if (type == "get" && iq.GetOptionalChildByTag("count")) {
    if (device.IsEmpty()) return ErrorAnswer(401, "not-authorized");
    size_t count = 0;
    if (auto keys = KeysOf(device)) count = keys->prekeys.size();
    return binary::Node{
        "iq", {{"type", "result"}}, binary::Nodes{binary::Node{"count", {{"value", count}}, {}}}};
  }
  if (type == "set" && iq.GetOptionalChildByTag("list")) {
    if (device.IsEmpty()) return ErrorAnswer(401, "not-authorized");
    // Filled in without the lock. Each early return below leaves uploaded_ as it was, so an upload
    // is stored whole or not at all.
    UploadedKeys upload;
    // GetChildByTag returns a copy: keep the nodes alive while their bytes are read.
    const binary::Node reg_node = iq.GetChildByTag("registration");
    const binary::Node type_node = iq.GetChildByTag("type");
    const binary::Bytes* reg = reg_node.Content.AsBytes();
    if (reg == nullptr || reg->size() != 4) return ErrorAnswer(400, "bad-request");
    upload.registration_id = BigEndian(*reg);
    const binary::Bytes* key_type = type_node.Content.AsBytes();
    if (key_type == nullptr || key_type->size() != 1 || (*key_type)[0] != store::kDjbKeyType) {
      return ErrorAnswer(400, "bad-request");
    }
    if (!CopyContent(iq.GetChildByTag("identity"), upload.identity))
      return ErrorAnswer(400, "bad-request");
    for (const binary::Node& key : iq.GetChildByTag("list").GetChildren()) {
      const binary::Node id_node = key.GetChildByTag("id");
      const binary::Bytes* id = id_node.Content.AsBytes();
      store::Key32 pub;
      if (key.Tag != "key" || id == nullptr || id->size() != 3 ||
          !CopyContent(key.GetChildByTag("value"), pub)) {
        return ErrorAnswer(400, "bad-request");
      }
      // An id repeated within the list keeps its last value.
      upload.prekeys[BigEndian(*id)] = pub;
    }
    std::optional<binary::Node> skey = iq.GetOptionalChildByTag("skey");
    // A missing skey gives an empty node, which has no three-byte id, so the || chain below stops
    // before skey is dereferenced.
    const binary::Node skey_id_node = skey ? skey->GetChildByTag("id") : binary::Node{};
    const binary::Bytes* skey_id = skey_id_node.Content.AsBytes();
    if (skey_id == nullptr || skey_id->size() != 3 ||
        !CopyContent(skey->GetChildByTag("value"), upload.signed_prekey) ||
        !CopyContent(skey->GetChildByTag("signature"), upload.signed_prekey_signature)) {
      return ErrorAnswer(400, "bad-request");
    }
    upload.signed_prekey_id = BigEndian(*skey_id);
    std::lock_guard<std::mutex> lk(mu_);
    UploadedKeys& held = uploaded_[device.String()];
    // emplace skips ids already present: 1 and 2 held plus 2 and 3 uploaded end as 1, 2 and 3,
    // with 2 taken from the upload. The other fields are replaced outright, so the upload count
    // has to be carried over before the move.
    for (auto& [id, pub] : held.prekeys) upload.prekeys.emplace(id, pub);
    upload.uploads = held.uploads + 1;
    held = std::move(upload);
    return binary::Node{"iq", {{"type", "result"}}, {}};
  }
  return std::nullopt;
}

}  // namespace wasim
