// AttrUtility: reads a node's attributes and collects what went wrong instead
// of failing, so a handler reads every attribute it needs and checks OK()
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary/node.h"
#include "types/jid.h"
#include "util/error.h"

namespace binary {

// Several errors reported as one: "[first second ...]". Each stays reachable
// through Is/As.
class ErrorList : public util::ErrorBase {
 public:
  explicit ErrorList(std::vector<util::Error> errors) : errors_(std::move(errors)) {}
  std::string Text() const override;
  std::vector<util::Error> Causes() const override { return errors_; }
  const std::vector<util::Error>& Errors() const { return errors_; }

 private:
  std::vector<util::Error> errors_;
};

// Times read from attributes. The attribute value 0 gives the zero Time,
// time_point{}; no other value maps to it.
using Time = std::chrono::system_clock::time_point;

class AttrUtility {
 public:
  explicit AttrUtility(const AttrMap& attrs) : Attrs(&attrs) {}

  // The node's attributes (shared, not copied) and the errors recorded so far.
  const AttrMap* Attrs;
  std::vector<util::Error> Errors;

  // Each Get form returns the value and whether it was found and valid.
  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  std::pair<Time, bool> GetUnixTime(std::string_view key, bool require);
  std::pair<Time, bool> GetUnixMilli(std::string_view key, bool require);
  std::pair<types::JID, bool> GetJID(std::string_view key, bool require);

  // Not required, value only.
  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  Time OptionalUnixMilli(std::string_view key) { return GetUnixMilli(key, false).first; }
  // The JID, or nothing when absent or not a JID.
  std::optional<types::JID> OptionalJID(std::string_view key);
  // The JID, or the empty JID.
  types::JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }

  // Required, value only.
  std::string String(std::string_view key) { return GetString(key, true).first; }
  int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  int64_t Int64(std::string_view key) { return GetInt64(key, true).first; }
  uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }
  types::JID JID(std::string_view key) { return GetJID(key, true).first; }

  // True when no error was recorded.
  bool OK() const { return Errors.empty(); }
  // Null when no error was recorded, else an ErrorList of all of them.
  util::Error Error() const;
};

}  // namespace binary
