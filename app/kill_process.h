#pragma once

#include <string_view>

#include "util/error.h"

namespace app {

// Terminates the first other running process whose lower-cased executable
// name contains `pattern` (an earlier instance of the gateway). Returns
// "process not found" when there is none. Never terminates itself.
util::Error KillProcess();
util::Error KillProcessMatching(std::string_view pattern);

}  // namespace app
