// Parsing of Protocol Buffers messages received from the outside, with an
// error value instead of a bool.
#pragma once

#include <cstdint>
#include <span>

#include "util/error.h"

namespace client {

// The fixed error of a message that does not parse: "proto: cannot parse
// invalid wire-format data".
const util::Error& ErrInvalidProto();

template <class Message>
util::Error ParseProto(std::span<const uint8_t> data, Message& out) {
  if (!out.ParseFromArray(data.data(), static_cast<int>(data.size()))) return ErrInvalidProto();
  return {};
}

}  // namespace client
