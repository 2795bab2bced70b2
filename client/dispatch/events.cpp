// The application's event handlers and the dispatch of events to them.
#include <algorithm>
#include <exception>
#include <typeinfo>
#include <vector>

#include "client/client_impl.h"
#include "client/stack_trace.h"
#include "util/format.h"

namespace client {

namespace {
// One counter for the whole process, so handler ids are unique across
// clients. The first id is 1.
std::atomic<uint32_t> next_handler_id{0};

// The handlers this thread is inside of, innermost last (handlers may
// dispatch events themselves).
thread_local std::vector<const void*> running_here;
}  // namespace

uint32_t ClientImpl::AddEventHandler(EventHandler handler) {
  const uint32_t id = next_handler_id.fetch_add(1) + 1;
  auto entry = std::make_shared<WrappedEventHandler>();
  entry->id = id;
  entry->fn = std::move(handler);
  std::unique_lock<std::shared_mutex> lk(eventHandlersLock_);
  eventHandlers_.push_back(std::move(entry));
  return id;
}

bool ClientImpl::RemoveEventHandler(uint32_t id) {
  std::shared_ptr<WrappedEventHandler> entry;
  {
    std::unique_lock<std::shared_mutex> lk(eventHandlersLock_);
    auto it = std::find_if(eventHandlers_.begin(), eventHandlers_.end(),
                           [id](const auto& h) { return h->id == id; });
    if (it == eventHandlers_.end()) return false;
    entry = *it;
    eventHandlers_.erase(it);
  }
  // Once this returns the handler is not running and will not run again,
  // except the calls of this very thread (a handler removing itself).
  const int own =
      static_cast<int>(std::count(running_here.begin(), running_here.end(), entry.get()));
  std::unique_lock<std::mutex> lk(handlerRunMu_);
  entry->removed = true;
  handlerRunCv_.wait(lk, [&] { return entry->running == own; });
  return true;
}

void ClientImpl::dispatchEvent(const events::Event& evt) {
  std::vector<std::shared_ptr<WrappedEventHandler>> handlers;
  {
    std::shared_lock<std::shared_mutex> lk(eventHandlersLock_);
    handlers = eventHandlers_;
  }
  for (const auto& h : handlers) {
    {
      std::lock_guard<std::mutex> lk(handlerRunMu_);
      if (h->removed) continue;
      ++h->running;
    }
    running_here.push_back(h.get());
    bool failed = false;
    try {
      h->fn(evt);
    } catch (const std::exception& e) {
      failed = true;
      Log->Errorf("Event handler panicked while handling a {}: {}\n{}", evt.TypeName(), e.what(),
                  CurrentStackTrace());
    } catch (...) {
      failed = true;
      Log->Errorf("Event handler panicked while handling a {}: unknown exception\n{}",
                  evt.TypeName(), CurrentStackTrace());
    }
    running_here.pop_back();
    {
      std::lock_guard<std::mutex> lk(handlerRunMu_);
      --h->running;
    }
    handlerRunCv_.notify_all();
    // A failing handler must not take the client down; the handlers after
    // it miss this one event.
    if (failed) break;
  }
}

void ClientImpl::dispatchEventAsync(std::shared_ptr<const events::Event> evt) {
  submitTask([this, evt = std::move(evt)] { dispatchEvent(*evt); });
}

}  // namespace client
