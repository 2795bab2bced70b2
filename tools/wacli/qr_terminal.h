// A QR code drawn with text: two module rows per line with the half-block
// characters, light modules (and the quiet zone) drawn as blocks, so it
// scans from a terminal with light text on a dark background.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace wacli {

// The module matrix of text (error correction level L, byte mode) with the
// quiet zone around it: true for dark modules.
util::Result<std::vector<std::vector<bool>>> QRModules(const std::string& text, int quiet_zone);

// The lines of the drawing of a module matrix, each ending in "\n".
std::string DrawHalfBlocks(const std::vector<std::vector<bool>>& modules);

}  // namespace wacli
