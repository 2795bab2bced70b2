// Group sends to 256 member devices through wasim on loopback, against the
// bare cryptography such a send cannot avoid, measured in the same run:
//
//  - steady state (every member device has an answered session, the group
//    and its device lists are cached): the client's work per send (the
//    send's time without the wait for the acknowledgement) against 256
//    Signal encryptions of the distribution message over the device store
//    plus one sender-key encryption of the text; medians of alternated
//    rounds;
//  - first send (no session yet): the client's work for a send that looks
//    the devices up and fetches 256 prekey bundles, against 256 bare
//    session builds from bundles.
//
// A plain program: it prints one line per figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/client_impl.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/memory_store.h"
#include "store/signal_session.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kOwnUser = "6281234567890";
constexpr int kUsers = 64;
constexpr uint16_t kDevicesPerUser = 4;  // 64 x 4 = 256 member devices
const types::JID kGroup = types::NewJID("120363000000000777", types::kGroupServer);

class NullContainer : public store::DeviceContainer {
 public:
  util::Error DeleteDevice(const store::Ctx&, store::Device&) override { return {}; }
  util::Error PutDevice(const store::Ctx&, store::Device&) override { return {}; }
};

WAWebProtobufsE2E::Message Text() {
  WAWebProtobufsE2E::Message m;
  m.set_conversation("Harga pulsa hari ini: 10rb = 10.500, 25rb = 25.300. Terima kasih.");
  return m;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<uint16_t> DeviceIDs() {
  std::vector<uint16_t> out;
  for (uint16_t d = 0; d < kDevicesPerUser; ++d) out.push_back(d);
  return out;
}

// wasim with 64 users of 4 devices each, all in one group.
struct Service {
  std::unique_ptr<wasim::Service> service;
  std::unique_ptr<wasim::Users> users;
  std::vector<types::JID> devices;
  bool ok = false;

  Service() {
    auto svc = wasim::Service::Start({});
    if (!svc.ok()) return;
    service = std::move(svc).value();
    users = std::make_unique<wasim::Users>(*service);
    std::vector<types::JID> members;
    for (int i = 0; i < kUsers; ++i) {
      const std::string user = "62856" + std::to_string(1000000 + i);
      users->AddUser(user, DeviceIDs());
      members.push_back(types::NewJID(user, types::kDefaultUserServer));
      for (uint16_t d : DeviceIDs()) {
        types::JID j = members.back();
        j.Device = d;
        devices.push_back(j);
      }
    }
    users->AddGroup(kGroup, members);
    ok = true;
  }
  ~Service() {
    users.reset();
    service.reset();
  }
};

// A logged-in client device of the account (device number `device`).
std::shared_ptr<client::ClientImpl> Login(Service& s, uint16_t device) {
  auto dev = store::NewMemoryDevice();
  dev->Container = std::make_shared<NullContainer>();
  dev->SetID(types::NewADJID(kOwnUser, 0, static_cast<uint8_t>(device)));
  auto cli = client::NewClientImpl(dev);
  cli->WebSocketURL = s.service->URL();
  cli->CertRootKey = s.service->RootKey();
  if (!cli->Connect().ok() || !cli->WaitForConnection(std::chrono::seconds(30))) return nullptr;
  return cli;
}

// The steps of the steady-state sends, summed.
client::SendTimings g_steps;
int g_step_sends = 0;

// The client's work in one send: its time without the acknowledgement wait.
bool TimedSend(client::ClientImpl& cli, Clock::duration& work) {
  const auto start = Clock::now();
  auto [res, err] = cli.SendMessage(util::Context::Background(), kGroup, Text());
  const auto total = Clock::now() - start;
  if (!err.ok()) {
    std::printf("group send failed: %s\n", err.Message().c_str());
    return false;
  }
  work = total - std::chrono::duration_cast<Clock::duration>(res.Timings.AckWait);
  const auto& t = res.Timings;
  g_steps.LockWait += t.LockWait;
  g_steps.Encoding += t.Encoding;
  g_steps.ParticipantFetch += t.ParticipantFetch;
  g_steps.DeviceFetch += t.DeviceFetch;
  g_steps.GroupEncryption += t.GroupEncryption;
  g_steps.DeviceEncryption += t.DeviceEncryption;
  g_steps.Transmit += t.Transmit;
  ++g_step_sends;
  return true;
}

// The baseline's devices: one sender and 256 peers with answered sessions.
struct Bare {
  std::shared_ptr<store::Device> self = store::NewMemoryDevice();
  std::vector<std::shared_ptr<store::Device>> peers;
  std::vector<types::ProtocolAddress> addrs;
  std::vector<uint8_t> distribution;  // the padded distribution plaintext
  std::vector<uint8_t> text;          // the padded text
  store::SenderKeyName name{kGroup.String(), types::ProtocolAddress{"self", 0}};

  // A bundle of peer i (a fresh one-time prekey each time).
  std::optional<store::sig::PreKeyBundle> Bundle(size_t i) {
    auto& p = *peers[i];
    auto pre = p.PreKeys->GenOnePreKey(util::Context::Background());
    if (!pre.ok()) return std::nullopt;
    store::sig::PreKeyBundle b;
    b.RegistrationID = p.RegistrationID;
    b.DeviceID = addrs[i].DeviceID;
    b.PreKeyID = pre->KeyID;
    b.PreKeyPublic = pre->Pub;
    b.SignedPreKeyID = p.SignedPreKey.KeyID;
    b.SignedPreKeyPublic = p.SignedPreKey.Pub;
    b.SignedPreKeySignature = *p.SignedPreKey.Signature;
    b.IdentityKey = p.IdentityKey.Pub;
    return b;
  }

  bool Setup() {
    const auto ctx = util::Context::Background();
    for (int i = 0; i < kUsers * kDevicesPerUser; ++i) {
      peers.push_back(store::NewMemoryDevice());
      addrs.push_back(types::ProtocolAddress{"peer" + std::to_string(i / kDevicesPerUser),
                                             static_cast<int32_t>(i % kDevicesPerUser)});
    }
    auto dist = store::sig::CreateSenderKeyDistribution(ctx, *self, name);
    if (!dist.ok()) return false;
    WAWebProtobufsE2E::Message m;
    m.mutable_senderkeydistributionmessage()->set_groupid(kGroup.String());
    m.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        std::string(dist->begin(), dist->end()));
    const std::string d = m.SerializeAsString();
    distribution.assign(d.begin(), d.end());
    distribution.insert(distribution.end(), 8, 8);
    const std::string t = Text().SerializeAsString();
    text.assign(t.begin(), t.end());
    text.insert(text.end(), 8, 8);
    const types::ProtocolAddress me{"self", 0};
    for (size_t i = 0; i < peers.size(); ++i) {
      auto b = Bundle(i);
      if (!b || !store::sig::ProcessBundle(ctx, *self, addrs[i], *b).ok()) return false;
      auto first = store::sig::Encrypt(ctx, *self, addrs[i], distribution);
      if (!first.ok() || !store::sig::Decrypt(ctx, *peers[i], me, *first).ok()) return false;
      auto reply = store::sig::Encrypt(ctx, *peers[i], me, distribution);
      if (!reply.ok() || !store::sig::Decrypt(ctx, *self, addrs[i], *reply).ok()) return false;
    }
    return true;
  }

  // What a steady-state group send must do at the least.
  bool EncryptAll() {
    const auto ctx = util::Context::Background();
    for (const auto& a : addrs) {
      if (!store::sig::Encrypt(ctx, *self, a, distribution).ok()) return false;
    }
    return store::sig::GroupEncrypt(ctx, *self, name, text).ok();
  }

  // What a first send must do at the least: a session per device from its
  // bundle (bundles made beforehand).
  bool BuildSessions(Clock::duration& took) {
    auto fresh = store::NewMemoryDevice();
    std::vector<store::sig::PreKeyBundle> bundles;
    for (size_t i = 0; i < peers.size(); ++i) {
      auto b = Bundle(i);
      if (!b) return false;
      bundles.push_back(*b);
    }
    const auto start = Clock::now();
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!store::sig::ProcessBundle(util::Context::Background(), *fresh, addrs[i], bundles[i])
               .ok())
        return false;
    }
    took = Clock::now() - start;
    return true;
  }
};

}  // namespace

