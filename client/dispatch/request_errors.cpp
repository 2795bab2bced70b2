// The error values of requests and their matching rules.
#include "binary/attr_utility.h"
#include "client/dispatch/request.h"
#include "util/format.h"

namespace client {

namespace {

// Turns failed requests into util::Error values and decides when two of them count as equal.
// ParseIQError copies an error answer into a plain IQError, ToError wraps that in the file-local
// IQErrorImpl, and AsIQError digs it out of a chain again. Matching runs through the Is overrides,
// which first check the target's concrete type and then compare contents. The fixed errors and the
// stream-end node are function-local statics, built on first use and shared by all callers.
class IQErrorImpl : public util::ErrorBase {
 public:
  explicit IQErrorImpl(IQError v) : v_(std::move(v)) {}
  std::string Text() const override { return v_.Error(); }
  bool Is(const util::ErrorBase& target) const override {
    auto* other = dynamic_cast<const IQErrorImpl*>(&target);
    return other != nullptr && v_.Matches(other->v_);
  }
  const IQError& value() const { return v_; }

 private:
  IQError v_;
};

// True when the chain that starts at target contains err (by identity or by
// err's own matching rule seen from target's side).
bool ChainContains(const util::ErrorBase& target, const util::Error& err) {
  // An ok HumanError stands for no error at all, so it matches nothing.
  if (err.ok()) return false;
  if (&target == err.get()) return true;
  // The question is put to the target, so the target's own rule decides; the loop below then
  // searches what the target wraps.
  if (target.Is(*err.get())) return true;
  for (const util::Error& c : target.Causes()) {
    if (c.Is(err)) return true;
  }
  return false;
}

}  // namespace

const char* InfoQueryTypeString(InfoQueryType t) { return t == InfoQueryType::kSet ? "set" : "get"; }

std::string IQError::Error() const {
  if (Code != 0) return fmt::format("info query returned status {}: {}", Code, Text);
  if (ErrorNode)
    return fmt::format("info query returned unknown error: {}", ErrorNode->XMLString());
  if (RawNode)
    return fmt::format("info query returned unexpected response: {}", RawNode->XMLString());
  return "unknown info query error";
}

util::Error IQError::ToError() const { return util::Error(std::make_shared<IQErrorImpl>(*this)); }

// Texts count as well as codes: 404 "item-not-found" matches ErrIQItemNotFound, but 404 with
// another text does not. RawNode is never compared, so two errors that hold only a RawNode do not
// match.
bool IQError::Matches(const IQError& other) const {
  if (Code != 0 && other.Code != 0) return Code == other.Code && Text == other.Text;
  if (ErrorNode && other.ErrorNode) return ErrorNode->XMLString() == other.ErrorNode->XMLString();
  return false;
}

// The pointer leads into the error object itself, so the caller must keep the error alive while
// using it.
const IQError* AsIQError(const util::Error& err) {
  auto* impl = err.As<IQErrorImpl>();
  return impl ? &impl->value() : nullptr;
}

const util::Error& ErrIQForbidden() {
  static const util::Error e = IQError{403, "forbidden", nullptr, nullptr}.ToError();
  return e;
}

const util::Error& ErrIQItemNotFound() {
  static const util::Error e = IQError{404, "item-not-found", nullptr, nullptr}.ToError();
  return e;
}

// Only the HumanError side is compared here; the IQError side is reached through Causes.
bool WrappedIQError::Is(const util::ErrorBase& target) const { return ChainContains(target, HumanError); }

util::Error WrapIQError(const util::Error& human, const util::Error& iq) {
  return util::Error(std::make_shared<WrappedIQError>(human, iq));
}

std::string ElementMissingError::Text() const {
  return fmt::format("missing <{}> element in {}", Tag, In);
}

util::Error NewElementMissingError(std::string tag, std::string in) {
  return util::Error(std::make_shared<ElementMissingError>(std::move(tag), std::move(in)));
}

std::string DisconnectedError::Text() const {
  return fmt::format("websocket disconnected before {} returned response", Action);
}

// The node is ignored. The action "info query (retry)" that retryFrame builds does not match a
// plain "info query".
bool DisconnectedError::Is(const util::ErrorBase& target) const {
  auto* other = dynamic_cast<const DisconnectedError*>(&target);
  return other != nullptr && other->Action == Action;
}

util::Error NewDisconnectedError(std::string action, NodePtr node) {
  return util::Error(std::make_shared<DisconnectedError>(std::move(action), std::move(node)));
}

IQError ParseIQError(const binary::Node& answer) {
  IQError e;
  e.RawNode = std::make_shared<binary::Node>(answer);
  if (auto child = answer.GetOptionalChildByTag("error")) {
    auto ag = child->AttrGetter();
    e.Code = static_cast<int>(ag.OptionalInt("code"));
    e.Text = ag.OptionalString("text");
    // The child is moved from last, after its attributes have been read.
    e.ErrorNode = std::make_shared<binary::Node>(std::move(*child));
  }
  return e;
}

const util::Error& ErrIQTimedOut() {
  static const util::Error e = util::Error::New("info query timed out");
  return e;
}

const util::Error& ErrNotConnected() {
  static const util::Error e = util::Error::New("websocket not connected");
  return e;
}

const util::Error& ErrClientIsNil() {
  static const util::Error e = util::Error::New("client is nil");
  return e;
}

const binary::Node& StreamEndNode() {
  static const binary::Node n{"xmlstreamend", {}, {}};
  return n;
}

bool IsDisconnectNode(const binary::Node& node) {
  return node.Tag == "xmlstreamend" || node.Tag == "stream:error";
}

}  // namespace client
