// wacli's commands. Each command lives in its own file and is listed once in
// commands.cpp; Main parses the command line (CLI11) and runs the command.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/wacli/options.h"
#include "types/jid.h"
#include "util/result.h"

namespace wacli {

// Exit codes shared by every command.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;  // the operation failed
inline constexpr int kExitUsage = 2;    // the command line was wrong

// What a command does once its command line is parsed.
using Action = std::function<int(std::ostream& out, std::ostream& err)>;

// What a command that talks to the service does with its resolved options.
using ServiceRun =
    std::function<int(const ServiceOptions& opts, std::ostream& out, std::ostream& err)>;
// Registers the service options (AddServiceOptions) on `sub` and returns the
// action that resolves them, reporting a bad one as a usage error, and then
// calls `run`. A command declares its own arguments on `sub` first.
Action ServiceAction(CLI::App& sub, ServiceRun run);

struct Command {
  std::string_view name;
  std::string_view usage;    // arguments, e.g. "HEX"
  std::string_view summary;  // one line for the help text
  // Declares the command's options and arguments on `sub`; the returned
  // action runs with their parsed values.
  Action (*setup)(CLI::App& sub);
};

// Every command, in help order.
const std::vector<Command>& Commands();
void PrintUsage(std::ostream& out);

// The whole program: parses argv and runs the chosen command.
int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// decode HEX: prints the node of a captured frame payload as its log text.
int RunDecode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
Action SetupDecode(CLI::App& sub);

// connect [--store FILE] [--service URL] [--root-key HEX] [--timeout S]:
// logs the stored device in and reports the account.
int RunConnect(const ServiceOptions& opts, std::ostream& out, std::ostream& err);
Action SetupConnect(CLI::App& sub);

// send JID TEXT [service options]: sends one text message and prints its
// id and the server's time. A bare phone number is a user JID.
int RunSend(const ServiceOptions& opts, const types::JID& to, const std::string& text,
            std::ostream& out, std::ostream& err);
util::Result<types::JID> ParseRecipient(const std::string& text);
Action SetupSend(CLI::App& sub);
// pair [--store FILE] [--service URL] [--root-key HEX] [--timeout S]
// [--print-text]: links a new device store by QR code and prints its JID.
int RunPair(const ServiceOptions& opts, bool print_text, std::ostream& out, std::ostream& err);
Action SetupPair(CLI::App& sub);

// listen [service options]: logs in and prints one JSON line per event
// (type, chat, sender, id, text) until interrupted; sends each "JID TEXT"
// line of `in` as a text and prints {"type":"sent","id":...,"to":...} or
// {"type":"send_failed","error":...,"input":...}.
int RunListen(const ServiceOptions& opts, std::istream& in, std::ostream& out, std::ostream& err);
Action SetupListen(CLI::App& sub);

// download (--url URL | --direct-path PATH) --media-key HEX --file-enc-sha256
// B64 --file-sha256 B64 [--length N] [--type TYPE] --out FILE, or --wait
// [--from JID] [--id ID] --out FILE: writes the decrypted blob to the file.
Action SetupDownload(CLI::App& sub);
}  // namespace wacli
