// The encrypted socket against the simulator's responder over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>

#include "socket/noise_handshake.h"
#include "socket/noise_socket.h"
#include "tests/socket/log_capture.h"
#include "tests/socket/test_support.h"
#include "tools/wasim/pbwire.h"
#include "tools/wasim/server.h"
#include "util/format.h"
#include "tests/expect_ok.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Pattern;
using transport::NoiseHandshake;
using transport::NoiseSocket;

const util::Bytes kHeader(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader));

// Collects what the socket's callbacks report. mu guards frames and disconnects, while after_frame
// is called without the lock. The handlers hold a plain pointer to this object, so it has to
// outlive the socket that calls them.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<util::Bytes> frames;
  std::vector<std::pair<NoiseSocket*, bool>> disconnects;

  // Runs after each frame is recorded, on the consumer's thread.
  std::function<void(const util::Bytes&)> after_frame;

  NoiseSocket::FrameHandler FrameFn() {
    return [this](const util::Bytes& b) {
      {
        std::lock_guard<std::mutex> lk(mu);
        frames.push_back(b);
        cv.notify_all();
      }
      // Called after the lock is released: a hook that blocks would otherwise keep WaitFrames and
      // other consumers from getting at frames. The frame is already recorded by then.
      if (after_frame) after_frame(b);
    };
  }
  NoiseSocket::DisconnectHandler DisconnectFn() {
    return [this](const std::shared_ptr<NoiseSocket>& s, bool remote) {
      std::lock_guard<std::mutex> lk(mu);
      disconnects.emplace_back(s.get(), remote);
      cv.notify_all();
    };
  }
  // n is the total recorded so far, not a number of new frames. With a short timeout, a false
  // result serves as the check that nothing more arrived.
  bool WaitFrames(size_t n, util::Duration timeout = 5s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return frames.size() >= n; });
  }
  bool WaitDisconnects(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 5s, [&] { return disconnects.size() >= n; });
  }
  std::vector<util::Bytes> Frames() {
    std::lock_guard<std::mutex> lk(mu);
    return frames;
  }
  size_t Disconnects() {
    std::lock_guard<std::mutex> lk(mu);
    return disconnects.size();
  }
};

struct ClientHandshake {
  transport::NoiseFinalKeys keys;
  util::Bytes server_static;
  util::Bytes cert_payload;
  std::shared_ptr<NoiseSocket> socket;
};

