/*
 * Checks the codec against hand-written bytes in both directions, then against itself on random
 * trees. The encoding tests build a Node, encode it and compare the bytes. The decoding tests go
 * the other way, wrapping bytes in a small node and comparing the value or the error. The Unpack
 * tests cover the layer in front, which takes the flags byte off a payload and inflates the rest
 * when asked. The last test joins all three steps: Marshal, Unpack, Unmarshal, then Marshal again.
 * In the byte strings F8 and F9 open lists, and 19 is the token for "iq", the tag most cases use.
 */
#include "binary/codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "binary/errors.h"
#include "binary/token.h"
#include "tests/binary/test_util.h"
#include "types/jid.h"
#include "util/format.h"

namespace binary {
namespace {

using testing::Cat;
using testing::Decode;
using testing::Encode;
using testing::H;
using testing::Raw;
using testing::MakeJID;
using types::JID;

// The leading 00 is the flags byte that Unpack removes again. The expectations built on Encode in
// the tests below start at the list header instead.
TEST(MarshalTest, PrefixesFlagsByte) { EXPECT_EQ(Marshal(Node{"iq", {}, {}}), H("00 F8 01 19")); }

// A node is a list whose size is 1 for the tag, 2 for each attribute written and 1 for content if
// there is any.
TEST(MarshalTest, NodeShapes) {
  struct Case {
    const char* name;
    Node node;
    std::vector<uint8_t> want;
  };
  Nodes many;
  // 300 is 0x012C, too big for the one-byte count after F8, so the child list switches to F9 with
  // a two-byte count. The node around it still has two items and keeps F8.
  for (int i = 0; i < 300; ++i) many.push_back(Node{"iq", {}, {}});
  std::vector<uint8_t> many_bytes = H("F8 02 19 F9 01 2C");
  for (int i = 0; i < 300; ++i) many_bytes = Cat(many_bytes, H("F8 01 19"));
  AttrMap lots;
  std::vector<uint8_t> lots_bytes = H("F9 01 01 19");  // 1 + 2 * 128 items
  // 128 is the smallest number of attributes that needs the wide header here: the size is 257, or
  // 01 01, while 127 attributes would give 255 and still fit in one byte.
  for (int i = 0; i < 128; ++i) {
    lots.Set("a" + std::to_string(i), "x");
    // Each pair adds a raw name and the raw value "x". For i = 100 the name is "a100", written as
    // FC 04 and four characters, followed by FC 01 78.
    lots_bytes =
        Cat(lots_bytes, Cat(Cat(H("FC"), {static_cast<uint8_t>(1 + std::to_string(i).size())}),
                            Cat(Raw("a" + std::to_string(i)), H("FC 01 78"))));
  }
  // The list size counts what is written, not what the node holds. Two attributes without content
  // give 1 + 2 * 2 = 5, while an empty or null value drops its name too, so a node with just such
  // attributes has size 1. An empty child list still counts as content and is written as 00.
  const Case cases[] = {
      {"tag 0 ignores attributes and content", Node{"0", {{"id", "1"}}, Bytes(Raw("abc"))},
       H("F8 00")},
      {"bare tag", Node{"iq", {}, {}}, H("F8 01 19")},
      {"empty attribute values are left out", Node{"iq", {{"id", ""}, {"to", nullptr}}, {}},
       H("F8 01 19")},
      {"empty attributes with content", Node{"iq", {{"id", ""}}, Bytes(Raw("a"))},
       H("F8 02 19 FC 01 61")},
      {"attributes", Node{"iq", {{"type", "get"}, {"id", "7777"}}, {}},
       H("F8 05 19 04 29 08 FF 02 77 77")},
      {"children", Node{"iq", {}, Nodes{Node{"ping", {}, {}}}}, H("F8 02 19 F8 01 F8 01 56")},
      {"empty child list is list-empty", Node{"iq", {}, Nodes{}}, H("F8 02 19 00")},
      {"list16 header", Node{"iq", {}, many}, many_bytes},
      {"list16 node size", Node{"iq", lots, {}}, lots_bytes},
  };
  // Comparing hex text rather than vectors makes a failed case print both encodings in the
  // notation of the table.
  for (const Case& c : cases) {
    EXPECT_EQ(util::HexEncode(Encode(c.node)), util::HexEncode(c.want)) << c.name;
  }
}

// Strings and other item values, written as a node's content.
TEST(MarshalTest, Items) {
  struct Case {
    const char* name;
    Value value;
    std::vector<uint8_t> want;  // the item bytes
  };
  // 127 and 128 characters sit on either side of the packing limit. At 127 the text fills 64
  // bytes, so the byte after FF is 64 with the odd bit 0x80 added, or C0. At 128 it goes out raw
  // behind FC 80.
  const std::string digits127(127, '7');
  const std::string digits128(128, '7');
  const std::string long300(300, 'x');
  std::vector<uint8_t> packed127 = H("FF C0");
  // 63 full bytes hold 126 digits. The last digit shares its byte with the filler F, hence the 7F
  // that follows.
  for (int i = 0; i < 63; ++i) packed127.push_back(0x77);
  packed127.push_back(0x7F);
  // Numbers and booleans are written as their text, so they follow the string rules: 12345 packs
  // like "12345", and -1 has a token of its own. In the address cases the device of an AD JID
  // takes one byte, while 258 in the FB JID takes two, 01 02.
  const Case cases[] = {
      {"single-byte token 2", "xmlstreamend", H("02")},
      {"single-byte token 25", "iq", H("19")},
      {"single-byte token 45", "0", H("2D")},
      {"first double-byte entry", "read-self", H("EC 00")},
      {"double-byte dictionary 1", "u_aud_limit_sil_restarts_test1", H("ED FF")},
      {"last double-byte entry", "1961", H("EF FF")},
      {"empty text is packed", "", H("FF 00")},
      {"nibble odd", "12345", H("FF 83 12 34 5F")},
      {"nibble with dash and dot", "123-4.56", H("FF 04 12 3A 4B 56")},
      {"hex8", "ABC123", H("FB 03 AB C1 23")},
      {"hex8 odd", "A", H("FB 81 AF")},
      {"lower case is raw", "abc123", Cat(H("FC 06"), Raw("abc123"))},
      {"127 digits packed", digits127, packed127},
      {"128 digits raw", digits128, Cat(H("FC 80"), Raw(digits128))},
      {"binary20 length", long300, Cat(H("FD 00 01 2C"), Raw(long300))},
      {"int32", int32_t{12345}, H("FF 83 12 34 5F")},
      {"negative int64 (a token)", int64_t{-1}, H("EE 72")},
      {"uint64", uint64_t{18446744073709551615ull}, H("FF 0A 18 44 67 44 07 37 09 55 16 15")},
      {"true", true, H("9B")},
      {"false", false, H("EC 0F")},
      {"bytes", Bytes(H("01 02 03")), H("FC 03 01 02 03")},
      {"null content is not written", Value(), {}},
      {"JID pair", MakeJID("123", "s.whatsapp.net"), H("FA FF 82 12 3F 03")},
      {"server-only JID", MakeJID("", "g.us"), H("FA 00 1C")},
      {"group JID", MakeJID("1234-5678", "g.us"), H("FA FF 85 12 34 A5 67 8F 1C")},
      {"AD JID default server device 3", MakeJID("123", "s.whatsapp.net", 3),
       H("F7 00 03 FF 82 12 3F")},
      {"AD JID lid device 0", MakeJID("123", "lid"), H("F7 01 00 FF 82 12 3F")},
      {"AD JID hosted keeps agent", MakeJID("123", "hosted", 2, 5), H("F7 05 02 FF 82 12 3F")},
      {"FB JID", MakeJID("123", "msgr", 258), H("F6 FF 82 12 3F 01 02 CC")},
      {"interop JID", MakeJID("123", "interop", 1, 0, 2),
       Cat(H("F5 FF 82 12 3F 00 01 00 02 FC 07"), Raw("interop"))},
  };
  for (const Case& c : cases) {
    Node n{"iq", {}, c.value};
    // Null content changes the list header as well as the item: the size falls from 2 to 1 and
    // nothing follows the tag.
    std::vector<uint8_t> want = c.value.IsNull() ? H("F8 01 19") : Cat(H("F8 02 19"), c.want);
    EXPECT_EQ(util::HexEncode(Encode(n)), util::HexEncode(want)) << c.name;
  }
}

// The packed forms, with the character that decides the alphabet at every
// position of texts of every length up to 130 (the encoder takes sixteen
// characters at a time, or a text's first and last sixteen or eight),
// against packing written out from the rules; over 127 characters texts are
// written raw. Content, attribute values and users of addresses alike.
TEST(MarshalTest, PackingAtEveryPosition) {
  // Works one character at a time, unlike the encoder it is compared with. The caller must pass
  // characters of the marker's alphabet alone, because the codes overlap: 10 is '-' under FF but
  // 'A' under FB, and nothing here rejects other input.
  auto pack = [](const std::string& s, uint8_t marker) {
    auto code = [](char c) -> uint8_t {
      if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
      if (c == '-') return 10;
      if (c == '.') return 11;
      return static_cast<uint8_t>(c - 'A' + 10);
    };
    // The low seven bits hold the number of packed bytes and the top bit says that the last half
    // is filler. Five characters give 3 | 0x80 = 83; the longest packed text, 127, gives 64 | 0x80
    // = C0, so count and flag don't collide.
    std::vector<uint8_t> out = {
        marker, static_cast<uint8_t>((s.size() + 1) / 2 | (s.size() % 2 ? 0x80 : 0))};
    for (size_t i = 0; i < s.size(); i += 2) {
      // An odd text has no partner for its last character, so F fills the low half: "12345"
      // becomes 12 34 5F.
      const uint8_t lo = i + 1 < s.size() ? code(s[i + 1]) : 0x0F;
      out.push_back(static_cast<uint8_t>(code(s[i]) << 4 | lo));
    }
    return out;
  };
  // The range crosses 127, where packing stops. Length zero has a case of its own in the Items
  // test.
  for (size_t n = 1; n <= 130; ++n) {
    std::string digits;
    // Since 7 shares no factor with 10, the digits run 3, 0, 7, 4, 1, 8, 5, 2, 9, 6 and repeat.
    // Neighbours differ, so swapped or shifted halves show up in the bytes.
    for (size_t i = 0; i < n; ++i) digits.push_back(static_cast<char>('0' + (i * 7 + 3) % 10));
    for (size_t at = 0; at <= n; ++at) {  // at == n: digits only
      // '-' and '.' keep the text in the FF alphabet, and 'A' and 'F' are the ends of the extra
      // hex range. Many of the others sit just outside a range: '/' and ':' around the digits, '@'
      // and 'G' around 'A' to 'F'. The last two have the top bit set, and \xC6 is 'F' with that
      // bit added, so it catches a check that looks at seven bits.
      for (char c : {'-', '.', 'A', 'F', 'a', '/', ':', '@', 'G', 'O', '?', '`', '\x80', '\xC6'}) {
        std::string text = digits;
        if (at < n) text[at] = c;
        std::vector<uint8_t> want;
        // Length is tested before the alphabet, since a text over the limit is raw whatever it
        // contains.
        if (n > 127) {
          want = Cat(H("FC"), Cat({static_cast<uint8_t>(n)}, Raw(text)));
        } else if (at == n || c == '-' || c == '.') {
          want = pack(text, 0xFF);
        } else if (c == 'A' || c == 'F') {
          want = pack(text, 0xFB);
        } else {
          want = Cat(H("FC"), Cat({static_cast<uint8_t>(n)}, Raw(text)));
        }
        // A text that happens to be a token is written as the token.
        if (token::Lookup(text).kind != token::TokenRef::kNone) continue;
        // The wrapper gives each position its own frame: F8 02 19 before content, F8 03 19 08
        // before the value of "id", and FA with the server byte 1C around a user. The item bytes
        // in the middle must be the same in all three.
        const Node node{"iq", {}, text};
        ASSERT_EQ(util::HexEncode(Encode(node)), util::HexEncode(Cat(H("F8 02 19"), want))) << text;
        // The same text as an attribute value and as the user of an address,
        // which are packed on paths of their own.
        ASSERT_EQ(util::HexEncode(Encode(Node{"iq", {{"id", text}}, {}})),
                  util::HexEncode(Cat(H("F8 03 19 08"), want)))
            << text;
        ASSERT_EQ(util::HexEncode(Encode(Node{"iq", {}, MakeJID(text, "g.us")})),
                  util::HexEncode(Cat(Cat(H("F8 02 19 FA"), want), H("1C"))))
            << text;
        auto back = Decode(Encode(node));
        ASSERT_TRUE(back.ok()) << text;
        if (want[0] == 0xFC) continue;  // raw content comes back as bytes
        EXPECT_EQ(back->Content, Value(text)) << text;
      }
    }
  }
}

// Tags, names and values whose token is known without a lookup (literals,
// decoded tokens, a value made from a name) are written exactly as the same
// texts built at run time.
TEST(MarshalTest, KnownTokensEncodeAsLookedUp) {
  struct Case {
    Node literal;
    Node runtime;
  };
  // Going through a std::string means the Node, Name and Value constructors receive text made at
  // run time instead of a literal.
  auto str = [](std::string_view v) { return std::string(v); };
  // In the third case the runtime node has no "type" at all. A null attribute is not written, so
  // both sides must still give the same bytes.
  const Case cases[] = {
      {Node{"message", {{"type", "text"}, {"offline", "0"}}, {}},
       Node{str("message"), {{str("type"), str("text")}, {str("offline"), str("0")}}, {}}},
      // Double-byte tokens, non-tokens, packable and empty values.
      {Node{"reject", {{"offline_batch", "announcement"}, {"x-name", "x-value"}}, "12345"},
       Node{str("reject"),
            {{str("offline_batch"), str("announcement")}, {str("x-name"), str("x-value")}},
            str("12345")}},
      {Node{"iq", {{"id", "ABC123"}, {"to", ""}, {"type", nullptr}}, Nodes{Node{"123", {}, {}}}},
       Node{str("iq"),
            {{str("id"), str("ABC123")}, {str("to"), str("")}},
            Nodes{Node{str("123"), {}, {}}}}},
      {Node{"receipt", {{"class", Value(Name("receipt"))}}, {}},
       Node{str("receipt"), {{str("class"), str("receipt")}}, {}}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> want = Encode(c.runtime);
    EXPECT_EQ(util::HexEncode(Encode(c.literal)), util::HexEncode(want)) << c.runtime.XMLString();
    // Decoding and encoding again covers the third source of known tokens, those that came off the
    // wire. The result is compared with the same bytes as the other two.
    auto decoded = Decode(want);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(util::HexEncode(Encode(*decoded)), util::HexEncode(want));
  }
}

// A value changed in place, moved from or replaced no longer claims the
// token of the text it held.
TEST(MarshalTest, ChangedValueLosesItsToken) {
  Node n{"iq", {{"type", "text"}}, "pkmsg"};
  // storage() gives direct access to the held text, so this assignment does not pass through
  // Value's own operators. The token of "text" must be gone all the same, or the encoder would
  // write it in place of "zzzz".
  std::get<std::string>(n.Attrs.Find("type")->storage()) = "zzzz";
  std::get<std::string>(n.Content.storage()) = "yyyy";
  EXPECT_EQ(Encode(n), Encode(Node{"iq", {{"type", std::string("zzzz")}}, std::string("yyyy")}));

  Node m{"iq", {{"type", "text"}}, "pkmsg"};
  Value taken = std::move(m.Content);
  ASSERT_NE(m.Content.AsString(), nullptr);  // whatever text a moved-from string keeps
  // The standard leaves the contents of a moved-from string open, so the test reads what is there
  // and expects exactly that to be encoded, instead of assuming it is empty.
  const std::string left = *m.Content.AsString();
  EXPECT_EQ(Encode(m), Encode(Node{"iq", {{"type", "text"}}, left}));
  m.Attrs["type"] = Value(std::string("result"));
  EXPECT_EQ(Encode(m), Encode(Node{"iq", {{"type", "result"}}, left}));
  EXPECT_EQ(taken, Value("pkmsg"));
}

TEST(MarshalTest, LengthHeaders) {
  struct Case {
    size_t size;
    std::vector<uint8_t> header;
  };
  // Sizes on both sides of each change of header: FC carries one length byte, FD three and FE
  // four. FD stops at 2^20 - 1, or 0F FF FF, because it has just 20 bits for the length.
  const Case cases[] = {
      {255, H("FC FF")},
      {256, H("FD 00 01 00")},
      {(1u << 20) - 1, H("FD 0F FF FF")},
      {1u << 20, H("FE 00 10 00 00")},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> content(c.size, 0xAB);
    std::vector<uint8_t> got = Encode(Node{"iq", {}, Bytes(content)});
    // The 3 stands for F8 02 19 in front of the content. This has to be an ASSERT, because the
    // iterators below would run past the end of a shorter result.
    ASSERT_EQ(got.size(), 3 + c.header.size() + c.size);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 3, got.begin() + 3 + c.header.size()), c.header)
        << c.size;
  }
}

TEST(UnmarshalTest, Items) {
  struct Case {
    const char* name;
    std::vector<uint8_t> item;
    Value want;
  };
  // The filler case has no odd bit, so both halves of 1F count and F decodes to a NUL character;
  // the explicit length 2 keeps that NUL in the expected string. For AD JIDs the agent byte picks
  // the server: 0 gives s.whatsapp.net and 1 gives lid with agent 0, while 5 gives hosted and is
  // kept as the agent.
  const Case cases[] = {
      {"first entry of dictionary 0", H("EC 00"), "read-self"},
      {"last entry of dictionary 3", H("EF FF"), "1961"},
      {"single-byte token", H("02"), "xmlstreamend"},
      {"nibble", H("FF 83 12 34 5F"), "12345"},
      {"nibble filler survives without odd bit", H("FF 01 1F"), std::string("1\0", 2)},
      {"hex", H("FB 03 AB C1 23"), "ABC123"},
      {"content bytes stay bytes", H("FC 03 61 62 63"), Bytes(Raw("abc"))},
      {"binary20 uses low four bits of first byte", Cat(H("FD F0 00 02"), Raw("ab")),
       Bytes(Raw("ab"))},
      {"null", H("00"), Value()},
      {"AD JID agent 0", H("F7 00 03 FF 82 12 3F"), MakeJID("123", "s.whatsapp.net", 3)},
      {"AD JID agent 1 is lid", H("F7 01 02 FF 82 12 3F"), MakeJID("123", "lid", 2, 0)},
      {"AD JID agent 5 is hosted", H("F7 05 02 FF 82 12 3F"), MakeJID("123", "hosted", 2, 5)},
      {"JID pair with null user", H("FA 00 1C"), MakeJID("", "g.us")},
      {"JID pair", H("FA FF 82 12 3F 03"), MakeJID("123", "s.whatsapp.net")},
      {"FB JID", H("F6 FF 82 12 3F 01 02 CC"), MakeJID("123", "msgr", 258)},
      {"interop JID", Cat(H("F5 FF 82 12 3F 00 01 00 02 FC 07"), Raw("interop")),
       MakeJID("123", "interop", 1, 0, 2)},
      {"children", H("F8 01 F8 01 19"), Nodes{Node{"iq", {}, {}}}},
      // Address parts of every text kind; packed parts share one buffer.
      {"JID pair with packed user and server", H("FA FF 82 12 3F FF 81 4F"), MakeJID("123", "4")},
      {"JID pair with raw parts", H("FA FC 01 61 FC 01 62"), MakeJID("a", "b")},
      {"JID pair with double-byte parts", H("FA EC 00 EF FF"), MakeJID("read-self", "1961")},
      {"FB JID with null user", H("F6 00 00 01 CC"), MakeJID("", "msgr", 1)},
      {"AD JID with null user", H("F7 00 03 00"), MakeJID("", "s.whatsapp.net", 3)},
      {"AD JID with raw user", H("F7 01 00 FC 02 61 62"), MakeJID("ab", "lid")},
  };
  for (const Case& c : cases) {
    // F8 02 19 makes each item the content of an "iq" node. Position matters: the raw bytes that
    // come back as Bytes here become text in an attribute.
    auto got = Decode(Cat(H("F8 02 19"), c.item));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Content, c.want) << c.name << ": " << got->XMLString();
  }
}

