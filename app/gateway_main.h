// The gateway program: the real one (main.cpp) and the sandbox
// (sandbox_main.cpp) differ only in where the messaging client connects.
#pragma once

#include <optional>

#include "app/whatsapp.h"

namespace app {

int RunGateway(int argc, char** argv, std::optional<ServiceEndpoint> endpoint);

}  // namespace app