// The initiator's side of XX, step by step, as the client runs it.
util::Result<ClientHandshake> RunInitiator(const std::shared_ptr<transport::FrameSocket>& fs,
                                           const util::crypto::X25519KeyPair& noise_key,
                                           util::ByteView client_payload, Received& rx) {
  namespace pb = wasim::pbwire;
  ClientHandshake out;
  auto eph = util::crypto::X25519KeyPair::Generate();
  NoiseHandshake hs;
  hs.Start(transport::kNoiseStartPattern, kHeader);
  // Takes the public key into the transcript hash. The responder does the same, and since the hash
  // authenticates the later ciphertexts, a different order of steps on one side makes decryption
  // fail.
  hs.Authenticate(eph.pub);
  util::Bytes hello, msg;
  pb::AppendBytes(hello, 1, eph.pub);
  // hello is wrapped as field 2 of the outer message; the response comes back in field 3 and the
  // finish goes out in field 4.
  pb::AppendBytes(msg, 2, hello);
  if (auto err = fs->SendFrame(msg); !err.ok()) return err;

  transport::Frame resp;
  if (fs->Frames->RecvFor(util::Context::Background(), resp, 5s) != util::ChanStatus::kOk) {
    return util::Error::New("timed out waiting for handshake response");
  }
  auto top = pb::Parse(resp);
  if (!top.ok()) return top.error();
  auto sh_bytes = top->Get(3);
  if (!sh_bytes) return util::Error::New("missing parts of handshake response");
  auto sh = pb::Parse(*sh_bytes);
  if (!sh.ok()) return sh.error();
  auto s_eph = sh->Get(1), s_static = sh->Get(2), s_payload = sh->Get(3);
  // The ephemeral key comes in the clear, so its length is checked here. The other two are
  // ciphertexts, and a damaged one fails in Decrypt.
  if (!s_eph || s_eph->size() != 32 || !s_static || !s_payload) {
    return util::Error::New("missing parts of handshake response");
  }
  hs.Authenticate(*s_eph);
  // The first shared secret, from both ephemeral keys, gives the key under which the responder's
  // static key is sealed, so it must be mixed in before the next Decrypt.
  if (auto err = hs.MixSharedSecretIntoKey(eph.priv, *s_eph); !err.ok()) return err;
  auto static_pt = hs.Decrypt(*s_static);
  if (!static_pt.ok()) return static_pt.error();
  out.server_static = *static_pt;
  // Needs the static key just decrypted. The resulting key opens the certificate payload.
  if (auto err = hs.MixSharedSecretIntoKey(eph.priv, out.server_static); !err.ok()) return err;
  auto cert = hs.Decrypt(*s_payload);
  if (!cert.ok()) return cert.error();
  out.cert_payload = *cert;
  // Sealed before the next mix, so still under the key that opened the certificate payload. That
  // Decrypt used counter 0, hence this Encrypt uses 1; after the mix below, the client payload
  // starts at 0 again.
  util::Bytes static_ct = hs.Encrypt(noise_key.pub);
  // Brings in the client's static private key: the responder can open the payload that follows
  // only if the client holds the private half of the key it just sent.
  if (auto err = hs.MixSharedSecretIntoKey(noise_key.priv, *s_eph); !err.ok()) return err;
  util::Bytes payload_ct = hs.Encrypt(client_payload);
  util::Bytes finish, msg2;
  pb::AppendBytes(finish, 1, static_ct);
  pb::AppendBytes(finish, 2, payload_ct);
  pb::AppendBytes(msg2, 4, finish);
  if (auto err = fs->SendFrame(msg2); !err.ok()) return err;

  // Finish hands back a socket and not the keys, so they are taken first; with them a test can
  // open or seal records itself.
  auto keys = hs.ExtractFinalKeys();
  if (!keys.ok()) return keys.error();
  out.keys = *keys;
  auto ns = hs.Finish(fs, rx.FrameFn(), rx.DisconnectFn());
  if (!ns.ok()) return ns.error();
  out.socket = *ns;
  return out;
}

class NoiseSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_threads_ = testsupport::ThreadCount();
    // Set before the server starts, because the identity callback reads this member.
    identity_.static_key = util::crypto::X25519KeyPair::Generate();
    identity_.cert_payload = Pattern(120, 77);
    wasim::Server::Options opts;
    opts.identity = [this] { return identity_; };
    auto s = wasim::Server::Start(opts);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(s).value();
    port_ = server_->Port();
    lines_ = std::make_shared<testsupport::CapturedLines>();
  }

  void TearDown() override {
    // The socket goes first, while the rest of the fixture, rx_ included, is still there for its
    // callbacks.
    client_ = {};
    conn_.reset();
    server_.reset();
    EXPECT_TRUE(testsupport::NoThreadsLeft(baseline_threads_))
        << testsupport::ThreadCount() << " threads, " << baseline_threads_ << " before";
    EXPECT_FALSE(transport::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws/chat", port_), {}, {}).ok());
  }

  // Connects and runs both sides of the handshake.
  void Handshake() {
    auto fs = std::make_shared<transport::FrameSocket>(util::ConsoleLogger(lines_, "Socket", false, "DEBUG"));
    fs->URL = server_->URL();
    fs->Header = kHeader;
    ASSERT_OK(fs->Connect());
    auto c = server_->Accept(5s);
    ASSERT_TRUE(c.ok());
    conn_ = *c;
    // The two sides wait for each other's messages, so the responder needs its own thread. Its
    // result is collected before either side is checked.
    auto server_side = std::async(std::launch::async, [this] { return conn_->Handshake(server_->Identity(), 5s); });
    noise_key_ = util::crypto::X25519KeyPair::Generate();
    auto client = RunInitiator(fs, noise_key_, client_payload_, rx_);
    auto server = server_side.get();
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_TRUE(server.ok()) << server.error().Message();
    client_ = *client;
    server_result_ = *server;
  }

  size_t baseline_threads_ = 0;
  uint16_t port_ = 0;
  wasim::ServerIdentity identity_;
  util::crypto::X25519KeyPair noise_key_;
  const util::Bytes client_payload_ = Pattern(64, 5);
  std::unique_ptr<wasim::Server> server_;
  std::shared_ptr<testsupport::CapturedLines> lines_;
  std::shared_ptr<wasim::Connection> conn_;
  // Declared before client_ and therefore destroyed after it, as the socket in client_ calls back
  // into it.
  Received rx_;
  ClientHandshake client_;
  wasim::HandshakeResult server_result_;
};

