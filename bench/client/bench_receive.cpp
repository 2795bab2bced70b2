// Receiving a normal ("msg") text: the time from the "message" node entering
// the client's frame handler to its Message event reaching the application,
// with the device in a SQL store file, against the bare Signal decryption of
// the same ciphertext from the same session state over the same store,
// measured in the same run. The client is logged in to wasim on loopback, so
// its acknowledgements and receipts really go out (outside the timed span).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "binary/codec.h"
#include "client/client_impl.h"
#include "proto/WAAdv.pb.h"
#include "socket/noise_socket.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/memory_store.h"
#include "store/signal_session.h"
#include "store/sqlstore/container.h"
#include "tools/wasim/service.h"
#include "types/events/message.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const types::JID kOwn = types::NewADJID("6281234567890", 0, 7);
const types::JID kPeer = types::NewADJID("6281111111111", 0, 3);

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Setup {
  fs::path dir;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> dev;
  std::unique_ptr<wasim::Service> service;
  std::shared_ptr<client::ClientImpl> cli;
  std::shared_ptr<store::Device> peer = store::NewMemoryDevice();
  std::string error;

  // The time the latest Message event reached the handler.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t events = 0;
  Clock::time_point lastEvent;

  ~Setup() {
    cli.reset();
    service.reset();
    dev.reset();
    container.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool Fail(std::string what) {
    error = std::move(what);
    return false;
  }

  bool Start() {
    const auto ctx = util::Context::Background();
    dir = fs::temp_directory_path() / ("quelba-bench-receive-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto c = store::sqlstore::Container::New(
        ctx, "sqlite3", "file:" + (dir / "wa.db").string() + "?_foreign_keys=on");
    if (!c.ok()) return Fail(c.error().Message());
    container = *c;
    dev = container->NewDevice();
    dev->SetID(kOwn);
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("details");
    account->set_accountsignature(std::string(64, 'a'));
    account->set_accountsignaturekey(std::string(32, 'k'));
    account->set_devicesignature(std::string(64, 'd'));
    dev->Account = account;
    if (util::Error err = dev->Save(ctx); !err.ok()) return Fail(err.Message());

    auto svc = wasim::Service::Start({});
    if (!svc.ok()) return Fail(svc.error().Message());
    service = std::move(svc).value();
    cli = client::NewClientImpl(dev);
    cli->WebSocketURL = service->URL();
    cli->CertRootKey = service->RootKey();
    cli->AddEventHandler([this](const events::Event& e) {
      if (events::As<events::Message>(e) == nullptr) return;
      const auto now = Clock::now();
      {
        std::lock_guard<std::mutex> lk(mu);
        lastEvent = now;
        ++events;
      }
      cv.notify_all();
    });
    if (!cli->Connect().ok() || !cli->WaitForConnection(std::chrono::seconds(10))) {
      return Fail("the client did not log in");
    }

    // The peer starts a session from one of our prekeys; our answer makes
    // its next messages normal ones.
    auto pre = dev->PreKeys->GenOnePreKey(ctx);
    if (!pre.ok()) return Fail(pre.error().Message());
    store::sig::PreKeyBundle b;
    b.RegistrationID = dev->RegistrationID;
    b.DeviceID = kOwn.Device;
    b.PreKeyID = pre->KeyID;
    b.PreKeyPublic = pre->Pub;
    b.SignedPreKeyID = dev->SignedPreKey.KeyID;
    b.SignedPreKeyPublic = dev->SignedPreKey.Pub;
    b.SignedPreKeySignature = *dev->SignedPreKey.Signature;
    b.IdentityKey = dev->IdentityKey.Pub;
    const auto own_addr = kOwn.SignalAddress();
    const auto peer_addr = kPeer.SignalAddress();
    if (util::Error err = store::sig::ProcessBundle(ctx, *peer, own_addr, b); !err.ok()) {
      return Fail(err.Message());
    }
    const std::vector<uint8_t> hello{'h', 'i', 1};
    auto first = store::sig::Encrypt(ctx, *peer, own_addr, hello);
    if (!first.ok() || !store::sig::Decrypt(ctx, *dev, peer_addr, *first).ok()) {
      return Fail("the prekey message did not decrypt");
    }
    auto reply = store::sig::Encrypt(ctx, *dev, peer_addr, hello);
    if (!reply.ok() || !store::sig::Decrypt(ctx, *peer, own_addr, *reply).ok()) {
      return Fail("the answer did not decrypt");
    }
    return true;
  }

  // The next text of the peer as a normal message: its node's frame
  // payload and its ciphertext.
  bool NextMessage(int i, std::vector<uint8_t>& frame, store::sig::Ciphertext& ct) {
    WAWebProtobufsE2E::Message msg;
    msg.set_conversation("SALDO.1234 cek saldo pelanggan nomor " + std::to_string(i));
    std::string plain = msg.SerializeAsString();
    plain.append(4, '\x04');
    auto enc = store::sig::Encrypt(util::Context::Background(), *peer, kOwn.SignalAddress(),
                                   util::AsBytes(plain));
    if (!enc.ok() || enc->Type != store::sig::MessageType::kSignal) return false;
    ct = *enc;
    binary::AttrMap attrs{{"id", "3EB0BENCH" + std::to_string(i)},
                          {"t", std::to_string(std::time(nullptr))},
                          {"type", "text"},
                          {"notify", "Pelanggan"}};
    attrs.Set("from", kPeer);
    binary::Nodes children;
    children.push_back(binary::Node{"enc", {{"v", "2"}, {"type", "msg"}}, enc->Data});
    binary::Node node{"message", std::move(attrs), std::move(children)};
    frame = binary::Marshal(node);
    return true;
  }

  // Waits for the event after `before` events and gives its time.
  std::optional<Clock::time_point> WaitEvent(uint64_t before) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return events > before; })) return {};
    return lastEvent;
  }
};

