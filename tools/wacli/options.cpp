#include "tools/wacli/options.h"

#include <charconv>

#include "util/format.h"

namespace wacli {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

util::Result<ServiceOptions> ParseServiceOptions(const std::vector<std::string>& args) {
  ServiceOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> util::Result<std::string> {
      if (i + 1 >= args.size()) return util::Errorf("%s needs a value", name);
      return args[++i];
    };
    if (a == "--store") {
      auto v = value("--store");
      if (!v.ok()) return v.error();
      o.store = *v;
    } else if (a == "--service") {
      auto v = value("--service");
      if (!v.ok()) return v.error();
      o.service = *v;
    } else if (a == "--root-key") {
      auto v = value("--root-key");
      if (!v.ok()) return v.error();
      if (v->size() != 64) return util::Errorf("--root-key needs 64 hex digits, got %d characters", v->size());
      for (size_t k = 0; k < 32; ++k) {
        int hi = HexDigit((*v)[2 * k]), lo = HexDigit((*v)[2 * k + 1]);
        if (hi < 0 || lo < 0) return util::Errorf("--root-key: invalid hex %q", *v);
        o.root_key[k] = static_cast<uint8_t>(hi << 4 | lo);
      }
      o.has_root_key = true;
    } else if (a == "--timeout") {
      auto v = value("--timeout");
      if (!v.ok()) return v.error();
      int n = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || p != v->data() + v->size() || n <= 0) {
        return util::Errorf("--timeout needs a positive number of seconds, got %q", *v);
      }
      o.timeout_seconds = n;
    } else if (a == "--log-level") {
      auto v = value("--log-level");
      if (!v.ok()) return v.error();
      o.log_level = *v;
    } else {
      o.rest.push_back(a);
    }
  }
  return o;
}

void PrintServiceOptions(std::ostream& out) {
  out << "options of commands that talk to the service:\n"
         "  --store FILE       device store (default wa.db)\n"
         "  --service URL      chat WebSocket address (default: the real service)\n"
         "  --root-key HEX     certificate root key of that service (64 hex digits)\n"
         "  --timeout SECONDS  how long to wait (default 30)\n"
         "  --log-level LEVEL  client log lines to standard error (DEBUG, INFO, WARN, ERROR)\n";
}

}  // namespace wacli
