// The fixed bot address table: each bot's JID on the "bot" server mapped to
// the same bot's JID on the default user server. Acknowledgements of
// messages addressed to a known bot name the mapped phone-number JID.
#pragma once

#include <array>
#include <cstddef>
#include <unordered_map>

#include "types/jid.h"

namespace types {

inline constexpr size_t kBotJIDCount = 206;

struct BotJIDPair {
  const char* Bot;    // user part on the "bot" server
  const char* Phone;  // user part on the default user server
};

// The pairs in the order the table is built.
const std::array<BotJIDPair, kBotJIDCount>& BotJIDPairs();

// The table itself, built once and never changed (safe to read from any
// thread).
const std::unordered_map<JID, JID>& BotJIDMap();

}  // namespace types
