// wacli decode HEX: unpacks and decodes a captured frame payload and prints
// the node's one-line log text.
#include <CLI/CLI.hpp>
#include <memory>
#include <optional>

#include "binary/codec.h"
#include "tools/wacli/command.h"

namespace wacli {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits, optionally split by blanks or colons (as hex dumps print them).
std::optional<std::vector<uint8_t>> ParseHex(const std::vector<std::string>& args) {
  std::vector<uint8_t> out;
  // First digit of a pair, or -1 between bytes. It lives outside both loops, so a byte may span
  // arguments: "1" and "f:2a" give 0x1f, 0x2a.
  int high = -1;
  for (const std::string& arg : args) {
    for (char c : arg) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') continue;
      const int v = HexValue(c);
      if (v < 0) return std::nullopt;
      if (high < 0) {
        high = v;
      } else {
        out.push_back(static_cast<uint8_t>(high << 4 | v));
        high = -1;
      }
    }
  }
  if (high >= 0) return std::nullopt;  // odd number of digits
  return out;
}

}  // namespace

int RunDecode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // HEX is not marked as required for CLI11, so a missing one is caught here.
  if (args.empty()) {
    err << "usage: wacli decode HEX\n";
    return kExitUsage;
  }
  std::optional<std::vector<uint8_t>> payload = ParseHex(args);
  if (!payload) {
    err << "invalid hex payload\n";
    return kExitUsage;
  }
  // Text that isn't hex is a usage error, but from here on the hex was readable and a bad payload
  // counts as a failed operation. Unpack must come first, since Unmarshal works on the body it
  // returns.
  util::Result<binary::Bytes> body = binary::Unpack(binary::Bytes(std::move(*payload)));
  if (!body.ok()) {
    err << body.error().Message() << "\n";
    return kExitFailure;
  }
  util::Result<binary::Node> node = binary::Unmarshal(*body);
  if (!node.ok()) {
    err << node.error().Message() << "\n";
    return kExitFailure;
  }
  out << node->XMLString() << "\n";
  return kExitOK;
}

Action SetupDecode(CLI::App& sub) {
  // CLI11 writes the option through a reference after this function has returned, so the returned
  // action shares ownership of the vector.
  auto hex = std::make_shared<std::vector<std::string>>();
  sub.add_option("HEX", *hex, "the frame payload in hex (blanks and colons allowed)");
  return [hex](std::ostream& out, std::ostream& err) { return RunDecode(*hex, out, err); };
}

}  // namespace wacli
