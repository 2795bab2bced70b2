// Decryption helpers of the incoming pipeline that need no client.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace client {

// Whether the payload ends with N copies of its last byte N (N = 0 passes).
bool isValidPadding(std::span<const uint8_t> plaintext);

// Removes the padding of a version-2 payload; version 3 carries none.
util::Result<std::vector<uint8_t>> unpadMessage(std::vector<uint8_t> plaintext, int version);

// The error a duplicate delivery gives when the event buffer has already
// handled the ciphertext.
const util::Error& ErrBufferedEventAlreadyProcessed();

}  // namespace client
