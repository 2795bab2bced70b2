// SendMessage throughput to one simulated user with two devices through
// wasim on loopback (sessions established, device list cached), the share
// of each SendTimings step, and the client's own work per message against
// bare libsignal encryption for the same two devices, measured in the same
// run.
#include <benchmark/benchmark.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client_impl.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/memory_store.h"
#include "store/signal_context.h"
#include "store/signal_session.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kOwnUser = "6281234567890";
constexpr const char* kPeerUser = "6281111111111";

types::JID Peer(uint16_t device) {
  types::JID j = types::NewJID(kPeerUser, types::kDefaultUserServer);
  j.Device = device;
  return j;
}

// A NoOp container so the login can save the device.
class NullContainer : public store::DeviceContainer {
 public:
  util::Error DeleteDevice(const store::Ctx&, store::Device&) override { return {}; }
  util::Error PutDevice(const store::Ctx&, store::Device&) override { return {}; }
};

// Both sides of the comparison use this text: the real sends, and BareSetup's plaintext. Changing
// it here changes both alike.
WAWebProtobufsE2E::Message Text() {
  WAWebProtobufsE2E::Message m;
  m.set_conversation("Saldo Anda Rp 125.000. Terima kasih telah bertransaksi.");
  return m;
}

// The service, its user and a logged-in client whose sessions with both
// devices have been answered (so sends are plain "msg").
struct SendSetup {
  // Members are destroyed in reverse order, so the client goes before the users, and the users
  // before the service they refer to. Keep the declarations in this order.
  std::unique_ptr<wasim::Service> service;
  std::unique_ptr<wasim::Users> users;
  std::shared_ptr<client::ClientImpl> cli;
  bool ok = false;

  // Any failed step returns early and leaves ok false, which main checks before using the object.
  SendSetup() {
    auto svc = wasim::Service::Start({});
    if (!svc.ok()) return;
    service = std::move(svc).value();
    users = std::make_unique<wasim::Users>(*service);
    users->AddUser(kPeerUser, {0, 1});
    auto dev = store::NewMemoryDevice();
    dev->Container = std::make_shared<NullContainer>();
    dev->SetID(types::NewADJID(kOwnUser, 0, 7));
    cli = client::NewClientImpl(dev);
    cli->WebSocketURL = service->URL();
    cli->CertRootKey = service->RootKey();
    if (!cli->Connect().ok() || !cli->WaitForConnection(std::chrono::seconds(10))) return;
    // This first send opens the sessions with the peer's devices, so the measured sends do not pay
    // for that.
    if (!cli->SendMessage(util::Context::Background(), Peer(0), Text()).second.ok()) return;
    // Each device answers, and the answer is decrypted straight into the client's store without
    // passing the socket. Until a Signal session has decrypted an answer, its messages go out as
    // larger prekey messages; afterwards they are normal ones.
    for (uint16_t d : {0, 1}) {
      auto reply = users->Reply(Peer(d), "ok");
      if (!reply.ok()) return;
      if (!store::sig::Decrypt(util::Context::Background(), *cli->Store, Peer(d).SignalAddress(),
                               *reply)
               .ok())
        return;
    }
    ok = true;
  }
};

// A device with answered sessions to two fresh devices: the bare library.
struct BareSetup {
  std::shared_ptr<store::Device> self = store::NewMemoryDevice();
  std::vector<std::shared_ptr<store::Device>> peers{store::NewMemoryDevice(),
                                                    store::NewMemoryDevice()};
  // Runs parallel to peers: entry i is the address of peers[i]. The device IDs must differ,
  // because RawSignal keeps its sessions by device ID alone.
  std::vector<types::ProtocolAddress> addrs{{"peer", 0}, {"peer", 1}};
  std::vector<uint8_t> plaintext;
  bool ok = false;

