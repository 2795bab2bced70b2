// wacli: the library's command-line client.
#include <iostream>
#include <string>
#include <vector>

#include "tools/wacli/command.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    wacli::PrintUsage(std::cerr);
    return wacli::kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "help" || name == "-h" || name == "--help") {
    wacli::PrintUsage(std::cout);
    return wacli::kExitOK;
  }
  const wacli::Command* command = wacli::FindCommand(name);
  if (command == nullptr) {
    std::cerr << "unknown command: " << name << "\n";
    wacli::PrintUsage(std::cerr);
    return wacli::kExitUsage;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return command->run(args, std::cout, std::cerr);
}
