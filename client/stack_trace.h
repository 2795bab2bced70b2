// The calling task's stack as text, for logs of contained failures. Empty
// where the platform offers no way to walk the stack.
#pragma once

#include <string>

namespace client {

std::string CurrentStackTrace();

}  // namespace client
