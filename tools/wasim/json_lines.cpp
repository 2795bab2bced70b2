/*
 * Turns lines of standard input into JSON commands for a callback and writes events to standard
 * output, where one lock keeps lines from different threads whole.
 */
#include "tools/wasim/json_lines.h"

#include <iostream>
#include <mutex>

namespace wasim {

void Emit(const nlohmann::json& event) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  std::cout << event.dump() << std::endl;
}

void ReadCommands(const std::function<void(const nlohmann::json& cmd, const std::string& name)>& handle) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // With exceptions turned off, malformed text comes back as a discarded value, and the loop can
    // answer it and go on.
    nlohmann::json cmd = nlohmann::json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) {
      Emit({{"event", "error"}, {"error", "invalid command"}});
      continue;
    }
    const std::string name = cmd.contains("cmd") && cmd["cmd"].is_string() ? cmd["cmd"].get<std::string>() : "";
    if (name == "quit") break;
    try {
      handle(cmd, name);
    } catch (const nlohmann::json::exception& e) {
      Emit({{"event", "error"}, {"error", std::string("bad command arguments: ") + e.what()}});
    }
  }
}

}  // namespace wasim