  BareSetup() {
    const auto ctx = util::Context::Background();
    const types::ProtocolAddress me{"self", 7};
    std::string encoded = Text().SerializeAsString();
    plaintext.assign(encoded.begin(), encoded.end());
    // Appends eight bytes that each hold the value 8, so the padding states its own length.
    plaintext.insert(plaintext.end(), 8, 8);  // padded like a send
    for (size_t i = 0; i < peers.size(); ++i) {
      auto& p = *peers[i];
      auto pre = p.PreKeys->GenOnePreKey(ctx);
      if (!pre.ok()) return;
      store::sig::PreKeyBundle b;
      b.RegistrationID = p.RegistrationID;
      b.DeviceID = addrs[i].DeviceID;
      b.PreKeyID = pre->KeyID;
      b.PreKeyPublic = pre->Pub;
      b.SignedPreKeyID = p.SignedPreKey.KeyID;
      b.SignedPreKeyPublic = p.SignedPreKey.Pub;
      b.SignedPreKeySignature = *p.SignedPreKey.Signature;
      b.IdentityKey = p.IdentityKey.Pub;
      // Opens this side's session from the peer's bundle. The first message then creates the
      // peer's session, and the decrypted reply completes the exchange, so later calls of
      // EncryptBoth produce normal messages. The order of the three steps cannot be changed.
      if (!store::sig::ProcessBundle(ctx, *self, addrs[i], b).ok()) return;
      auto first = store::sig::Encrypt(ctx, *self, addrs[i], plaintext);
      if (!first.ok() || !store::sig::Decrypt(ctx, p, me, *first).ok()) return;
      auto reply = store::sig::Encrypt(ctx, p, me, plaintext);
      if (!reply.ok() || !store::sig::Decrypt(ctx, *self, addrs[i], *reply).ok()) return;
    }
    ok = true;
  }

  // One call does the encryption work of one message to two devices. The ciphertexts are thrown
  // away and the peers never decrypt them; only the sending side's session moves on with each
  // call.
  bool EncryptBoth() {
    for (const auto& a : addrs) {
      if (!store::sig::Encrypt(util::Context::Background(), *self, a, plaintext).ok()) return false;
    }
    return true;
  }
};

