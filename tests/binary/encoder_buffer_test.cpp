// The encoder writes into a working buffer of the thread and grows it when a
// node does not fit. Whatever the buffer's size when an encoding starts, the
// bytes must be the same: these tests start it at every size from one byte to
// past the whole encoding, so the buffer runs out at every kind of item (and
// inside raw texts, packed texts, addresses and list16 nodes) at some size.
#include "binary/encoder_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binary/codec.h"
#include "binary/errors.h"
#include "tests/binary/test_util.h"
#include "types/jid.h"

namespace binary {
namespace {

using testing::Cat;
using testing::H;

using testing::MakeJID;

// Restores the usual buffer after a test that shrank it.
class EncoderBufferTest : public ::testing::Test {
 protected:
  void TearDown() override { internal::ResetEncoderBuffer(0); }
};

// One node with every kind of item, in attributes and content, a raw text
// longer than the room kept for bounded writes, and a node whose list
// header becomes list16 (its tag and attributes move up by one byte).
Node EveryKind() {
  AttrMap many;
  for (int i = 0; i < 130; ++i) many.Set("a" + std::to_string(i), std::to_string(i * 7919));
  Nodes children{
      Node{"0", {{"id", "1"}}, {}},
      Node{"many", many, Bytes(std::vector<uint8_t>(40, 0x11))},
      Node{"enc", {{"v", "2"}, {"type", "pkmsg"}}, Bytes(std::vector<uint8_t>(700, 0xA5))},
      Node{"x-" + std::string(300, 'q'), {{std::string(290, 'n'), std::string(310, 'v')}}, {}},
      Node{"list", {}, Nodes{}},
  };
  for (int i = 0; i < 5; ++i) {
    children.push_back(Node{"item", {{"n", i}}, std::string(120, static_cast<char>('a' + i))});
  }
  return Node{"message",
              {{"from", MakeJID("120363025246125486", "g.us")},
               {"participant", MakeJID("6281234567890", "s.whatsapp.net", 7)},
               {"lid", MakeJID(std::string(127, '9'), "lid", 3)},
               {"hosted", MakeJID("123", "hosted", 4, 9)},
               {"msgr", MakeJID("1234567", "msgr", 258)},
               {"interop", MakeJID(std::string(200, 'u'), "interop", 1, 0, 2)},
               {"pair", MakeJID("", "g.us")},
               {"id", std::string("3EB0C767D26E5A9D") + "0A73"},
               {"t", int64_t{1700000000}},
               {"count", uint32_t{42}},
               {"neg", int32_t{-5}},
               {"big", uint64_t{18446744073709551615ull}},
               {"flag", true},
               {"off", false},
               {"notify", std::string("Budi ") + "Santoso"},
               {"packed", std::string(127, '5')},
               {"raw", std::string(128, '5')},
               {"blob", Bytes(std::vector<uint8_t>(300, 0x5A))},
               {"empty", ""},
               {"type", "text"}},
              children};
}

TEST_F(EncoderBufferTest, SameBytesWhateverTheStartingSize) {
  const Node node = EveryKind();
  internal::ResetEncoderBuffer(1 << 16);
  const std::vector<uint8_t> want = Marshal(node);
  const std::vector<uint8_t> prefix = H("AB CD");
  // The usual buffer holds the whole node: the reference is written without
  // growing.
  ASSERT_GT(want.size(), 4000u);
  ASSERT_LT(want.size(), 8000u);
  for (size_t capacity = 1; capacity < want.size() + 600; ++capacity) {
    internal::ResetEncoderBuffer(capacity);
    const std::vector<uint8_t> got = Marshal(node);
    ASSERT_EQ(got, want) << "starting size " << capacity;
    // Appending after what the caller's vector holds, from the same size.
    internal::ResetEncoderBuffer(capacity);
    std::vector<uint8_t> out = prefix;
    EncodeNode(node, out);
    ASSERT_EQ(out, Cat(prefix, std::vector<uint8_t>(want.begin() + 1, want.end())))
        << "starting size " << capacity;
  }
}

// A buffer grown for a big payload is given back after the encoding; the
// encodings after it, small and big, are unaffected.
TEST_F(EncoderBufferTest, BigPayloadThenSmallNodes) {
  const Node small{"iq", {{"type", "get"}, {"id", "7777"}}, {}};
  const std::vector<uint8_t> small_want = H("00 F8 05 19 04 29 08 FF 02 77 77");
  EXPECT_EQ(Marshal(small), small_want);
  std::vector<uint8_t> big_bytes(3 << 20);
  for (size_t i = 0; i < big_bytes.size(); ++i) big_bytes[i] = static_cast<uint8_t>(i * 131);
  const Node big{"iq", {{"id", "7777"}}, Bytes(big_bytes)};
  const std::vector<uint8_t> big_want =
      Cat(H("00 F8 04 19 08 FF 02 77 77 FE 00 30 00 00"), big_bytes);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(Marshal(big) == big_want) << "round " << round;
    EXPECT_EQ(Marshal(small), small_want) << "round " << round;
  }
}

// Byte strings a length header cannot carry stop the encoder before it
// grows its buffer for them (the bytes are never read: the view below
// claims more than it holds).
TEST_F(EncoderBufferTest, OversizedBytesStopBeforeGrowing) {
  auto owner = std::make_shared<std::vector<uint8_t>>(16);
  const size_t size = (size_t{1} << 31) - 1;
  const Node content{"iq", {}, Bytes::View(owner, owner->data(), size)};
  EXPECT_DEATH((void)Marshal(content), "length is too large: 2147483647");
  const Node attribute{"iq", {{"blob", Bytes::View(owner, owner->data(), size + 1)}}, {}};
  EXPECT_DEATH((void)Marshal(attribute), "length is too large: 2147483648");
}

// TryMarshal refuses what the wire cannot hold with an error instead of
// stopping, at each place a count or length is written, and leaves the
// thread's encoder ready for the next node.
TEST_F(EncoderBufferTest, TryMarshalRefusesSizesTheWireCannotHold) {
  auto owner = std::make_shared<std::vector<uint8_t>>(16);
  const size_t max_length = (size_t{1} << 31) - 2;
  auto children = [](size_t n) { return Nodes(n, Node{"item", {}, {}}); };
  auto attributes = [](size_t n) {
    AttrMap m;  // the names are distinct: no search per name
    m.reserve(n);
    for (size_t i = 0; i < n; ++i) m.AppendUnchecked("a" + std::to_string(i), "v");
    return m;
  };
  struct Case {
    const char* name;
    Node node;
    std::string error;  // empty: encodes
  };
  const std::vector<Case> cases{
      {"65535 children", Node{"list", {}, children(65535)}, ""},
      {"65536 children", Node{"list", {}, children(65536)}, "list is too large: 65536"},
      {"65536 grandchildren", Node{"iq", {}, Nodes{Node{"list", {}, children(65536)}}},
       "list is too large: 65536"},
      {"70000 children in a later sibling",
       Node{"iq", {}, Nodes{Node{"a", {}, {}}, Node{"list", {}, children(70000)}}},
       "list is too large: 70000"},
      {"tag and 32767 attributes", Node{"n", attributes(32767), {}}, ""},
      {"tag, 32767 attributes and content",
       Node{"n", attributes(32767), Bytes(std::vector<uint8_t>{1})}, "list is too large: 65536"},
      {"tag and 32768 attributes", Node{"n", attributes(32768), {}}, "list is too large: 65537"},
      {"content of 2^31 - 1 bytes",
       Node{"iq", {}, Bytes::View(owner, owner->data(), max_length + 1)},
       "length is too large: 2147483647"},
      {"attribute of 2^31 bytes",
       Node{"iq", {{"blob", Bytes::View(owner, owner->data(), max_length + 2)}}, {}},
       "length is too large: 2147483648"},
  };
  const Node small{"iq", {{"id", "1"}}, {}};
  const std::vector<uint8_t> small_want = Marshal(small);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TryMarshal(c.node);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, Marshal(c.node));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(
          got.error().Is(c.error.starts_with("list") ? ErrListTooLarge() : ErrLengthTooLarge()));
    }
    auto next = TryMarshal(small);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(*next, small_want);
  }
}

// Each thread has its own buffer: threads encoding different nodes at the
// same time each get their own node's bytes.
TEST_F(EncoderBufferTest, ThreadsKeepTheirOwnBuffer) {
  std::vector<Node> nodes;
  std::vector<std::vector<uint8_t>> want;
  for (int t = 0; t < 4; ++t) {
    nodes.push_back(Node{
        "enc",
        {{"v", "2"}, {"type", t % 2 ? "msg" : "pkmsg"}},
        Bytes(std::vector<uint8_t>(500 + 997 * static_cast<size_t>(t), static_cast<uint8_t>(t)))});
    want.push_back(Marshal(nodes.back()));
  }
  std::vector<int> mismatches(nodes.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < nodes.size(); ++t) {
    threads.emplace_back([&, t] {
      // Small starting sizes make each thread grow its buffer while the
      // others write theirs.
      internal::ResetEncoderBuffer(64 + 32 * t);
      for (int i = 0; i < 2000; ++i) {
        if (Marshal(nodes[t]) != want[t]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < nodes.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace binary
