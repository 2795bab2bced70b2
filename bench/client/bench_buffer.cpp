// The decrypted-event buffer against sends: 60 texts arrive (fed to the
// client's frame handler as fast as it takes them) while another thread
// sends to a simulated user without pause, with the buffer off and on in
// alternated rounds over the same SQL store file. Prints the medians, the
// ratio on/off (target <= 1.2), and what the sends met: their longest time
// and their failures ("database is locked" was the fault).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "binary/codec.h"
#include "client/client_impl.h"
#include "proto/WAAdv.pb.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/memory_store.h"
#include "store/signal_session.h"
#include "store/sqlstore/container.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "types/events/message.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const types::JID kOwn = types::NewADJID("6281234567890", 0, 7);
// This sender exists only as the Setup::peer store. It isn't registered with the service, as its
// frames go straight to the client.
const types::JID kPeer = types::NewADJID("6281111111111", 0, 3);
const char* kTarget = "6283333333333";
constexpr int kTexts = 60;

struct Setup {
  fs::path dir;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> dev;
  std::unique_ptr<wasim::Service> service;
  std::unique_ptr<wasim::Users> users;
  std::shared_ptr<client::ClientImpl> cli;
  // Kept in memory, so encrypting the incoming texts puts no load on the SQL file under test.
  std::shared_ptr<store::Device> peer = store::NewMemoryDevice();
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu: the client's event handler raises it while Run waits on cv.
  uint64_t events = 0;
  // Runs on across rounds, so no message ID is used twice.
  int next_id = 0;

  // The client goes first, since its handler uses mu, cv and events and its connection needs the
  // service. The directory goes last, once the container is released. The error_code overload
  // keeps a failed removal from throwing in a destructor.
  ~Setup() {
    cli.reset();
    users.reset();
    service.reset();
    dev.reset();
    container.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Brings the client online, then prepares both directions of traffic so that no session has to
  // be set up inside a round. It stops at the first failure and leaves the clean-up to the
  // destructor.
  bool Start() {
    const auto ctx = util::Context::Background();
    // The process ID keeps runs going on at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("quelba-bench-buffer-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto c = store::sqlstore::Container::New(
        ctx, "sqlite3", "file:" + (dir / "wa.db").string() + "?_foreign_keys=on");
    if (!c.ok()) return false;
    container = *c;
    dev = container->NewDevice();
    dev->SetID(kOwn);
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("details");
    account->set_accountsignature(std::string(64, 'a'));
    account->set_accountsignaturekey(std::string(32, 'k'));
    account->set_devicesignature(std::string(64, 'd'));
    dev->Account = account;
    if (!dev->Save(ctx).ok()) return false;
    auto svc = wasim::Service::Start({});
    if (!svc.ok()) return false;
    service = std::move(svc).value();
    users = std::make_unique<wasim::Users>(*service);
    users->AddUser(kTarget, {0, 1});
    cli = client::NewClientImpl(dev);
    cli->WebSocketURL = service->URL();
    cli->CertRootKey = service->RootKey();
    // Registered before Connect, so no event can come ahead of it. Other kinds of event are
    // ignored, or the count would reach its goal too early.
    cli->AddEventHandler([this](const events::Event& e) {
      if (events::As<events::Message>(e) == nullptr) return;
      {
        std::lock_guard<std::mutex> lk(mu);
        ++events;
      }
      cv.notify_all();
    });
    if (!cli->Connect().ok() || !cli->WaitForConnection(std::chrono::seconds(10))) return false;
    // The peer opens its session from this bundle. The private half stays in the device's store,
    // where decrypting the first message needs it.
    auto pre = dev->PreKeys->GenOnePreKey(ctx);
    if (!pre.ok()) return false;
    store::sig::PreKeyBundle b;
    b.RegistrationID = dev->RegistrationID;
    b.DeviceID = kOwn.Device;
    b.PreKeyID = pre->KeyID;
    b.PreKeyPublic = pre->Pub;
    b.SignedPreKeyID = dev->SignedPreKey.KeyID;
    b.SignedPreKeyPublic = dev->SignedPreKey.Pub;
    b.SignedPreKeySignature = *dev->SignedPreKey.Signature;
    b.IdentityKey = dev->IdentityKey.Pub;
    if (!store::sig::ProcessBundle(ctx, *peer, kOwn.SignalAddress(), b).ok()) return false;
    const std::vector<uint8_t> hello{'h', 'i', 1};
    // A Signal sender keeps producing prekey messages until it has read an answer. This round trip
    // gets that over with, so the frames from NextFrame are ordinary messages and their "msg" type
    // is right.
    auto first = store::sig::Encrypt(ctx, *peer, kOwn.SignalAddress(), hello);
    if (!first.ok() || !store::sig::Decrypt(ctx, *dev, kPeer.SignalAddress(), *first).ok())
      return false;
    auto reply = store::sig::Encrypt(ctx, *dev, kPeer.SignalAddress(), hello);
    if (!reply.ok() || !store::sig::Decrypt(ctx, *peer, kOwn.SignalAddress(), *reply).ok())
      return false;
    // Makes first contact with the target's devices here, outside the timed rounds.
    return cli->SendMessage(ctx, types::NewJID(kTarget, types::kDefaultUserServer), Text()).second.ok();
  }

