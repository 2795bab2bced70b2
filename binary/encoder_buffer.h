// The encoder writes into a working buffer that each thread keeps between
// encodings (grown when a node does not fit, freed after an encoding that
// grew it past 1 MiB). Tests of the growth path control its size here.
#pragma once

#include <cstddef>

namespace binary::internal {

// Frees this thread's working buffer; the next encoding allocates one of
// `initial_capacity` bytes (0: the usual size) and grows it from there.
void ResetEncoderBuffer(size_t initial_capacity);

}  // namespace binary::internal
