#include "tools/wacli/command.h"
#include "tools/wacli/options.h"

namespace wacli {

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"decode", "HEX", "print the node of a frame payload (flags byte first) as its log text",
       RunDecode},
      {"connect", "[--store FILE] [--service URL] [--root-key HEX] [--timeout SECONDS]",
       "log the stored device in to the service and print its account", RunConnect},
  };
  return kCommands;
}

const Command* FindCommand(std::string_view name) {
  for (const Command& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void PrintUsage(std::ostream& out) {
  out << "usage: wacli COMMAND [ARGS]\n\ncommands:\n";
  for (const Command& c : Commands()) {
    out << "  " << c.name << " " << c.usage << "\n      " << c.summary << "\n";
  }
  out << "\n";
  PrintServiceOptions(out);
}

}  // namespace wacli
