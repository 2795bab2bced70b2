// Requests: "iq" elements with a fresh id, answered by an element with the
// same id. A request ends with its answer, its context's error, a time-out
// or a DisconnectedError; one interrupted by a lost connection is resent
// once over the next connection.
#include "client/client_impl.h"
#include "util/format.h"

namespace client {

namespace {

util::Duration EffectiveTimeout(util::Duration t) {
  return t == util::Duration::zero() ? std::chrono::duration_cast<util::Duration>(kDefaultRequestTimeout) : t;
}

// Waits for the answer on the waiter. An empty result with a null error
// never happens: the node is set exactly when the error is null.
util::Error WaitAnswer(util::Channel<binary::Node>& waiter, const std::optional<util::Context>& ctx,
                       util::Duration timeout, bool limited, binary::Node& out) {
  util::Context c = ctx ? *ctx : util::Context::Background();
  std::optional<util::TimePoint> until;
  if (limited) until = util::Clock::now() + timeout;
  switch (waiter.Recv(c, out, until)) {
    case util::ChanStatus::kOk:
      return {};
    case util::ChanStatus::kTimeout:
      return ErrIQTimedOut();
    case util::ChanStatus::kCanceled:
      return !c.Err().ok() ? c.Err() : util::ErrCanceled();
    default:
      // Closed without a node: the connection went away while the queue was
      // full, which a one-answer waiter never is; treat it as a stream end.
      out = StreamEndNode();
      return {};
  }
}

}  // namespace

std::string ClientImpl::generateRequestID() {
  return uniqueID_ + std::to_string(idCounter_.fetch_add(1) + 1);
}

util::Result<ClientImpl::AsyncIQ> ClientImpl::sendIQAsyncAndGetData(InfoQuery& query) {
  if (query.ID.empty()) query.ID = generateRequestID();
  auto waiter = addResponseWaiter(query.ID);
  binary::AttrMap attrs{
      {"id", query.ID},
      {"xmlns", query.Namespace},
      {"type", InfoQueryTypeString(query.Type)},
  };
  if (!query.To.IsEmpty()) attrs.Set("to", query.To);
  if (!query.Target.IsEmpty()) attrs.Set("target", query.Target);
  auto data = sendNodeAndGetData(binary::Node{"iq", std::move(attrs), query.Content});
  if (!data.ok()) {
    cancelResponse(query.ID);
    return data.error();
  }
  return AsyncIQ{std::move(waiter), std::move(data).value()};
}

util::Result<binary::Node> ClientImpl::sendIQ(InfoQuery query) {
  auto sent = sendIQAsyncAndGetData(query);
  if (!sent.ok()) return sent.error();
  const util::Duration timeout = EffectiveTimeout(query.Timeout);
  binary::Node res;
  if (util::Error err = WaitAnswer(*sent->waiter, query.Context, timeout, true, res); !err.ok())
    return err;
  if (IsDisconnectNode(res)) {
    if (query.NoRetry) {
      return NewDisconnectedError("info query", std::make_shared<binary::Node>(std::move(res)));
    }
    auto retried = retryFrame("info query", query.ID, sent->data, res, query.Context, timeout);
    if (!retried.ok()) return retried.error();
    res = std::move(retried).value();
  }
  if (res.Tag == "iq") {
    const binary::Value* type = res.Attrs.Find("type");
    const std::string* t = type ? type->AsString() : nullptr;
    if (t && *t == "result") return res;
    if (t && *t == "error") return ParseIQError(res).ToError();
  }
  IQError unexpected;
  unexpected.RawNode = std::make_shared<binary::Node>(std::move(res));
  return unexpected.ToError();
}

util::Result<binary::Node> ClientImpl::retryFrame(
    const std::string& req_type, const std::string& id, const std::vector<uint8_t>& data,
    const binary::Node& orig, const std::optional<util::Context>& ctx, util::Duration timeout,
    const std::function<std::shared_ptr<void>()>& hold_while_writing) {
  auto orig_ptr = std::make_shared<binary::Node>(orig);
  if (isAuthErrorDisconnect(orig)) {
    Log->Debugf(
        "{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like an "
        "auth error",
        id, req_type, orig.XMLString());
    return NewDisconnectedError(req_type, orig_ptr);
  }
  Log->Debugf(
      "{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to retry...",
      id, req_type, orig.XMLString());
  if (!WaitForConnection(Timings.RequestRetryWait)) {
    Log->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", req_type, id);
    return NewDisconnectedError(req_type, orig_ptr);
  }
  std::shared_ptr<void> hold = hold_while_writing ? hold_while_writing() : nullptr;
  std::shared_ptr<transport::NoiseSocket> sock = currentSocket();
  if (!sock) return ErrNotConnected();
  auto waiter = addResponseWaiter(id);
  if (util::Error err = sock->SendFrame(data); !err.ok()) {
    cancelResponse(id);
    return err;
  }
  hold.reset();
  binary::Node res;
  if (util::Error err = WaitAnswer(*waiter, ctx, timeout, timeout > util::Duration::zero(), res);
      !err.ok())
    return err;
  if (IsDisconnectNode(res)) {
    Log->Debugf(
        "Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore",
        req_type, id, res.XMLString());
    return NewDisconnectedError(req_type + " (retry)", std::make_shared<binary::Node>(std::move(res)));
  }
  return res;
}

}  // namespace client
