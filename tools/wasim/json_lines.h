// The wasim program's JSON-lines protocol: one event object per line on
// standard output, one command object per line on standard input.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace wasim {

// Writes one event line; safe from any thread.
void Emit(const nlohmann::json& event);

// Reads commands until end of input or {"cmd":"quit"}. Lines that are not
// JSON objects are answered with an "invalid command" error event; every
// other command goes to `handle` with its "cmd" name; a command whose
// arguments have the wrong types is answered with an error event.
void ReadCommands(const std::function<void(const nlohmann::json& cmd, const std::string& name)>& handle);

}  // namespace wasim
