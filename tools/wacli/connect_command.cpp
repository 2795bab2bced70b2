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
#include "tools/wacli/session.h"
#include "types/events/connection.h"
#include "util/format.h"

namespace wacli {
namespace {

// The first answer the service gave to the login.
struct Outcome {
  // Guards ok and text, which the event handler writes and RunConnect reads after waiting on cv.
  std::mutex mu;
  std::condition_variable cv;
  // Empty until an answer arrives, then true for a login or false for a failure explained in text.
  std::optional<bool> ok;
  std::string text;

  void Set(bool success, std::string why) {
    std::lock_guard<std::mutex> lk(mu);
    // The first answer stays: a stream error followed by a lost connection keeps the stream
    // error's text.
    if (ok) return;
    ok = success;
    text = std::move(why);
    cv.notify_all();
  }
};

}  // namespace

Action SetupConnect(CLI::App& sub) { return ServiceAction(sub, RunConnect); }

int RunConnect(const ServiceOptions& opts, std::ostream& out, std::ostream& err) {
  auto session = OpenSession(opts, DeviceWanted::kPaired, err);
  if (!session) return kExitFailure;
  const std::shared_ptr<store::Device>& device = session->device;
  std::shared_ptr<client::Client>& cli = session->client;
  // One attempt: a lost connection ends the command instead of retrying.
  cli->EnableAutoReconnect = false;

  auto outcome = std::make_shared<Outcome>();
  // Registered before Connect so that an early answer is not missed. The handler shares ownership
  // of the outcome, which therefore lives as long as the handler does.
  cli->AddEventHandler([outcome](const events::Event& evt) {
    if (events::Is<events::Connected>(evt)) {
      outcome->Set(true, "");
    } else if (auto* pd = dynamic_cast<const events::PermanentDisconnect*>(&evt)) {
      // The cast accepts any event class derived from PermanentDisconnect, which supplies its own
      // description.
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
  // The predicate covers an answer that came before the wait began, as well as spurious wakeups;
  // false means there was still none at the deadline.
  if (!outcome->cv.wait_for(lk, std::chrono::seconds(opts.timeout_seconds),
                            [&] { return outcome->ok.has_value(); })) {
    lk.unlock();
    err << "timed out waiting for the login\n";
    cli->Disconnect();
    return kExitFailure;
  }
  const bool ok = *outcome->ok;
  // Copied so that the lock can be dropped before Disconnect: a handler called during it would
  // need the same mutex.
  const std::string why = outcome->text;
  lk.unlock();
  if (!ok) {
    err << "login failed: " << why << "\n";
    cli->Disconnect();
    return kExitFailure;
  }
  out << "logged in as " << device->GetJID().String();
  if (!device->GetLID().IsEmpty()) out << " (" << device->GetLID().String() << ")";
  out << "\n";
  cli->Disconnect();
  return kExitOK;
}

}  // namespace wacli
