// zlib decompression with a bound on the output, so a small blob that
// inflates enormously is refused instead of filling memory.
#pragma once

#include <cstddef>
#include <string>

#include "util/crypto.h"
#include "util/result.h"

namespace history {

// Inflates a zlib stream; fails when the stream is malformed, truncated or
// would inflate to more than max_size bytes. header_error tells whether the
// stream's header was already wrong (no reader could be made for it).
util::Result<std::string> InflateBounded(util::ByteView compressed, size_t max_size,
                                         bool* header_error);

}  // namespace history
