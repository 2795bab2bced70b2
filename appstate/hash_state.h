// The state of one collection a device keeps: its version and the LTHash of
// its live values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "appstate/lthash.h"
#include "appstate/macs.h"
#include "proto/WAServerSync.pb.h"
#include "util/result.h"

namespace appstate {

struct HashState {
  uint64_t Version = 0;
  LTHashState Hash{};

  // The stored value MAC of an index MAC (empty: none).
  using PreviousValueLookup = std::function<util::Result<std::vector<uint8_t>>(ByteView index_mac)>;

  // Applies the mutations of one patch (or the records of a snapshot, all
  // SET and without previous values: pass a null lookup) to Hash: the value
  // MAC each index had before is removed, every SET value added. The
  // previous value is the latest earlier mutation of the same index in this
  // patch, else the stored one. A REMOVE of an unknown index only adds a
  // warning. Fails on a value blob too short to hold a MAC or a failing
  // lookup, leaving Hash unchanged.
  util::Error UpdateHash(const google::protobuf::RepeatedPtrField<WAServerSync::SyncdMutation>& mutations,
                         const PreviousValueLookup& previous, std::vector<std::string>& warnings);

  Hash32 GenerateSnapshotMAC(std::string_view name, ByteView key) const {
    return SnapshotMAC(Hash, Version, name, key);
  }
};

// The value MAC a record carries: the last 32 bytes of its value blob (an
// empty view when the blob is shorter).
ByteView ValueMACOf(const WAServerSync::SyncdRecord& record);

}  // namespace appstate
