// Options shared by the commands that talk to the service.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "util/result.h"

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
  // Arguments that are not options, in order.
  std::vector<std::string> rest;
};

// Reads --store FILE, --service URL, --root-key HEX, --timeout SECONDS and
// --log-level LEVEL from args; everything else is kept in `rest`.
util::Result<ServiceOptions> ParseServiceOptions(const std::vector<std::string>& args);

// The usage text of those options.
void PrintServiceOptions(std::ostream& out);

}  // namespace wacli
