/*
 * Implements errors as shared immutable objects behind a small handle, where a null handle means
 * success. Wrap, Join and WithCauses build new objects that hold their causes' handles, and Is
 * searches the resulting tree through Unwrap.
 */
#include "util/error.h"

#include <cstdio>
#include <cstdlib>

namespace util {

std::vector<Error> ErrorBase::Causes() const { return {}; }
bool ErrorBase::Is(const ErrorBase&) const { return false; }

namespace {
class TextError : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class JoinedError : public ErrorBase {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};
}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Error::Wrap(const Error& cause, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += cause.Message();
  // The text is fixed now, but the cause's handle is kept too, so Is and As still find it.
  return Error(std::make_shared<WrappedError>(std::move(text), std::vector<Error>{cause}));
}

std::string Error::Message() const { return impl_ ? impl_->Text() : "<nil>"; }

std::vector<Error> Error::Unwrap() const { return impl_ ? impl_->Causes() : std::vector<Error>{}; }

bool Error::Is(const Error& target) const {
  // No error matches only no error; this also ends the search at a null cause.
  if (!impl_) return !target.impl_;
  if (!target.impl_) return false;
  if (impl_ == target.impl_) return true;
  if (impl_->Is(*target.impl_)) return true;
  for (const Error& c : Unwrap()) {
    if (c.Is(target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (!e.ok()) kept.push_back(std::move(e));
  }
  // Nothing but null errors yields success. Even a single kept error gets a new JoinedError around
  // it, so compare the result with Is, not ==.
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinedError>(std::move(kept)));
}

void Fatal(std::string_view message) {
  // About to abort: a failed write to stderr changes nothing.
  (void)std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  (void)std::fflush(stderr);
  std::abort();
}

// Causes are not added to the text, so it must already mention them.
Error WithCauses(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<WrappedError>(std::move(text), std::move(causes)));
}

}  // namespace util
