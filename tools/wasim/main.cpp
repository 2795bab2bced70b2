// wasim: the simulated service as a program. Listens on 127.0.0.1 and talks
// JSON lines: events on standard output, commands on standard input.
//
//   out: {"event":"listening","url":"ws://127.0.0.1:PORT/ws/chat","root_key":HEX}
//        {"event":"connected","conn":N}
//        {"event":"handshake","conn":N,"client_static":HEX,"client_payload":HEX,
//         "login":"registration"|"login"[,"username":N,"device":N]}
//        {"event":"frame","conn":N,"hex":HEX}           (decrypted)
//        {"event":"closed","conn":N}
//        {"event":"error","conn":N,"error":TEXT}
//   in:  {"cmd":"send","conn":N,"hex":HEX}               (encrypted frame)
//        {"cmd":"close","conn":N,"code":1000}
//        {"cmd":"quit"}                                  (or end of input)
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/wasim/json_lines.h"
#include "tools/wasim/login.h"
#include "tools/wasim/server.h"
#include "tools/wasim/service.h"
#include "util/format.h"

namespace {

using wasim::Emit;

// Two digits make one byte, the first being the high half: "1f" gives 1 << 4 | 15 = 31. Both
// letter cases are accepted, and an empty string gives no bytes.
util::Result<util::Bytes> HexDecode(const std::string& s) {
  if (s.size() % 2) return util::Error::New("odd hex length");
  util::Bytes out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return util::Error::New("invalid hex");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The node-level service (logins answered, requests, stream errors).
  for (int i = 1; i < argc; ++i) {
    // Looked for before the other arguments are parsed, so --service counts wherever it stands and
    // ServiceMain gets the whole argument list.
    if (std::string(argv[i]) == "--service") return wasim::ServiceMain(argc, argv);
  }
  wasim::Server::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A --port with nothing after it fails this test and ends in the usage message.
    if (a == "--port" && i + 1 < argc) {
      opts.port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (a == "--verbose") {
      opts.log = util::StdoutLogger("wasim", false, "DEBUG");
    } else {
      (void)std::fprintf(stderr, "usage: wasim [--service] [--port N] [--verbose]\n");
      return 2;
    }
  }
  // The handler needs the server's identity but must be set before the server exists. It captures
  // this pointer by reference and so sees the value stored after Start returns.
  wasim::Server* server_ptr = nullptr;
  // Covers a connection from start to end: it reports the handshake, then each frame, and returns
  // only once the connection is over.
  opts.handler = [&server_ptr](const std::shared_ptr<wasim::Connection>& c) {
    Emit({{"event", "connected"}, {"conn", c->ID()}});
    auto login = wasim::AcceptLogin(*c, server_ptr->Identity(), std::chrono::seconds(20));
    if (!login.ok()) {
      Emit({{"event", "error"}, {"conn", c->ID()}, {"error", login.error().Message()}});
      // A failed handshake still goes on to the "closed" event below, so each "connected" event is
      // matched by one.
      c->Drop();
    } else {
      const wasim::HandshakeResult& hs = login->handshake;
      const wasim::LoginRequest& req = login->request;
      nlohmann::json ev = {{"event", "handshake"},
                           {"conn", c->ID()},
                           {"client_static", util::HexEncode(hs.client_static)},
                           {"client_payload", util::HexEncode(hs.client_payload)},
                           {"login", req.IsRegistration() ? "registration" : "login"}};
      if (!req.IsRegistration()) {
        ev["username"] = req.username;
        ev["device"] = req.device;
      }
      Emit(ev);
      for (;;) {
        auto f = c->RecvEncrypted(std::chrono::hours(24));
        if (!f.ok()) {
          // A failed receive ends the loop only if the connection has closed; otherwise the error
          // is reported and reading goes on.
          if (c->Closed()) break;
          Emit({{"event", "error"}, {"conn", c->ID()}, {"error", f.error().Message()}});
          continue;
        }
        Emit({{"event", "frame"}, {"conn", c->ID()}, {"hex", util::HexEncode(*f)}});
      }
    }
    Emit({{"event", "closed"}, {"conn", c->ID()}});
  };
  auto server = wasim::Server::Start(opts);
  if (!server.ok()) {
    (void)std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  server_ptr = server->get();
  // Announced after server_ptr is set, so a client that waits for this event meets a handler that
  // can reach the server.
  Emit({{"event", "listening"}, {"url", (*server)->URL()}, {"root_key", util::HexEncode((*server)->CertRootKey())}});

  wasim::ReadCommands([&](const nlohmann::json& cmd, const std::string& name) {
    // A missing "conn" reads as 0. One of the wrong type throws a JSON exception, which
    // ReadCommands answers with an error event.
    uint64_t id = cmd.value("conn", uint64_t{0});
    // Holding a shared pointer keeps the connection object alive until the command is done.
    std::shared_ptr<wasim::Connection> conn;
    for (auto& c : (*server)->Connections()) {
      if (c->ID() == id) conn = c;
    }
    // The connection is looked up before the command name is examined, so an unknown command
    // without a valid connection is answered with this error.
    if (!conn) {
      Emit({{"event", "error"}, {"error", fmt::format("no connection {}", id)}});
      return;
    }
    util::Error err;
    if (name == "send") {
      auto data = HexDecode(cmd.value("hex", ""));
      // Hex that does not decode is reported as the command's error and nothing is sent.
      err = data.ok() ? conn->SendEncrypted(*data) : data.error();
    } else if (name == "close") {
      err = conn->Close(static_cast<uint16_t>(cmd.value("code", 1000)));
    } else {
      err = util::NewError("unknown command {:?}", name);
    }
    if (!err.ok()) Emit({{"event", "error"}, {"conn", id}, {"error", err.Message()}});
  });
  (*server)->Stop();
  return 0;
}