// Per-message samples of both timings, in microseconds.
struct Samples {
  std::vector<double> pipeline, bare;
};

// Receives count messages starting with number first. With handler_only
// the node goes straight to the "message" handler on this thread instead of
// through the frame handler.
bool Measure(Setup& s, int first, int count, bool handler_only, Samples& out) {
  const auto ctx = util::Context::Background();
  const auto peer_addr = kPeer.SignalAddress();
  for (int n = first; n < first + count; ++n) {
    std::vector<uint8_t> frame;
    store::sig::Ciphertext ct;
    if (!s.NextMessage(n, frame, ct)) {
      std::printf("encryption failed\n");
      return false;
    }
    // The bare decryption, then the session put back as it was, so the
    // pipeline decrypts the same ciphertext from the same state.
    auto before = s.dev->LoadSessionSerialized(ctx, peer_addr);
    if (!before.ok()) return false;
    const auto b0 = Clock::now();
    auto plain = store::sig::Decrypt(ctx, *s.dev, peer_addr, ct);
    const auto b1 = Clock::now();
    if (!plain.ok()) {
      std::printf("bare decryption failed: %s\n", plain.error().Message().c_str());
      return false;
    }
    if (!s.dev->StoreSessionSerialized(ctx, peer_addr, *before).ok()) return false;

    std::optional<binary::Node> node;
    if (handler_only) {
      auto unpacked = binary::Unpack(binary::Bytes(util::Bytes(std::move(frame))));
      auto parsed = binary::Unmarshal(*unpacked);
      if (!parsed.ok()) return false;
      node = std::move(parsed).value();
    }
    const uint64_t seen = s.events;
    const auto p0 = Clock::now();
    if (handler_only) {
      s.cli->handleEncryptedMessage(*node);
    } else {
      // Moved above only when handler_only.
      s.cli->handleFrame(util::Bytes(std::move(frame)));  // NOLINT(bugprone-use-after-move)
    }
    auto p1 = s.WaitEvent(seen);
    if (!p1) {
      std::printf("no Message event for message %d\n", n);
      return false;
    }
    // Let the acknowledgement and receipt go out before the next message.
    const std::string id = "3EB0BENCH" + std::to_string(n);
    if (!s.service->WaitForNode(
            [&](const binary::Node& sent) {
              const binary::Value* v = sent.Attrs.Find("id");
              return sent.Tag == "receipt" && v && v->AsString() && *v->AsString() == id;
            },
            std::chrono::seconds(10))) {
      std::printf("no receipt for message %d\n", n);
      return false;
    }
    out.pipeline.push_back(Micros(*p1 - p0));
    out.bare.push_back(Micros(b1 - b0));
  }
  return true;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace

int main() {
  Setup s;
  if (!s.Start()) {
    std::printf("set-up failed: %s\n", s.error.c_str());
    return 1;
  }
  // Per-message samples; medians keep the figures steady on a shared
  // machine, where single messages now and then wait for a core.
  constexpr int kWarmUp = 100, kMessages = 1000;
  Samples warm, frame, handler, alone;
  // This thread hands the frames to the client as the socket's reader
  // would, so the handlers may run here as they run on the reader.
  transport::NoiseSocket::DirectReader reader;
  if (!Measure(s, 0, kWarmUp, false, warm) || !Measure(s, kWarmUp, kMessages, false, frame) ||
      !Measure(s, kWarmUp + kMessages, kMessages, true, handler)) {
    return 1;
  }
  // Read on this thread only while the handler runs here.
  s.cli->SynchronousAck = true;
  if (!Measure(s, kWarmUp + 2 * kMessages, kMessages, true, alone)) return 1;
  const double p = Quantile(frame.pipeline, 0.5), b = Quantile(frame.bare, 0.5), ratio = p / b;
  std::printf("receive_text_frame_to_event median = %.1f us (p90 %.1f us)\n", p,
              Quantile(frame.pipeline, 0.9));
  std::printf("signal_decrypt_over_device_store median = %.1f us (p90 %.1f us)\n", b,
              Quantile(frame.bare, 0.9));
  std::printf("ratio receive_text_frame_to_event / signal_decrypt = %.2f (target <= 2.00)%s\n",
              ratio, ratio <= 2.0 ? "" : "  ABOVE TARGET");
  // Where the time goes: the same work without the frame's decoding and
  // the handler lane.
  const double h = Quantile(handler.pipeline, 0.5), hb = Quantile(handler.bare, 0.5);
  std::printf("message_handler_on_one_thread median = %.1f us, ratio to signal_decrypt = %.2f\n", h,
              h / hb);
  // And without the acknowledgement's task running beside the decryption
  // (it goes out after the event): the pipeline's own work.
  const double a = Quantile(alone.pipeline, 0.5), ab = Quantile(alone.bare, 0.5);
  std::printf("message_handler_ack_after_event median = %.1f us, ratio to signal_decrypt = %.2f\n",
              a, a / ab);
  return 0;
}
