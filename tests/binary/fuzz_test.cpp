// Feeds the decoder thousands of mutated valid payloads: whatever the bytes,
// decoding must end in a node or an error, never a crash or a read outside
// the buffer (scripts/test.sh runs it under AddressSanitizer).
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "binary/attr_utility.h"
#include "binary/codec.h"
#include "types/jid.h"

namespace binary {
namespace {

// The fields are set directly, with no text to parse, so a seed can pair an agent with a device or
// leave the user empty. Integrator keeps its default; the interop seed sets it by hand.
types::JID J(std::string user, std::string server, uint16_t device = 0, uint8_t agent = 0) {
  types::JID j;
  j.User = std::move(user);
  j.Server = std::move(server);
  j.Device = device;
  j.RawAgent = agent;
  return j;
}

// Returns two payloads per node, the plain one followed by its compressed twin, so four nodes give
// eight seeds with the compressed ones at odd indices.
std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<Node> nodes;
  Nodes encs;
  // The three payloads are 200, 250 and 300 bytes long, filled with 0, 37 and 74, so byte contents
  // fall on both sides of a 255-byte length.
  for (int i = 0; i < 3; ++i) {
    encs.push_back(Node{"enc", {{"v", "2"}, {"type", i ? "msg" : "pkmsg"}},
                        Bytes(std::vector<uint8_t>(200 + 50 * i, static_cast<uint8_t>(i * 37)))});
  }
  nodes.push_back(Node{"message",
                       {{"from", J("6281234567890", "s.whatsapp.net", 12)},
                        {"id", "3EB0C767D26E5A9D0A73"},
                        {"type", "text"},
                        {"t", "1700000000"},
                        {"notify", "Budi"},
                        {"participant", J("123", "lid", 3)}},
                       encs});
  nodes.push_back(Node{"iq",
                       {{"to", J("", "s.whatsapp.net")}, {"type", "get"}, {"xmlns", "w:p"}},
                       Nodes{Node{"ping", {}, {}}}});
  nodes.push_back(Node{"receipt",
                       {{"to", J("1234-5678", "g.us")},
                        {"from", J("77", "msgr", 300)},
                        {"recipient", J("88", "hosted", 1, 9)},
                        {"id", std::string(150, 'q')}},
                       Nodes{Node{"list", {}, Nodes{Node{"item", {{"id", "ABCDEF0123"}}, {}}}},
                             Node{"x", {}, "12-34.5"}}});
  types::JID interop = J("99", "interop", 7);
  interop.Integrator = 3;
  nodes.push_back(Node{"notification", {{"from", interop}}, Bytes(std::vector<uint8_t>(300, 9))});

  std::vector<std::vector<uint8_t>> seeds;
  for (const Node& n : nodes) {
    std::vector<uint8_t> plain = Marshal(n);
    seeds.push_back(plain);
    // The same node compressed.
    uLongf zlen = compressBound(plain.size() - 1);
    // One byte more than the zlib bound, because the flags byte stays outside the compressed
    // stream. The value 2 marks the body as compressed, and the + 1 offsets below skip the flags
    // byte that Marshal put in front of the plain form.
    std::vector<uint8_t> z(zlen + 1);
    z[0] = 2;
    compress(z.data() + 1, &zlen, plain.data() + 1, plain.size() - 1);
    // compress() has overwritten zlen with the real size, so this cuts off the unused tail of the
    // bound; otherwise zero bytes would follow the stream in the seed.
    z.resize(zlen + 1);
    seeds.push_back(z);
  }
  return seeds;
}

// Searches depth first through node lists held in attributes as well as through children, since a
// mutated payload can decode to a node in either place. The main test uses it to leave such trees
// out of the re-encoding check.
bool HasZeroTag(const Node& n) {
  if (n.Tag == "0") return true;
  for (const auto& [k, v] : n.Attrs) {
    if (const Nodes* list = v.AsNodes()) {
      for (const Node& c : *list) {
        if (HasZeroTag(c)) return true;
      }
    }
  }
  for (const Node& c : n.GetChildren()) {
    if (HasZeroTag(c)) return true;
  }
  return false;
}

// Applies one to four edits in place, each picked with equal chance from seven kinds. An earlier
// round may empty the buffer, so the later ones must cope with that, and the result may be empty
// too.
void Mutate(std::vector<uint8_t>& b, std::mt19937& rng) {
  // Both ends are included: pick(3) gives 0 to 3. Hence size() - 1 where an existing byte is
  // addressed and size() where an insertion point or a new length is wanted. On an empty buffer
  // size() - 1 would wrap around, which the empty() checks prevent.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
  static const uint8_t kMarkers[] = {0,   1,   2,   235, 236, 239, 240, 244, 245, 246,
                                     247, 248, 249, 250, 251, 252, 253, 254, 255, 0x7F};
  const int rounds = 1 + static_cast<int>(pick(3));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(6)) {
      case 0:  // flip bits
        if (!b.empty()) b[pick(b.size() - 1)] ^= static_cast<uint8_t>(1 << pick(7));
        break;
      case 1:  // a wire marker somewhere
        if (!b.empty()) b[pick(b.size() - 1)] = kMarkers[pick(std::size(kMarkers) - 1)];
        break;
      case 2:  // random byte
        if (!b.empty()) b[pick(b.size() - 1)] = static_cast<uint8_t>(pick(255));
        break;
      case 3:  // truncate
        // The new length can be anything from 0 to the current size, so this may drop the whole
        // payload or leave it as it was.
        b.resize(pick(b.size()));
        break;
      case 4: {  // delete a range
        if (b.empty()) break;
        size_t at = pick(b.size() - 1);
        // Capped at the bytes left after the start: with 10 bytes and at = 7, at most 3 go,
        // whatever pick(16) gave. A draw of 0 deletes nothing.
        size_t n = std::min(b.size() - at, pick(16));
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        break;
      }
      case 5: {  // insert random bytes
        size_t at = pick(b.size());
        size_t n = 1 + pick(8);
        for (size_t i = 0; i < n; ++i) {
          // The iterator is rebuilt from the index on each pass because an insertion can
          // reallocate the vector. The position stays put, so the new bytes end up in reverse
          // order of drawing.
          b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(pick(255)));
        }
        break;
      }
      default: {  // duplicate a range
        if (b.empty()) break;
        size_t at = pick(b.size() - 1);
        size_t n = std::min(b.size() - at, pick(32));
        // Copied out first, since a vector may not be given iterators into itself as the range to
        // insert.
        std::vector<uint8_t> piece(b.begin() + static_cast<long>(at),
                                   b.begin() + static_cast<long>(at + n));
        b.insert(b.begin() + static_cast<long>(pick(b.size())), piece.begin(), piece.end());
      }
    }
  }
}

