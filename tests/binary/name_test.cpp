/*
 * Checks names, which are texts that may already know their place in the token tables. The tables
 * are walked once while compiling, so a lookup that misses an entry stops the build. The run-time
 * tests then compare names made from literals, from run-time strings and from decoded tokens,
 * follow owned text through copies and moves, and use a name where its plain text would be
 * expected.
 */
#include "binary/name.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "binary/token.h"
#include "util/format.h"

namespace binary {
namespace {

using token::TokenRef;

// Every entry of the tables is found by the compile-time lookup at a place
// holding that text, as the run-time lookup finds it.
consteval bool EveryEntryResolvesWhileCompiling() {
  // Must not be called for kNone: whatever is not kSingle is read from the double-byte tables. The
  // checks below test the kind first and rely on || stopping there.
  auto text_at = [](TokenRef r) {
    return r.kind == TokenRef::kSingle ? token::kSingleByteTokens[r.index]
                                       : token::kDoubleByteTokens[r.dictionary][r.index];
  };
  // Starts at 1 because entry 0 is the empty text, which the last check requires to be no token.
  for (size_t i = 1; i < token::kSingleByteTokens.size(); ++i) {
    const TokenRef r = token::index::FindConstant(token::kSingleByteTokens[i]);
    if (r.kind == TokenRef::kNone || text_at(r) != token::kSingleByteTokens[i]) return false;
  }
  for (const auto& dictionary : token::kDoubleByteTokens) {
    for (std::string_view text : dictionary) {
      const TokenRef r = token::index::FindConstant(text);
      if (r.kind == TokenRef::kNone || text_at(r) != text) return false;
    }
  }
  return token::index::FindConstant("").kind == TokenRef::kNone &&
         token::index::FindConstant("not-a-token-at-all").kind == TokenRef::kNone;
}
static_assert(EveryEntryResolvesWhileCompiling());

// Two misses are equal whatever their dictionary and index hold, since those fields mean nothing
// without a token.
bool SameRef(TokenRef a, TokenRef b) {
  return a.kind == b.kind &&
         (a.kind == TokenRef::kNone || (a.dictionary == b.dictionary && a.index == b.index));
}

TEST(NameTest, LiteralsKnowTheirTokenRuntimeTextsDoNot) {
  // Covers single-byte tokens, a double-byte one such as "reject" and a text in no table. The
  // unknown one must be resolved as well: resolved means the search is settled, not that it found
  // a token.
  const Name literals[] = {"message", "iq", "reject", "offline_batch", "g.us", "zzz-unknown", "0"};
  for (const Name& n : literals) {
    SCOPED_TRACE(n.view());
    EXPECT_TRUE(n.resolved());
    EXPECT_TRUE(SameRef(n.token(), token::Lookup(n.view())));
    // Built from a std::string, the name knows nothing of its token, yet it still equals the
    // literal one because equality goes by text.
    const Name runtime{std::string(n.view())};
    EXPECT_FALSE(runtime.resolved());
    EXPECT_EQ(runtime, n);
  }
  const char* c_string = "message";
  // The text is a token, but it arrives through a pointer variable rather than as a literal, so
  // the name stays unresolved.
  EXPECT_FALSE(Name(c_string).resolved());
  EXPECT_TRUE(Name().resolved());  // empty: known not to be a token
  EXPECT_EQ(Name().token().kind, TokenRef::kNone);

  const Name decoded =
      Name::Token(token::kSingleByteTokens[25], TokenRef{TokenRef::kSingle, 0, 25});
  EXPECT_EQ(decoded, "iq");
  EXPECT_TRUE(decoded.resolved());
}

// A name that owns its text views its own copy after every copy and move,
// short texts (kept inside the string object) and long ones alike.
TEST(NameTest, OwnedTextFollowsCopiesAndMoves) {
  for (const std::string& text : {std::string("ab"), std::string(40, 'x')}) {
    SCOPED_TRACE(text);
    Name a{text};
    Name copy = a;
    Name moved = std::move(a);
    a = Name(std::string("zz"));  // reuses the storage the copies came from
    EXPECT_EQ(copy, text);
    EXPECT_EQ(moved, text);
    EXPECT_EQ(a, "zz");

    Name assigned;
    assigned = copy;
    Name move_assigned;
    move_assigned = std::move(copy);
    copy = Name(std::string("yy"));
    EXPECT_EQ(assigned, text);
    EXPECT_EQ(move_assigned, text);
    EXPECT_EQ(copy, "yy");

    // Going through a reference makes this a real self-assignment; an assignment that cleared its
    // target before copying would lose the text.
    Name& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned, text);
    EXPECT_FALSE(assigned.resolved());
  }
  Name literal = "presence";
  Name from = std::move(literal);
  EXPECT_EQ(from, "presence");
  EXPECT_TRUE(from.resolved());
}

TEST(NameTest, BehavesAsItsText) {
  const Name n = "receipt";
  const Name runtime{std::string("receipt")};
  EXPECT_TRUE(n == "receipt");
  EXPECT_TRUE("receipt" == n);
  EXPECT_TRUE(n == std::string("receipt"));
  EXPECT_TRUE(std::string_view("receipt") == n);
  EXPECT_TRUE(n == runtime);
  EXPECT_TRUE(n != "receipts");
  EXPECT_TRUE(n < "z");
  EXPECT_TRUE(Name("ack") < n);

  EXPECT_EQ(fmt::format("<{}> {:?}", n, n), "<receipt> \"receipt\"");
  std::ostringstream os;
  os << n;
  EXPECT_EQ(os.str(), "receipt");
  // Equal to the hash of the plain text, so a resolved and an unresolved name that compare equal
  // also hash alike, as hashed containers require.
  EXPECT_EQ(std::hash<Name>()(runtime), std::hash<std::string_view>()("receipt"));

  const std::string_view view = n;
  const std::string copy = n;
  std::string joined = "<";
  joined += n;
  EXPECT_EQ(view, "receipt");
  EXPECT_EQ(copy, "receipt");
  EXPECT_EQ(joined, "<receipt");

  const std::map<std::string, int> handlers = {{"receipt", 1}, {"iq", 2}};
  // The map uses the default comparator, so find() needs a std::string key and the name has to
  // convert to one implicitly.
  auto it = handlers.find(n);
  ASSERT_NE(it, handlers.end());
  EXPECT_EQ(it->second, 1);
  EXPECT_EQ(n.size(), 7u);
  EXPECT_EQ(n[0], 'r');
}

}  // namespace
}  // namespace binary
