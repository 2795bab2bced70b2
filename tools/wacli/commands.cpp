/*
 * Keeps the table of commands and the entry point that dispatches on it. Main turns each table row
 * into a CLI11 subcommand, lets the row's setup function declare its options, and holds on to the
 * action that setup returns. Parsing just records the chosen action, which runs once parsing has
 * succeeded and whose result becomes the exit code. The usage text walks the same table, so a new
 * row shows up in both places.
 */
#include <CLI/CLI.hpp>

#include "tools/wacli/command.h"
#include "tools/wacli/options.h"

namespace wacli {

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"decode", "HEX", "print the node of a frame payload (flags byte first) as its log text",
       SetupDecode},
      {"connect", "[--store FILE] [--service URL] [--root-key HEX] [--timeout SECONDS]",
       "log the stored device in to the service and print its account", SetupConnect},
      {"send", "JID TEXT [--store FILE] [--service URL] [--root-key HEX] [--timeout SECONDS]",
       "send a text message and print its id and the server's time", SetupSend},
      {"listen", "[--store FILE] [--service URL] [--root-key HEX] [--timeout SECONDS]",
       "log in and print one JSON line per event until interrupted; send each \"JID TEXT\" line "
       "of standard input as a text",
       SetupListen},
      {"pair", "[--store FILE] [--service URL] [--root-key HEX] [--timeout SECONDS] [--print-text]",
       "link a new device store: show QR codes until the phone scans one, then print the JID",
       SetupPair},
      {"download",
       "(--url URL | --direct-path PATH) --media-key HEX --file-enc-sha256 B64 --file-sha256 B64 "
       "[--length N] [--type TYPE] --out FILE | --wait [--from JID] [--id ID] --out FILE "
       "[--ca-file PEM] [service options]",
       "fetch, verify and decrypt a media blob (from its parts, or of the next received "
       "message) into a file",
       SetupDownload},
  };
  return kCommands;
}

// The option block at the end is plain text, not derived from AddServiceOptions, so a changed
// option or default has to be edited here too.
void PrintUsage(std::ostream& out) {
  out << "usage: wacli COMMAND [ARGS]\n\ncommands:\n";
  for (const Command& c : Commands()) {
    out << "  " << c.name << " " << c.usage << "\n      " << c.summary << "\n";
  }
  out << "\n"
         "options of commands that talk to the service:\n"
         "  --store FILE       device store (default wa.db)\n"
         "  --service URL      chat WebSocket address (default: the real service)\n"
         "  --root-key HEX     certificate root key of that service (64 hex digits)\n"
         "  --timeout SECONDS  how long to wait (default 30)\n"
         "  --log-level LEVEL  client log lines to standard error (DEBUG, INFO, WARN, ERROR)\n"
         "\n"
         "wacli COMMAND --help shows the options of one command.\n";
}

int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc < 2) {
    PrintUsage(err);
    return kExitUsage;
  }
  const std::string_view first = argv[1];
  // Handled before CLI11 sees the line, because "help" is no registered subcommand and would end
  // as an unknown command.
  if (first == "help" || first == "-h" || first == "--help") {
    PrintUsage(out);
    return kExitOK;
  }

  CLI::App app{"the library's command-line client", "wacli"};
  app.require_subcommand(1, 1);
  Action chosen;
  for (const Command& c : Commands()) {
    CLI::App* sub = app.add_subcommand(std::string(c.name), std::string(c.summary));
    Action action = c.setup(*sub);
    // CLI11 calls this while parsing. `action` is copied because the loop variable dies with each
    // pass; `chosen` outlives the parse.
    sub->callback([&chosen, action] { chosen = action; });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help of the command that was named, or of the program.
    for (CLI::App* sub : app.get_subcommands()) {
      out << sub->help();
      return kExitOK;
    }
    PrintUsage(out);
    return kExitOK;
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws ParseErrors that signal success, with exit code 0.
    if (e.get_exit_code() == 0) return kExitOK;
    // No subcommand was recognised: `wacli sned x` reports "unknown command: sned". Otherwise the
    // error lies in the options of a known command.
    if (app.get_subcommands().empty()) {
      err << "unknown command: " << first << "\n";
      PrintUsage(err);
      return kExitUsage;
    }
    err << e.what() << "\n";
    return kExitUsage;
  }
  if (!chosen) return kExitUsage;
  return chosen(out, err);
}

}  // namespace wacli
