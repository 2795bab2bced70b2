// Small helpers for threads the project owns.
#pragma once

#include <thread>

namespace util {

// Ends ownership of `t`: joins it, or detaches it when the caller is that
// very thread (an owner dropping its last reference from inside its own
// callback). A detached thread must touch nothing of its owner afterwards.
inline void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace util
