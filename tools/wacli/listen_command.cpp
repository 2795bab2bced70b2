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
#include "types/events/connection.h"
#include "types/events/message.h"

namespace wacli {
namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void OnInterrupt(int) { g_interrupted.store(true); }

class StderrLines : public util::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    std::cerr << line << '\n';
  }

 private:
  std::mutex mu_;
};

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
  const util::Context ctx = util::Context::Background();
  auto container =
      store::sqlstore::Container::New(ctx, "sqlite3", "file:" + opts.store + "?_foreign_keys=on");
  if (!container.ok()) {
    err << "failed to open the device store: " << container.error().Message() << "\n";
    return kExitFailure;
  }
  auto device = (*container)->GetFirstDevice(ctx);
  if (!device.ok()) {
    err << "failed to read the device store: " << device.error().Message() << "\n";
    return kExitFailure;
  }
  if ((*device)->GetJID().IsEmpty()) {
    err << "the store has no paired device; pair one first\n";
    return kExitFailure;
  }
  util::LoggerPtr log =
      util::ConsoleLogger(std::make_shared<StderrLines>(), "Client", false, opts.log_level);
  auto cli = client::NewClient(*device, log);
  if (!opts.service.empty()) cli->WebSocketURL = opts.service;
  if (opts.has_root_key) cli->CertRootKey = opts.root_key;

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
