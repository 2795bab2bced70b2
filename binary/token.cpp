#include "binary/token.h"

#include <algorithm>
#include <cstring>

#include "binary/token_index.h"
#include "util/format.h"

namespace binary::token {
namespace index {
namespace {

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

constexpr void Mark(FirstBytes& f, std::string_view s) {
  const auto first = static_cast<uint8_t>(s[0]);
  f.bits[s.size()][first >> 3] =
      static_cast<uint8_t>(f.bits[s.size()][first >> 3] | (1u << (first & 7)));
}

constexpr FirstBytes BuildFirstBytes() {
  FirstBytes f{};
  for (size_t i = 1; i < kSingleByteTokens.size(); ++i) Mark(f, kSingleByteTokens[i]);
  for (const auto& d : kDoubleByteTokens) {
    for (std::string_view s : d) Mark(f, s);
  }
  return f;
}

constexpr size_t LongestEntry() {
  size_t n = 0;
  for (std::string_view s : kSingleByteTokens) n = std::max(n, s.size());
  for (const auto& d : kDoubleByteTokens) {
    for (std::string_view s : d) n = std::max(n, s.size());
  }
  return n;
}
static_assert(LongestEntry() <= kMaxTokenLength);

}  // namespace

constinit const Table kTable = BuildTable();
constinit const FirstBytes kFirstBytes = BuildFirstBytes();

}  // namespace index

TokenRef Lookup(std::string_view text) { return index::Find(text); }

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
