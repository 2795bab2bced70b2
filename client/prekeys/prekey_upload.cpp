// Keeping the service supplied with our one-time prekeys: counting them on
// the service and uploading a new batch from the store.
#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/prekeys/prekeys.h"
#include "util/format.h"

namespace client {

namespace {

// Fills from the last byte backwards and drops what does not fit: 0x01020304 in 3 bytes becomes 02
// 03 04. `bytes` must not exceed 4, as a shift by 32 or more is undefined for uint32_t.
std::vector<uint8_t> BigEndian(uint32_t v, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

template <size_t N>
std::vector<uint8_t> ToBytes(const std::array<uint8_t, N>& a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

}  // namespace

// The presence of a signature, not a flag, makes the node a "skey". nodeToPreKey reads the same
// layout back, with 3, 32 and 64 bytes for the fields.
binary::Node preKeyToNode(const store::PreKey& key) {
  binary::Nodes children{
      binary::Node{"id", {}, BigEndian(key.KeyID, 3)},
      binary::Node{"value", {}, ToBytes(key.Pub)},
  };
  if (key.Signature) {
    children.push_back(binary::Node{"signature", {}, ToBytes(*key.Signature)});
    return binary::Node{"skey", {}, std::move(children)};
  }
  return binary::Node{"key", {}, std::move(children)};
}

std::vector<binary::Node> preKeysToNodes(const std::vector<store::PreKey>& keys) {
  std::vector<binary::Node> nodes;
  nodes.reserve(keys.size());
  for (const store::PreKey& k : keys) nodes.push_back(preKeyToNode(k));
  return nodes;
}

// Blocks on the service's answer. A "value" that is missing or not a number is returned as the
// getter's error, not as a count of 0.
util::Result<int> ClientImpl::getServerPreKeyCount(const util::Context& ctx) {
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = InfoQueryType::kGet;
  q.To = types::ServerJID();
  q.Content = binary::Nodes{binary::Node{"count", {}, {}}};
  q.Context = ctx;
  auto resp = sendIQ(std::move(q));
  if (!resp.ok()) return util::Wrap(resp.error(), "failed to get prekey count on server");
  binary::Node count = resp->GetChildByTag("count");
  auto ag = count.AttrGetter();
  int value = static_cast<int>(ag.Int("value"));
  if (!ag.OK()) return ag.Error();
  return value;
}

// The lock is held over the network calls as well, so a second caller waits for the first upload
// to end and then sees its time. Failures are logged and end the attempt.
void ClientImpl::uploadPreKeys(const util::Context& ctx) {
  std::lock_guard<std::mutex> lk(preKeyState.uploadPreKeysLock);
  // After an upload at 12:00 a call at 12:06 asks for the count, one at 12:11 does not. The
  // initial epoch value lets the first upload go straight ahead.
  if (preKeyState.lastPreKeyUpload + kPreKeyUploadRaceWindow > std::chrono::system_clock::now()) {
    auto count = getServerPreKeyCount(ctx);
    // A failed count does not stop the upload, and neither does a supply below a full batch, such
    // as 49.
    if (count.ok() && *count >= kWantedPreKeyCount) {
      Log->Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  if (!Store || !Store->PreKeys) {
    Log->Errorf("Failed to get prekeys to upload: {}", util::Error::New("no prekey store"));
    return;
  }
  auto keys = Store->PreKeys->GetOrGenPreKeys(ctx, kWantedPreKeyCount);
  if (!keys.ok()) {
    Log->Errorf("Failed to get prekeys to upload: {}", keys.error());
    return;
  }
  if (keys->empty()) {
    // The store must hand out at least one; an empty batch is not worth a
    // request.
    Log->Warnf("Store returned no prekeys to upload");
    return;
  }
  Log->Infof("Uploading {} new prekeys to server", keys->size());
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = InfoQueryType::kSet;
  q.To = types::ServerJID();
  // The registration ID takes 4 bytes, unlike the 3 of a prekey ID. The signed prekey stands
  // beside the list, not in it.
  q.Content = binary::Nodes{
      binary::Node{"registration", {}, BigEndian(Store->RegistrationID, 4)},
      binary::Node{"type", {}, std::vector<uint8_t>{store::kDjbKeyType}},
      binary::Node{"identity", {}, ToBytes(Store->IdentityKey.Pub)},
      binary::Node{"list", {}, preKeysToNodes(*keys)},
      preKeyToNode(Store->SignedPreKey),
  };
  q.Context = ctx;
  if (auto resp = sendIQ(std::move(q)); !resp.ok()) {
    Log->Errorf("Failed to send request to upload prekeys: {}", resp.error());
    return;
  }
  Log->Debugf("Got response to uploading prekeys");
  // Marking waits for the service's acceptance, so keys of a failed request are not recorded as
  // uploaded. The last key's ID stands for the batch; back() relies on the check for an empty
  // batch above.
  if (util::Error err = Store->PreKeys->MarkPreKeysAsUploaded(ctx, keys->back().KeyID); !err.ok()) {
    Log->Warnf("Failed to mark prekeys as uploaded: {}", err);
    return;
  }
  // Reached once the batch is both accepted and marked. After an earlier exit the old time stays
  // and the next call judges the window by that.
  preKeyState.lastPreKeyUpload = std::chrono::system_clock::now();
}

}  // namespace client