TEST_F(NoiseSocketTest, HandshakeWithResponderThenFramesBothWaysWithCounters) {
  Handshake();
  EXPECT_EQ(client_.server_static, util::Bytes(identity_.static_key.pub.begin(), identity_.static_key.pub.end()));
  EXPECT_EQ(client_.cert_payload, identity_.cert_payload);
  EXPECT_EQ(server_result_.client_static, noise_key_.pub);
  EXPECT_EQ(server_result_.client_payload, client_payload_);

  auto& ns = client_.socket;
  ASSERT_OK(ns->SendFrame(util::AsBytes("ping0")));
  ASSERT_OK(ns->SendFrame(util::AsBytes("ping1")));
  EXPECT_EQ(ns->WriteCounter(), 2u);
  for (const char* want : {"ping0", "ping1"}) {
    auto got = conn_->RecvEncrypted(5s);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, util::Bytes(want, want + 5));
  }
  ASSERT_OK(conn_->SendEncrypted(util::AsBytes("pong0")));
  ASSERT_OK(conn_->SendEncrypted(util::AsBytes("pong1")));
  ASSERT_TRUE(rx_.WaitFrames(2));
  EXPECT_EQ(rx_.Frames(), (std::vector<util::Bytes>{{'p', 'o', 'n', 'g', '0'}, {'p', 'o', 'n', 'g', '1'}}));
  EXPECT_EQ(ns->ReadCounter(), 2u);

  // Independently of both sockets: the client writes with the first key and
  // nonces 0, 1; the service with the second key and its own 0, 1.
  std::vector<util::Bytes> in, out;
  // Handshake messages are recorded as well and are skipped here. Directions are the server's:
  // what comes in was written by the client.
  for (const auto& r : conn_->Records()) {
    if (!r.encrypted) continue;
    (r.dir == wasim::Direction::kIn ? in : out).push_back(r.payload);
  }
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(out.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    // Each record is opened with its index as the nonce, and its last character must match:
    // "ping0" under nonce 0, "ping1" under nonce 1.
    auto n = transport::MakeNonce(i);
    auto p_in = util::gcm::Decrypt(client_.keys.first, n, in[i], {});
    auto p_out = util::gcm::Decrypt(client_.keys.second, n, out[i], {});
    ASSERT_TRUE(p_in.ok());
    ASSERT_TRUE(p_out.ok());
    EXPECT_EQ(p_in->back(), '0' + i);
    EXPECT_EQ(p_out->back(), '0' + i);
  }
  // Twelve bytes: eight zero bytes, then the counter with its highest byte first.
  EXPECT_EQ(util::HexEncode(transport::MakeNonce(0x01020304)), "000000000000000001020304");
}

