// The application's event handlers and the dispatch of events to them.
#include <exception>
#include <typeinfo>

#include "client/client.h"
#include "client/stack_trace.h"
#include "util/format.h"

namespace client {

namespace {
// One counter for the whole process, so handler ids are unique across
// clients. The first id is 1.
std::atomic<uint32_t> next_handler_id{0};
}  // namespace

uint32_t Client::AddEventHandler(EventHandler handler) {
  const uint32_t id = next_handler_id.fetch_add(1) + 1;
  std::unique_lock<std::shared_mutex> lk(eventHandlersLock_);
  eventHandlers_.push_back(WrappedEventHandler{id, std::move(handler)});
  return id;
}

bool Client::RemoveEventHandler(uint32_t id) {
  std::unique_lock<std::shared_mutex> lk(eventHandlersLock_);
  for (auto it = eventHandlers_.begin(); it != eventHandlers_.end(); ++it) {
    if (it->id == id) {
      eventHandlers_.erase(it);
      return true;
    }
  }
  return false;
}

void Client::dispatchEvent(const events::Event& evt) {
  std::shared_lock<std::shared_mutex> lk(eventHandlersLock_);
  try {
    for (const WrappedEventHandler& h : eventHandlers_) h.fn(evt);
  } catch (const std::exception& e) {
    // A failing handler must not take the client down; the handlers after
    // it miss this one event.
    Log->Errorf("Event handler panicked while handling a %T: %v\n%s", evt, std::string(e.what()),
                CurrentStackTrace());
  } catch (...) {
    Log->Errorf("Event handler panicked while handling a %T: %v\n%s", evt, std::string("unknown exception"),
                CurrentStackTrace());
  }
}

void Client::dispatchEventAsync(std::shared_ptr<const events::Event> evt) {
  submitTask([this, evt = std::move(evt)] { dispatchEvent(*evt); });
}

}  // namespace client
