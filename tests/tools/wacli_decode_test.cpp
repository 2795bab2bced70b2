/*
 * Checks that wacli's decode command turns a hex payload into the node's log text, and that it
 * reports bad input with the right exit code and message. Most tests marshal one sample node to
 * hex, run the command inside the test process with string streams, and compare code, output and
 * errors. The last test runs the built executable through a shell instead, which covers the
 * dispatch from its command line.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "binary/codec.h"
#include "tools/wacli/command.h"
#include "types/jid.h"
#include "util/format.h"

namespace {

binary::Node SampleNode() {
  types::JID from;
  from.User = "6281234567890";
  from.Device = 2;
  from.Server = "s.whatsapp.net";
  return binary::Node{
      "message",
      {{"from", from}, {"id", "3EB0C767D26E5A9D0A73"}, {"type", "text"}, {"t", "1700000000"}},
      binary::Nodes{binary::Node{"enc",
                                 {{"v", "2"}, {"type", "msg"}},
                                 binary::Bytes(std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF})}}};
}

struct CliRun {
  int code;
  std::string out, err;
};

CliRun Decode(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = wacli::RunDecode(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(WacliDecodeTest, PrintsLogTextOfCapturedPayload) {
  const binary::Node node = SampleNode();
  const std::string hex = util::HexEncode(binary::Marshal(node), true);
  CliRun r = Decode({hex});
  EXPECT_EQ(r.code, 0) << r.err;
  // Attributes print sorted by name, so t comes before type although the sample lists them the
  // other way round. The four content bytes print as lowercase hex.
  EXPECT_EQ(r.out,
            "<message from=\"6281234567890:2@s.whatsapp.net\" id=\"3EB0C767D26E5A9D0A73\" "
            "t=\"1700000000\" type=\"text\"><enc type=\"msg\" v=\"2\">deadbeef</enc></message>\n");
  EXPECT_EQ(r.out, node.XMLString() + "\n");
  // Hex dumps split by blanks are accepted too.
  EXPECT_EQ(Decode({hex.substr(0, 6), hex.substr(6)}).out, r.out);
}

TEST(WacliDecodeTest, InflatesCompressedPayloads) {
  std::vector<uint8_t> plain = binary::Marshal(SampleNode());
  // compressBound gives the largest size the result can take; compress then overwrites zlen with
  // the real size, which is why z is cut down afterwards.
  uLongf zlen = compressBound(plain.size());
  std::vector<uint8_t> z(zlen + 1);
  // The first byte is a flag outside the compressed data, and 2 marks a zlib body. The plain
  // payload has a flag byte of its own, so compression starts at plain.data() + 1.
  z[0] = 2;
  ASSERT_EQ(compress(z.data() + 1, &zlen, plain.data() + 1, plain.size() - 1), Z_OK);
  z.resize(zlen + 1);
  CliRun r = Decode({util::HexEncode(z)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, SampleNode().XMLString() + "\n");
}

TEST(WacliDecodeTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 2 means no usable hex was given, code 1 that the bytes did not decode. No argument and
  // one empty argument differ: the first prints the usage, the second is an empty payload. Adding
  // 19 to "00F801" completes a node, so the 00 after it is the one leftover byte. Tag 240 is the
  // final F0.
  const Case cases[] = {
      {{}, 2, "usage: wacli decode HEX\n"},
      {{"zz"}, 2, "invalid hex payload\n"},
      {{"F8F"}, 2, "invalid hex payload\n"},
      {{""}, 1, "unexpected EOF\n"},
      {{"00F801"}, 1, "unexpected EOF\n"},
      {{"00F8011900"}, 1, "1 leftover bytes after decoding\n"},
      {{"00F80219F0"}, 1, "invalid token with tag 240 at position 4\n"},
  };
  for (const Case& c : cases) {
    CliRun r = Decode(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The built executable dispatches to the command.
TEST(WacliDecodeTest, Executable) {
  const std::string hex = util::HexEncode(binary::Marshal(SampleNode()));
  // Joining standard error to the pipe makes the exact comparisons below cover both streams.
  std::string cmd = std::string(WACLI_PATH) + " decode " + hex + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 256> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose returns a wait status, not the bare exit code; 0 still means a normal exit with code 0.
  int status = pclose(p);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, SampleNode().XMLString() + "\n");

  p = popen((std::string(WACLI_PATH) + " decode 00F8 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  out.clear();
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  EXPECT_NE(pclose(p), 0);
  EXPECT_EQ(out, "unexpected EOF\n");
}

}  // namespace
