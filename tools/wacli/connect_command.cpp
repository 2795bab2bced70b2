// wacli connect: opens the device store, connects the stored (paired)
// device to the service, waits for the login and reports it.
#include <CLI/CLI.hpp>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>

#include "client/client.h"
#include "store/sqlstore/container.h"
#include "tools/wacli/command.h"
#include "tools/wacli/options.h"
#include "types/events/connection.h"
#include "util/format.h"

namespace wacli {
namespace {

class StderrSink : public util::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    std::cerr << line << '\n';
  }

 private:
  std::mutex mu_;
};

// The first answer the service gave to the login.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> ok;
  std::string text;

  void Set(bool success, std::string why) {
    std::lock_guard<std::mutex> lk(mu);
    if (ok) return;
    ok = success;
    text = std::move(why);
    cv.notify_all();
  }
};

}  // namespace

Action SetupConnect(CLI::App& sub) {
  auto args = std::make_shared<ServiceArgs>();
  AddServiceOptions(sub, *args);
  return [args](std::ostream& out, std::ostream& err) {
    auto opts = args->Resolve();
    if (!opts.ok()) {
      err << opts.error().Message() << "\n";
      return kExitUsage;
    }
    return RunConnect(*opts, out, err);
  };
}

int RunConnect(const ServiceOptions& opts, std::ostream& out, std::ostream& err) {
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
      util::ConsoleLogger(std::make_shared<StderrSink>(), "Client", false, opts.log_level);
  auto cli = client::NewClient(*device, log);
  if (!opts.service.empty()) cli->WebSocketURL = opts.service;
  if (opts.has_root_key) cli->CertRootKey = opts.root_key;
  // One attempt: a lost connection ends the command instead of retrying.
  cli->EnableAutoReconnect = false;

  auto outcome = std::make_shared<Outcome>();
  cli->AddEventHandler([outcome](const events::Event& evt) {
    if (events::Is<events::Connected>(evt)) {
      outcome->Set(true, "");
    } else if (auto* pd = dynamic_cast<const events::PermanentDisconnect*>(&evt)) {
      outcome->Set(false, pd->PermanentDisconnectDescription());
    } else if (events::Is<events::Disconnected>(evt)) {
      outcome->Set(false, "the connection was lost");
    } else if (auto* se = events::As<events::StreamError>(evt)) {
      outcome->Set(false, "stream error " + se->Code);
    }
  });
  if (util::Error e = cli->Connect(); !e.ok()) {
    err << "failed to connect: " << e.Message() << "\n";
    return kExitFailure;
  }
  std::unique_lock<std::mutex> lk(outcome->mu);
  if (!outcome->cv.wait_for(lk, std::chrono::seconds(opts.timeout_seconds),
                            [&] { return outcome->ok.has_value(); })) {
    lk.unlock();
    err << "timed out waiting for the login\n";
    cli->Disconnect();
    return kExitFailure;
  }
  const bool ok = *outcome->ok;
  const std::string why = outcome->text;
  lk.unlock();
  if (!ok) {
    err << "login failed: " << why << "\n";
    cli->Disconnect();
    return kExitFailure;
  }
  out << "logged in as " << (*device)->GetJID().String();
  if (!(*device)->GetLID().IsEmpty()) out << " (" << (*device)->GetLID().String() << ")";
  out << "\n";
  cli->Disconnect();
  return kExitOK;
}

}  // namespace wacli