// libsignal's session cipher over a plain in-memory map of its own
// serialized session records, seeded with BareSetup's sessions: the
// encryption itself without the device store's record transcoding.
class RawSignal {
 public:
  // Copies the plaintext and the session records, so this object and BareSetup advance separate
  // sessions from the same starting point.
  explicit RawSignal(BareSetup& from) : plaintext_(from.plaintext) {
    for (const auto& a : from.addrs) {
      auto rec = from.self->LoadSessionSerialized(util::Context::Background(), a);
      // A record that fails to load is left out, and the size check at the end of the constructor
      // then leaves ok false.
      if (rec.ok()) sessions_[a.DeviceID] = *rec;
    }
    signal_protocol_store_context_create(&store_, store::sig::GlobalContext());
    signal_protocol_session_store ss{};
    // Gives 1 for a loaded record and 0 for none, as libsignal expects. The record goes out in a
    // new buffer that the library takes over and frees, so the map keeps its own bytes.
    ss.load_session_func = [](signal_buffer** record, signal_buffer** user_record,
                              const signal_protocol_address* a, void* self) -> int {
      auto* me = static_cast<RawSignal*>(self);
      *user_record = nullptr;
      auto it = me->sessions_.find(a->device_id);
      if (it == me->sessions_.end()) return 0;
      *record = signal_buffer_create(it->second.data(), it->second.size());
      return 1;
    };
    // Copies the bytes, since the record belongs to the library. During EncryptBoth this replaces
    // the value of a key that is already in the map, so the loop over sessions_ there stays valid.
    ss.store_session_func = [](const signal_protocol_address* a, uint8_t* record, size_t len,
                               uint8_t*, size_t, void* self) -> int {
      static_cast<RawSignal*>(self)->sessions_[a->device_id].assign(record, record + len);
      return 0;
    };
    ss.contains_session_func = [](const signal_protocol_address* a, void* self) -> int {
      return static_cast<RawSignal*>(self)->sessions_.count(a->device_id) ? 1 : 0;
    };
    // The callbacks get this pointer back on every call, so the object must stay at its address
    // for as long as the store context exists.
    ss.user_data = this;
    // The library copies the struct, so the local variable may go out of scope after the
    // constructor. The same holds for ids below.
    signal_protocol_store_context_set_session_store(store_, &ss);
    signal_protocol_identity_key_store ids{};
    // Encrypting in an existing session takes the keys from the session record and does not ask
    // for this pair. Opening a new session through this store would fail here.
    ids.get_identity_key_pair = [](signal_buffer**, signal_buffer**, void*) -> int { return -1; };
    ids.get_local_registration_id = [](void*, uint32_t* id) -> int {
      *id = 1;
      return 0;
    };
    ids.save_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) -> int {
      return 0;
    };
    ids.is_trusted_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) -> int {
      return 1;
    };
    ids.user_data = this;
    signal_protocol_store_context_set_identity_key_store(store_, &ids);
    ok = sessions_.size() == from.addrs.size();
  }
  ~RawSignal() { signal_protocol_store_context_destroy(store_); }

  // Builds a cipher for each device on every call. Encrypting loads the record through the
  // callbacks and stores the advanced one, so the figure includes libsignal's own record parsing
  // and serializing.
  bool EncryptBoth() {
    for (auto& [device, rec] : sessions_) {
      // The 4 is the length of the name "peer". The cipher keeps a pointer to this address, which
      // therefore has to outlive it; both end within the same pass of the loop.
      signal_protocol_address addr{"peer", 4, device};
      session_cipher* cipher = nullptr;
      if (session_cipher_create(&cipher, store_, &addr, store::sig::GlobalContext()) != 0)
        return false;
      ciphertext_message* msg = nullptr;
      int rc = session_cipher_encrypt(cipher, plaintext_.data(), plaintext_.size(), &msg);
      // Freed before the result is checked, so the failure path does not leak the cipher.
      session_cipher_free(cipher);
      if (rc != 0) return false;
      SIGNAL_UNREF(msg);
    }
    return true;
  }
  bool ok = false;

 private:
  std::vector<uint8_t> plaintext_;
  std::map<int32_t, std::vector<uint8_t>> sessions_;
  signal_protocol_store_context* store_ = nullptr;
};

// Benchmark functions receive only their state, so they reach the set-ups through these pointers.
// main owns the objects and sets the pointers before it runs the benchmarks.
SendSetup* g_send = nullptr;
RawSignal* g_raw = nullptr;
BareSetup* g_bare = nullptr;