  static WAWebProtobufsE2E::Message Text() {
    WAWebProtobufsE2E::Message m;
    m.set_conversation("Saldo Anda Rp 125.000. Terima kasih.");
    return m;
  }

  // The peer's next text as a frame payload.
  std::vector<uint8_t> NextFrame() {
    const int i = next_id++;
    WAWebProtobufsE2E::Message msg;
    msg.set_conversation("SALDO.1234 " + std::to_string(i));
    std::string plain = msg.SerializeAsString();
    // Four pad bytes, each holding the pad length 4; hello above uses the same scheme with a
    // single 1.
    plain.append(4, '\x04');
    auto enc = store::sig::Encrypt(util::Context::Background(), *peer, kOwn.SignalAddress(),
                                   util::AsBytes(plain));
    // An empty payload marks the failure, which Run checks for.
    if (!enc.ok()) return {};
    binary::AttrMap attrs{{"id", "3EB0BUF" + std::to_string(i)},
                          {"t", std::to_string(std::time(nullptr))},
                          {"type", "text"}};
    attrs.Set("from", kPeer);
    binary::Nodes children;
    children.push_back(binary::Node{"enc", {{"v", "2"}, {"type", "msg"}}, enc->Data});
    return binary::Marshal(binary::Node{"message", std::move(attrs), std::move(children)});
  }
};

struct Round {
  double seconds = 0;
  double longestSendMs = 0;
  int sends = 0;
  int failures = 0;
};

// Measures one round and returns false if a frame can't be made or the texts don't all arrive in
// time. The sender thread alone writes the send figures, so out may be read only after the join.
bool Run(Setup& s, bool buffer, Round& out) {
  s.cli->EnableDecryptedEventBuffer = buffer;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kTexts; ++i) {
    // All frames are encrypted before the clock starts, which leaves the peer's work out of the
    // result. They must be delivered in this order to follow the session.
    frames.push_back(s.NextFrame());
    if (frames.back().empty()) return false;
  }
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const auto to = types::NewJID(kTarget, types::kDefaultUserServer);
    // The flag is looked at between sends only, so a send under way is finished and counted.
    while (!stop.load()) {
      const auto t0 = Clock::now();
      auto [res, err] = s.cli->SendMessage(util::Context::Background(), to, Setup::Text());
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      out.longestSendMs = std::max(out.longestSendMs, ms);
      ++out.sends;
      if (!err.ok()) {
        ++out.failures;
        std::printf("send failed: %s\n", err.Message().c_str());
      }
    }
  });
  uint64_t before;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    // The count covers all rounds, so the wait needs a starting point: from 60, it ends at 120.
    before = s.events;
  }
  const auto t0 = Clock::now();
  for (auto& f : frames) s.cli->handleFrame(util::Bytes(std::move(f)));
  bool all;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    // The condition is tested before sleeping too, so texts that arrived during the loop above are
    // not missed.
    all = s.cv.wait_for(lk, std::chrono::seconds(120), [&] { return s.events >= before + kTexts; });
  }
  // Read before the join, or the sender's last send would be added to the receiving time.
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  // Needed after a timeout as well: destroying a thread that is still joinable ends the program.
  sender.join();
  return all;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Six rounds are left after the warm-up, so this takes index 3, the upper of the two middle
  // values.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  Setup s;
  if (!s.Start()) {
    std::printf("set-up failed\n");
    return 1;
  }
  constexpr int kRounds = 7;
  std::vector<double> off, on, ratios;
  double longest_off = 0, longest_on = 0;
  int failures = 0;
  for (int r = 0; r < kRounds; ++r) {
    Round a, b;
    if (!Run(s, false, a) || !Run(s, true, b)) {
      std::printf("a round did not see all %d texts\n", kTexts);
      return 1;
    }
    // The first round must succeed, but its times and failed sends are not counted.
    if (r == 0) continue;  // warm-up
    off.push_back(a.seconds);
    on.push_back(b.seconds);
    // Compares two runs made back to back, so slow drift of the machine largely cancels out: 0.30
    // s over 0.25 s gives 1.20.
    ratios.push_back(b.seconds / a.seconds);
    longest_off = std::max(longest_off, a.longestSendMs);
    longest_on = std::max(longest_on, b.longestSendMs);
    failures += a.failures + b.failures;
  }
  const double ratio = Median(ratios);
  std::printf("receive_60_texts_while_sending buffer off = %.3f s, buffer on = %.3f s\n",
              Median(off), Median(on));
  std::printf("ratio buffer on / off = %.2f (target <= 1.20)%s\n", ratio,
              ratio <= 1.2 ? "" : "  ABOVE TARGET");
  std::printf("longest send: buffer off %.1f ms, buffer on %.1f ms; failed sends: %d\n",
              longest_off, longest_on, failures);
  // Only failed sends change the exit code; a ratio above the target is just printed.
  return failures == 0 ? 0 : 1;
}
