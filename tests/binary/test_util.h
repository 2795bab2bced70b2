// Helpers shared by the codec tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary/codec.h"
#include "types/jid.h"

namespace binary::testing {

// "F8 01 19" -> {0xF8, 0x01, 0x19}; blanks are ignored.
inline std::vector<uint8_t> H(std::string_view hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<uint8_t> Raw(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The encoded node without the flags byte.
inline std::vector<uint8_t> Encode(const Node& n) {
  std::vector<uint8_t> out;
  EncodeNode(n, out);
  return out;
}

// Decodes bytes that carry no flags byte.
inline util::Result<Node> Decode(const std::vector<uint8_t>& bytes) {
  return Unmarshal(Bytes(bytes));
}

// An address with every field the wire carries.
inline types::JID MakeJID(std::string user, std::string server, uint16_t device = 0,
                          uint8_t agent = 0, uint16_t integrator = 0) {
  types::JID j;
  j.User = std::move(user);
  j.Server = std::move(server);
  j.Device = device;
  j.RawAgent = agent;
  j.Integrator = integrator;
  return j;
}

}  // namespace binary::testing
