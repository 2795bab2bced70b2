#include "binary/token.h"

#include <cstring>
#include <memory>

#include "util/format.h"

namespace binary::token {
namespace {

// Open-addressing table over every non-empty entry of the five tables. 1259
// entries in 4096 slots keep probe chains short; the table is built once at
// first use and only read afterwards, so lookups need no lock.
constexpr size_t kSlotBits = 12;
constexpr size_t kSlotCount = size_t{1} << kSlotBits;
constexpr size_t kSlotMask = kSlotCount - 1;

struct Slot {
  const char* data = nullptr;  // null marks a free slot
  uint32_t size = 0;
  TokenRef ref;
};

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A cheap hash over the length and the first and last bytes; collisions only
// cost a probe, every hit is confirmed by a full comparison.
inline uint64_t Hash(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t a, b;
  if (n >= 8) {
    a = Load64(p);
    b = Load64(p + n - 8);
  } else if (n >= 4) {
    a = Load32(p);
    b = Load32(p + n - 4);
  } else if (n > 0) {
    a = static_cast<uint8_t>(p[0]) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
        (uint64_t{static_cast<uint8_t>(p[n - 1])} << 16);
    b = 0;
  } else {
    a = b = 0;
  }
  uint64_t h = (a ^ (uint64_t{n} << 56)) * 0x9E3779B97F4A7C15ull;
  h ^= (b + (h >> 29)) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 32;
  return h;
}

class TokenIndex {
 public:
  TokenIndex() : slots_(new Slot[kSlotCount]) {
    for (size_t i = 1; i < kSingleByteTokens.size(); ++i) {
      Insert(kSingleByteTokens[i], TokenRef{TokenRef::kSingle, 0, static_cast<uint8_t>(i)});
    }
    for (size_t d = 0; d < kDoubleByteTokens.size(); ++d) {
      for (size_t i = 0; i < kDoubleByteTokens[d].size(); ++i) {
        Insert(kDoubleByteTokens[d][i],
               TokenRef{TokenRef::kDouble, static_cast<uint8_t>(d), static_cast<uint8_t>(i)});
      }
    }
  }

  TokenRef Find(std::string_view s) const {
    if (s.empty()) return {};
    size_t i = Hash(s) & kSlotMask;
    for (;;) {
      const Slot& slot = slots_[i];
      if (slot.data == nullptr) return {};
      if (slot.size == s.size() && std::memcmp(slot.data, s.data(), s.size()) == 0) {
        return slot.ref;
      }
      i = (i + 1) & kSlotMask;
    }
  }

 private:
  void Insert(std::string_view s, TokenRef ref) {
    size_t i = Hash(s) & kSlotMask;
    while (slots_[i].data != nullptr) {
      // The tables hold no string twice; the first entry would win anyway.
      if (slots_[i].size == s.size() && std::memcmp(slots_[i].data, s.data(), s.size()) == 0) {
        return;
      }
      i = (i + 1) & kSlotMask;
    }
    slots_[i].data = s.data();
    slots_[i].size = static_cast<uint32_t>(s.size());
    slots_[i].ref = ref;
  }

  std::unique_ptr<Slot[]> slots_;
};

const TokenIndex& Index() {
  static const TokenIndex index;
  return index;
}

}  // namespace

TokenRef Lookup(std::string_view text) { return Index().Find(text); }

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
    return util::Errorf("index out of double byte token bounds %d-%d", dictionary, index);
  }
  if (index < 0 || index >= static_cast<int>(kDoubleByteDictionarySize)) {
    return util::Errorf("index out of double byte token index %d bounds %d", dictionary, index);
  }
  return kDoubleByteTokens[dictionary][index];
}

}  // namespace binary::token
