// Turns the messaging client's connection events into the operator's view:
// the WhatsApp state of the status line, and one plain line in the log list
// per change that says what happened and what to do.
#pragma once

#include <functional>
#include <string>

#include "app/status.h"
#include "types/events/event.h"

namespace app {

struct SessionMonitor {
  GatewayStatus* Status = nullptr;
  std::function<void(const std::string&)> PrintLog;
  // Whether the outbound poller still runs (it ends with a lost connection
  // and only "Start" starts it again).
  std::function<bool()> OutboundRunning;

  void Observe(const events::Event& evt) const;
};

// "2 jam 5 menit", "45 detik": a ban's remaining time for the operator.
std::string DurationText(std::chrono::seconds d);

}  // namespace app
