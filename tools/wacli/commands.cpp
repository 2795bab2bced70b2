#include "tools/wacli/command.h"

namespace wacli {

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"decode", "HEX", "print the node of a frame payload (flags byte first) as its log text",
       RunDecode},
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
}

}  // namespace wacli
