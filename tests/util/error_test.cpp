/*
 * Checks Error as a nullable handle whose causes form a chain or, with several causes, a tree.
 * Wrapping adds text in front and keeps the cause findable by Is and As, while plain formatting
 * keeps only the text.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "tests/expect_ok.h"
#include "util/format.h"

namespace util {
namespace {

// An error type with its own matching rule: two separately made objects match when their codes are
// equal. A target of another type makes the cast null and does not match.
class CodeError : public ErrorBase {
 public:
  explicit CodeError(int code) : code_(code) {}
  std::string Text() const override { return fmt::format("code {}", code_); }
  bool Is(const ErrorBase& target) const override {
    auto t = dynamic_cast<const CodeError*>(&target);
    return t && t->code_ == code_;
  }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(Error, NullMeansSuccess) {
  Error e;
  EXPECT_OK(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "<nil>");
}

// Two errors with the same text stay distinct, so callers must compare with the very error that
// was returned or wrapped.
TEST(Error, FixedErrorsMatchByIdentityNotText) {
  Error a = Error::New("boom");
  Error b = Error::New("boom");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));
  Error wrapped = util::Wrap(a, "doing x");
  EXPECT_EQ(wrapped.Message(), "doing x: boom");
  EXPECT_TRUE(wrapped.Is(a));
  EXPECT_FALSE(wrapped.Is(b));
  Error twice = Error::Wrap(wrapped, "outer");
  EXPECT_EQ(twice.Message(), "outer: doing x: boom");
  EXPECT_TRUE(twice.Is(a));
}

TEST(Error, PercentVDoesNotWrap) {
  Error a = Error::New("boom");
  Error flat = util::NewError("doing x: {}", a);
  EXPECT_EQ(flat.Message(), "doing x: boom");
  EXPECT_FALSE(flat.Is(a));
}

TEST(Error, TypedErrorsUseTheirOwnRuleAndAs) {
  Error e404(std::make_shared<CodeError>(404));
  Error got = util::Wrap(Error(std::make_shared<CodeError>(404)), "request");
  EXPECT_TRUE(got.Is(e404));
  EXPECT_FALSE(got.Is(Error(std::make_shared<CodeError>(500))));
  // As looks through the wrapping and returns a pointer into got, which must stay alive while ce
  // is used.
  const CodeError* ce = got.As<CodeError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code(), 404);
  EXPECT_EQ(Error::New("x").As<CodeError>(), nullptr);
}

TEST(Error, SeveralWrappedCausesAndJoin) {
  Error a = Error::New("a"), b = Error::New("b");
  Error both = WithCauses(fmt::format("{} and {}", a, b), {a, b});
  EXPECT_EQ(both.Message(), "a and b");
  EXPECT_TRUE(both.Is(a));
  EXPECT_TRUE(both.Is(b));
  // Join drops null errors and puts the rest on separate lines; if all are null, the result is
  // success.
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(j.Is(b));
  EXPECT_TRUE(Join({Error(), Error()}).ok());
}

}  // namespace
}  // namespace util
