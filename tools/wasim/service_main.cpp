// "wasim --service": the node-level service as a program.
//
//   out: {"event":"listening","url":URL,"root_key":HEX}
//        {"event":"login","conn":N,"login":"registration"|"login"[,"username":N,"device":N]}
//        {"event":"node","conn":N,"dir":"in"|"out","xml":TEXT}
//        {"event":"received","device":JID,"id":ID,"type":"pkmsg"|"msg","text":TEXT
//         [,"destination":JID][,"error":TEXT]}   (a simulated device read a message)
//        {"event":"user_added","user":DIGITS}
//        {"event":"paired","jid":JID,"lid":JID}
//        {"event":"pair_rejected","code":N,"text":TEXT}
//        {"event":"error","error":TEXT}
//   in:  {"cmd":"stream_error","code":TEXT[,"conflict":TEXT]}
//        {"cmd":"failure","reason":N}
//        {"cmd":"success"}
//        {"cmd":"drop"}                  (drop the latest connection)
//        {"cmd":"pings","answer":BOOL}
//        {"cmd":"add_user","user":DIGITS,"devices":[N,...]}  (a simulated user)
//        {"cmd":"scan","qr":TEXT}        (the phone scans a QR text)
//        {"cmd":"lose_session","device":JID}   (the device forgets its session with the client)
//        {"cmd":"retry_receipt","device":JID,"id":ID[,"count":N][,"keys":BOOL][,"recipient":JID]}
//                                        (the device asks the client to send message ID again)
//        {"cmd":"undecryptable","device":JID,"id":ID[,"count":N]}
//                                        (the device sends a message the client cannot decrypt)
//        {"cmd":"answer_retries","answer":BOOL}  (devices resend what the client asks again for)
//        {"cmd":"quit"}                  (or end of input)
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/wasim/json_lines.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "util/format.h"

namespace wasim {

int ServiceMain(int argc, char** argv) {
  Service::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--service") continue;
    if (a == "--port" && i + 1 < argc) {
      opts.port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (a == "--verbose") {
      opts.log = util::StdoutLogger("wasim", false, "DEBUG");
    } else {
      std::fprintf(stderr, "usage: wasim --service [--port N] [--verbose]\n");
      return 2;
    }
  }
  opts.on_node = [](const NodeRecord& r) {
    Emit({{"event", "node"},
          {"conn", r.conn},
          {"dir", r.dir == Direction::kIn ? "in" : "out"},
          {"xml", r.node.XMLString()}});
  };
  opts.on_login = [](uint64_t conn, const LoginRequest& login) {
    nlohmann::json ev{{"event", "login"}, {"conn", conn}};
    if (login.IsRegistration()) {
      ev["login"] = "registration";
    } else {
      ev["login"] = "login";
      ev["username"] = login.username;
      ev["device"] = login.device;
    }
    Emit(ev);
  };
  auto service = Service::Start(opts);
  if (!service.ok()) {
    std::fprintf(stderr, "%s\n", service.error().Message().c_str());
    return 1;
  }
  Users users(**service, opts.log);
  users.SetOnReceived([](const ReceivedMessage& r) {
    nlohmann::json ev{{"event", "received"},
                      {"device", r.device.String()},
                      {"id", r.id},
                      {"type", r.encType},
                      {"text", r.text}};
    if (!r.destination.empty()) ev["destination"] = r.destination;
    if (!r.error.empty()) ev["error"] = r.error;
    Emit(ev);
  });
  Emit({{"event", "listening"}, {"url", (*service)->URL()}, {"root_key", util::HexEncode((*service)->RootKey())}});

  ReadCommands([&](const nlohmann::json& cmd, const std::string& name) {
    util::Error err;
    try {
      if (name == "stream_error") {
        err = (*service)->SendStreamError(cmd.value("code", ""), cmd.value("conflict", ""));
      } else if (name == "failure") {
        err = (*service)->SendFailure(cmd.value("reason", 0));
      } else if (name == "success") {
        err = (*service)->SendSuccess();
      } else if (name == "drop") {
        (*service)->DropConnection();
      } else if (name == "add_user") {
        const std::string user = cmd.at("user").get<std::string>();
        users.AddUser(user, cmd.at("devices").get<std::vector<uint16_t>>());
        Emit({{"event", "user_added"}, {"user", user}});
      } else if (name == "scan") {
        auto result = (*service)->Scan(cmd.at("qr").get<std::string>());
        if (!result.ok()) {
          err = result.error();
        } else if (result->confirmed) {
          Emit({{"event", "paired"}, {"jid", result->jid.String()}, {"lid", result->lid.String()}});
        } else {
          Emit({{"event", "pair_rejected"},
                {"code", result->error_code},
                {"text", result->error_text}});
        }
      } else if (name == "lose_session") {
        auto device = types::ParseJID(cmd.at("device").get<std::string>());
        err = device.ok() ? users.LoseSession(*device) : device.error();
      } else if (name == "retry_receipt" || name == "undecryptable") {
        auto device = types::ParseJID(cmd.at("device").get<std::string>());
        util::Result<binary::Node> node = util::NewError("unset");
        if (!device.ok()) {
          node = device.error();
        } else if (name == "retry_receipt") {
          Users::RetryRequest req;
          req.id = cmd.at("id").get<std::string>();
          req.count = cmd.value("count", 1);
          req.withKeys = cmd.value("keys", false);
          if (cmd.contains("recipient")) {
            auto recipient = types::ParseJID(cmd.at("recipient").get<std::string>());
            if (recipient.ok()) req.recipient = *recipient;
          }
          node = users.RetryReceipt(*device, req);
        } else {
          node = users.UndecryptableMessage(*device, cmd.at("id").get<std::string>(),
                                            cmd.value("count", 0));
        }
        err = node.ok() ? users.SendToClient(*node) : node.error();
      } else if (name == "answer_retries") {
        users.SetAnswerRetries(cmd.value("answer", true));
      } else if (name == "pings") {
        (*service)->SetAnswerPings(cmd.value("answer", true));
      } else {
        err = util::NewError("unknown command {:?}", name);
      }
    } catch (const nlohmann::json::exception& e) {
      err = util::NewError("bad command arguments: {}", e.what());
    }
    if (!err.ok()) Emit({{"event", "error"}, {"error", err.Message()}});
  });
  return 0;
}

}  // namespace wasim
