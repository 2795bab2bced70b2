// Soak run: texts both ways between the client and simulated users through
// wasim on loopback, while simulated devices lose their sessions (they ask
// again with retry receipts, which the client answers), some messages to
// the client arrive damaged (the client asks again, the sender resends),
// users add and remove devices (the service tells the client), the
// service's stock of the client's prekeys runs low and the connection is
// cut a few times. Reports how many messages were
// delivered exactly once, how many retries that took and the peak memory of
// the process (client and simulator together). Not a timed test; run by
// scripts/bench.sh. Options: --messages=N (default 10000, both directions
// together), --seed=N.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "proto/WAAdv.pb.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/memory_store.h"
#include "tools/wasim/notifications.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "types/events/message.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOwnUser = "6281234567890";
constexpr int kUsers = 4;
constexpr uint16_t kDevicesPerUser = 2;
// Share of messages that meet a fault.
constexpr double kLoseSessionRate = 0.02;
// Drawn on odd iterations, which carry the messages to the client, so the default 10000 messages
// give about 5000 * 0.02 = 100 damaged ones.
constexpr double kDamagedRate = 0.02;
// Drawn on every iteration whatever its direction, so the default run sees about 10000 * 0.005 =
// 50 device changes.
constexpr double kDeviceChangeRate = 0.005;
constexpr int kConnectionCuts = 3;
constexpr int kPreKeyShortages = 3;
// Messages to the client not yet seen by the application, at most.
constexpr size_t kIncomingWindow = 64;

// The suffix starts at 10 so that all names have the same length: users 0 to 3 end in 10 to 13.
std::string UserName(int i) { return "62811111111" + std::to_string(10 + i); }

// Discards store writes, since the device record needs to live no longer than the process.
class NullContainer : public store::DeviceContainer {
 public:
  util::Error DeleteDevice(const store::Ctx&, store::Device&) override { return {}; }
  util::Error PutDevice(const store::Ctx&, store::Device&) override { return {}; }
};

// Polls every 2 ms on the calling thread, so cond has to take whatever locks it needs. The check
// after the deadline catches a condition that came true during the last sleep, and with a zero
// timeout it is the single check made.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Lets device lists be compared without regard to their order.
std::set<types::JID> AsSet(const std::vector<types::JID>& v) { return {v.begin(), v.end()}; }

// A missing attribute and one that is not a string both come back as an empty string, so callers
// test for presence with empty().
std::string Attr(const binary::Node& n, std::string_view name) {
  const binary::Value* v = n.Attrs.Find(name);
  return v && v->AsString() ? *v->AsString() : std::string();
}

