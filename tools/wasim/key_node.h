// The prekey nodes the simulator writes: a fresh one-time key ("key") and
// the signed one ("skey"), as they stand in bundles and retry receipts.
#pragma once

#include <cstdint>
#include <vector>

#include "binary/node.h"
#include "store/keys.h"

namespace wasim {

// v written big-endian in the given number of bytes.
inline std::vector<uint8_t> BigEndian(uint32_t v, int bytes) {
  std::vector<uint8_t> out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

inline binary::Node KeyNode(const char* tag, const store::PreKey& key) {
  binary::Nodes children{
      binary::Node{"id", {}, BigEndian(key.KeyID, 3)},
      binary::Node{"value", {}, std::vector<uint8_t>(key.Pub.begin(), key.Pub.end())}};
  if (key.Signature) {
    children.push_back(binary::Node{
        "signature", {}, std::vector<uint8_t>(key.Signature->begin(), key.Signature->end())});
  }
  return binary::Node{tag, {}, std::move(children)};
}

}  // namespace wasim
