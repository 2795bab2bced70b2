#include "binary/token.h"

#include <bit>
#include <cstring>

#include "util/format.h"

namespace binary::token {
namespace {

// Open-addressing table over every non-empty entry of the five tables,
// computed at compile time: 1259 entries in 4096 slots keep probe chains
// short, and lookups need neither a lock nor a first-use check.
constexpr size_t kSlotBits = 12;
constexpr size_t kSlotCount = size_t{1} << kSlotBits;
constexpr size_t kSlotMask = kSlotCount - 1;

// The bytes that identify a text of up to 16 bytes completely: its first
// and last 8 (or 4, or for 1 to 3 bytes the first, middle and last) bytes,
// read little-endian. For longer texts they only narrow the comparison.
struct Key {
  uint64_t a = 0;
  uint64_t b = 0;
};

constexpr uint64_t LoadLE(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

constexpr Key MakeKey(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  Key k;
  if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
    if (n >= 8) {
      k.a = LoadLE(p, 8);
      k.b = LoadLE(p + n - 8, 8);
    } else if (n >= 4) {
      k.a = LoadLE(p, 4);
      k.b = LoadLE(p + n - 4, 4);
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
      k.a = x;
      k.b = y;
    } else if (n > 0) {
      k.a = static_cast<uint8_t>(p[0]) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
            (uint64_t{static_cast<uint8_t>(p[n - 1])} << 16);
    }
  }
  return k;
}

constexpr size_t SlotOf(const Key& k, size_t n) {
  uint64_t h = (k.a ^ (uint64_t{n} << 56)) * 0x9E3779B97F4A7C15ull;
  h ^= (k.b + (h >> 29)) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 32;
  return static_cast<size_t>(h) & kSlotMask;
}

struct Slot {
  Key key;
  const char* data = nullptr;  // null marks a free slot
  uint32_t size = 0;
  TokenRef ref;
};

struct Table {
  Slot slots[kSlotCount];
};

constexpr bool SameText(const Slot& slot, std::string_view s) {
  if (slot.size != s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (slot.data[i] != s[i]) return false;
  }
  return true;
}

constexpr void Insert(Table& t, std::string_view s, TokenRef ref) {
  const Key k = MakeKey(s);
  size_t i = SlotOf(k, s.size());
  while (t.slots[i].data != nullptr) {
    // The tables hold no text twice; should one appear, the first entry wins.
    if (SameText(t.slots[i], s)) return;
    i = (i + 1) & kSlotMask;
  }
  t.slots[i].key = k;
  t.slots[i].data = s.data();
  t.slots[i].size = static_cast<uint32_t>(s.size());
  t.slots[i].ref = ref;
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

constexpr Table kTable = BuildTable();

}  // namespace

TokenRef Lookup(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return {};
  const Key k = MakeKey(text);
  size_t i = SlotOf(k, n);
  for (;;) {
    const Slot& slot = kTable.slots[i];
    if (slot.data == nullptr) return {};
    if (slot.size == n && slot.key.a == k.a && slot.key.b == k.b &&
        (n <= 16 || std::memcmp(slot.data, text.data(), n) == 0)) {
      return slot.ref;
    }
    i = (i + 1) & kSlotMask;
  }
}

std::optional<uint8_t> IndexOfSingleToken(std::string_view text) {
  TokenRef ref = Lookup(text);
  if (ref.kind != TokenRef::kSingle) return std::nullopt;
  return ref.index;
}

std::optional<DoubleToken> IndexOfDoubleByteToken(std::string_view text) {
  TokenRef ref = Lookup(text);
  if (ref.kind != TokenRef::kDouble) return std::nullopt;
  return DoubleToken{ref.dictionary, ref.index};
}

util::Result<std::string_view> GetDoubleToken(int dictionary, int index) {
  if (dictionary < 0 || dictionary >= static_cast<int>(kDoubleByteDictionaryCount)) {
    return util::NewError("index out of double byte token bounds {}-{}", dictionary, index);
  }
  if (index < 0 || index >= static_cast<int>(kDoubleByteDictionarySize)) {
    return util::NewError("index out of double byte token index {} bounds {}", dictionary, index);
  }
  return kDoubleByteTokens[dictionary][index];
}

}  // namespace binary::token