// Written by the client's event handler and read by main, hence the mutex. Count() takes the lock
// itself and must not be called with mu held. A value above 1 in messages is a duplicate delivery,
// while Count() counts distinct ids and is not inflated by it.
struct Seen {
  std::mutex mu;
  std::map<std::string, int> messages;  // Message events by id
  int undecryptable = 0;
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return messages.size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int total = 10000;
  unsigned seed = 14;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The offset 11 is the length of the prefix. atoi yields 0 for text that is not a number, and
    // then the loop sends nothing.
    if (a.rfind("--messages=", 0) == 0) total = std::atoi(a.c_str() + 11);
    if (a.rfind("--seed=", 0) == 0) seed = static_cast<unsigned>(std::atoi(a.c_str() + 7));
    // Other options (those of the benchmark runner) are not ours.
  }
  // One generator makes all the random choices, so the order of the draws is part of what a seed
  // means: adding or moving a draw changes the whole run that follows.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<int> pick_user(0, kUsers - 1);

  auto svc = wasim::Service::Start({});
  if (!svc.ok()) {
    (void)std::fprintf(stderr, "soak: wasim: %s\n", svc.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<wasim::Service> service = std::move(svc).value();
  auto users = std::make_unique<wasim::Users>(*service);
  std::vector<uint16_t> device_ids;
  for (uint16_t d = 0; d < kDevicesPerUser; ++d) device_ids.push_back(d);
  for (int u = 0; u < kUsers; ++u) users->AddUser(UserName(u), device_ids);
  // Reads by this device may turn up in Received(), but the tallies look up recipient devices
  // alone and so pass over them.
  users->AddUser(kOwnUser, {0});
  // Both switches are needed for the faults to heal; otherwise a damaged message or a lost session
  // would leave its message missing for good.
  users->SetAnswerRetries(true);
  users->SetRetryOnFailure(true);

  auto dev = store::NewMemoryDevice();
  dev->Container = std::make_shared<NullContainer>();
  dev->SetID(types::NewADJID(kOwnUser, 0, 7));
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("details");
  dev->Account = account;
  auto cli = client::NewClientImpl(dev);
  cli->WebSocketURL = service->URL();
  cli->CertRootKey = service->RootKey();
  cli->Timings.ReconnectBackoffStep = 100ms;
  auto seen = std::make_shared<Seen>();
  // The handler holds its own shared_ptr, so the record lives as long as the handler does.
  cli->AddEventHandler([seen](const events::Event& e) {
    std::lock_guard<std::mutex> lk(seen->mu);
    if (auto* m = events::As<events::Message>(e)) ++seen->messages[m->Info.ID];
    if (events::As<events::UndecryptableMessage>(e)) ++seen->undecryptable;
  });
  // Being logged in is not enough: the service must also hold the client's keys before users write
  // to it and before the shortages below compare upload counts.
  if (!cli->Connect().ok() || !cli->WaitForConnection(10s) ||
      !WaitUntil([&] { return service->KeysOf(cli->Store->GetJID()).has_value(); }, 10000ms)) {
    (void)std::fprintf(stderr, "soak: the client did not log in\n");
    return 1;
  }

  // Starts after login, so setup is left out of the reported time, but the pauses for cuts,
  // shortages and settling are in it.
  const auto start = Clock::now();
  struct Sent {
    std::string id;
    std::vector<types::JID> devices;  // the recipient's devices when it was sent
  };
  std::vector<Sent> outgoing;
  std::vector<std::string> incoming;
  std::map<std::string, types::JID> incoming_from;
  int send_errors = 0, sessions_lost = 0, damaged = 0, cuts = 0, shortages = 0;
  int devices_added = 0, devices_removed = 0, cache_not_edited = 0;
  uint16_t next_device = 10;
  const types::JID own = cli->Store->GetJID();

  // Waits until every message so far is settled both ways (or gives up).
  auto settle = [&](std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
          // The cheap test comes first, because the set below is rebuilt from all reads so far on
          // each poll.
          if (seen->Count() < incoming.size()) return false;
          std::set<std::pair<std::string, types::JID>> read;
          for (const auto& r : users->Received()) {
            // A failed read does not count, so a device that is still asking for a retry keeps the
            // message unsettled.
            if (r.error.empty()) read.insert({r.id, r.device});
          }
          for (const auto& sent : outgoing) {
            for (const auto& d : sent.devices) {
              if (!read.count({sent.id, d})) return false;
            }
          }
          return true;
        },
        timeout);
  };

  for (int i = 0; i < total; ++i) {
    // Cuts are spread evenly: with 10000 messages they fall at i = 2500, 5000 and 7500. Traffic is
    // settled first so that the cut meets an idle connection, but it goes ahead even if settling
    // times out.
    if (cuts < kConnectionCuts && i == total * (cuts + 1) / (kConnectionCuts + 1)) {
      (void)settle(30000ms);
      // Read before the drop; if read after it, a quick reconnect could already be counted and the
      // wait below would never see an increase.
      const int handshakes = service->Handshakes();
      service->DropConnection();
      ++cuts;
      // IsLoggedIn() alone could still reflect the old connection just after the drop, so a new
      // handshake is required too.
      if (!WaitUntil([&] { return service->Handshakes() > handshakes && cli->IsLoggedIn(); },
                     30000ms)) {
        (void)std::fprintf(stderr, "soak: no reconnect after cut %d\n", cuts);
        return 1;
      }
    }
    // The odd multiples place shortages mid-interval: 10000 messages give i = 1666, 5000 and 8333.
    // At 5000 a cut is due as well and runs first, so the notification goes out on the new
    // connection. The upload count is taken before the notification for the same reason as the
    // handshake count.
    if (shortages < kPreKeyShortages && i == total * (2 * shortages + 1) / (2 * kPreKeyShortages)) {
      // The service handed out all but 2 of the client's prekeys and says so.
      const int uploads = service->KeysOf(own) ? service->KeysOf(own)->uploads : 0;
      (void)service->SetPreKeyCount(own, 2);
      (void)service->SendNode(wasim::PreKeyCountNotification(2));
      ++shortages;
      // Unlike a failed reconnect, a missing upload is just reported and the run goes on.
      if (!WaitUntil(
              [&] { return service->KeysOf(own) && service->KeysOf(own)->uploads > uploads; },
              30000ms)) {
        (void)std::fprintf(stderr, "soak: no prekey upload after shortage %d\n", shortages);
      }
    }
    const int user = pick_user(rng);
    const std::string user_name = UserName(user);
    if (chance(rng) < kDeviceChangeRate) {
      // A user links a device, or unlinks the one linked last.
      auto listed = users->DevicesOf(user_name);
      util::Result<binary::Node> note = util::NewError("unset");
      // Keeps each user between 2 and 3 devices: with the third linked, the next change removes it
      // again.
      if (listed.size() > kDevicesPerUser) {
        note = users->RemoveDevice(user_name, listed.back().Device);
        ++devices_removed;
      } else {
        // Numbers start at 10, clear of the initial 0 and 1, and go up so that a removed device's
        // number is not taken again by the next one.
        note = users->AddDevice(user_name, next_device++);
        ++devices_added;
      }
      if (note.ok() && service->SendNode(*note).ok()) {
        const types::JID user_jid = types::NewJID(user_name, types::kDefaultUserServer);
        const auto want = AsSet(users->DevicesOf(user_name));
        if (!WaitUntil(
                [&] {
                  // The client's own threads may edit this cache meanwhile, so it is read under
                  // its lock.
                  std::lock_guard<std::mutex> lk(cli->sendState.userDevicesCacheLock);
                  auto it = cli->sendState.userDevicesCache.find(user_jid);
                  // No entry also counts as in step, as there is then no stale list to send to.
                  return it == cli->sendState.userDevicesCache.end() || AsSet(it->second.devices) == want;
                },
                10000ms)) {
          ++cache_not_edited;
        }
      }
    }
    // Taken after any device change. The copy stored with a sent message fixes who must read it,
    // so a device linked later is not reported as missing it.
    const auto devices = users->DevicesOf(user_name);
    // Both bounds are inclusive, hence the - 1; the list must not be empty or the bound would wrap
    // around.
    std::uniform_int_distribution<size_t> pick(0, devices.size() - 1);
    if (i % 2 == 0) {
      if (chance(rng) < kLoseSessionRate) {
        // The session is lost just before a send to the same user, so that this message meets the
        // fault.
        if (users->LoseSession(devices[pick(rng)]).ok()) ++sessions_lost;
      }
      WAWebProtobufsE2E::Message msg;
      msg.set_conversation("out " + std::to_string(i));
      auto [res, err] =
          cli->SendMessage(util::Context::Background(),
                           types::NewJID(UserName(user), types::kDefaultUserServer), msg);
      // A failed send is not put in outgoing, so settling does not wait for it, but it still makes
      // the exit status 1.
      if (!err.ok()) {
        ++send_errors;
        continue;
      }
      outgoing.push_back({res.MessageID, devices});
    } else {
      const types::JID& from = devices[pick(rng)];
      const std::string id = "IN" + std::to_string(i);
      util::Result<binary::Node> node = util::NewError("unset");
      if (chance(rng) < kDamagedRate) {
        // The damaged message keeps the ordinary id, so a successful resend is counted under it
        // like any other delivery.
        node = users->UndecryptableMessage(from, id);
        ++damaged;
      } else {
        node = users->DirectMessage(from, {id, "in " + std::to_string(i), false});
      }
      if (!node.ok() || !users->SendToClient(*node).ok()) {
        ++send_errors;
        continue;
      }
      // Recorded once sent, then held back while more than 64 messages are unseen. The window is
      // added to the seen count rather than subtracted from the sent count, which would wrap below
      // zero early on. A timeout here is ignored and shows up in the final counts.
      incoming.push_back(id);
      incoming_from[id] = from;
      (void)WaitUntil([&] { return seen->Count() + kIncomingWindow >= incoming.size(); }, 30000ms);
    }
  }
  // Giving up is not an error in itself; the tallies below are then taken from what has arrived.
  const bool settled = settle(60000ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Outgoing: one successful read per recipient device.
  std::map<std::pair<std::string, types::JID>, int> reads;
  for (const auto& r : users->Received()) {
    if (r.error.empty()) ++reads[{r.id, r.device}];
  }
  int out_once = 0, out_missing = 0, out_dup = 0;
  for (const auto& sent : outgoing) {
    bool once = true;
    for (const auto& d : sent.devices) {
      // Copies are counted per device, messages as a whole: reads of 1, 0 and 2 on three devices
      // add one missing and one duplicated copy, and the message is not delivered exactly once.
      const int n = reads[{sent.id, d}];
      if (n == 0) ++out_missing;
      if (n > 1) ++out_dup;
      once = once && n == 1;
    }
    out_once += once;
  }
  int in_once = 0, in_missing = 0, in_dup = 0, undecryptable = 0;
  {
    std::lock_guard<std::mutex> lk(seen->mu);
    for (const auto& id : incoming) {
      auto it = seen->messages.find(id);
      const int n = it == seen->messages.end() ? 0 : it->second;
      in_once += n == 1;
      in_missing += n == 0;
      // Names the first five missing messages, and tells whether the sending device has been
      // unlinked, which may explain the loss.
      if (n == 0 && in_missing <= 5) {
        const auto listed = users->DevicesOf(incoming_from[id].User);
        std::printf("soak: missing %s from %s (%s)\n", id.c_str(),
                    incoming_from[id].String().c_str(),
                    AsSet(listed).count(incoming_from[id]) ? "still linked" : "unlinked since");
      }
      in_dup += n > 1;
    }
    undecryptable = seen->undecryptable;
  }
  // An answer to a retry is recognised by a count attribute on an enc node directly under the
  // message.
  const size_t client_answers = service->CountNodes([](const binary::Node& n) {
    auto enc = n.Tag == "message" ? n.GetOptionalChildByTag("enc") : std::nullopt;
    return enc && !Attr(*enc, "count").empty();
  });
  const size_t client_asks = service->CountNodes(
      [](const binary::Node& n) { return n.Tag == "receipt" && Attr(n, "type") == "retry"; });
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  std::printf("soak: %d messages (seed %u) in %.1f s, %d connection cuts%s\n", total, seed, seconds,
              cuts, settled ? "" : " (did not settle)");
  std::printf(
      "soak: to users: %zu sent, %d delivered exactly once to every device (%d device copies "
      "missing, %d duplicated), %d sessions lost\n",
      outgoing.size(), out_once, out_missing, out_dup, sessions_lost);
  std::printf(
      "soak: to the client: %zu sent, %d delivered exactly once (%d missing, %d duplicated), %d "
      "damaged, %d undecryptable events\n",
      incoming.size(), in_once, in_missing, in_dup, damaged, undecryptable);
  std::printf(
      "soak: retries: users asked %d times, the client answered %zu; the client asked %zu times, "
      "users answered %d\n",
      users->RetriesRequested(), client_answers, client_asks, users->RetriesAnswered());
  std::printf(
      "soak: devices added %d, removed %d (client's cache not in step %d times); prekey "
      "shortages %d\n",
      devices_added, devices_removed, cache_not_edited, shortages);
  // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB.
  std::printf("soak: send errors %d; peak memory (client and simulator) %.1f MB\n", send_errors,
              usage.ru_maxrss / 1024.0);

  // Users was built on a reference to the service and has to go before it; the client goes first,
  // while its peer still exists.
  cli.reset();
  users.reset();
  service.reset();
  // Settling, undecryptable events and cache mismatches do not affect the exit status, as long as
  // each message arrived exactly once and no send failed.
  const bool all_once = out_once == static_cast<int>(outgoing.size()) &&
                        in_once == static_cast<int>(incoming.size()) && send_errors == 0;
  return all_once ? 0 : 1;
}
