// The switchboard: every decrypted frame becomes a node that either answers
// a waiting request or goes to the handler of its tag. Handlers run one at
// a time in arrival order: on the reading thread itself when nothing is
// waiting before the node, else from the handler queue.
//
// This folder, client/dispatch/, moves nodes and events: frame routing and
// the handler queue, requests and their errors, the "iq"/"ib" handlers, the
// event handlers of applications and the client's task pool.
#include <algorithm>
#include <chrono>
#include <optional>

#include "binary/codec.h"
#include "client/client_impl.h"
#include "socket/noise_socket.h"
#include "util/duration.h"
#include "util/format.h"

namespace client {

void ClientImpl::handleFrame(util::Bytes payload) {
  binary::Bytes raw(std::move(payload));
  auto unpacked = binary::Unpack(raw);
  if (!unpacked.ok()) {
    Log->Warnf("Failed to decompress frame: {}", unpacked.error());
    Log->Debugf("Errored frame hex: {}", util::HexEncode(raw.span()));
    return;
  }
  auto node = binary::Unmarshal(*unpacked);
  if (!node.ok()) {
    Log->Warnf("Failed to decode node in frame: {}", node.error());
    Log->Debugf("Errored frame hex: {}", util::HexEncode(unpacked->span()));
    return;
  }
  recvLog->Debugf("{}", *node);
  if (node->Tag == "xmlstreamend") {
    if (!isExpectedDisconnect()) Log->Warnf("Received stream end frame");
    return;
  }
  if ((node->Tag == "iq" || node->Tag == "ack") && receiveResponse(*node)) return;
  if (nodeHandlers_.count(node->Tag) != 0) {
    if (!handleInline(*node)) queueForHandler(std::move(node).value());
    return;
  }
  if (node->Tag != "ack") Log->Debugf("Didn't handle WhatsApp node {}", node->Tag);
}

// Puts the node on the handler queue without waiting. When the queue is
// full, the node goes to an overflow list that one task drains into the
// queue as room appears: the reading of frames never waits, no node is
// lost, and only one pool worker ever waits for room (one waiting task per
// node could occupy every worker and starve the handlers that make room).
// Order is kept: while the drain runs, even with the list momentarily empty
// because it holds the node it is putting on the queue, arrivals go behind
// it on the list instead of taking room that appears in the queue first.
void ClientImpl::queueForHandler(binary::Node node) {
  {
    std::lock_guard<std::mutex> lk(laneMu_);
    ++laneQueued_;
  }
  std::lock_guard<std::mutex> lk(overflowMu_);
  if (!overflowDraining_) {
    if (handlerQueue_->TrySend(node) == util::ChanStatus::kOk) return;
  }
  if (handlerQueue_->Size() >= handlerQueue_->Capacity()) {
    Log->Warnf("Handler queue is full, message ordering is no longer guaranteed");
  }
  overflow_.push_back(std::move(node));
  if (overflowDraining_) return;
  overflowDraining_ = true;
  bool started = submitTask([this] {
    for (;;) {
      binary::Node next;
      {
        std::lock_guard<std::mutex> olk(overflowMu_);
        if (overflow_.empty()) {
          overflowDraining_ = false;
          return;
        }
        next = std::move(overflow_.front());
        overflow_.pop_front();
      }
      if (beforeOverflowSend) beforeOverflowSend();
      if (handlerQueue_->Send(lifetime_, std::move(next)) != util::ChanStatus::kOk) return;
    }
  });
  if (!started) overflowDraining_ = false;
}

// Runs the node's handler right here, on the thread that read the frame,
// when no handler runs and no node waits: the node costs no hand-over to
// another thread, and its data and the decryption's state stay in this
// core's caches. The socket's next frames go to another reader first
// (NoiseSocket::ReleaseReader), so a handler may wait for answers that
// arrive after its node. Nodes read meanwhile are queued and wait for this
// run to end, or for the loop's watch to give up on it past the wait limit.
// False, having done nothing, when the node must be queued.
bool ClientImpl::handleInline(const binary::Node& node) {
  util::TimePoint start;
  uint64_t run;
  {
    std::lock_guard<std::mutex> lk(laneMu_);
    if (laneQueued_ != 0 || inlineNode_ != nullptr) return false;
    start = util::Clock::now();
    run = ++inlineRun_;
    inlineStarted_ = start;
    inlineNode_ = &node;
  }
  // Claimed before the reader is released: the frames after this one are
  // read only once the claim is visible, so they queue behind it.
  if (!transport::NoiseSocket::ReleaseReader()) {
    endInline(run);
    return false;
  }
  runHandler(node);
  if (queuedNodes() == 0) flushBufferedClears(lifetime());
  const util::Duration took = util::Clock::now() - start;
  if (took > Timings.SlowHandlerWarning) {
    Log->Warnf("Node handling took {} for {}", took, node.XMLString());
  }
  endInline(run);
  return true;
}

size_t ClientImpl::queuedNodes() {
  std::lock_guard<std::mutex> lk(laneMu_);
  return laneQueued_;
}

void ClientImpl::endInline(uint64_t run) {
  {
    std::lock_guard<std::mutex> lk(laneMu_);
    // Given up on by the loop's watch: a later run may be the active one.
    if (inlineNode_ == nullptr || inlineRun_ != run) return;
    inlineNode_ = nullptr;
  }
  laneCv_.notify_all();
}

// What a connection's handler queue loop knows of the worker that runs its
// handlers. The worker marks each handler run here without waking anyone;
// the loop looks only when a run could have passed the wait limit.
struct ClientImpl::HandlerWorker {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;     // a handler is running
  util::TimePoint started;  // when it started
  std::shared_ptr<const binary::Node> node;
  bool abandoned = false;  // the loop stopped waiting for it
  bool finished = false;   // the worker ended (its connection did)
};

// One loop runs per connection, but nodes are handled one at a time across
// connections too: a loop whose connection ended keeps its turn while its
// last handler runs (up to the wait limit), and the next connection's loop
// takes the turn after it.
//
// Queued nodes run one after another on a worker thread of the loop's own,
// right where the node is taken off the queue, so a node costs no further
// hand-over. The loop itself only watches the time, for the worker's
// handler and for one running on a reading thread (handleInline): when a
// worker's handler has run for the wait limit it leaves that worker to
// finish in the background and starts a new worker for the nodes after it;
// a reading thread's handler past the limit is no longer waited for.
void ClientImpl::handlerQueueLoop(const util::Context& ctx) {
  Log->Debugf("Starting handler queue loop");
  bool turn = false;
  if (!handlerLoopTurn_->TryRecv()) {
    Log->Debugf("Waiting for the previous handler queue loop to finish");
    if (handlerLoopTurn_->Recv(ctx, turn) != util::ChanStatus::kOk) {
      Log->Debugf("Closing handler queue loop");
      return;
    }
  }
  struct GiveBack {
    util::Channel<bool>& turn;
    ~GiveBack() { (void)turn.TrySend(true); }  // one place, held by us: never full
  } give_back{*handlerLoopTurn_};

  auto worker = std::make_shared<HandlerWorker>();
  startLoop([this, ctx, worker] { handlerWorkerLoop(ctx, worker); });
  // The end of the client (not of the connection) cuts the watch short.
  // The callback may run after this loop returned: it owns what it uses.
  struct Watched {
    std::mutex mu;
    std::shared_ptr<HandlerWorker> worker;
  };
  auto watched = std::make_shared<Watched>();
  watched->worker = worker;
  const uint64_t link = lifetime_.OnCancel([watched] {
    std::shared_ptr<HandlerWorker> w;
    {
      std::lock_guard<std::mutex> lk(watched->mu);
      w = watched->worker;
    }
    std::lock_guard<std::mutex> lk(w->mu);
    w->cv.notify_all();
  });
  for (;;) {
    const util::Duration limit = Timings.HandlerWaitLimit;
    util::TimePoint now = util::Clock::now();
    // A handler running on a reading thread past the limit: the queued
    // nodes stop waiting for it.
    std::optional<util::TimePoint> inline_limit;
    {
      std::unique_lock<std::mutex> llk(laneMu_);
      if (inlineNode_ != nullptr && now >= inlineStarted_ + limit) {
        const std::string slow = inlineNode_->XMLString();
        inlineNode_ = nullptr;
        llk.unlock();
        laneCv_.notify_all();
        Log->Warnf("Node handling is taking long for {} - continuing in background", slow);
        continue;
      }
      if (inlineNode_ != nullptr) inline_limit = inlineStarted_ + limit;
    }
    std::unique_lock<std::mutex> lk(worker->mu);
    if (worker->finished || lifetime_.Done()) break;
    now = util::Clock::now();
    if (!worker->running || now < worker->started + limit) {
      // Sleeps until the running handler (or one that starts while we
      // sleep, which can only end later) could have reached the limit. A
      // handler that starts on a reading thread meanwhile is seen by the
      // next look, at most one limit later.
      util::TimePoint until = worker->running ? worker->started + limit : now + limit;
      if (inline_limit) until = std::min(until, *inline_limit);
      worker->cv.wait_until(lk, until);
      continue;
    }
    worker->abandoned = true;
    std::shared_ptr<const binary::Node> slow = worker->node;
    lk.unlock();
    Log->Warnf("Node handling is taking long for {} - continuing in background", slow->XMLString());
    if (ctx.Done()) break;
    worker = std::make_shared<HandlerWorker>();
    {
      std::lock_guard<std::mutex> wlk(watched->mu);
      watched->worker = worker;
    }
    startLoop([this, ctx, worker] { handlerWorkerLoop(ctx, worker); });
  }
  lifetime_.RemoveOnCancel(link);
  Log->Debugf("Closing handler queue loop");
}

void ClientImpl::handlerWorkerLoop(const util::Context& ctx,
                                   const std::shared_ptr<HandlerWorker>& worker) {
  for (;;) {
    binary::Node node;
    if (handlerQueue_->Recv(ctx, node) != util::ChanStatus::kOk) {
      std::lock_guard<std::mutex> lk(worker->mu);
      worker->finished = true;
      worker->cv.notify_all();
      return;
    }
    {
      // Read after a node that is running on a reading thread: it waits
      // for that run (or for the watch to give up on it).
      std::unique_lock<std::mutex> lk(laneMu_);
      while (inlineNode_ != nullptr && !lifetime_.Done()) {
        laneCv_.wait_for(lk, std::chrono::milliseconds(100));
      }
    }
    auto shared = std::make_shared<const binary::Node>(std::move(node));
    const auto start = util::Clock::now();
    {
      std::lock_guard<std::mutex> lk(worker->mu);
      worker->running = true;
      worker->started = start;
      worker->node = shared;
    }
    runHandler(*shared);
    // Counted until it ends below: this node alone means nothing waits.
    if (queuedNodes() <= 1) flushBufferedClears(lifetime());
    const util::Duration took = util::Clock::now() - start;
    if (took > Timings.SlowHandlerWarning) {
      Log->Warnf("Node handling took {} for {}", took, shared->XMLString());
    }
    {
      std::lock_guard<std::mutex> lk(laneMu_);
      --laneQueued_;
    }
    std::lock_guard<std::mutex> lk(worker->mu);
    worker->running = false;
    worker->node.reset();
    if (worker->abandoned) return;  // a newer worker took over the queue
  }
}

void ClientImpl::runHandler(const binary::Node& node) {
  auto it = nodeHandlers_.find(node.Tag);
  if (it == nodeHandlers_.end()) return;
  try {
    it->second(node);
  } catch (const std::exception& e) {
    Log->Errorf("Node handler for {} failed: {}", node.Tag, e.what());
  } catch (...) {
    Log->Errorf("Node handler for {} failed", node.Tag);
  }
}

util::Result<std::vector<uint8_t>> ClientImpl::sendNodeAndGetData(const binary::Node& node) {
  std::shared_ptr<transport::NoiseSocket> sock = currentSocket();
  if (!sock) return ErrNotConnected();
  if (node.Tag == "message") {
    if (const binary::Value* id = node.Attrs.Find("id"); id && id->AsString()) {
      std::lock_guard<std::mutex> lk(responseWaitersLock_);
      auto it = messageAckWaiters_.find(*id->AsString());
      if (it != messageAckWaiters_.end() && !responseWaiters_.contains(it->first) &&
          !it->second->Closed()) {
        // Cleared by a disconnection before the node was written: the stream
        // end it holds is not about this node.
        (void)it->second->TryRecv();
        responseWaiters_[it->first] = it->second;
      }
    }
  }
  // Lists in requests and messages can follow outside input (devices,
  // group members): a size the wire cannot hold is refused, not fatal.
  auto encoded = binary::TryMarshal(node);
  if (!encoded.ok()) return encoded.error();
  std::vector<uint8_t> payload = std::move(encoded).value();
  sendLog->Debugf("{}", node);
  if (util::Error err = sock->SendFrame(payload); !err.ok()) return err;
  return payload;
}

util::Error ClientImpl::sendNode(const binary::Node& node) {
  auto r = sendNodeAndGetData(node);
  return r.ok() ? util::Error() : r.error();
}

std::shared_ptr<util::Channel<binary::Node>> ClientImpl::addResponseWaiter(const std::string& id) {
  auto ch = std::make_shared<util::Channel<binary::Node>>(1);
  std::lock_guard<std::mutex> lk(responseWaitersLock_);
  responseWaiters_[id] = ch;
  return ch;
}

void ClientImpl::cancelResponse(const std::string& id) {
  std::lock_guard<std::mutex> lk(responseWaitersLock_);
  responseWaiters_.erase(id);
}

bool ClientImpl::receiveResponse(const binary::Node& node) {
  const binary::Value* id = node.Attrs.Find("id");
  if (id == nullptr || !id->IsString()) return false;
  std::shared_ptr<util::Channel<binary::Node>> waiter;
  {
    std::lock_guard<std::mutex> lk(responseWaitersLock_);
    auto it = responseWaiters_.find(*id->AsString());
    if (it == responseWaiters_.end()) return false;
    waiter = std::move(it->second);
    responseWaiters_.erase(it);
  }
  // The queue has one place and each waiter gets one answer, so this never
  // waits.
  waiter->TrySend(node);
  return true;
}

void ClientImpl::clearResponseWaiters(const binary::Node& node) {
  std::map<std::string, std::shared_ptr<util::Channel<binary::Node>>> waiters;
  {
    std::lock_guard<std::mutex> lk(responseWaitersLock_);
    waiters.swap(responseWaiters_);
  }
  for (auto& [id, ch] : waiters) {
    if (ch->TrySend(node) != util::ChanStatus::kOk) ch->Close();
  }
}

}  // namespace client
