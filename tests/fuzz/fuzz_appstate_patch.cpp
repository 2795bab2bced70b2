// App-state patches from the service: whatever bytes arrive, decoding ends
// in mutations or an error, and the stored collection only moves with a
// patch that decoded in full. The first byte picks the input: 0 an index
// (the JSON the phone writes), anything else a patch, decoded with and
// without MAC checks against a fixed key.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "appstate/processor.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Stores : public store::AppStateStore, public store::AppStateSyncKeyStore {
 public:
  util::Error DeleteAppStateMutationMACs(const store::Ctx&, std::string_view,
                                         const std::vector<Bytes>& index_macs) override {
    for (const auto& m : index_macs) macs.erase(m);
    return {};
  }
  // Drops the MACs together with the version, so a reset leaves nothing behind that the final
  // check could take for a write.
  util::Error DeleteAppStateVersion(const store::Ctx&, std::string_view) override {
    macs.clear();
    version = {};
    return {};
  }
  // An unknown index MAC gives empty bytes as a success, not an error.
  util::Result<Bytes> GetAppStateMutationMAC(const store::Ctx&, std::string_view,
                                             const Bytes& index_mac) override {
    auto it = macs.find(index_mac);
    return it == macs.end() ? Bytes{} : it->second;
  }
  util::Result<store::AppStateVersion> GetAppStateVersion(const store::Ctx&, std::string_view) override {
    return version;
  }
  util::Error PutAppStateMutationMACs(const store::Ctx&, std::string_view, uint64_t,
                                      const std::vector<store::AppStateMutationMAC>& added) override {
    for (const auto& m : added) macs[m.IndexMAC] = m.ValueMAC;
    return {};
  }
  util::Error PutAppStateVersion(const store::Ctx&, std::string_view, uint64_t v,
                                 const store::AppStateHash& hash) override {
    version = {v, hash};
    return {};
  }
  // Any non-empty ID gets the same key of 32 bytes, each 7, so inputs need not guess an ID. An
  // empty ID succeeds with no key, which keeps the missing-key case reachable.
  util::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const store::Ctx&,
                                                                         const Bytes& id) override {
    if (id.empty()) return std::optional<store::AppStateSyncKey>();
    return std::optional<store::AppStateSyncKey>(store::AppStateSyncKey{Bytes(32, 7), {}, 1});
  }
  util::Result<Bytes> GetLatestAppStateSyncKeyID(const store::Ctx&) override { return Bytes{}; }
  util::Error PutAppStateSyncKey(const store::Ctx&, const Bytes&, const store::AppStateSyncKey&) override {
    return {};
  }
  std::map<Bytes, Bytes> macs;
  store::AppStateVersion version;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte must exist before it is read; after this, size - 1 is at least 0, so a lone
  // 0 byte yields an empty index.
  if (size == 0) return 0;
  if (data[0] == 0) {
    (void)appstate::ParseIndex(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  WAServerSync::SyncdPatch patch;
  if (!patch.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  appstate::PatchList list;
  list.Name = "regular";
  list.Patches.push_back(patch);
  // Each pass builds new stores, so the unchecked decode cannot leave a version or MACs that the
  // checked one would start from.
  for (bool validate : {false, true}) {
    auto stores = std::make_shared<Stores>();
    auto device = std::make_shared<store::Device>();
    // Both device fields share one object, which also stays readable here after decoding.
    device->AppState = stores;
    device->AppStateKeys = stores;
    appstate::Processor proc(device, nullptr);
    auto decoded = proc.DecodePatches(util::Context::Background(), list, {}, validate);
    // A failed patch stores nothing.
    if (!decoded.err.ok() && (stores->version.Version != 0 || !stores->macs.empty())) __builtin_trap();
    (void)proc.GetMissingKeyIDs(util::Context::Background(), list);
  }
  return 0;
}
