// wacli listen: logs the stored device in and prints one JSON line per
// event until interrupted (SIGINT or SIGTERM).
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/client.h"
#include "store/sqlstore/container.h"
#include "tools/wacli/command.h"
#include "tools/wacli/options.h"
#include "tools/wacli/session.h"
#include "types/events/connection.h"
#include "types/events/message.h"

namespace wacli {
namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void OnInterrupt(int) { g_interrupted.store(true); }

}  // namespace

static std::string EventLine(const events::Event& evt) {
  nlohmann::json j;
  if (auto* m = events::As<events::Message>(evt)) {
    j["type"] = "message";
    j["chat"] = m->Info.Chat.String();
    j["sender"] = m->Info.Sender.String();
    j["id"] = m->Info.ID;
    if (m->Message) {
      std::string text = events::MessageText(*m->Message);
      if (!text.empty()) j["text"] = text;
    }
  } else if (auto* u = events::As<events::UndecryptableMessage>(evt)) {
    j["type"] = "undecryptable";
    j["chat"] = u->Info.Chat.String();
    j["sender"] = u->Info.Sender.String();
    j["id"] = u->Info.ID;
  } else if (auto* r = events::As<events::Receipt>(evt)) {
    j["type"] = "receipt";
    j["chat"] = r->Chat.String();
    j["sender"] = r->Sender.String();
    if (!r->MessageIDs.empty()) j["id"] = r->MessageIDs.front();
  } else {
    j["type"] = evt.TypeName();
  }
  return j.dump();
}

Action SetupListen(CLI::App& sub) {
  auto args = std::make_shared<ServiceArgs>();
  AddServiceOptions(sub, *args);
  return [args](std::ostream& out, std::ostream& err) {
    auto opts = args->Resolve();
    if (!opts.ok()) {
      err << opts.error().Message() << "\n";
      return kExitUsage;
    }
    return RunListen(*opts, out, err);
  };
}

int RunListen(const ServiceOptions& opts, std::ostream& out, std::ostream& err) {
  auto session = OpenSession(opts, DeviceWanted::kPaired, err);
  if (!session) return kExitFailure;
  std::shared_ptr<client::Client>& cli = session->client;

  auto out_mu = std::make_shared<std::mutex>();
  cli->AddEventHandler([&out, out_mu](const events::Event& evt) {
    const std::string line = EventLine(evt);
    std::lock_guard<std::mutex> lk(*out_mu);
    out << line << std::endl;
  });
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  if (util::Error e = cli->Connect(); !e.ok()) {
    err << "failed to connect: " << e.Message() << "\n";
    return kExitFailure;
  }
  // A signal handler can only set a flag; look at it a few times a second.
  while (!g_interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cli->Disconnect();
  return kExitOK;
}

}  // namespace wacli
