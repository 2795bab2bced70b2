// wacli listen: logs the stored device in and prints one JSON line per
// event until interrupted (SIGINT or SIGTERM). Meanwhile each line "JID
// TEXT" read from standard input is sent as a text, and its message id (or
// the error) is printed as a JSON line too; the end of the input does not
// end listening.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/client.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/sqlstore/container.h"
#include "tools/wacli/command.h"
#include "tools/wacli/event_line.h"
#include "tools/wacli/options.h"
#include "tools/wacli/session.h"
#include "types/events/connection.h"
#include "types/events/message.h"

namespace wacli {
namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void OnInterrupt(int) { g_interrupted.store(true); }

}  // namespace

Action SetupListen(CLI::App& sub) {
  sub.footer(kEventLinesHelp);
  return ServiceAction(sub, [](const ServiceOptions& opts, std::ostream& out, std::ostream& err) {
    return RunListen(opts, std::cin, out, err);
  });
}

namespace {

// Sends each "JID TEXT" line of `in` in turn, printing the outcome.
void SendLines(const std::shared_ptr<client::Client>& cli, std::istream& in, util::Duration timeout,
               const std::function<void(const nlohmann::json&)>& print) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const size_t space = line.find_first_of(" \t", start);
    const std::string to = line.substr(start, space == std::string::npos ? space : space - start);
    std::string text;
    if (space != std::string::npos) {
      const size_t text_start = line.find_first_not_of(" \t", space);
      if (text_start != std::string::npos) text = line.substr(text_start);
    }
    nlohmann::json result{{"type", "send_failed"}, {"input", line}};
    auto jid = ParseRecipient(to);
    if (!jid.ok()) {
      result["error"] = jid.error().Message();
    } else if (text.empty()) {
      result["error"] = "no text to send (a line is JID TEXT)";
    } else if (!cli->WaitForConnection(timeout)) {
      result["error"] = "not connected";
    } else {
      WAWebProtobufsE2E::Message msg;
      msg.set_conversation(text);
      client::SendOptions send_opts;
      send_opts.Timeout = timeout;
      auto [res, send_err] = cli->SendMessage(util::Context::Background(), *jid, msg, send_opts);
      if (send_err.ok()) {
        result = nlohmann::json{{"type", "sent"}, {"id", res.MessageID}, {"to", jid->String()}};
      } else {
        result["error"] = send_err.Message();
        if (!res.MessageID.empty()) result["id"] = res.MessageID;
      }
    }
    print(result);
  }
}

}  // namespace

int RunListen(const ServiceOptions& opts, std::istream& in, std::ostream& out, std::ostream& err) {
  auto session = OpenSession(opts, DeviceWanted::kPaired, err);
  if (!session) return kExitFailure;
  std::shared_ptr<client::Client>& cli = session->client;
  // Everything the account's app state holds is shown, also what a
  // collection's first (full) sync brings.
  cli->EmitAppStateEventsOnFullSync = true;

  auto out_mu = std::make_shared<std::mutex>();
  auto print = [&out, out_mu](const std::string& line) {
    std::lock_guard<std::mutex> lk(*out_mu);
    out << line << std::endl;
  };
  cli->AddEventHandler([print](const events::Event& evt) { print(EventLine(evt)); });
  (void)std::signal(SIGINT, OnInterrupt);  // SIG_ERR only for an invalid signal
  (void)std::signal(SIGTERM, OnInterrupt);
  if (util::Error e = cli->Connect(); !e.ok()) {
    err << "failed to connect: " << e.Message() << "\n";
    return kExitFailure;
  }
  // The sender may sit in a read of the terminal when listening ends; it is
  // joined when it has finished and left to the process's end otherwise.
  auto sender_done = std::make_shared<std::atomic<bool>>(false);
  std::thread sender(
      [cli, &in, print, sender_done, timeout = std::chrono::seconds(opts.timeout_seconds)] {
        SendLines(cli, in, timeout, [&](const nlohmann::json& j) { print(j.dump()); });
        sender_done->store(true);
      });
  // A signal handler can only set a flag; look at it a few times a second.
  while (!g_interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cli->Disconnect();
  if (sender_done->load()) {
    sender.join();
  } else {
    sender.detach();
  }
  return kExitOK;
}

}  // namespace wacli
