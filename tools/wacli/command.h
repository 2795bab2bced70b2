// wacli's commands. Each command lives in its own file and is listed once in
// commands.cpp; main() only looks the name up and runs it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace wacli {

// Exit codes shared by every command.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;  // the operation failed
inline constexpr int kExitUsage = 2;    // the command line was wrong

struct Command {
  std::string_view name;
  std::string_view usage;    // arguments, e.g. "HEX"
  std::string_view summary;  // one line for the help text
  // Runs with the arguments after the command name; writes results to `out`
  // and diagnostics to `err`; returns the process exit code.
  int (*run)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

// Every command, in help order.
const std::vector<Command>& Commands();
const Command* FindCommand(std::string_view name);
void PrintUsage(std::ostream& out);

// decode HEX: prints the node of a captured frame payload as its log text.
int RunDecode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// connect [--store FILE] [--service URL] [--root-key HEX] [--timeout S]:
// logs the stored device in and reports the account.
int RunConnect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace wacli
