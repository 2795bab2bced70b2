// Shared fixture of the client tests: a wasim service on a loopback port, a
// client pointed at it with short timings, a device whose container and LID
// store are recorded in memory, and a recorder of the client's events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_impl.h"
#include "store/memory_store.h"
#include "tests/expect_ok.h"
#include "tools/wasim/service.h"
#include "types/events/connection.h"
#include "util/logger.h"

namespace clienttest {

using namespace std::chrono_literals;

// Keeps deletions and LID mappings so tests can see them.
class RecordingContainer : public store::DeviceContainer, public store::LIDStore {
 public:
  util::Error DeleteDevice(const store::Ctx&, store::Device&) override {
    std::lock_guard<std::mutex> lk(mu);
    ++deletes;
    return {};
  }
  util::Error PutDevice(const store::Ctx&, store::Device&) override {
    std::lock_guard<std::mutex> lk(mu);
    ++puts;
    return {};
  }
  util::Result<types::JID> GetLIDForPN(const store::Ctx&, const types::JID&) override { return types::JID{}; }
  util::Result<types::JID> GetPNForLID(const store::Ctx&, const types::JID&) override { return types::JID{}; }
  util::Error PutLIDMapping(const store::Ctx&, const types::JID& lid, const types::JID& pn) override {
    std::lock_guard<std::mutex> lk(mu);
    mappings.emplace_back(lid, pn);
    return {};
  }
  util::Error PutManyLIDMappings(const store::Ctx&, const std::vector<store::LIDMapping>&) override { return {}; }

  int Deletes() {
    std::lock_guard<std::mutex> lk(mu);
    return deletes;
  }

  std::mutex mu;
  int deletes = 0;
  int puts = 0;
  std::vector<std::pair<types::JID, types::JID>> mappings;
};

// Every event the client emitted, in the order handlers saw them.
class EventRecorder {
 public:
  void operator()(const events::Event& evt) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      names_.push_back(evt.TypeName());
      if (auto* lo = events::As<events::LoggedOut>(evt)) logged_out_.push_back(*lo);
      if (auto* kt = events::As<events::KeepAliveTimeout>(evt)) keepalive_timeouts_.push_back(kt->ErrorCount);
    }
    cv_.notify_all();
  }

  size_t Count(const std::string& name) const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& s : names_) n += s == name;
    return n;
  }
  // Waits until at least n events with this name were seen.
  bool Wait(const std::string& name, size_t n = 1, util::Duration timeout = 10s) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t c = 0;
      for (const auto& s : names_) c += s == name;
      return c >= n;
    });
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lk(mu_);
    return names_;
  }
  std::vector<events::LoggedOut> LoggedOuts() const {
    std::lock_guard<std::mutex> lk(mu_);
    return logged_out_;
  }
  std::vector<int> KeepAliveTimeoutCounts() const {
    std::lock_guard<std::mutex> lk(mu_);
    return keepalive_timeouts_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<events::LoggedOut> logged_out_;
  std::vector<int> keepalive_timeouts_;
};

// A prekey store that hands every call to another one; tests override the
// calls they count or break.
class ForwardingPreKeys : public store::PreKeyStore {
 public:
  explicit ForwardingPreKeys(std::shared_ptr<store::PreKeyStore> inner)
      : inner_(std::move(inner)) {}
  util::Result<store::PreKey> GenOnePreKey(const store::Ctx& ctx) override {
    return inner_->GenOnePreKey(ctx);
  }
  util::Result<std::vector<store::PreKey>> GetOrGenPreKeys(const store::Ctx& ctx,
                                                           uint32_t count) override {
    return inner_->GetOrGenPreKeys(ctx, count);
  }
  util::Result<std::optional<store::PreKey>> GetPreKey(const store::Ctx& ctx,
                                                       uint32_t id) override {
    return inner_->GetPreKey(ctx, id);
  }
  util::Error MarkPreKeysAsUploaded(const store::Ctx& ctx, uint32_t up_to) override {
    return inner_->MarkPreKeysAsUploaded(ctx, up_to);
  }
  util::Error RemovePreKey(const store::Ctx& ctx, uint32_t id) override {
    return inner_->RemovePreKey(ctx, id);
  }
  util::Result<int> UploadedPreKeyCount(const store::Ctx& ctx) override {
    return inner_->UploadedPreKeyCount(ctx);
  }

