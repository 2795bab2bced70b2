// Requests to the service ("iq" elements answered by id) and the errors
// they end with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "binary/node.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"

namespace client {

// The default time a request waits for its answer.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{75};

enum class InfoQueryType { kGet, kSet };
const char* InfoQueryTypeString(InfoQueryType t);

// One request. Empty To and Target are left out of the element; an empty ID
// is generated; a zero Timeout means kDefaultRequestTimeout; no Context
// means never cancelled.
struct InfoQuery {
  std::string Namespace;
  InfoQueryType Type = InfoQueryType::kGet;
  types::JID To;
  types::JID Target;
  std::string ID;
  binary::Value Content;
  util::Duration Timeout{0};
  bool NoRetry = false;
  std::optional<util::Context> Context;
};

using NodePtr = std::shared_ptr<const binary::Node>;

// The service answered a request with an error, or with something that is
// not an answer. A plain value; ToError makes the error value, which
// AsIQError finds again anywhere in a chain.
struct IQError {
  int Code = 0;
  std::string Text;
  NodePtr ErrorNode;  // the "error" child, if any
  NodePtr RawNode;    // the whole answer

  // "info query returned status %d: %s" when Code is set; else the log text
  // of ErrorNode or of RawNode; else "unknown info query error".
  std::string Error() const;
  util::Error ToError() const;
  // Both codes non-zero with equal code and text, or else both with an
  // error node whose log texts are equal.
  bool Matches(const IQError& other) const;
};

const IQError* AsIQError(const util::Error& err);

// The two answers callers compare with.
const util::Error& ErrIQForbidden();     // 403 "forbidden"
const util::Error& ErrIQItemNotFound();  // 404 "item-not-found"

// An error for people (HumanError) that keeps the service's answer
// (IQError) reachable: it matches what HumanError matches and unwraps to
// IQError.
class WrappedIQError : public util::ErrorBase {
 public:
  WrappedIQError(util::Error human, util::Error iq) : HumanError(std::move(human)), IQErr(std::move(iq)) {}
  util::Error HumanError;
  util::Error IQErr;

  std::string Text() const override { return HumanError.Message(); }
  std::vector<util::Error> Causes() const override { return {IQErr}; }
  bool Is(const util::ErrorBase& target) const override;
};
util::Error WrapIQError(const util::Error& human, const util::Error& iq);

// An expected child element was not in an answer.
class ElementMissingError : public util::ErrorBase {
 public:
  ElementMissingError(std::string tag, std::string in) : Tag(std::move(tag)), In(std::move(in)) {}
  std::string Tag;
  std::string In;
  std::string Text() const override;
};
util::Error NewElementMissingError(std::string tag, std::string in);

// The connection went away before the answer came. Two such errors match
// when their actions are equal.
class DisconnectedError : public util::ErrorBase {
 public:
  DisconnectedError(std::string action, NodePtr node) : Action(std::move(action)), Node(std::move(node)) {}
  std::string Action;
  NodePtr Node;
  std::string Text() const override;
  bool Is(const util::ErrorBase& target) const override;
};
util::Error NewDisconnectedError(std::string action, NodePtr node);

// Builds the IQError of an answer: RawNode the answer; with an "error"
// child, that child and its optional "code" and "text" attributes.
IQError ParseIQError(const binary::Node& answer);

// "info query timed out"
const util::Error& ErrIQTimedOut();
// "websocket not connected"
const util::Error& ErrNotConnected();
// "client is nil"
const util::Error& ErrClientIsNil();

// The node that stands for a connection that went away ("xmlstreamend").
const binary::Node& StreamEndNode();
// True for the stream-end node and for any "stream:error".
bool IsDisconnectNode(const binary::Node& node);

}  // namespace client
