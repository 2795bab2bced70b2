/*
 * Covers moving through a node tree, editing attribute lists and printing nodes as XML-like text.
 * The navigation tests share one small tree with a repeated tag, which shows whether a lookup
 * takes the first match or collects them all. The printing test is a table of nodes and expected
 * texts, with byte contents on both sides of the length at which a dump gives way to a size note.
 */
#include <gtest/gtest.h>

#include <string>

#include "binary/node.h"
#include "tests/binary/test_util.h"
#include "types/jid.h"

namespace binary {
namespace {

using testing::H;
using testing::Raw;

// Two children share the tag "a" and differ in n, and just the first of them has a child of its
// own, so results reveal which "a" was taken.
Node Tree() {
  return Node{"iq",
              {},
              Nodes{
                  Node{"a", {{"n", "1"}}, Nodes{Node{"c", {}, {}}}},
                  Node{"b", {}, {}},
                  Node{"a", {{"n", "2"}}, {}},
              }};
}

TEST(NodeTest, Children) {
  Node n = Tree();
  EXPECT_EQ(n.GetChildren().size(), 3u);
  // Byte content and missing content both count as having no children, so callers can loop without
  // checking the content kind.
  EXPECT_TRUE((Node{"x", {}, Bytes(Raw("abc"))}.GetChildren().empty()));
  EXPECT_TRUE((Node{"x", {}, {}}.GetChildren().empty()));
  // Iterating a temporary node's children must not refer to freed memory.
  std::string tags;
  // Before C++23 the temporary tree is destroyed before the loop body first runs, so GetChildren
  // on a temporary has to return something that does not point into it.
  for (const Node& child : Tree().GetChildren()) tags += child.Tag;
  EXPECT_EQ(tags, "aba");

  Nodes as = n.GetChildrenByTag("a");
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(*as[0].Attrs.Find("n"), Value("1"));
  EXPECT_EQ(*as[1].Attrs.Find("n"), Value("2"));
  EXPECT_TRUE(n.GetChildrenByTag("z").empty());
}

TEST(NodeTest, ChildByTagPaths) {
  Node n = Tree();
  auto c = n.GetOptionalChildByTag("a", "c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Tag, "c");
  // The root does have a "b", but the second step searches inside the "a" already reached, so the
  // path fails.
  EXPECT_FALSE(n.GetOptionalChildByTag("a", "b").has_value());
  EXPECT_FALSE(n.GetOptionalChildByTag("z").has_value());

  EXPECT_EQ(n.GetChildByTag("a", "c").Tag, "c");
  // A failed step returns the last node reached: the first "a".
  Node last = n.GetChildByTag("a", "b");
  EXPECT_EQ(last.Tag, "a");
  EXPECT_EQ(*last.Attrs.Find("n"), Value("1"));
  // Failing at the first step returns the receiver itself.
  EXPECT_EQ(n.GetChildByTag("z", "c").Tag, "iq");
}

TEST(NodeTest, AttrMapReplacesExistingNames) {
  // The later "a" replaces the earlier one, leaving two entries rather than three.
  AttrMap m{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.Find("a"), Value("3"));
  m["c"] = 5;
  EXPECT_EQ(*m.Find("c"), Value(5));
  EXPECT_TRUE(m.Erase("b"));
  EXPECT_FALSE(m.Contains("b"));
  // The expected map lists "c" first, so equality must not depend on the order in which attributes
  // were added.
  EXPECT_EQ(m, (AttrMap{{"c", 5}, {"a", "3"}}));
}

TEST(NodeTest, DeduplicateManyAttributes) {
  AttrMap m;
  // AppendUnchecked lets repeated names pile up, 100 for each of the ten keys, until Deduplicate
  // runs. The last value wins: k3 receives 3, 13 and so on up to 993, which is 990 + 3.
  for (int i = 0; i < 1000; ++i) m.AppendUnchecked("k" + std::to_string(i % 10), i);
  m.Deduplicate();
  ASSERT_EQ(m.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*m.Find("k" + std::to_string(i)), Value(990 + i));
}

TEST(XMLStringTest, Forms) {
  types::JID server;
  server.Server = "s.whatsapp.net";
  types::JID device;
  device.User = "123";
  device.Device = 4;
  device.Server = "s.whatsapp.net";
  std::vector<uint8_t> unprintable129(129, 0x01);
  std::string printable200(200, 'x');
  // Expected dump of 128 bytes of 0xAB, two digits per byte. 128 is the longest unprintable
  // content still shown in hex; the 129-byte case becomes a size note, while 200 printable bytes
  // are shown in full.
  std::string hex128;
  for (int i = 0; i < 128; ++i) hex128 += "ab";
  struct Case {
    const char* name;
    Node node;
    std::string want;
  };
  // Missing content closes the tag at once, while an empty child list or empty bytes still print
  // an opening and a closing tag. A line break makes byte content unprintable, so it turns to hex,
  // but in text content it is escaped.
  const Case cases[] = {
      {"no content", Node{"iq", {}, {}}, "<iq/>"},
      {"sorted attributes", Node{"iq", {{"type", "get"}, {"to", server}, {"id", "1"}}, {}},
       "<iq id=\"1\" to=\"s.whatsapp.net\" type=\"get\"/>"},
      {"attribute kinds", Node{"x", {{"n", 42}, {"b", true}, {"z", nullptr}, {"j", device}}, {}},
       "<x b=\"true\" j=\"123:4@s.whatsapp.net\" n=\"42\" z=\"<nil>\"/>"},
      {"children", Node{"iq", {}, Nodes{Node{"a", {}, {}}, Node{"b", {{"x", "1"}}, {}}}},
       "<iq><a/><b x=\"1\"/></iq>"},
      {"empty child list", Node{"iq", {}, Nodes{}}, "<iq></iq>"},
      {"printable bytes", Node{"a", {}, Bytes(Raw("hello world"))}, "<a>hello world</a>"},
      {"printable UTF-8", Node{"a", {}, Bytes(Raw("h\xC3\xA9llo"))}, "<a>h\xC3\xA9llo</a>"},
      {"line break is not printable", Node{"a", {}, Bytes(Raw("a\nb"))}, "<a>610a62</a>"},
      {"invalid UTF-8", Node{"a", {}, Bytes(H("C3 28"))}, "<a>c328</a>"},
      {"empty bytes", Node{"a", {}, Bytes()}, "<a></a>"},
      {"long unprintable bytes", Node{"a", {}, Bytes(unprintable129)},
       "<a><!-- 129 bytes --></a>"},
      {"128 unprintable bytes are hex", Node{"a", {}, Bytes(std::vector<uint8_t>(128, 0xAB))},
       "<a>" + hex128 + "</a>"},
      {"long printable bytes", Node{"a", {}, Bytes(Raw(printable200))},
       "<a>" + printable200 + "</a>"},
      {"text content escapes line breaks", Node{"a", {}, "x\ny\n"}, "<a>x\\ny\\n</a>"},
      {"JID content", Node{"a", {}, device}, "<a>123:4@s.whatsapp.net</a>"},
      {"integer content", Node{"a", {}, int64_t{-7}}, "<a>-7</a>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node.XMLString(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace binary
