/*
 * Turns the typed service options into a checked ServiceOptions and hands it to a command.
 * ServiceAction registers the flags on a subcommand and returns an action sharing the same
 * ServiceArgs, so parsing fills the strings first and running the action resolves them afterwards.
 * A value that does not resolve ends in kExitUsage before the command's own code runs.
 */
#include "tools/wacli/options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <memory>
#include <utility>

#include "tools/wacli/command.h"

#include "util/format.h"

namespace wacli {

namespace {

// Gives -1 for a character that is no hex digit, which Resolve tests for before it combines two
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

util::Result<ServiceOptions> ServiceArgs::Resolve() const {
  ServiceOptions o;
  o.store = store;
  o.service = service;
  o.log_level = log_level;
  o.ca_file = ca_file;
  if (!root_key.empty()) {
    if (root_key.size() != 64) {
      return util::NewError("--root-key needs 64 hex digits, got {} characters", root_key.size());
    }
    for (size_t k = 0; k < 32; ++k) {
      // Two digits make one byte, high half first: "4f" gives 4 and 15, so 4 << 4 | 15 = 79.
      int hi = HexDigit(root_key[2 * k]), lo = HexDigit(root_key[2 * k + 1]);
      if (hi < 0 || lo < 0) return util::NewError("--root-key: invalid hex {:?}", root_key);
      o.root_key[k] = static_cast<uint8_t>(hi << 4 | lo);
    }
    o.has_root_key = true;
  }
  int n = 0;
  auto [p, ec] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), n);
  // The whole text must be the number: "30s" stops before the end, an overlong number sets ec, and
  // "-5" parses but is not positive.
  if (ec != std::errc() || p != timeout.data() + timeout.size() || n <= 0) {
    return util::NewError("--timeout needs a positive number of seconds, got {:?}", timeout);
  }
  o.timeout_seconds = n;
  return o;
}

void AddServiceOptions(CLI::App& command, ServiceArgs& args) {
  command.add_option("--store", args.store, "device store")
      ->type_name("FILE")
      ->capture_default_str();
  command
      .add_option("--service", args.service, "chat WebSocket address (default: the real service)")
      ->type_name("URL");
  command
      .add_option("--root-key", args.root_key,
                  "certificate root key of that service (64 hex digits)")
      ->type_name("HEX");
  command.add_option("--timeout", args.timeout, "how long to wait")
      ->type_name("SECONDS")
      ->capture_default_str();
  command.add_option("--log-level", args.log_level, "client log lines to standard error")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"DEBUG", "INFO", "WARN", "ERROR"}))
      ->capture_default_str();
  command
      .add_option("--ca-file", args.ca_file,
                  "extra trusted certificate authority for media downloads (a test service's)")
      ->type_name("PEM");
}

Action ServiceAction(CLI::App& sub, ServiceRun run) {
  // CLI11 keeps references to these strings, so the returned action, which shares their ownership,
  // must live until parsing is done.
  auto args = std::make_shared<ServiceArgs>();
  AddServiceOptions(sub, *args);
  return [args, run = std::move(run)](std::ostream& out, std::ostream& err) {
    auto opts = args->Resolve();
    if (!opts.ok()) {
      err << opts.error().Message() << "\n";
      return kExitUsage;
    }
    return run(*opts, out, err);
  };
}

}  // namespace wacli
