/*
 * Pins down the token tables and the searches over them. The tables are checked for size, empty
 * entries and duplicates, then each token is looked up by text and must come back at its own
 * place. Fixed rows guard against entries shifting, which a search over the same tables could not
 * notice. The rest covers texts that are no tokens and indices outside the tables.
 */
#include "binary/token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "types/service_values.h"

namespace binary::token {
namespace {

TEST(TokenTablesTest, SizesAndNoDuplicates) {
  static_assert(kSingleByteTokens.size() == 236);
  static_assert(kDoubleByteTokens.size() == 4);
  EXPECT_EQ(kSingleByteTokens[0], "");
  // Shared by both loops, so a text repeated across the single-byte and double-byte tables is
  // caught too. A repeated text would have two possible places, and a lookup could report just
  // one.
  std::set<std::string_view> seen;
  size_t count = 0;
  for (size_t i = 1; i < kSingleByteTokens.size(); ++i) {
    EXPECT_FALSE(kSingleByteTokens[i].empty()) << i;
    EXPECT_TRUE(seen.insert(kSingleByteTokens[i]).second) << "duplicate " << kSingleByteTokens[i];
    ++count;
  }
  for (size_t d = 0; d < kDoubleByteTokens.size(); ++d) {
    ASSERT_EQ(kDoubleByteTokens[d].size(), 256u);
    for (size_t i = 0; i < kDoubleByteTokens[d].size(); ++i) {
      EXPECT_FALSE(kDoubleByteTokens[d][i].empty()) << d << "/" << i;
      EXPECT_TRUE(seen.insert(kDoubleByteTokens[d][i]).second)
          << "duplicate " << kDoubleByteTokens[d][i];
      ++count;
    }
  }
  // Entry 0 of the single-byte table is left out, hence 235 and not 236; with four dictionaries of
  // 256 the total is 1259.
  EXPECT_EQ(count, 235u + 4 * 256u);
}

TEST(TokenTablesTest, EveryEntryIsFoundAtItsIndex) {
  for (size_t i = 1; i < kSingleByteTokens.size(); ++i) {
    auto idx = IndexOfSingleToken(kSingleByteTokens[i]);
    ASSERT_TRUE(idx.has_value()) << kSingleByteTokens[i];
    EXPECT_EQ(*idx, i);
    // Each search must stay within its own kind of table: a single-byte token is no hit for the
    // double-byte search, and the loop below checks the reverse.
    EXPECT_FALSE(IndexOfDoubleByteToken(kSingleByteTokens[i]).has_value());
  }
  for (size_t d = 0; d < 4; ++d) {
    for (size_t i = 0; i < 256; ++i) {
      auto ref = IndexOfDoubleByteToken(kDoubleByteTokens[d][i]);
      ASSERT_TRUE(ref.has_value()) << kDoubleByteTokens[d][i];
      EXPECT_EQ(ref->dictionary, d);
      EXPECT_EQ(ref->index, i);
      EXPECT_FALSE(IndexOfSingleToken(kDoubleByteTokens[d][i]).has_value());
      auto text = GetDoubleToken(static_cast<int>(d), static_cast<int>(i));
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(*text, kDoubleByteTokens[d][i]);
    }
  }
}

TEST(TokenTablesTest, KnownIndices) {
  struct Case {
    std::string_view text;
    int dictionary;  // -1: single byte
    int index;
  };
  // Includes the first and last entry of each dictionary and entries 1 and 235 of the single-byte
  // table, so an entry inserted or dropped in between shows up as a shifted index. Rows using a
  // service constant also fail if that constant stops matching its table text.
  const Case cases[] = {
      {"xmlstreamstart", -1, 1},
      {"xmlstreamend", -1, 2},
      {service::kDefaultUserServer, -1, 3},
      {"iq", -1, 25},
      {service::kGroupServer, -1, 28},
      {"0", -1, 45},
      {service::kFallbackMediaHost, -1, 134},
      {service::kMediaHost, -1, 139},
      {"screen_height", -1, 235},
      {"read-self", 0, 0},
      {service::kOneTimeCodeCopyPage, 0, 200},
      {"mute_v2", 0, 255},
      {"reject", 1, 0},
      {service::kOneTimeCodePage, 1, 15},
      {"u_aud_limit_sil_restarts_test1", 1, 255},
      {"64", 2, 0},
      {service::kOutsideServiceAPIKey, 2, 62},
      {"1537", 2, 255},
      {"1724", 3, 0},
      {"1961", 3, 255},
  };
  for (const Case& c : cases) {
    if (c.dictionary < 0) {
      auto idx = IndexOfSingleToken(c.text);
      ASSERT_TRUE(idx.has_value()) << c.text;
      EXPECT_EQ(*idx, c.index) << c.text;
    } else {
      auto ref = IndexOfDoubleByteToken(c.text);
      ASSERT_TRUE(ref.has_value()) << c.text;
      EXPECT_EQ(ref->dictionary, c.dictionary) << c.text;
      EXPECT_EQ(ref->index, c.index) << c.text;
    }
  }
}

TEST(TokenTablesTest, NotTokens) {
  // Near misses: other case, a trailing blank, and known tokens one character short, such as
  // "xmlstreamen". The search has to match the whole text. The empty text is no token even though
  // entry 0 holds it.
  for (std::string_view s : {"", "IQ", "iq ", "xmlstreamen", "s.whatsapp.ne", "notatoken"}) {
    EXPECT_FALSE(IndexOfSingleToken(s).has_value()) << s;
    EXPECT_FALSE(IndexOfDoubleByteToken(s).has_value()) << s;
    EXPECT_EQ(Lookup(s).kind, TokenRef::kNone) << s;
  }
}

TEST(TokenTablesTest, DoubleTokenBounds) {
  // Dictionaries run from 0 to 3, so 4 is the first bad one, and the message gives both numbers.
  // With a good dictionary, 256 is one past the last index and gets a different message.
  auto r = GetDoubleToken(4, 7);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "index out of double byte token bounds 4-7");
  r = GetDoubleToken(2, 256);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "index out of double byte token index 2 bounds 256");
  // The parameters are signed, so a negative dictionary must be refused before it is used as an
  // index.
  r = GetDoubleToken(-1, 0);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace binary::token