void BM_SendMessage(benchmark::State& state) {
  // Addresses the user and not one device, so each send is encrypted for both of the user's
  // devices.
  const types::JID to = types::NewJID(kPeerUser, types::kDefaultUserServer);
  const auto msg = Text();
  for (auto _ : state) {
    auto [res, err] = g_send->cli->SendMessage(util::Context::Background(), to, msg);
    if (!err.ok()) {
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// The sending thread spends part of each send waiting for the acknowledgement, which CPU time
// would not show, so wall time is used.
BENCHMARK(BM_SendMessage)->UseRealTime();

void BM_BareSignalEncryptTwoDevices(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_bare->EncryptBoth()) {
      state.SkipWithError("encryption failed");
      break;
    }
  }
  // One item is a pair of encryptions, which makes the item rate comparable with messages per
  // second above.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSignalEncryptTwoDevices);

void BM_RawLibsignalEncryptTwoDevices(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_raw->EncryptBoth()) {
      state.SkipWithError("encryption failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLibsignalEncryptTwoDevices);

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Interleaved batches of sends and bare encryptions, so both see the same
// machine load; prints the figures of the issue.
int Figures() {
  // The first round is warm-up, so ten rounds count, with 2000 sends in all.
  constexpr int kRounds = 11, kBatch = 200;
  const types::JID to = types::NewJID(kPeerUser, types::kDefaultUserServer);
  const auto msg = Text();
  std::vector<double> rates, client_us, bare_us, raw_us, ratios, store_ratios;
  client::SendTimings sum;
  Clock::duration total_all{0};
  for (int r = 0; r < kRounds; ++r) {
    Clock::duration ack{0}, total{0};
    client::SendTimings batch;
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const auto s = Clock::now();
      auto [res, err] = g_send->cli->SendMessage(util::Context::Background(), to, msg);
      // Only the call itself is timed, without the bookkeeping below it. The message rate, in
      // contrast, is taken over the whole loop.
      total += Clock::now() - s;
      if (!err.ok()) {
        std::printf("send failed: %s\n", err.Message().c_str());
        return 1;
      }
      ack += res.Timings.AckWait;
      const auto& t = res.Timings;
      // The steps are added up by name. A new step in SendTimings has to be added here, in the sum
      // after the batch, and in the list of shares at the end, or it will be missing from the
      // output.
      batch.LockWait += t.LockWait;
      batch.Encoding += t.Encoding;
      batch.DeviceFetch += t.DeviceFetch;
      batch.DeviceEncryption += t.DeviceEncryption;
      batch.Transmit += t.Transmit;
      batch.AckWait += t.AckWait;
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!g_bare->EncryptBoth()) return 1;
    }
    const auto t2 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!g_raw->EncryptBoth()) return 1;
    }
    const auto t3 = Clock::now();
    // Skipped only after all three batches have run, so each of them gets its warm-up.
    if (r == 0) continue;  // warm-up
    rates.push_back(kBatch / std::chrono::duration<double>(t1 - t0).count());
    // The client's own work is the time in SendMessage less the wait for the acknowledgement. With
    // 60 ms in total and 40 ms of waiting, 200 messages come to 100 us each.
    const double client = Micros(total - ack) / kBatch;
    const double bare = Micros(t2 - t1) / kBatch;
    const double raw = Micros(t3 - t2) / kBatch;
    client_us.push_back(client);
    bare_us.push_back(bare);
    raw_us.push_back(raw);
    // The ratio is taken within a round, where both parts saw similar load, and the median is
    // taken over these ratios. It can therefore differ from the quotient of the two printed
    // medians.
    ratios.push_back(client / raw);
    store_ratios.push_back(client / bare);
    sum.LockWait += batch.LockWait;
    sum.Encoding += batch.Encoding;
    sum.DeviceFetch += batch.DeviceFetch;
    sum.DeviceEncryption += batch.DeviceEncryption;
    sum.Transmit += batch.Transmit;
    sum.AckWait += batch.AckWait;
    total_all += total;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double rate = median(rates), client = median(client_us), bare = median(bare_us),
               ratio = median(ratios);
  const double raw = median(raw_us), store_ratio = median(store_ratios);
  // A missed target only adds a note to the line; it does not change the return value.
  std::printf("send_message_rate = %.0f msg/s (target >= 1000)%s\n", rate,
              rate >= 1000 ? "" : "  BELOW TARGET");
  std::printf("client_work_per_message = %.1f us (target <= 150)%s\n", client,
              client <= 150 ? "" : "  ABOVE TARGET");
  std::printf("raw_libsignal_encrypt_2_devices = %.1f us\n", raw);
  std::printf("signal_encrypt_2_devices_over_device_store = %.1f us\n", bare);
  std::printf("ratio client_work / raw_libsignal_encrypt_2_devices = %.2f (target <= 3.00)%s\n",
              ratio, ratio <= 3.0 ? "" : "  ABOVE TARGET");
  std::printf("ratio client_work / signal_encrypt_2_devices_over_device_store = %.2f\n",
              store_ratio);
  // Shares are taken of the whole time spent in SendMessage, so time outside the listed steps
  // shows as a sum below 100%.
  const double all = Micros(total_all);
  for (auto [name, d] : {std::pair{"LockWait", sum.LockWait}, std::pair{"Encoding", sum.Encoding},
                         std::pair{"DeviceFetch", sum.DeviceFetch},
                         std::pair{"DeviceEncryption", sum.DeviceEncryption},
                         std::pair{"Transmit", sum.Transmit}, std::pair{"AckWait", sum.AckWait}}) {
    std::printf("share %-16s = %5.1f%%\n", name, 100.0 * Micros(d) / all);
  }
  return 0;
}

// ---- Sends side by side over a slower network ----

// wasim with a one-way delay on every frame, 16 users with one device each,
// and a logged-in client that has sessions with all of them.
struct LatencySetup {
  static constexpr int kUsers = 16;
  std::unique_ptr<wasim::Service> service;
  std::unique_ptr<wasim::Users> users;
  std::shared_ptr<client::ClientImpl> cli;
  std::vector<types::JID> to;
  bool ok = false;

  explicit LatencySetup(util::Duration one_way) {
    wasim::Service::Options opts;
    opts.latency.oneWay = one_way;
    auto svc = wasim::Service::Start(opts);
    if (!svc.ok()) return;
    service = std::move(svc).value();
    users = std::make_unique<wasim::Users>(*service);
    // Gives the users 628555000100 to 628555000115. Their position in to is also the index that
    // Rate takes for withheld.
    for (int i = 0; i < kUsers; ++i) {
      const std::string user = "628555000" + std::to_string(100 + i);
      users->AddUser(user, {0});
      to.push_back(types::NewJID(user, types::kDefaultUserServer));
    }
    auto dev = store::NewMemoryDevice();
    dev->Container = std::make_shared<NullContainer>();
    dev->SetID(types::NewADJID(kOwnUser, 0, 7));
    cli = client::NewClientImpl(dev);
    cli->WebSocketURL = service->URL();
    cli->CertRootKey = service->RootKey();
    if (!cli->Connect().ok() || !cli->WaitForConnection(std::chrono::seconds(30))) return;
    // Opens the sessions one user at a time, so Rate does not measure first contacts.
    for (const auto& jid : to) {
      if (!cli->SendMessage(util::Context::Background(), jid, Text()).second.ok()) return;
    }
    ok = true;
  }
  // The client closes before the users, and the service, a member, is destroyed after this body
  // has run.
  ~LatencySetup() {
    cli.reset();
    users.reset();
  }

  // Every user gets `per_user` messages, one after the other, all users at
  // once; returns the messages per second of the users other than
  // `withheld` (whose acknowledgements never come while it is set).
  double Rate(int per_user, std::optional<int> withheld) {
    // Drops the acknowledgement only for messages addressed to the withheld user. The address is
    // captured by value as a string; it is empty when nobody is withheld, and then nothing is
    // dropped.
    users->SetAckPlan([w = withheld ? to[*withheld].String() : std::string()](const binary::Node& m) {
      wasim::AckPlan p;
      const binary::Value* v = m.Attrs.Find("to");
      p.drop = !w.empty() && v && v->AsJID() && v->AsJID()->String() == w;
      return p;
    });
    std::atomic<bool> failed{false};
    // Counts the users still sending, without the withheld one, whose thread runs until this
    // reaches zero.
    std::atomic<int> others_left{withheld ? kUsers - 1 : kUsers};
    std::vector<std::thread> threads;
    threads.reserve(kUsers);
    Clock::time_point last_done{};
    std::mutex mu;
    const auto start = Clock::now();
    for (int i = 0; i < kUsers; ++i) {
      // The index is captured by value because the loop changes it. The other captures are
      // references, valid because all threads are joined before the function returns.
      threads.emplace_back([&, i] {
        client::SendOptions opts;
        if (withheld && i == *withheld) {
          // Keeps sending (each send ends at its deadline) while the others run.
          opts.Timeout = std::chrono::seconds(1);
          // These sends are expected to time out, so their errors are ignored. The last one may
          // end up to about a second after the others, which does not matter, as this thread never
          // sets last_done.
          while (others_left.load() > 0)
            (void)cli->SendMessage(util::Context::Background(), to[i], Text(), opts);
          return;
        }
        for (int k = 0; k < per_user; ++k) {
          auto [res, err] = cli->SendMessage(util::Context::Background(), to[i], Text(), opts);
          // Records the failure but goes on, so others_left still reaches zero. Leaving the thread
          // here would keep the withheld user's loop running for ever.
          if (!err.ok()) failed = true;
        }
        std::lock_guard<std::mutex> lk(mu);
        last_done = std::max(last_done, Clock::now());
        --others_left;
      });
    }
    // After the joins, failed and last_done can be read without the lock.
    for (auto& t : threads) t.join();
    // Taken back only when no send is under way, so the next round starts with normal
    // acknowledgements.
    users->SetAckPlan(nullptr);
    if (failed) return -1;
    // Gives 16 x 10 = 160 messages, or 15 x 10 = 150 with one user withheld, whose own sends are
    // not counted.
    const int counted = (withheld ? kUsers - 1 : kUsers) * per_user;
    return counted / std::chrono::duration<double>(last_done - start).count();
  }
};

int LatencyFigures() {
  // A round trip takes 150 ms, so a user sending one message after another manages at most about
  // 6.7 per second, and 16 users about 107. Sends that waited for each other across users would
  // stay near 6.7 in total.
  constexpr auto kOneWay = std::chrono::milliseconds(75);
  LatencySetup setup(kOneWay);
  if (!setup.ok) {
    std::printf("set-up with latency failed\n");
    return 1;
  }
  // Alternated rounds: all acknowledged, then one user's withheld.
  constexpr int kRounds = 5, kPerUser = 10;
  std::vector<double> rates, withheld, ratios;
  for (int r = 0; r < kRounds; ++r) {
    const double all = setup.Rate(kPerUser, std::nullopt);
    const double held = setup.Rate(kPerUser, 0);
    if (all < 0 || held < 0) {
      std::printf("a send failed in the latency run\n");
      return 1;
    }
    rates.push_back(all);
    withheld.push_back(held);
    // Only 15 of the 16 users count in the withheld run, so the ratio is about 15/16 = 0.94 even
    // when the others are not slowed at all.
    ratios.push_back(held / all);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double rate = median(rates), ratio = median(ratios);
  std::printf("concurrent_send_rate_16_users_75ms_one_way = %.0f msg/s (target >= 80)%s\n", rate,
              rate >= 80 ? "" : "  BELOW TARGET");
  std::printf("others_rate_with_one_user_acks_withheld = %.0f msg/s\n", median(withheld));
  std::printf("ratio others_rate withheld / all acknowledged = %.2f (target >= 0.90)%s\n", ratio,
              ratio >= 0.90 ? "" : "  BELOW TARGET");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SendSetup send;
  BareSetup bare;
  if (!send.ok || !bare.ok) {
    std::printf("set-up failed (send %d, bare %d)\n", send.ok, bare.ok);
    return 1;
  }
  // Built before any benchmark runs and only once bare is known to be good, since it copies bare's
  // sessions.
  RawSignal raw(bare);
  if (!raw.ok) {
    std::printf("set-up of the raw library store failed\n");
    return 1;
  }
  g_send = &send;
  g_bare = &bare;
  g_raw = &raw;
  benchmark::RunSpecifiedBenchmarks();
  int rc = Figures();
  // Runs only if the first figures succeeded; otherwise their error code is returned.
  if (rc == 0) rc = LatencyFigures();
  benchmark::Shutdown();
  // Closes the client and then the users while the service still runs; the service itself ends
  // with send when main returns.
  send.cli.reset();
  send.users.reset();
  return rc;
}
