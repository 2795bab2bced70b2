// Inbound messages while a large history chunk is handled: texts from a
// simulated user reach the client's Message event (where the gateway's
// relay starts) as fast as without the chunk. A push-name chunk of 100000
// names into the SQL store, and a conversation chunk of 20000 chats with
// message secrets, are sent by the phone; texts sent meanwhile are timed
// from the service's send to the event. Prints the medians quiet and busy,
// their ratio, and how many texts arrived while the chunks were handled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "client/client_impl.h"
#include "proto/WAAdv.pb.h"
#include "store/sqlstore/container.h"
#include "tools/wasim/history_upload.h"
#include "tools/wasim/media_host.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "types/events/history.h"
#include "types/events/message.h"
#include "util/format.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace hs = WAWebProtobufsHistorySync;

const types::JID kOwn = types::NewADJID("6281234567890", 0, 7);
const types::JID kPhone = types::NewJID("6281234567890", types::kDefaultUserServer);
const types::JID kPeer = types::NewADJID("6281111111111", 0, 0);

// Takes the samples by value, so sorting leaves the caller's vector in its order. With an even
// count it picks the upper middle: 30 samples give index 15, the 16th smallest. No samples give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const auto ctx = util::Context::Background();
  const fs::path dir = fs::temp_directory_path() / ("quelba-bench-history-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto cert = wasim::WriteTestCertificate(dir);
  // The host starts only if the certificate was written. Otherwise the certificate's error is
  // carried over into host, so the one check below covers both steps.
  auto host = cert.ok() ? wasim::MediaHost::Start(cert->first, cert->second)
                        : util::Result<std::unique_ptr<wasim::MediaHost>>(cert.error());
  auto c = store::sqlstore::Container::New(ctx, "sqlite3", "file:" + (dir / "wa.db").string() + "?_foreign_keys=on");
  auto svc = wasim::Service::Start({});
  if (!host.ok() || !c.ok() || !svc.ok()) {
    (void)std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  auto dev = (*c)->NewDevice();
  dev->SetID(kOwn);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("details");
  account->set_accountsignature(std::string(64, 'a'));
  account->set_accountsignaturekey(std::string(32, 'k'));
  account->set_devicesignature(std::string(64, 'd'));
  dev->Account = account;
  if (!dev->Save(ctx).ok()) return 1;
  auto users = std::make_unique<wasim::Users>(**svc);
  users->AddUser(kPhone.User, {0});
  users->AddUser(kPeer.User, {0});
  const std::string hostname = (*host)->Hostname();
  // The client asks for its media hosts with a "w:m" query. Answering it with the local host's
  // name sends the history downloads to loopback; other queries get the default treatment. The
  // name is captured by value, so the handler does not depend on a local variable.
  users->SetFallback([hostname](const binary::Node& iq) {
    const binary::Value* ns = iq.Attrs.Find("xmlns");
    if (ns && ns->AsString() && *ns->AsString() == "w:m") {
      return wasim::IQAction::Answer(wasim::MediaConnAnswer({hostname}));
    }
    return wasim::IQAction::Default();
  });
  auto cli = client::NewClientImpl(dev);
  cli->WebSocketURL = (*svc)->URL();
  cli->CertRootKey = (*svc)->RootKey();
  transport::WSDialer dialer;
  // The media host presents this same certificate, so the dialer has to accept it as an extra CA
  // or the chunk downloads would fail.
  dialer.ExtraCAFile = cert->first.string();
  cli->SetWSDialer(dialer);
  std::mutex mu;
  std::condition_variable cv;
  // Arrival times by message ID, written by the event handler and read by one_text, both under mu.
  std::map<std::string, Clock::time_point> arrived;
  std::atomic<int> chunks{0};
  cli->AddEventHandler([&](const events::Event& e) {
    if (auto* m = events::As<events::Message>(e)) {
      std::lock_guard<std::mutex> lk(mu);
      arrived[m->Info.ID] = Clock::now();
      cv.notify_all();
    }
  });
  std::atomic<bool> handling{false};
  // Called after a history notification has been handled; the second call ends the busy phase,
  // since two chunks are sent. It is set before Connect, so no notification can come before it.
  cli->historyState.afterNotification = [&](const WAWebProtobufsE2E::HistorySyncNotification&) {
    if (++chunks == 2) handling = false;
  };
  if (!cli->Connect().ok() || !cli->WaitForConnection(std::chrono::seconds(10))) return 1;
  // Polls for the client's keys at the service for at most 100 x 50 ms = 5 s, because the messages
  // below are encrypted for that device.
  for (int i = 0; i < 100 && !(*svc)->KeysOf(kOwn); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  int next = 0;
  // Sends one text and gives its delay in milliseconds, or -1 if building, sending or the 30 s
  // wait fails. The shared counter gives each text its own ID (T0, T1, ...) across both phases, so
  // a history event or another text cannot end the wait. The clock starts after the message is
  // built, which keeps the simulated peer's encryption out of the figure.
  auto one_text = [&]() -> double {
    const std::string id = fmt::format("T{}", next++);
    auto msg = users->DirectMessage(kPeer, {id, "cek saldo", false});
    if (!msg.ok()) return -1;
    const auto t0 = Clock::now();
    if (!users->SendToClient(*msg).ok()) return -1;
    std::unique_lock<std::mutex> lk(mu);
    // The condition is checked under the lock before sleeping, so an event that came before this
    // line is not missed.
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return arrived.count(id) > 0; })) return -1;
    return std::chrono::duration<double, std::milli>(arrived[id] - t0).count();
  };
  std::vector<double> quiet, busy;
  for (int i = 0; i < 30; ++i) quiet.push_back(one_text());

  hs::HistorySync names;
  names.set_synctype(hs::HistorySync::PUSH_NAME);
  for (int i = 0; i < 100000; ++i) {
    auto* p = names.add_pushnames();
    p->set_id(fmt::format("62899{:08}@s.whatsapp.net", i));
    p->set_pushname(fmt::format("Pelanggan {}", i));
  }
  hs::HistorySync chats;
  chats.set_synctype(hs::HistorySync::INITIAL_BOOTSTRAP);
  chats.set_chunkorder(1);
  for (int i = 0; i < 20000; ++i) {
    auto* conv = chats.add_conversations();
    conv->set_id(fmt::format("62877{:08}@s.whatsapp.net", i));
    auto* m = conv->add_messages()->mutable_message();
    m->mutable_key()->set_remotejid(conv->id());
    m->mutable_key()->set_id(fmt::format("H{}", i));
    m->set_messagesecret(std::string(32, 's'));
  }
  const size_t raw = names.ByteSizeLong() + chats.ByteSizeLong();
  // Must be set before the first notice goes out. Set later, it could overwrite the callback's
  // false, and the loop below would run to its 120 s limit.
  handling = true;
  const auto busy_start = Clock::now();
  int n = 0;
  // Both notices are sent before the first busy text. Each chunk is uploaded to the media host and
  // the message announces it, so the client has to download it as well as handle it.
  for (const auto* h : {&names, &chats}) {
    auto msg = wasim::HistoryNoticeMessage(*users, kPhone, fmt::format("HIST{}", n++), wasim::UploadHistory(**host, *h));
    if (!msg.ok() || !users->SendToClient(*msg).ok()) return 1;
  }
  while (handling.load() && Clock::now() - busy_start < std::chrono::seconds(120)) busy.push_back(one_text());
  // The loop looks at the flag only between texts, so this span also includes the rest of the text
  // that was under way when the second chunk finished.
  const double busy_seconds = std::chrono::duration<double>(Clock::now() - busy_start).count();
  // Let the push names finish before the store closes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The client goes first, while the servers it talks to still run. The users refer to the
  // service, so they go before it.
  cli.reset();
  users.reset();
  svc->reset();
  host->reset();
  fs::remove_all(dir);
  std::printf("history chunks: %.1f MiB decoded, handled in %.2f s\n", raw / 1048576.0, busy_seconds);
  std::printf("inbound text to Message event, quiet: %.2f ms (median of %zu)\n", Median(quiet), quiet.size());
  std::printf("inbound text to Message event, during history: %.2f ms (median of %zu)\n", Median(busy), busy.size());
  std::printf("ratio busy/quiet: %.2f\n", Median(busy) / Median(quiet));
  return 0;
}