TEST(UnmarshalTest, AttributesAreTextOrJID) {
  // Size 5 is the tag and two pairs: 08 is "id" with the raw text "ab", and 11 is "to" with an
  // address that has no user.
  auto got = Decode(H("F8 05 19 08 FC 02 61 62 11 FA 00 03"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Tag, "iq");
  EXPECT_EQ(got->Attrs, (AttrMap{{"id", "ab"}, {"to", MakeJID("", "s.whatsapp.net")}}));
  EXPECT_TRUE(got->Content.IsNull());
}

TEST(UnmarshalTest, DuplicateAttributeKeepsLastValue) {
  // The name 08 comes twice, first with token 02 and then with 01. One entry must remain, holding
  // the text of 01.
  auto got = Decode(H("F8 05 19 08 02 08 01"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Attrs, (AttrMap{{"id", "xmlstreamstart"}}));
}

// Names are compared by a cheap signature first; equal signatures, packed
// names and maps too large for the signatures must still come out right.
TEST(UnmarshalTest, RepeatedNamesAmongMany) {
  // Plain pairs in a vector can hold the same name twice and in a fixed order, which the expected
  // AttrMap cannot show.
  struct Attr {
    std::string name, value;
  };
  struct Case {
    const char* name;
    std::vector<Attr> attrs;  // in wire order
    AttrMap want;
  };
  std::vector<Attr> twenty;
  AttrMap twenty_want;
  for (int i = 0; i < 20; ++i) {
    twenty.push_back({"n" + std::to_string(i), "v"});
    twenty_want.Set("n" + std::to_string(i), "v");
  }
  std::vector<Attr> twenty_repeat = twenty;
  twenty_repeat.push_back({"n3", "last"});
  AttrMap twenty_repeat_want = twenty_want;
  twenty_repeat_want.Set("n3", "last");
  // "abc" and "axc" agree in length, first and last character, so the full text has to tell them
  // apart. Names such as "12" travel packed and must be compared by what they unpack to.
  const Case cases[] = {
      {"same signature, other text", {{"abc", "1"}, {"axc", "2"}}, {{"abc", "1"}, {"axc", "2"}}},
      {"packed names repeated",
       {{"12", "a"}, {"34", "b"}, {"12", "c"}},
       {{"12", "c"}, {"34", "b"}}},
      {"more names than signatures", twenty, twenty_want},
      {"repeat beyond the signatures", twenty_repeat, twenty_repeat_want},
  };
  for (const Case& c : cases) {
    AttrMap attrs;
    // AppendUnchecked does not look for an existing name, so repeats reach the wire and it is the
    // decoder that has to merge them.
    for (const Attr& a : c.attrs) attrs.AppendUnchecked(a.name, a.value);
    auto got = Decode(Encode(Node{"iq", attrs, {}}));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Attrs, c.want) << c.name << ": " << got->XMLString();
    // Counting the entries as well would expose a stale duplicate left beside the value that won.
    EXPECT_EQ(got->Attrs.size(), c.want.size()) << c.name;
  }
}

TEST(UnmarshalTest, Errors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  std::vector<uint8_t> deep;
  // Each round opens a node and a one-child list inside it and closes neither. The input is also
  // cut short, so the depth error has to come before the decoder reaches the end.
  for (int i = 0; i < 300; ++i) deep = Cat(deep, H("F8 02 19 F8 01"));
  // Positions in the messages count the bytes read so far, including the offending one: in F8 02
  // 19 F0 the bad token is the fourth. A key is reported after it has been read whole, so the
  // three-byte address key gives position 6. Nibbles 12 and 14 are refused, whereas 15 is the
  // filler. Counts and lengths far beyond the input, such as 65535 children with three bytes left,
  // must end as a plain end of input.
  const Case cases[] = {
      {"empty", {}, "unexpected EOF"},
      {"truncated list size", H("F8"), "unexpected EOF"},
      {"unknown list tag", H("01"), "readListSize with unknown tag 1 at position 1"},
      {"size zero", H("F8 00"), "invalid node"},
      {"null tag", H("F8 01 00"), "invalid node"},
      {"empty tag", H("F8 01 FF 00"), "invalid node"},
      {"tag that is a JID", H("F8 01 FA 00 03"), "invalid node"},
      {"invalid token", H("F8 02 19 F0"), "invalid token with tag 240 at position 4"},
      {"invalid token 244", H("F8 02 19 F4"), "invalid token with tag 244 at position 4"},
      {"non-string key", H("F8 03 19 FA 00 03 19"),
       "non-string key at position 6 (types.JID): s.whatsapp.net"},
      {"null key", H("F8 03 19 00 19"), "non-string key at position 4 (<nil>): <nil>"},
      {"leftover", H("F8 01 19 00 00"), "2 leftover bytes after decoding"},
      {"bad nibble", H("F8 02 19 FF 01 C0"), "unpackNibble with value 12"},
      {"bad nibble 14", H("F8 02 19 FF 01 0E"), "unpackNibble with value 14"},
      {"FB JID with wrong server", H("F8 02 19 F6 00 00 01 1C"),
       "invalid JID type: expected \"msgr\", got \"g.us\""},
      {"interop JID with wrong server", H("F8 02 19 F5 00 00 01 00 00 03"),
       "invalid JID type: expected \"interop\", got \"s.whatsapp.net\""},
      {"interop JID with null server", H("F8 02 19 F5 00 00 01 00 00 00"),
       "invalid JID type: expected \"interop\", got %!q(<nil>)"},
      {"JID pair with JID user", H("F8 02 19 FA FA 00 03 03"), "invalid JID type"},
      {"JID pair with null server", H("F8 02 19 FA 00 00"), "invalid JID type"},
      {"AD JID with JID user", H("F8 02 19 F7 00 00 FA 00 03"), "invalid JID type"},
      {"truncated bytes", H("F8 02 19 FC 05 01"), "unexpected EOF"},
      {"truncated binary32", Cat(H("F8 02 19 FE 7F FF FF FF"), Raw("ab")), "unexpected EOF"},
      {"truncated packed", H("F8 02 19 FF 05 12"), "unexpected EOF"},
      {"truncated double token", H("F8 02 19 EC"), "unexpected EOF"},
      {"truncated AD JID", H("F8 02 19 F7 00"), "unexpected EOF"},
      {"truncated list16 count", H("F8 02 19 F9 01"), "unexpected EOF"},
      {"list longer than input", H("F8 02 19 F9 FF FF F8 01 19"), "unexpected EOF"},
      {"deep nesting", deep, "node nesting too deep"},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.bytes);
    ASSERT_FALSE(got.ok()) << c.name << ": decoded " << got->XMLString();
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// Address markers read their parts as items of their own; a long chain of
// them once recursed without limit and overflowed the stack. Each input is a
// whole payload (flags byte first), as a received frame or `decode` gets it.
TEST(UnmarshalTest, AddressChainsCountTowardsTheNestingLimit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> prefix;
    std::vector<uint8_t> unit;
    int repeat;
  };
  // Each unit stops right where the marker reads its next item, so the following unit nests inside
  // it. FA, F5 and F6 read their user first and need no more than the marker; F7 has two plain
  // bytes before its user, hence F7 00 00.
  const Case cases[] = {
      {"JID pair as tag", H("00 F8 01"), H("FA"), 20000},
      {"JID pair as content", H("00 F8 02 19"), H("FA"), 100000},
      {"interop JID", H("00 F8 01"), H("F5"), 100000},
      {"FB JID", H("00 F8 01"), H("F6"), 100000},
      {"AD JID", H("00 F8 01"), H("F7 00 00"), 100000},
      {"AD JID as attribute", H("00 F8 03 19 08"), H("F7 00 00"), 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload = c.prefix;
    payload.reserve(c.prefix.size() + c.unit.size() * c.repeat);
    for (int i = 0; i < c.repeat; ++i) payload.insert(payload.end(), c.unit.begin(), c.unit.end());
    auto unpacked = Unpack(Bytes(payload));
    ASSERT_TRUE(unpacked.ok());
    auto got = Unmarshal(*unpacked);
    ASSERT_FALSE(got.ok());
    // The inputs also end in the middle of an address, so checking the kind of error proves that
    // the limit stopped them and not the end of the bytes.
    EXPECT_TRUE(got.error().Is(ErrTooDeep())) << got.error().Message();
  }
}

TEST(UnmarshalTest, NestingLimitKeepsDeepButLegalTrees) {
  // 128 levels of nodes decode; one more is refused.
  auto nested = [](int levels) {
    std::vector<uint8_t> b;
    // Starting at 1 lets the leaf count as a level: nested(127) has 126 wrappers and one leaf.
    for (int i = 1; i < levels; ++i) b = Cat(b, H("F8 02 19 F8 01"));
    return Cat(b, H("F8 03 19 08 FA 00 03"));  // the leaf has a JID attribute
  };
  // 127 leaves one level for the address inside the leaf, since addresses count towards the limit
  // too. With 129 the nodes alone exceed it, so the refusal does not depend on that address.
  auto ok = Decode(nested(127));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(Decode(nested(129)).error().Is(ErrTooDeep()));
}

// Messages carry details such as positions and server names, so callers tell errors apart with Is.
// These inputs check that the kind survives the added text.
TEST(UnmarshalTest, ErrorsKeepTheirIdentity) {
  EXPECT_TRUE(Decode(H("F8 02 19 F0")).error().Is(ErrInvalidToken()));
  EXPECT_TRUE(Decode(H("F8 03 19 00 19")).error().Is(ErrNonStringKey()));
  EXPECT_TRUE(Decode(H("F8 02 19 F6 00 00 01 1C")).error().Is(ErrInvalidJIDType()));
  EXPECT_TRUE(Decode(H("F8 00")).error().Is(ErrInvalidNode()));
  EXPECT_TRUE(Decode(H("F8")).error().Is(ErrEndOfInput()));
}

TEST(UnmarshalTest, ByteContentViewsTheInputAndKeepsItAlive) {
  // Declared outside the block so that it outlives both the input and the result it was decoded
  // into.
  Node decoded;
  const uint8_t* input_start = nullptr;
  {
    Bytes input(Cat(H("F8 02 19 FC 04"), Raw("wxyz")));
    // Taken while the input is in scope; later it serves for comparing addresses.
    input_start = input.data();
    auto got = Unmarshal(input);
    ASSERT_TRUE(got.ok());
    decoded = std::move(*got);
  }
  const Bytes* content = decoded.Content.AsBytes();
  ASSERT_NE(content, nullptr);
  // The content starts after five bytes: F8 02 19 for the node and FC 04 for the length.
  EXPECT_EQ(content->data(), input_start + 5);  // no copy
  EXPECT_EQ(content->view(), "wxyz");           // still readable: input kept alive
}

TEST(UnpackTest, FlagsAndCompression) {
  const std::vector<uint8_t> body = H("F8 02 19 FC 03 61 62 63");
  // Not compressed: passed through as a view.
  Bytes plain(Cat(H("00"), body));
  auto got = Unpack(plain);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ToVector(), body);
  // The view starts one byte in, just past the flags, and still points into the caller's buffer.
  EXPECT_EQ(got->data(), plain.data() + 1);
  // Other bits are ignored.
  got = Unpack(Bytes(Cat(H("05"), body)));
  // The compression flag is the bit with value 2. 05 is 4 + 1, so it is clear and the body must
  // come back unchanged.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ToVector(), body);

  // Compressed: bit 2.
  std::vector<uint8_t> big_data(100000);
  // The pattern repeats every 251 bytes and compresses well, so the output has to grow far beyond
  // the size of the input.
  for (size_t i = 0; i < big_data.size(); ++i) big_data[i] = static_cast<uint8_t>(i * 7 % 251);
  const std::vector<uint8_t>& big = big_data;
  for (const std::vector<uint8_t>* src : {&body, &big}) {
    // compressBound gives the worst-case size to allocate. compress then overwrites zlen with the
    // real length, and without the resize below, unused zero bytes would trail the stream.
    uLongf zlen = compressBound(src->size());
    std::vector<uint8_t> z(zlen);
    ASSERT_EQ(compress(z.data(), &zlen, src->data(), src->size()), Z_OK);
    z.resize(zlen);
    got = Unpack(Bytes(Cat(H("02"), z)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ToVector(), *src);

    // Truncated stream: a read error.
    std::vector<uint8_t> cut(z.begin(), z.begin() + z.size() / 2);
    got = Unpack(Bytes(Cat(H("02"), cut)));
    // Half of the stream still holds the whole two-byte zlib header, so this fails while reading
    // data, not while opening the stream.
    EXPECT_FALSE(got.ok());
    // Broken checksum.
    std::vector<uint8_t> bad = z;
    // A zlib stream ends with a checksum of the data. Flipping a bit in the last byte leaves the
    // compressed data intact, so the mismatch is found after everything has been inflated.
    bad.back() ^= 1;
    got = Unpack(Bytes(Cat(H("02"), bad)));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "zlib: invalid checksum");
  }

  // The inflated buffer is a temporary that ends with this statement, so the content checked below
  // has to keep it alive by itself.
  auto dec = Unmarshal(*Unpack(Bytes(Cat(H("02"), [&] {
    uLongf zlen = compressBound(body.size());
    std::vector<uint8_t> z(zlen);
    compress(z.data(), &zlen, body.data(), body.size());
    z.resize(zlen);
    return z;
  }()))));
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec->Content, Value(Bytes(Raw("abc"))));
}

