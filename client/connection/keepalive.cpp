// Keepalive: a "w:p" ping at a random interval; failures are reported and,
// after long enough without success, force a reconnect.
#include <random>

#include "client/client_impl.h"
#include "util/format.h"

namespace client {

namespace {

std::chrono::milliseconds RandomInterval(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Also keeps the bounds below valid, since a distribution whose lower bound exceeds its upper
  // one is undefined.
  if (max <= min) return min;
  // The upper bound is exclusive: 20000 and 30000 give 20000 to 29999.
  std::uniform_int_distribution<int64_t> dist(min.count(), max.count() - 1);
  return std::chrono::milliseconds(dist(rng));
}

types::Time Now() { return std::chrono::system_clock::now(); }

}  // namespace

std::chrono::milliseconds keepAliveInterval(const ClientTimings& t) {
  return RandomInterval(t.KeepAliveIntervalMin, t.KeepAliveIntervalMax);
}

void ClientImpl::keepAliveLoop(const util::Context& ctx) {
  // Counts the start of the loop as a success, so the failure time has a starting point before the
  // first answer.
  types::Time last_success = Now();
  int error_count = 0;
  for (;;) {
    if (ctx.WaitFor(keepAliveInterval(Timings))) return;
    InfoQuery q;
    q.Namespace = "w:p";
    q.Type = InfoQueryType::kGet;
    q.To = types::ServerJID();
    bool ok = false;
    auto sent = sendIQAsyncAndGetData(q);
    if (!sent.ok()) {
      Log->Warnf("Failed to send keepalive: {}", sent.error());
    } else {
      binary::Node answer;
      switch (sent->waiter->RecvFor(ctx, answer, Timings.KeepAliveResponseDeadline)) {
        case util::ChanStatus::kOk:
        case util::ChanStatus::kClosed:
          ok = true;  // an answer of any kind
          break;
        case util::ChanStatus::kTimeout:
          Log->Warnf("Keepalive timed out");
          break;
        default:
          return;  // the connection ended
      }
    }
    if (!ok) {
      ++error_count;
      auto evt = std::make_shared<events::KeepAliveTimeout>();
      evt->ErrorCount = error_count;
      evt->LastSuccess = last_success;
      dispatchEventAsync(evt);
      // With automatic reconnect off, the loop keeps pinging and reporting failures for as long as
      // the connection lasts.
      if (EnableAutoReconnect.load() && Now() - last_success > Timings.KeepAliveMaxFailTime) {
        Log->Debugf("Forcing reconnect due to keepalive failure");
        // Not Disconnect, which would cancel the reconnect scope and make autoReconnect give up at
        // once. This loop ends here because a successful connect starts a new one.
        disconnectSocket();
        startAutoReconnect();
        return;
      }
    } else {
      // The count covers consecutive failures, so the restored event is sent once per run of
      // failures and not after every answer.
      if (error_count > 0) {
        error_count = 0;
        dispatchEventAsync(std::make_shared<events::KeepAliveRestored>());
      }
      last_success = Now();
    }
  }
}

}  // namespace client
