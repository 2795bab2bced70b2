// The encoder's text-to-token index: an open-addressing table over every
// entry of the token tables, built at compile time. The probe is inline so
// the encoder pays no call per string; the table lives in token.cpp. The
// same table answers lookups during constant evaluation (FindConstant), so
// names written as literals know their token before the program runs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "binary/token.h"

namespace binary::token::index {

// The longest entry of any table; longer texts are never tokens.
inline constexpr size_t kMaxTokenLength = 48;

inline constexpr size_t kSlotBits = 12;
inline constexpr size_t kSlotCount = size_t{1} << kSlotBits;
inline constexpr size_t kSlotMask = kSlotCount - 1;

// The bytes that identify a text of up to 16 bytes completely (given its
// length): its first and last 8 bytes, or for 4 to 7 bytes its first and
// last 4, or for 1 to 3 bytes its first, middle and last byte, read in
// little-endian order. For longer texts they only narrow the comparison.
struct Key {
  uint64_t a = 0;
  uint64_t b = 0;
};

struct Slot {
  Key key;
  const char* data = nullptr;  // null marks a free slot
  uint32_t size = 0;
  TokenRef ref;
};

struct Table {
  Slot cells[kSlotCount];
};

extern const Table kTable;

// For each length, the set of first bytes any entry of that length has: most
// texts that are not tokens (numbers, ids, names) are turned away by one bit.
struct FirstBytes {
  uint8_t bits[kMaxTokenLength + 1][32];
};
extern const FirstBytes kFirstBytes;

constexpr uint64_t LoadLE(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

// The same key at compile time (byte by byte) and at run time (whole words
// on little-endian machines).
constexpr Key MakeKey(const char* p, size_t n) {
  Key k;
  if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
    if (n >= 8) {
      k.a = LoadLE(p, 8);
      k.b = LoadLE(p + n - 8, 8);
    } else if (n >= 4) {
      k.a = LoadLE(p, 4) | (LoadLE(p + n - 4, 4) << 32);
    } else if (n > 0) {
      k.a = LoadLE(p, 1) | (LoadLE(p + n / 2, 1) << 8) | (LoadLE(p + n - 1, 1) << 16);
    }
  } else {
    if (n >= 8) {
      std::memcpy(&k.a, p, 8);
      std::memcpy(&k.b, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t x = 0, y = 0;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      k.a = x | (uint64_t{y} << 32);
    } else if (n > 0) {
      k.a = static_cast<uint8_t>(p[0]) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
            (uint64_t{static_cast<uint8_t>(p[n - 1])} << 16);
    }
  }
  return k;
}

// Two independent multiplications, so the slot is known a few cycles after
// the text's words are.
constexpr size_t SlotOf(const Key& k) {
  const uint64_t h = (k.a * 0x9E3779B97F4A7C15ull) ^ (k.b * 0xC2B2AE3D27D4EB4Full);
  return static_cast<size_t>(h >> (64 - kSlotBits));
}

constexpr bool SameText(const Slot& slot, std::string_view s) {
  if (slot.size != s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (slot.data[i] != s[i]) return false;
  }
  return true;
}

// A free slot has size 0, which no probed text has, so it never matches.
constexpr void Insert(Table& t, std::string_view s, TokenRef ref) {
  const Key k = MakeKey(s.data(), s.size());
  size_t i = SlotOf(k);
  while (t.cells[i].data != nullptr) {
    // The tables hold no text twice; should one appear, the first entry wins.
    if (SameText(t.cells[i], s)) return;
    i = (i + 1) & kSlotMask;
  }
  t.cells[i].key = k;
  t.cells[i].data = s.data();
  t.cells[i].size = static_cast<uint32_t>(s.size());
  t.cells[i].ref = ref;
}

constexpr Table BuildTable() {
  Table t{};
  for (size_t i = 1; i < kSingleByteTokens.size(); ++i) {
    Insert(t, kSingleByteTokens[i], TokenRef{TokenRef::kSingle, 0, static_cast<uint8_t>(i)});
  }
  for (size_t d = 0; d < kDoubleByteTokens.size(); ++d) {
    for (size_t i = 0; i < kDoubleByteTokens[d].size(); ++i) {
      Insert(t, kDoubleByteTokens[d][i],
             TokenRef{TokenRef::kDouble, static_cast<uint8_t>(d), static_cast<uint8_t>(i)});
    }
  }
  return t;
}

// The table for constant evaluation. A variable template, so it is built
// only in the translation units that look a literal up, not in every one
// that includes this header.
template <class = void>
inline constexpr Table kConstantTable = BuildTable();

consteval TokenRef FindConstant(std::string_view text) {
  if (text.empty() || text.size() > kMaxTokenLength) return {};
  size_t i = SlotOf(MakeKey(text.data(), text.size()));
  for (;;) {
    const Slot& slot = kConstantTable<>.cells[i];
    if (slot.data == nullptr) return {};
    if (SameText(slot, text)) return slot.ref;
    i = (i + 1) & kSlotMask;
  }
}

inline TokenRef Find(std::string_view text) {
  const size_t n = text.size();
  if (n - 1 >= kMaxTokenLength) return {};  // empty or too long
  const auto first = static_cast<uint8_t>(text[0]);
  if (((kFirstBytes.bits[n][first >> 3] >> (first & 7)) & 1) == 0) return {};
  const Key k = MakeKey(text.data(), n);
  size_t i = SlotOf(k);
  for (;;) {
    const Slot& slot = kTable.cells[i];
    if (slot.key.a == k.a && slot.key.b == k.b && slot.size == n &&
        (n <= 16 || std::memcmp(slot.data, text.data(), n) == 0)) {
      return slot.ref;
    }
    if (slot.data == nullptr) return {};
    i = (i + 1) & kSlotMask;
  }
}

}  // namespace binary::token::index