TEST(UnpackTest, InflatedSizeIsBounded) {
  std::vector<uint8_t> zeros(100000, 0);  // compresses about a thousandfold
  uLongf zlen = compressBound(zeros.size());
  // One byte more than zlib needs leaves room for the flags byte at the front; compress writes
  // from the second byte on, and the resize counts both parts.
  std::vector<uint8_t> z(zlen + 1);
  z[0] = 2;
  ASSERT_EQ(compress(z.data() + 1, &zlen, zeros.data(), zeros.size()), Z_OK);
  z.resize(zlen + 1);
  // The second argument limits the inflated size, not the size of the payload, which is tiny here.
  // The same bytes pass below once the limit exceeds 100000.
  auto got = Unpack(Bytes(z), 4096);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "inflated payload is larger than 4096 bytes");
  got = Unpack(Bytes(z), zeros.size() + 1);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), zeros.size());
}

TEST(UnpackTest, Errors) {
  // There is not even a flags byte to read.
  auto got = Unpack(Bytes());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "unexpected EOF");
  // 12 34 is no zlib header: the low half of its first byte would have to be 8 for deflate.
  got = Unpack(Bytes(H("02 12 34 56")));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "failed to create zlib reader: zlib: invalid header");
  // 78 is a valid first header byte, but the second is missing, so this counts as short input and
  // not as a bad header.
  got = Unpack(Bytes(H("02 78")));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "failed to create zlib reader: unexpected EOF");
}

