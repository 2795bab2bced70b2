// One decoded change of a collection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appstate/macs.h"
#include "proto/WASyncAction.pb.h"

namespace appstate {

struct Mutation {
  appstate::Operation Operation = appstate::Operation::kSet;
  std::shared_ptr<const WASyncAction::SyncActionValue> Action;
  // The decoded index: a JSON array of texts; its first element names the
  // kind ("mute", "pin_v1", "contact", ...).
  std::vector<std::string> Index;
  std::vector<uint8_t> IndexMAC;
  std::vector<uint8_t> ValueMAC;
};

}  // namespace appstate