// A callback that releases the reader may wait for the frames after its
// own: another consumer reads them, one more starting when every consumer
// is inside a released callback. Without a release, frames wait for the
// callback.
TEST_F(NoiseSocketTest, ReleasedReaderLetsLaterFramesThroughWhileTheCallbackWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool holds_open = false, keep_open = false;
  std::vector<bool> releases;  // ReleaseReader's results, in order
  // Set once, before the consumers start: the callbacks read it unguarded.
  rx_.after_frame = [&](const util::Bytes& b) {
    const std::string text(b.begin(), b.end());
    if (text.rfind("hold", 0) == 0) {
      // The first call in a callback gives up the reader and returns true; a second call in the
      // same callback has nothing left to give up and returns false. The release comes before the
      // wait, otherwise the next frame could not be read.
      const bool first = NoiseSocket::ReleaseReader();
      const bool again = NoiseSocket::ReleaseReader();
      std::unique_lock<std::mutex> lk(mu);
      releases.push_back(first);
      releases.push_back(again);
      cv.wait(lk, [&] { return holds_open; });
    } else if (text == "keep") {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return keep_open; });
    }
  };
  EXPECT_FALSE(NoiseSocket::ReleaseReader());  // not in a callback
  Handshake();
  for (const char* f : {"hold1", "hold2", "next"}) ASSERT_OK(conn_->SendEncrypted(util::AsBytes(f)));
  // Both holding callbacks still wait, and the third frame arrived.
  ASSERT_TRUE(rx_.WaitFrames(3));
  auto bytes = [](std::string_view t) { return util::Bytes(t.begin(), t.end()); };
  // The order is certain although several threads run callbacks: FrameFn records a frame before
  // the hook releases the reader, so the next frame cannot overtake it.
  EXPECT_EQ(rx_.Frames(),
            (std::vector<util::Bytes>{bytes("hold1"), bytes("hold2"), bytes("next")}));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(releases, (std::vector<bool>{true, false, true, false}));
    holds_open = true;
  }
  cv.notify_all();
  ASSERT_OK(conn_->SendEncrypted(util::AsBytes("after")));
  ASSERT_TRUE(rx_.WaitFrames(4));
  EXPECT_EQ(client_.socket->ReadCounter(), 4u);

  // A callback that keeps the reader holds the frames behind it.
  ASSERT_OK(conn_->SendEncrypted(util::AsBytes("keep")));
  ASSERT_OK(conn_->SendEncrypted(util::AsBytes("behind")));
  ASSERT_TRUE(rx_.WaitFrames(5));
  // Five frames are recorded, "keep" being the fifth. Its callback still holds the reader, so
  // "behind" must not show up within 300 ms.
  EXPECT_FALSE(rx_.WaitFrames(6, 300ms));
  {
    std::lock_guard<std::mutex> lk(mu);
    keep_open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rx_.WaitFrames(6));
}

TEST_F(NoiseSocketTest, TamperedFrameIsDroppedAndTheNextStillOpens) {
  Handshake();
  // Seal uses up the service's nonce 0 without sending, so the damaged frame is sent by hand and
  // "fresh" goes out under nonce 1.
  auto sealed = conn_->Seal(util::AsBytes("spoiled"));
  ASSERT_TRUE(sealed.ok());
  (*sealed)[2] ^= 0x01;
  ASSERT_OK(conn_->SendFrame(*sealed));
  ASSERT_OK(conn_->SendEncrypted(util::AsBytes("fresh")));
  ASSERT_TRUE(rx_.WaitFrames(1));
  EXPECT_EQ(rx_.Frames(), (std::vector<util::Bytes>{{'f', 'r', 'e', 's', 'h'}}));
  // The spoiled frame counted too. Had the client stayed at 0, it would have tried "fresh" under
  // the wrong nonce and dropped it as well.
  EXPECT_EQ(client_.socket->ReadCounter(), 2u);
  EXPECT_EQ(lines_->Count("Failed to decrypt frame: cipher: message authentication failed"), 1u);
  EXPECT_TRUE(client_.socket->IsConnected());
}

TEST_F(NoiseSocketTest, StopEndsConsumerAndClosesOnlyWhenAsked) {
  for (bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "Stop(true)" : "Stop(false)");
    rx_.frames.clear();
    Handshake();
    auto& ns = client_.socket;
    ns->Stop(disconnect);
    // The opposite argument makes an effect visible: after Stop(false), a Stop(true) that acted
    // would close the connection that is expected to stay open.
    ns->Stop(!disconnect);  // only the first call acts
    if (disconnect) {
      ASSERT_TRUE(conn_->WaitClosed(5s));
      EXPECT_EQ(conn_->PeerCloseCode(), std::optional<uint16_t>(1000));
      EXPECT_FALSE(ns->IsConnected());
    } else {
      EXPECT_TRUE(ns->IsConnected());
      // The consumer is gone: a frame from the service is not handled.
      ASSERT_OK(conn_->SendEncrypted(util::AsBytes("late")));
      EXPECT_FALSE(rx_.WaitFrames(1, 300ms));
      // Closing the connection now raises no disconnect callback either.
      ns->FrameSock()->Close(1000);
      ASSERT_TRUE(conn_->WaitClosed(5s));
    }
    client_ = {};  // releases the socket, waits for its tasks
    // A stop the owner asked for is not a disconnect, so neither round may raise the callback.
    // Checked after the socket is released, so a late call would show.
    EXPECT_EQ(rx_.Disconnects(), 0u);
    EXPECT_TRUE(rx_.Frames().empty());
    conn_.reset();
  }
}