// ---- Round trips over randomly built nodes ----

class NodeGen {
 public:
  // A fixed seed makes a failure repeatable with the same toolchain. The mapping done by
  // uniform_int_distribution is left to the standard library, so other toolchains may build other
  // nodes.
  explicit NodeGen(uint32_t seed) : rng_(seed) {}

  // Builds trees that must come back equal, so it avoids forms that the wire changes. Content is
  // never text, for example, because raw text would return as bytes.
  Node Make(int depth) {
    Node n;
    n.Tag = Text();
    // That form is F8 00, which drops attributes and content and is refused by the decoder as an
    // invalid node.
    if (n.Tag == "0") n.Tag = "v";  // the tag "0" has its own wire form
    const int attrs = Int(0, 4);
    for (int i = 0; i < attrs; ++i) {
      // Set keeps names unique, as the decoder merges repeats. Values are never empty either,
      // since empty ones are left out of the encoding.
      n.Attrs.Set(Text(), Int(0, 3) == 0 ? Value(Jid()) : Value(Text()));
    }
    // At depth 0 the children case is out of reach, which ends the recursion.
    switch (Int(0, depth > 0 ? 3 : 2)) {
      case 0:
        break;
      case 1: {
        // Between 1 and 2000 bytes, with a quarter of the draws at 256 or more, so that both FC
        // and FD headers occur.
        std::vector<uint8_t> b(static_cast<size_t>(Int(0, 3) == 0 ? Int(256, 2000) : Int(1, 300)));
        for (auto& x : b) x = static_cast<uint8_t>(Int(0, 255));
        n.Content = Bytes(std::move(b));
        break;
      }
      case 2:
        n.Content = Jid();
        break;
      default: {
        Nodes children;
        // At least one child, because an empty list is written as 00 and would be read back as
        // null.
        const int count = Int(1, 5);
        for (int i = 0; i < count; ++i) children.push_back(Make(depth - 1));
        n.Content = std::move(children);
      }
    }
    return n;
  }

