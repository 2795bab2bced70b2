#include "types/jid.h"

#include <regex>

#include "util/format.h"
#include "util/strconv.h"

namespace types {

std::string ProtocolAddress::String() const { return fmt::format("{}:{}", Name, DeviceID); }

std::string JID::String() const {
  if (RawAgent != 0) return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server);
  if (Device != 0) return fmt::format("{}:{}@{}", User, Device, Server);
  if (User.empty()) return Server;
  return fmt::format("{}@{}", User, Server);
}

std::string JID::ADString() const {
  return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server);
}

std::string JID::GoString() const {
  return fmt::format(
      "types.JID{{User:{:?}, RawAgent:{:#x}, Device:{:#x}, Integrator:{:#x}, Server:{:?}}}", User,
      RawAgent, Device, Integrator, Server);
}

JID JID::ToNonAD() const {
  JID out = *this;
  out.RawAgent = 0;
  out.Device = 0;
  return out;
}

uint8_t JID::ActualAgent() const {
  if (Server == kHiddenUserServer) return 1;
  if (Server == kDefaultUserServer) return 0;
  return RawAgent;
}

std::string JID::SignalAddressUser() const {
  const uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return fmt::format("{}_{}", User, agent);
}

ProtocolAddress JID::SignalAddress() const {
  return ProtocolAddress{SignalAddressUser(), static_cast<int32_t>(Device)};
}

uint64_t JID::UserInt() const {
  auto r = util::ParseUint(User, 64);
  return r.ok() ? *r : 0;
}

bool JID::IsBroadcastList() const {
  return Server == kBroadcastServer && User != kStatusBroadcastUser;
}

namespace {
const std::regex& BotUserRegex() {
  static const std::regex re(R"(^1313555\d{4}$|^131655500\d{2}$)", std::regex::ECMAScript);
  return re;
}
// Compiled while the program starts, so no handler pays for it later.
[[maybe_unused]] const std::regex& kBotUserRegexAtStartup = BotUserRegex();
}  // namespace

bool JID::IsBot() const {
  if (Server == kBotServer) return true;
  return Server == kDefaultUserServer && Device == 0 && std::regex_search(User, BotUserRegex());
}

std::vector<uint8_t> JID::MarshalText() const {
  const std::string s = String();
  return std::vector<uint8_t>(s.begin(), s.end());
}

util::Error JID::UnmarshalText(std::string_view text) {
  auto parsed = ParseJID(text);
  if (!parsed.ok()) return parsed.error();
  *this = std::move(parsed).value();
  return {};
}

util::Error JID::UnmarshalText(std::span<const uint8_t> text) {
  return UnmarshalText(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

util::Error JID::Scan(const SQLValue& src) {
  if (IsSQLNull(src)) return {};
  if (auto s = std::get_if<std::string>(&src)) return UnmarshalText(std::string_view(*s));
  if (auto b = std::get_if<std::vector<uint8_t>>(&src)) {
    return UnmarshalText(std::span<const uint8_t>(*b));
  }
  return util::NewError("unsupported type {} for scanning JID", SQLValueTypeName(src));
}

SQLValue JID::Value() const {
  if (IsEmpty()) return std::monostate{};
  return String();
}

JID NewJID(std::string_view user, std::string_view server) {
  JID j;
  j.User = std::string(user);
  j.Server = std::string(server);
  return j;
}

JID NewADJID(std::string_view user, uint8_t agent, uint8_t device) {
  JID j;
  j.User = std::string(user);
  j.Device = device;
  if (agent == 0) {
    j.Server = std::string(kDefaultUserServer);
  } else if (agent == 1) {
    j.Server = std::string(kHiddenUserServer);
  } else {
    j.Server = std::string(kHostedServer);
    j.RawAgent = agent;
  }
  return j;
}

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A signed decimal number; the caller keeps its low bits.
util::Result<int64_t> ParseDeviceNumber(std::string_view s) {
  auto n = util::Atoi(s);
  if (!n.ok()) return util::Wrap(n.error(), "failed to parse device from JID");
  return *n;
}

}  // namespace

util::Result<JID> ParseJID(std::string_view text) {
  const auto parts = Split(text, '@');
  if (parts.size() == 1) return NewJID("", parts[0]);
  JID j;
  j.User = std::string(parts[0]);
  j.Server = std::string(parts[1]);
  if (j.User.find('.') != std::string::npos) {
    const auto dot = Split(parts[0], '.');
    if (dot.size() != 2) return ErrUnexpectedDots();
    const auto colon = Split(dot[1], ':');
    if (colon.size() > 2) return ErrUnexpectedColons();
    auto agent = ParseDeviceNumber(colon[0]);
    if (!agent.ok()) return agent.error();
    uint16_t device = 0;
    if (colon.size() == 2) {
      auto d = ParseDeviceNumber(colon[1]);
      if (!d.ok()) return d.error();
      device = static_cast<uint16_t>(static_cast<uint64_t>(*d));
    }
    j.User = std::string(dot[0]);
    j.RawAgent = static_cast<uint8_t>(static_cast<uint64_t>(*agent));
    j.Device = device;
  } else if (j.User.find(':') != std::string::npos) {
    const auto colon = Split(parts[0], ':');
    if (colon.size() != 2) return ErrUnexpectedColons();
    auto d = ParseDeviceNumber(colon[1]);
    if (!d.ok()) return d.error();
    j.User = std::string(colon[0]);
    j.Device = static_cast<uint16_t>(static_cast<uint64_t>(*d));
  }
  return j;
}

const util::Error& ErrUnexpectedDots() {
  static const util::Error err = util::Error::New("unexpected number of dots in JID");
  return err;
}

const util::Error& ErrUnexpectedColons() {
  static const util::Error err = util::Error::New("unexpected number of colons in JID");
  return err;
}

const JID& ServerJID() {
  static const JID j = NewJID("", kDefaultUserServer);
  return j;
}

const JID& StatusBroadcastJID() {
  static const JID j = NewJID(kStatusBroadcastUser, kBroadcastServer);
  return j;
}

const char* SQLValueTypeName(const SQLValue& v) {
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "int64";
    case 2: return "float64";
    case 3: return "bool";
    case 4: return "string";
    case 5: return "[]uint8";
    default: return "time.Time";
  }
}

}  // namespace types

size_t std::hash<types::JID>::operator()(const types::JID& j) const noexcept {
  size_t h = std::hash<std::string>{}(j.User);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(j.RawAgent);
  mix(j.Device);
  mix(j.Integrator);
  mix(std::hash<std::string>{}(j.Server));
  return h;
}
