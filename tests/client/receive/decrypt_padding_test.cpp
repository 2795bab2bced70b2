// Padding removal of decrypted payloads.
#include <gtest/gtest.h>

#include "client/receive/decrypt.h"
#include "tests/expect_ok.h"

namespace client {
namespace {

// Runs one table of payloads through unpadMessage, where the last byte of a version 2 payload
// gives both the number and the value of the bytes to cut, then asks isValidPadding directly about
// two edge inputs.
TEST(PaddingTest, Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int version;
    std::optional<std::vector<uint8_t>> out;  // nothing: rejected
    // Compared only when the row is rejected; rows that succeed leave it empty.
    const char* error;
  };
  std::vector<Case> cases = {
      {"three bytes of 03 are cut", {'h', 'i', 3, 3, 3}, 2, std::vector<uint8_t>{'h', 'i'}, ""},
      {"02 03 is rejected",
       {'h', 'i', 2, 3},
       2,
       std::nullopt,
       "plaintext doesn't have expected padding"},
      {"a final 00 keeps the payload whole",
       {'h', 'i', 0},
       2,
       std::vector<uint8_t>{'h', 'i', 0},
       ""},
      {"padding longer than the payload is rejected",
       {5, 5},
       2,
       std::nullopt,
       "plaintext doesn't have expected padding"},
      {"all padding leaves nothing", {1}, 2, std::vector<uint8_t>{}, ""},
      {"empty payload", {}, 2, std::nullopt, "plaintext is empty"},
      {"version 3 has no padding", {'h', 'i', 3, 3}, 3, std::vector<uint8_t>{'h', 'i', 3, 3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unpadMessage(c.in, c.version);
    if (c.out) {
      ASSERT_OK(r.error());
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // A final zero is valid whatever stands before it, since it asks for no bytes to be cut. An
  // empty payload has no last byte to read a count from, so it is invalid.
  EXPECT_TRUE(isValidPadding(std::vector<uint8_t>{7, 0}));
  EXPECT_FALSE(isValidPadding(std::vector<uint8_t>{}));
}

}  // namespace
}  // namespace client