// The seeds must decode unmodified before the loop starts; otherwise a broken seed would look like
// a rejected mutation. The generator has a fixed seed, so a failing iteration comes back on the
// next run with the same standard library.
TEST(DecoderFuzzTest, MutatedPayloadsNeverCrash) {
  const auto seeds = Seeds();
  for (const auto& s : seeds) {
    auto body = Unpack(Bytes(s));
    ASSERT_TRUE(body.ok());
    ASSERT_TRUE(Unmarshal(*body).ok());
  }
  std::mt19937 rng(7);
  int decoded = 0, failed = 0;
  for (int i = 0; i < 100000; ++i) {
    // Takes a copy, as Mutate edits in place. The index walks the eight seeds in turn, giving each
    // 12500 of the 100000 rounds.
    std::vector<uint8_t> input = seeds[static_cast<size_t>(i) % seeds.size()];
    Mutate(input, rng);
    // Exact-size heap buffer so a read past the end is caught by ASan.
    auto buffer = std::make_shared<std::vector<uint8_t>>(input);
    buffer->shrink_to_fit();
    auto body = Unpack(Bytes(std::shared_ptr<const std::vector<uint8_t>>(buffer)));
    // A damaged compressed stream can already stop here, before the node decoder sees it. Either
    // stage may refuse the input, but the error has to say something.
    if (!body.ok()) {
      EXPECT_FALSE(body.error().Message().empty());
      ++failed;
      continue;
    }
    auto node = Unmarshal(*body);
    if (!node.ok()) {
      EXPECT_FALSE(node.error().Message().empty());
      ++failed;
      continue;
    }
    ++decoded;
    // Whatever decoded can be logged, read and sent again.
    EXPECT_FALSE(node->XMLString().empty());
    AttrUtility ag = node->AttrGetter();
    ag.OptionalString("id");
    ag.OptionalJID("from");
    ag.OptionalUnixTime("t");
    std::vector<uint8_t> again = Marshal(*node);
    // Compares the second encoding with the first, not with the mutated input: the input may spell
    // a value in a form Marshal would not choose, while Marshal's own output must decode and
    // encode back to the same bytes. That output starts with a flags byte, so it passes through
    // Unpack first.
    if (!HasZeroTag(*node)) {
      auto re = Unmarshal(*Unpack(Bytes(again)));
      ASSERT_TRUE(re.ok()) << re.error().Message() << " for " << node->XMLString();
      EXPECT_EQ(Marshal(*re), again);
    }
  }
  // The mutations must exercise both outcomes.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(failed, 100);
}

TEST(DecoderFuzzTest, RandomBytesNeverCrash) {
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> input(std::uniform_int_distribution<size_t>(0, 64)(rng));
    for (auto& x : input) x = static_cast<uint8_t>(rng());
    // These inputs go straight to Unmarshal, so there is no flags byte and this is the first byte
    // the node decoder reads. It is held to two values and the rest stays random; an input of
    // length 0 is left empty.
    if (!input.empty()) input[0] = static_cast<uint8_t>(0xF8 + (rng() % 2));
    auto buffer = std::make_shared<const std::vector<uint8_t>>(input);
    auto node = Unmarshal(Bytes(buffer));
    // Both outcomes are accepted and failures are not counted; a node that does decode must still
    // be printable.
    if (node.ok()) {
      EXPECT_FALSE(node->XMLString().empty());
    }
  }
}

}  // namespace
}  // namespace binary