int main() {
  Service svc;
  if (!svc.ok) {
    std::printf("wasim did not start\n");
    return 1;
  }
  Bare bare;
  if (!bare.Setup()) {
    std::printf("baseline set-up failed\n");
    return 1;
  }

  // First sends: a new client device each round, so no member device has a
  // session with it.
  constexpr int kFirstRounds = 3;
  std::vector<double> first_ms, build_ms;
  for (int r = 0; r < kFirstRounds; ++r) {
    auto cli = Login(svc, static_cast<uint16_t>(20 + r));
    if (!cli) {
      std::printf("login failed\n");
      return 1;
    }
    Clock::duration work{};
    if (!TimedSend(*cli, work)) return 1;
    first_ms.push_back(Millis(work));
    Clock::duration built{};
    if (!bare.BuildSessions(built)) {
      std::printf("baseline session builds failed\n");
      return 1;
    }
    build_ms.push_back(Millis(built));
  }

  // Steady state: one client whose sessions every member device answered.
  auto cli = Login(svc, 7);
  if (!cli) {
    std::printf("login failed\n");
    return 1;
  }
  Clock::duration work{};
  if (!TimedSend(*cli, work)) return 1;
  for (const auto& d : svc.devices) {
    auto reply = svc.users->Reply(d, "ok");
    if (!reply.ok() || !store::sig::Decrypt(util::Context::Background(), *cli->Store,
                                            d.SignalAddress(), *reply)
                           .ok()) {
      std::printf("session answer from %s failed\n", d.String().c_str());
      return 1;
    }
  }
  g_steps = {};
  g_step_sends = 0;
  constexpr int kRounds = 11, kBatch = 5;
  std::vector<double> send_us, bare_us, ratios;
  for (int r = 0; r < kRounds; ++r) {
    Clock::duration sends{0};
    for (int i = 0; i < kBatch; ++i) {
      if (!TimedSend(*cli, work)) return 1;
      sends += work;
    }
    const auto b0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!bare.EncryptAll()) {
        std::printf("baseline encryption failed\n");
        return 1;
      }
    }
    const auto b1 = Clock::now();
    if (r == 0) continue;  // warm-up
    const double s = Micros(sends) / kBatch, b = Micros(b1 - b0) / kBatch;
    send_us.push_back(s);
    bare_us.push_back(b);
    ratios.push_back(s / b);
  }
  const double ratio = Median(ratios);
  std::printf("group_send_256_devices_client_work = %.0f us\n", Median(send_us));
  std::printf("bare_256_signal_encryptions_plus_sender_key = %.0f us\n", Median(bare_us));
  std::printf("ratio group_send / bare = %.2f (target <= 1.50)%s\n", ratio,
              ratio <= 1.5 ? "" : "  ABOVE TARGET");
  for (auto [step, d] : {std::pair{"ParticipantFetch", g_steps.ParticipantFetch},
                         std::pair{"Encoding", g_steps.Encoding},
                         std::pair{"GroupEncryption", g_steps.GroupEncryption},
                         std::pair{"DeviceFetch", g_steps.DeviceFetch},
                         std::pair{"DeviceEncryption", g_steps.DeviceEncryption},
                         std::pair{"Transmit", g_steps.Transmit}}) {
    std::printf("step %-16s = %.0f us per send\n", step,
                Micros(std::chrono::duration_cast<Clock::duration>(d)) / g_step_sends);
  }
  const double first = Median(first_ms), build = Median(build_ms);
  std::printf("first_group_send_256_devices_client_work = %.1f ms\n", first);
  std::printf("bare_256_prekey_bundle_session_builds = %.1f ms\n", build);
  std::printf("ratio first_send / bare_session_builds = %.2f\n", first / build);
  return 0;
}
