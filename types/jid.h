// JID: the address of every party the client talks to (a person, one of a
// person's devices, a group, a broadcast list, a channel, a bot, the service
// itself), its text forms, parsing and the derived Signal-protocol address.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/service_values.h"
#include "types/sql_value.h"
#include "util/error.h"
#include "util/result.h"

namespace types {

// Server names. The three domain-form names are the service's own values;
// the others are plain words. Comparisons are exact and case-sensitive.
inline constexpr std::string_view kDefaultUserServer = service::kDefaultUserServer;
inline constexpr std::string_view kGroupServer = service::kGroupServer;
inline constexpr std::string_view kLegacyUserServer = service::kLegacyUserServer;
inline constexpr std::string_view kBroadcastServer = "broadcast";
inline constexpr std::string_view kHiddenUserServer = "lid";
inline constexpr std::string_view kHostedServer = "hosted";
inline constexpr std::string_view kMessengerServer = "msgr";
inline constexpr std::string_view kInteropServer = "interop";
inline constexpr std::string_view kNewsletterServer = "newsletter";
inline constexpr std::string_view kBotServer = "bot";

// User part of the status broadcast address.
inline constexpr std::string_view kStatusBroadcastUser = "status";

// The address the Signal-protocol library keys sessions and identities by:
// a name and a device id. Its text form "<name>:<device>" is the key of the
// device store's identity, session and sender-key rows.
struct ProtocolAddress {
  std::string Name;
  int32_t DeviceID = 0;

  std::string String() const;
  static constexpr const char* kTypeName = "*protocol.SignalAddress";
  friend bool operator==(const ProtocolAddress&, const ProtocolAddress&) = default;
};

// A value type compared field by field. An empty Server means the JID is
// empty. Integrator only has meaning on the "interop" server and never
// appears in a text form.
struct JID {
  std::string User;
  uint8_t RawAgent = 0;
  uint16_t Device = 0;
  uint16_t Integrator = 0;
  std::string Server;

  static constexpr const char* kTypeName = "types.JID";

  // Text form used in logs, JSON and SQL:
  //   agent set     "user.agent:device@server"
  //   device set    "user:device@server"
  //   no user       "server"
  //   otherwise     "user@server"
  std::string String() const;
  // Always "user.agent:device@server".
  std::string ADString() const;
  // Literal form for "%#v".
  std::string GoString() const;

  bool IsEmpty() const { return Server.empty(); }
  // A copy without agent and device (user, integrator and server kept).
  JID ToNonAD() const;
  // 1 on "lid", 0 on the default user server, RawAgent elsewhere.
  uint8_t ActualAgent() const;
  // User, or "user_agent" when the actual agent is not 0.
  std::string SignalAddressUser() const;
  // The Signal address: name SignalAddressUser(), device id Device.
  ProtocolAddress SignalAddress() const;
  // User as an unsigned decimal number; 0 when it does not parse.
  uint64_t UserInt() const;
  // On "broadcast" and not the status broadcast.
  bool IsBroadcastList() const;
  // On "bot", or a bot number on the default user server (device 0).
  bool IsBot() const;

  std::vector<uint8_t> MarshalText() const;
  // Parses with ParseJID; the receiver changes only on success.
  util::Error UnmarshalText(std::span<const uint8_t> text);
  util::Error UnmarshalText(std::string_view text);

  // SQL scanning: NULL leaves the receiver unchanged; text and bytes are
  // parsed and assigned on success; other types fail with
  // "unsupported type %T for scanning JID".
  util::Error Scan(const SQLValue& src);
  // SQL value: NULL for an empty JID, its String form otherwise.
  SQLValue Value() const;

  friend bool operator==(const JID&, const JID&) = default;
  friend std::strong_ordering operator<=>(const JID&, const JID&) = default;
};

// A JID with only User and Server set.
JID NewJID(std::string_view user, std::string_view server);
// A device JID: agent 0 gives the default user server, agent 1 "lid" (stored
// as agent 0), any other agent "hosted" with the agent kept in RawAgent.
JID NewADJID(std::string_view user, uint8_t agent, uint8_t device);

// Parses the text form. Errors: "unexpected number of dots in JID",
// "unexpected number of colons in JID", "failed to parse device from JID: %w"
// (wrapping the number-parsing error, a util::NumError).
util::Result<JID> ParseJID(std::string_view text);

// Fixed addresses: the service itself (empty user on the default user
// server) and the status broadcast.
const JID& ServerJID();
const JID& StatusBroadcastJID();

// Fixed errors of ParseJID: "unexpected number of dots in JID" and
// "unexpected number of colons in JID".
const util::Error& ErrUnexpectedDots();
const util::Error& ErrUnexpectedColons();

}  // namespace types

template <>
struct std::hash<types::JID> {
  size_t operator()(const types::JID& j) const noexcept;
};
