// Frame reassembly without a network.
#include "socket/frame_assembler.h"

#include <gtest/gtest.h>

#include "tests/socket/test_support.h"

namespace {

using testsupport::Pattern;
using testsupport::WithLength;
using transport::Frame;


TEST(FrameAssembler, WholeFramesShareTheMessageBuffer) {
  std::vector<Frame> got;
  transport::FrameAssembler a(util::NoopLogger(), [&](Frame f) { got.push_back(std::move(f)); });
  util::Bytes both = WithLength(Pattern(4));
  util::Bytes second = WithLength(Pattern(6));
  both.resize(both.size() + second.size());
  // resize has already added room for the second frame at the end, so counting back from end()
  // gives the place where the first one stops. With three length bytes, the first takes 7 bytes
  // and the second fills bytes 7 to 15.
  std::copy(second.begin(), second.end(), both.end() - second.size());
  auto msg = std::make_shared<const util::Bytes>(std::move(both));
  a.Feed(msg);
  ASSERT_EQ(got.size(), 2u);
  // Equal contents would not reveal a copy; only the buffer's identity does.
  EXPECT_TRUE(got[0].SharesBuffer(msg.get()));
  EXPECT_TRUE(got[1].SharesBuffer(msg.get()));
  EXPECT_EQ(got[1].ToVector(), Pattern(6));
  EXPECT_FALSE(a.InFrame());
  EXPECT_EQ(a.PendingHeaderSize(), 0u);
}

}  // namespace
