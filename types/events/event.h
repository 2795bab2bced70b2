// The base of every event the client hands to its handlers.
//
// Handlers receive `const events::Event&` and must treat it as read-only.
// They tell kinds apart by type:
//
//   void Handle(const events::Event& evt) {
//     if (auto* msg = events::As<events::Message>(evt)) { ... }
//     else if (events::Is<events::LoggedOut>(evt)) { ... }
//   }
//
// `TypeName()` names the kind as logs print it ("*events.Message"), and
// the name is the same through a base reference.
// Permanent disconnections additionally derive from PermanentDisconnect
// (connection.h), so one As<PermanentDisconnect> check covers them all.
#pragma once

namespace events {

class Event {
 public:
  virtual ~Event() = default;

  // Name of the event's kind, e.g. "*events.Message".
  virtual const char* TypeName() const = 0;
  // Lets "%T" print the runtime kind through a base reference.
  const char* DynamicTypeName() const { return TypeName(); }

  static constexpr const char* kTypeName = "events.Event";

 protected:
  Event() = default;
  Event(const Event&) = default;
  Event& operator=(const Event&) = default;
};

// Supplies TypeName() from the kind's own kTypeName.
template <class Self>
class EventOf : public Event {
 public:
  const char* TypeName() const override { return Self::kTypeName; }
};

// The event as kind T, or null when it is another kind.
template <class T>
const T* As(const Event& evt) {
  return dynamic_cast<const T*>(&evt);
}

template <class T>
bool Is(const Event& evt) {
  return As<T>(evt) != nullptr;
}

}  // namespace events
