/*
 * Builds the token lookup tables during compilation and answers queries in both directions: text
 * to token place, and dictionary position to text. The text queries share one index search and
 * differ only in which kind of result they accept.
 */
#include "binary/token.h"

#include <algorithm>
#include <cstring>

#include "binary/token_index.h"
#include "util/format.h"

namespace binary::token {
namespace index {
namespace {

// Sets one bit in the row for the text's length, chosen by its first byte: a two-byte text
// starting with 't' (116) sets bit 4 of byte 14 in row 2. The text must not be empty.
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

// constinit guarantees both tables are ready before any dynamic initialization, so static
// constructors elsewhere can look tokens up.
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
  // Negative values are rejected before the array is indexed, as is a value equal to the count.
  if (dictionary < 0 || dictionary >= static_cast<int>(kDoubleByteDictionaryCount)) {
    return util::NewError("index out of double byte token bounds {}-{}", dictionary, index);
  }
  if (index < 0 || index >= static_cast<int>(kDoubleByteDictionarySize)) {
    return util::NewError("index out of double byte token index {} bounds {}", dictionary, index);
  }
  return kDoubleByteTokens[dictionary][index];
}

}  // namespace binary::token
