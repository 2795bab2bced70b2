/*
 * Prepares what a command needs to talk to the service. OpenSession opens the store, takes its
 * first device, checks the pairing state and then builds the client with the overrides from the
 * options. Each failure is written to err and gives nullopt. The client is returned unconnected,
 * so the caller can add handlers and settings before it calls Connect.
 */
#include "tools/wacli/session.h"

#include <iostream>

namespace wacli {

void StderrLines::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> lk(mu_);
  std::cerr << line << '\n';
}

std::optional<Session> OpenSession(const ServiceOptions& opts, DeviceWanted wanted, std::ostream& err) {
  const util::Context ctx = util::Context::Background();
  Session s;
  auto container =
      store::sqlstore::Container::New(ctx, "sqlite3", "file:" + opts.store + "?_foreign_keys=on");
  if (!container.ok()) {
    err << "failed to open the device store: " << container.error().Message() << "\n";
    return std::nullopt;
  }
  s.container = *container;
  auto device = s.container->GetFirstDevice(ctx);
  if (!device.ok()) {
    err << "failed to read the device store: " << device.error().Message() << "\n";
    return std::nullopt;
  }
  s.device = *device;
  // An empty JID marks a device that is not paired yet, so both checks rest on it.
  if (wanted == DeviceWanted::kPaired && s.device->GetJID().IsEmpty()) {
    err << "the store has no paired device; pair one first\n";
    return std::nullopt;
  }
  if (wanted == DeviceWanted::kUnpaired && !s.device->GetJID().IsEmpty()) {
    err << "the store already holds the paired device " << s.device->GetJID().String() << "\n";
    return std::nullopt;
  }
  util::LoggerPtr log =
      util::ConsoleLogger(std::make_shared<StderrLines>(), "Client", false, opts.log_level);
  s.client = client::NewClient(s.device, log);
  if (!opts.service.empty()) s.client->WebSocketURL = opts.service;
  if (opts.has_root_key) s.client->CertRootKey = opts.root_key;
  if (!opts.ca_file.empty()) {
    // This dialer is set whole, so the proxy lookup is given along with the extra authority.
    transport::WSDialer dialer;
    dialer.Proxy = client::ProxyFromEnvironment;
    dialer.ExtraCAFile = opts.ca_file;
    s.client->SetWSDialer(dialer);
  }
  return s;
}

}  // namespace wacli
