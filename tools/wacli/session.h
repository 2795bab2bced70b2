// What the commands that talk to the service share: the device store, its
// first device, and a client for it set up from the service options.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>

#include "client/client.h"
#include "store/sqlstore/container.h"
#include "tools/wacli/options.h"
#include "util/logger.h"

namespace wacli {

// Log lines to standard error, one writer at a time.
class StderrLines : public util::LineSink {
 public:
  void WriteLine(std::string_view line) override;

 private:
  std::mutex mu_;
};

struct Session {
  std::shared_ptr<store::sqlstore::Container> container;  // keeps the store open
  std::shared_ptr<store::Device> device;
  std::shared_ptr<client::Client> client;
};

enum class DeviceWanted { kPaired, kUnpaired };

// Opens the store and its first device, checks that it is (or is not yet)
// paired, and makes its client. On failure the reason goes to err.
std::optional<Session> OpenSession(const ServiceOptions& opts, DeviceWanted wanted, std::ostream& err);

}  // namespace wacli
