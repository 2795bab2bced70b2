// Options shared by the commands that talk to the service.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/result.h"

namespace CLI {
class App;
}

namespace wacli {

struct ServiceOptions {
  // The device store file.
  std::string store = "wa.db";
  // The chat WebSocket address; empty means the real service.
  std::string service;
  // The certificate root key (64 hex digits); unset means the real one.
  bool has_root_key = false;
  std::array<uint8_t, 32> root_key{};
  // Seconds to wait for the login.
  int timeout_seconds = 30;
  // Client log lines at and above this level go to standard error.
  std::string log_level = "ERROR";
  // An extra trusted certificate authority (PEM) for HTTPS, for a test
  // service; verification stays on.
  std::string ca_file;
};

// The options as typed; Resolve checks and converts them.
struct ServiceArgs {
  std::string store = "wa.db";
  std::string service;
  std::string root_key;
  std::string timeout = "30";
  std::string log_level = "ERROR";
  std::string ca_file;

  util::Result<ServiceOptions> Resolve() const;
};

// Registers --store FILE, --service URL, --root-key HEX, --timeout SECONDS
// --log-level LEVEL and --ca-file PEM on a command.
void AddServiceOptions(CLI::App& command, ServiceArgs& args);

}  // namespace wacli