TEST_F(NoiseSocketTest, ServiceClosingRaisesDisconnectWithRemoteFlag) {
  Handshake();
  ASSERT_OK(conn_->Close(1000));
  ASSERT_TRUE(rx_.WaitDisconnects(1));
  std::lock_guard<std::mutex> lk(rx_.mu);
  EXPECT_EQ(rx_.disconnects[0].first, client_.socket.get());
  EXPECT_TRUE(rx_.disconnects[0].second);
}

// Near the end of the 32-bit counters: the last nonce is used once, then the
// connection closes as lost (the owner reconnects with new keys) and nothing
// is ever sealed or opened under a used nonce.
TEST_F(NoiseSocketTest, WriteCounterExhaustionClosesAfterTheLastNonce) {
  Handshake();
  auto& ns = client_.socket;
  // Sets the write counter, then the read counter. kNonceCount - 2 is 0xFFFFFFFE, which leaves the
  // nonces 0xFFFFFFFE and 0xFFFFFFFF for the next two frames; the third must fail and not wrap
  // round to 0.
  ns->SetCountersForTest(transport::kNonceCount - 2, 0);
  ASSERT_OK(ns->SendFrame(util::AsBytes("second to last")));
  ASSERT_OK(ns->SendFrame(util::AsBytes("last")));
  util::Error after = ns->SendFrame(util::AsBytes("one too many"));
  EXPECT_TRUE(after.Is(transport::ErrNonceExhausted())) << after.Message();

  for (auto [counter, want] : {std::pair<uint32_t, std::string>{0xFFFFFFFE, "second to last"},
                               std::pair<uint32_t, std::string>{0xFFFFFFFF, "last"}}) {
    // Read raw and opened by hand with explicit nonces, because the server's own read counter does
    // not follow the jump made above.
    auto frame = conn_->RecvFrame(5s);
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    auto plain = util::gcm::Decrypt(client_.keys.first, transport::MakeNonce(counter),
                                    frame->ToVector(), {});
    ASSERT_TRUE(plain.ok()) << want;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), want);
  }
  ASSERT_TRUE(conn_->WaitClosed(5s));
  EXPECT_FALSE(conn_->RecvFrame(200ms).ok()) << "nothing after the last nonce";
  ASSERT_TRUE(rx_.WaitDisconnects(1));
  {
    std::lock_guard<std::mutex> lk(rx_.mu);
    EXPECT_TRUE(rx_.disconnects[0].second) << "reported as a lost connection";
  }
  EXPECT_EQ(lines_->Count("Noise write counter exhausted, closing the connection"), 1u);
  EXPECT_FALSE(ns->IsConnected());
}

TEST_F(NoiseSocketTest, ReadCounterExhaustionClosesAfterTheLastNonce) {
  Handshake();
  auto& ns = client_.socket;
  // Leaves the client one readable nonce, 0xFFFFFFFF.
  ns->SetCountersForTest(0, transport::kNonceCount - 1);
  // The service's own counter is at 0: seal its frame at the last nonce by
  // hand, with the service's write key.
  auto key = util::gcm::Prepare(client_.keys.second);
  ASSERT_TRUE(key.ok());
  ASSERT_OK(
      conn_->SendFrame((*key)->Seal(transport::MakeNonce(0xFFFFFFFF), util::AsBytes("last"), {})));
  ASSERT_TRUE(rx_.WaitFrames(1));
  // The last frame is still delivered; the connection then closes without waiting for another one
  // to arrive.
  EXPECT_EQ(rx_.Frames(), (std::vector<util::Bytes>{{'l', 'a', 's', 't'}}));
  ASSERT_TRUE(conn_->WaitClosed(5s));
  ASSERT_TRUE(rx_.WaitDisconnects(1));
  std::lock_guard<std::mutex> lk(rx_.mu);
  EXPECT_TRUE(rx_.disconnects[0].second);
  EXPECT_EQ(lines_->Count("Noise read counter exhausted, closing the connection"), 1u);
}

}  // namespace
