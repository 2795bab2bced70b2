/*
 * Encodes a text as a matrix of QR modules and draws that matrix as terminal characters. QRModules
 * adds the light border, and DrawHalfBlocks takes its result as it is, packing two rows into each
 * line.
 */
#include "tools/wacli/qr_terminal.h"

#include <qrencode.h>

#include <memory>

namespace wacli {

util::Result<std::vector<std::vector<bool>>> QRModules(const std::string& text, int quiet_zone) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
  if (!code) return util::NewError("failed to encode the QR code ({} characters)", text.size());
  // The border counts on both sides: a 21-module code with a quiet zone of 2 gives 25 rows, drawn
  // as 13 lines.
  const int size = code->width + 2 * quiet_zone;
  std::vector<std::vector<bool>> modules(size, std::vector<bool>(size, false));
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // libqrencode keeps the colour in the lowest bit; the other bits describe the module's role
      // and must be masked off.
      modules[y + quiet_zone][x + quiet_zone] = (code->data[y * code->width + x] & 1) != 0;
    }
  }
  return modules;
}

std::string DrawHalfBlocks(const std::vector<std::vector<bool>>& modules) {
  std::string out;
  const size_t rows = modules.size();
  for (size_t y = 0; y < rows; y += 2) {
    for (size_t x = 0; x < modules[y].size(); ++x) {
      const bool top_light = !modules[y][x];
      // An odd last row has a light row below it.
      const bool bottom_light = y + 1 >= rows || !modules[y + 1][x];
      if (top_light && bottom_light) {
        out += "\u2588";  // full block
      } else if (top_light) {
        out += "\u2580";  // upper half
      } else if (bottom_light) {
        out += "\u2584";  // lower half
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace wacli
