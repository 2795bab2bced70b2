/*
 * Turns a node's attribute values into strings, numbers, bools, times and JIDs. Numbers and bools
 * are parsed from what GetString returns, and times are built on GetInt64, so a failure is
 * recorded once, at the step that found it, and the callers above just pass the false flag on.
 * JIDs are a value kind of their own and are read directly. A missing attribute counts as an error
 * only when required, but one of the wrong kind or with unreadable text is recorded even for
 * optional reads.
 */
#include "binary/attr_utility.h"

#include <limits>

#include "util/format.h"
#include "util/strconv.h"

namespace binary {

// Errors "a" and "b" give "[a b]"; an empty list gives "[]".
std::string ErrorList::Text() const {
  std::string out = "[";
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i) out += ' ';
    out += errors_[i].Message();
  }
  out += ']';
  return out;
}

namespace {

// Seconds or milliseconds since the epoch as a Time; 0 is the zero Time.
// Values beyond what the clock can hold saturate instead of overflowing.
Time FromUnix(int64_t count, int64_t units_per_second) {
  if (count == 0) return Time{};
  using Rep = Time::duration::rep;
  using Period = Time::duration::period;
  // Clock ticks per unit (the clock is at least millisecond-precise).
  const int64_t ticks_per_unit = Period::den / (Period::num * units_per_second);
  // The limit is checked before multiplying, because signed overflow is undefined. With a
  // nanosecond clock and seconds as the unit, ticks_per_unit is 1000000000 and max is 9223372036;
  // a larger count becomes Time::max().
  const Rep max = std::numeric_limits<Rep>::max() / ticks_per_unit;
  if (count > max) return Time::max();
  if (count < -max) return Time::min();
  return Time(Time::duration(count * ticks_per_unit));
}

}  // namespace

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  const Value* v = Attrs->Find(key);
  if (v == nullptr) {
    if (require) Errors.push_back(util::NewError("didn't find required attribute '{}'", key));
    // An absent attribute gives an empty string with false, while one that is present but empty
    // gives it with true.
    return {std::string(), false};
  }
  const std::string* s = v->AsString();
  if (s == nullptr) {
    // Recorded whatever `require` says, so an optional read can make OK() false too.
    Errors.push_back(
        util::NewError("expected attribute '{}' to be string, but was {}", key, v->TypeName()));
    return {std::string(), false};
  }
  return {*s, true};
}

std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  // GetString has already recorded any error worth keeping; adding one here would report it twice.
  if (!ok) return {0, false};
  util::Result<int64_t> n = util::ParseInt(s, 64);
  if (!n.ok()) {
    Errors.push_back(util::Wrap(n.error(), "failed to parse int in attribute '{}'", key));
    return {0, false};
  }
  return {*n, true};
}

// Separate from GetInt64 for values above 9223372036854775807, which an int64_t cannot hold.
std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {0, false};
  util::Result<uint64_t> n = util::ParseUint(s, 64);
  if (!n.ok()) {
    Errors.push_back(util::Wrap(n.error(), "failed to parse uint in attribute '{}'", key));
    return {0, false};
  }
  return {*n, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {false, false};
  // Only these exact spellings count: "yes", "tRUE" or an empty string end up as errors below.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return {true, true};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    // The second member says the text was valid, so "0" gives {false, true} and bad text {false,
    // false}.
    return {false, true};
  }
  util::Error cause(std::make_shared<util::NumError>("ParseBool", s, util::ErrSyntax()));
  Errors.push_back(util::Wrap(cause, "failed to parse bool in attribute '{}'", key));
  return {false, false};
}

// The text "0" gives the zero Time with true, an absent attribute the same Time with false. Forms
// that drop the flag cannot tell these apart.
std::pair<Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {Time{}, false};
  return {FromUnix(n, 1), true};
}

std::pair<Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {Time{}, false};
  // A value of 1500 is one and a half seconds after the epoch.
  return {FromUnix(n, 1000), true};
}

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  const Value* v = Attrs->Find(key);
  if (v == nullptr) {
    if (require) Errors.push_back(util::NewError("didn't find required JID attribute '{}'", key));
    return {types::JID{}, false};
  }
  // Text that merely looks like a JID is not parsed here; it is recorded as the wrong kind.
  const types::JID* jid = v->AsJID();
  if (jid == nullptr) {
    Errors.push_back(
        util::NewError("expected attribute '{}' to be JID, but was {}", key, v->TypeName()));
    return {types::JID{}, false};
  }
  return {*jid, true};
}

// An attribute of another kind gives nullopt as well, but GetJID still records the error.
std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [jid, ok] = GetJID(key, false);
  if (!ok) return std::nullopt;
  return jid;
}

util::Error AttrUtility::Error() const {
  if (Errors.empty()) return util::Error();
  // The list gets its own copy, so errors recorded later do not show up in an Error already
  // returned.
  return util::Error(std::make_shared<ErrorList>(Errors));
}

}  // namespace binary
