// wacli pair: links a new device store to an account. Shows each QR code in
// the terminal (and its text with --print-text), waits for the phone to
// scan one, and once the service has taken the new device's login prints
// its JID.
#include <CLI/CLI.hpp>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "client/client.h"
#include "store/sqlstore/container.h"
#include "tools/wacli/command.h"
#include "tools/wacli/options.h"
#include "tools/wacli/session.h"
#include "tools/wacli/qr_terminal.h"
#include "types/events/connection.h"
#include "util/format.h"

namespace wacli {
namespace {

// Set once the paired device has logged in.
struct LoginSeen {
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
};

}  // namespace

Action SetupPair(CLI::App& sub) {
  auto print_text = std::make_shared<bool>(false);
  Action action = ServiceAction(
      sub, [print_text](const ServiceOptions& opts, std::ostream& out, std::ostream& err) {
        return RunPair(opts, *print_text, out, err);
      });
  sub.add_flag("--print-text", *print_text, "also print the text of each QR code");
  return action;
}

int RunPair(const ServiceOptions& opts, bool print_text, std::ostream& out, std::ostream& err) {
  const util::Context ctx = util::Context::Background();
  auto session = OpenSession(opts, DeviceWanted::kUnpaired, err);
  if (!session) return kExitFailure;
  const std::shared_ptr<store::Device>& device = session->device;
  std::shared_ptr<client::Client>& cli = session->client;

  auto login = std::make_shared<LoginSeen>();
  cli->AddEventHandler([login](const events::Event& evt) {
    if (!events::Is<events::Connected>(evt)) return;
    std::lock_guard<std::mutex> lk(login->mu);
    login->seen = true;
    login->cv.notify_all();
  });
  auto qr = cli->GetQRChannel(ctx);
  if (!qr.ok()) {
    err << "failed to start pairing: " << qr.error().Message() << "\n";
    return kExitFailure;
  }
  if (util::Error e = cli->Connect(); !e.ok()) {
    err << "failed to connect: " << e.Message() << "\n";
    return kExitFailure;
  }

  // The codes come until the phone scans one or they run out; the last item
  // tells how the pairing ended.
  client::QRChannelItem last;
  while (auto item = (*qr)->Recv()) {
    if (item->Event == client::kQRCode) {
      auto modules = QRModules(item->Code, 2);
      if (!modules.ok()) {
        err << modules.error().Message() << "\n";
      } else {
        out << DrawHalfBlocks(*modules);
      }
      if (print_text) out << item->Code << "\n";
      out << fmt::format("Scan the code with the phone (valid for {})\n", item->Timeout)
          << std::flush;
      continue;
    }
    last = *item;
  }
  if (last.Event != client::kQRSuccess) {
    if (last.Event == client::kQRError) {
      err << "pairing failed: " << last.Error.Message() << "\n";
    } else {
      err << "pairing ended: " << (last.Event.empty() ? "channel closed" : last.Event) << "\n";
    }
    cli->Disconnect();
    return kExitFailure;
  }

  // The service restarts the stream after pairing; the device is linked
  // once it has logged in with its new identity.
  std::unique_lock<std::mutex> lk(login->mu);
  if (!login->cv.wait_for(lk, std::chrono::seconds(opts.timeout_seconds),
                          [&] { return login->seen; })) {
    lk.unlock();
    err << "paired as " << device->GetJID().String()
        << ", but timed out waiting for the login\n";
    cli->Disconnect();
    return kExitFailure;
  }
  lk.unlock();
  out << "paired as " << device->GetJID().String();
  if (!device->GetLID().IsEmpty()) out << " (" << device->GetLID().String() << ")";
  out << "\n";
  cli->Disconnect();
  return kExitOK;
}

}  // namespace wacli
