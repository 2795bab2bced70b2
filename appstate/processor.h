// Processor: turns the patch lists of the service into verified, decoded
// mutations and keeps, per collection, the version, LTHash and live value
// MACs in the device store. One per client; its key cache lives as long.
//
// Each snapshot and patch is verified as a whole (LTHash against the
// snapshot MAC, the patch MAC, every content and index MAC) and decoded
// before anything of it is stored: a patch that fails leaves the stored
// collection exactly as it was, and the patches before it stay applied.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appstate/hash_state.h"
#include "appstate/keys.h"
#include "appstate/mutation.h"
#include "appstate/patch_list.h"
#include "store/device.h"
#include "util/context.h"
#include "util/logger.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace appstate {

class Processor {
 public:
  Processor(std::shared_ptr<store::Device> store, util::LoggerPtr log);

  struct Decoded {
    // The mutations of every snapshot and patch that was stored, in order.
    std::vector<Mutation> mutations;
    // The state after the last stored snapshot or patch.
    HashState state;
    // The first failure; it ends the processing.
    util::Error err;
  };
  Decoded DecodePatches(const util::Context& ctx, const PatchList& list, HashState initial,
                        bool validate_macs);

  // The key ids the list uses that the store has no key for, each once.
  std::vector<std::vector<uint8_t>> GetMissingKeyIDs(const util::Context& ctx, const PatchList& list);

  // The expanded keys of a key id, from the cache or the store; fails with
  // "didn't find app state key" when the store has none.
  util::Result<ExpandedAppStateKeys> GetAppStateKey(const util::Context& ctx, ByteView key_id);

  util::LoggerPtr Log;

 private:
  util::Error decodeMutations(const util::Context& ctx,
                              const google::protobuf::RepeatedPtrField<WAServerSync::SyncdMutation>& mutations,
                              bool validate_macs, std::vector<Mutation>& out,
                              std::vector<std::vector<uint8_t>>& removed,
                              std::vector<store::AppStateMutationMAC>& added);
  void storeState(const util::Context& ctx, const std::string& name, const HashState& state,
                  const std::vector<std::vector<uint8_t>>& removed,
                  const std::vector<store::AppStateMutationMAC>& added);

  std::shared_ptr<store::Device> store_;
  std::mutex keyCacheLock_;
  std::map<std::string, ExpandedAppStateKeys> keyCache_ GUARDED_BY(keyCacheLock_);
};

// The index as JSON texts, or an error when it is not a JSON array of texts.
util::Result<std::vector<std::string>> ParseIndex(std::string_view json);

}  // namespace appstate