 private:
  std::shared_ptr<store::PreKeyStore> inner_;
};

// Lines a logger wrote, for checks on log texts.
class LogLines : public util::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
      hook = on_line_;
    }
    if (hook) hook(line);
  }
  // Runs on the logging thread at the moment a line is written, so a test can
  // look at state exactly when the line appears.
  void OnLine(std::function<void(std::string_view)> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    on_line_ = std::move(hook);
  }
  bool Contains(std::string_view text) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> on_line_;
};

inline const char* kConnected = "*events.Connected";
inline const char* kDisconnected = "*events.Disconnected";

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    wasim::Service::Options opts;
    auto svc = wasim::Service::Start(opts);
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    service = std::move(svc).value();
    container = std::make_shared<RecordingContainer>();
    logs = std::make_shared<LogLines>();
    rec = std::make_shared<EventRecorder>();
  }

  void TearDown() override {
    client.reset();
    service.reset();
  }

  // Destroys the client and the service when it goes out of scope. Tests
  // whose handlers capture locals declare it after those locals, so no
  // handler can run once they are gone (on every exit path).
  struct Stopper {
    ClientFixture* f;
    ~Stopper() {
      f->client.reset();
      f->StopUsers();
      f->service.reset();
    }
  };
  // Fixtures whose simulated users live on the service drop them here: they
  // must go before the service does.
  virtual void StopUsers() {}
  Stopper StopAtExit() { return Stopper{this}; }

  // A device that is paired (has a JID) unless paired is false.
  virtual std::shared_ptr<store::Device> MakeDevice(bool paired) {
    auto dev = store::NewMemoryDevice();
    dev->Container = container;
    dev->LIDs = container;
    if (paired) dev->SetID(types::NewADJID("6281234567890", 0, 7));
    return dev;
  }

  std::shared_ptr<client::ClientImpl> MakeClient(bool paired = true) {
    auto c = client::NewClientImpl(MakeDevice(paired),
                                   util::ConsoleLogger(logs, "Client", false, "DEBUG"));
    c->WebSocketURL = service->URL();
    c->CertRootKey = service->RootKey();
    c->Timings.ReconnectBackoffStep = 100ms;
    c->AddEventHandler([r = rec](const events::Event& e) { (*r)(e); });
    return c;
  }

  // Connects and waits for the Connected event of the login.
  void ConnectAndLogin() {
    size_t before = rec->Count(kConnected);
    ASSERT_OK(client->Connect()) << "connect failed";
    ASSERT_TRUE(rec->Wait(kConnected, before + 1)) << "no Connected event";
    ASSERT_TRUE(client->IsLoggedIn());
  }

  std::unique_ptr<wasim::Service> service;
  std::shared_ptr<RecordingContainer> container;
  std::shared_ptr<LogLines> logs;
  std::shared_ptr<EventRecorder> rec;
  std::shared_ptr<client::ClientImpl> client;
};

// Polls cond until it holds or the timeout passes.
// The text of attribute name of n ("<absent>" when it has none).
inline std::string Attr(const binary::Node& n, std::string_view name) {
  const binary::Value* v = n.Attrs.Find(name);
  if (v == nullptr) return "<absent>";
  if (v->AsString()) return *v->AsString();
  if (v->AsJID()) return v->AsJID()->String();
  return "<other>";
}

// A user's address, one of its devices, and a plain text message.
inline types::JID User(const std::string& user) {
  return types::NewJID(user, types::kDefaultUserServer);
}
inline types::JID Device(const std::string& user, uint16_t device) {
  types::JID j = User(user);
  j.Device = device;
  return j;
}
inline WAWebProtobufsE2E::Message Text(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return m;
}

inline bool Eventually(const std::function<bool()>& cond, util::Duration timeout = 10s) {
  auto until = util::Clock::now() + timeout;
  while (util::Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace clienttest