  // Both ends are included, so Int(0, 9) covers ten words. Each call advances rng_, so adding or
  // reordering draws changes all the nodes that follow.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Text that decodes back to itself: tokens, packable strings and raw text.
  std::string Text() {
    static const char* kWords[] = {"message",     "enc",       "type", "id",      "to",
                                   "participant", "read-self", "1961", "mute_v2", "0"};
    switch (Int(0, 4)) {
      case 0:
        return kWords[Int(0, 9)];
      case 1:
        return RandomOf("0123456789-.", Int(1, 40));
      case 2:
        return RandomOf("0123456789ABCDEF", Int(1, 40));
      case 3:
        return RandomOf("abcdefghijklmnopqrstuvwxyz_", Int(1, 20));
      default:
        // Lengths from 120 to 140 fall on both sides of the 127-character packing limit.
        return RandomOf("0123456789", Int(120, 140));
    }
  }

  // The alphabet must not be empty, since the upper bound of the draw is its size minus one.
  std::string RandomOf(std::string_view alphabet, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += alphabet[static_cast<size_t>(Int(0, static_cast<int>(alphabet.size()) - 1))];
    return s;
  }

  JID Jid() {
    const std::string user = RandomOf("0123456789", Int(5, 15));
    // The ranges follow the wire form of each server. AD JIDs have one byte for the device, so it
    // stops at 255, while msgr and interop use two-byte fields. Hosted agents start at 2 because 0
    // and 1 would decode as s.whatsapp.net and lid. The second case starts at device 1 to force
    // the AD form, as device 0 would give a plain pair.
    switch (Int(0, 6)) {
      case 0:
        return MakeJID(user, "s.whatsapp.net");
      case 1:
        return MakeJID(user, "s.whatsapp.net", static_cast<uint16_t>(Int(1, 255)));
      case 2:
        return MakeJID(user, "lid", static_cast<uint16_t>(Int(0, 255)));
      case 3:
        return MakeJID(user, "hosted", static_cast<uint16_t>(Int(0, 255)),
                       static_cast<uint8_t>(Int(2, 255)));
      case 4:
        return MakeJID(user, "msgr", static_cast<uint16_t>(Int(0, 65535)));
      case 5:
        return MakeJID(user, "interop", static_cast<uint16_t>(Int(0, 65535)), 0,
                       static_cast<uint16_t>(Int(0, 65535)));
      default:
        return MakeJID(Int(0, 1) ? user : "", "g.us");
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(RoundTripTest, RandomNodes) {
  NodeGen gen(20240601);
  for (int i = 0; i < 500; ++i) {
    // Depth 3 allows at most four levels of nodes, far below the nesting limit.
    Node n = gen.Make(3);
    std::vector<uint8_t> payload = Marshal(n);
    auto body = Unpack(Bytes(payload));
    ASSERT_TRUE(body.ok());
    auto got = Unmarshal(*body);
    ASSERT_TRUE(got.ok()) << got.error().Message() << " for " << n.XMLString();
    ASSERT_EQ(*got, n) << "sent     " << n.XMLString() << "\nreceived " << got->XMLString();
    // Stricter than comparing the nodes: the decoded tree must also keep the attribute order and
    // choose the same form for every item.
    EXPECT_EQ(Marshal(*got), payload);
  }
}

}  // namespace
}  // namespace binary
