// The connection handshake against the simulated service over loopback
// WebSockets: both payload kinds as the service decodes them, the checks of
// the server hello and of the certificate chain, the wait for the reply,
// and encrypted frames after a successful handshake.
#include "client/connection/handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "client/connection/client_version.h"
#include "client/connection/server_cert.h"
#include "proto/WACert.pb.h"
#include "proto/WAWebProtobufsWa6.pb.h"
#include "socket/frame_socket.h"
#include "socket/noise_socket.h"
#include "store/device.h"
#include "tests/expect_ok.h"
#include "tools/wasim/cert_chain.h"
#include "tools/wasim/connection.h"
#include "tools/wasim/login.h"
#include "tools/wasim/server.h"
#include "types/jid.h"
#include "util/channel.h"
#include "util/crypto.h"
#include "util/format.h"

namespace {

using namespace std::chrono_literals;
using transport::NoiseSocket;
using WAWebProtobufsWa6::HandshakeMessage;

// Runs the client's handshake against a service that each test scripts, and checks the result on
// both sides. Run connects a frame socket, accepts the matching connection and starts the scripted
// service on a second thread while doHandshake runs on the test's own. What comes out is left in
// the fixture: the service's connection, the decoded login, the client's noise socket and the
// frames it delivers. The last two tests skip the network and hand edited certificate chains
// straight to the verifier.
std::string Str(util::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Borrows the string's bytes without a copy, so the string has to outlive the view. A temporary
// lasts only to the end of the full expression, which is enough for an argument used during the
// call.
util::ByteView View(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The service's behaviour on one connection, run on a task of its own.
using ServiceFn = std::function<void(wasim::Connection&)>;

// Each test starts with a new server and a device that has keys but no JID, which makes it
// register unless the test sets one. Run can be called several times in a test: it replaces the
// sockets and the connection, but login_ keeps its value until the test clears it.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = wasim::Server::Start({});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(s).value();

    device_.NoiseKey = store::NewKeyPair();
    device_.IdentityKey = store::NewKeyPair();
    // Signed by the identity key, so that key has to be made first. The bytes of this ID and of
    // the registration ID all differ, so a lost or swapped byte would show when the decoded values
    // are compared.
    device_.SignedPreKey = device_.IdentityKey.CreateSignedPreKey(0x00abcdef);
    device_.RegistrationID = 0x12345678;
  }

  // Goes from the top layer down: the noise socket, the frame socket it runs on, then the server.
  // The checks are needed because a failed handshake leaves no noise socket, and a failed setup no
  // frame socket either.
  void TearDown() override {
    if (socket_) socket_->Stop(true);
    if (fs_) fs_->Close(1000);
    socket_.reset();
    fs_.reset();
    server_.reset();
  }

  // Opens a frame socket to the simulator, runs the service behaviour on
  // the accepted connection and the client's handshake here. A failed
  // handshake closes the frame socket, as connecting does.
  util::Result<std::shared_ptr<NoiseSocket>> Run(const ServiceFn& service,
                                                 client::HandshakeParams params) {
    fs_ = std::make_shared<transport::FrameSocket>(util::NoopLogger());
    fs_->URL = server_->URL();
    fs_->Header.assign(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader));
    if (util::Error err = fs_->Connect(); !err.ok()) return err;
    auto accepted = server_->Accept(5s);
    if (!accepted.ok()) return accepted.error();
    conn_ = *accepted;
    // The service needs a thread of its own because doHandshake blocks until the reply arrives.
    // The early returns above come before this point, so they leave no task behind.
    auto service_done = std::async(std::launch::async, [this, service] { service(*conn_); });

    params.FrameSocket = fs_;
    params.Ephemeral = store::NewKeyPair();
    params.Device = &device_;
    // Captures the fixture, so the socket has to be stopped before received_ is destroyed;
    // TearDown does that.
    params.OnFrame = [this](util::Bytes plaintext) { received_.TrySend(std::move(plaintext)); };
    auto result = client::doHandshake(params);
    // Has to come before the wait for the service. ReplyWith and the silent service stay in
    // WaitClosed until the client closes, so waiting first would use up their five seconds on each
    // failed handshake.
    if (!result.ok()) fs_->Close(0);
    // Also orders the threads: what the service task wrote to login_ can be read without a race
    // once get returns.
    service_done.get();
    if (result.ok()) socket_ = *result;
    return result;
  }

  // The service side of a handshake that presents `identity`.
  ServiceFn Responder(const wasim::ServerIdentity& identity) {
    // The identity is captured by value because some tests pass a temporary. login_ is written
    // only when the service completes the login, so an empty one afterwards means that the client
    // did not get through.
    return [this, identity](wasim::Connection& c) {
      auto r = wasim::AcceptLogin(c, identity, 5s);
      if (r.ok()) login_ = *r;
    };
  }

  // Answers the client hello with the given server hello, unencrypted.
  static ServiceFn ReplyWith(const std::string& server_hello_message) {
    // An ASSERT in here leaves only this lambda, and Run carries on. The connection stays open
    // after the reply, so the client's error comes from the content of the hello and not from a
    // close.
    return [server_hello_message](wasim::Connection& c) {
      auto hello = c.RecvFrame(5s);
      ASSERT_TRUE(hello.ok()) << hello.error().Message();
      ASSERT_OK(c.SendFrame(View(server_hello_message)));
      c.WaitClosed(5s);
    };
  }

  // A full handshake with the simulator's own identity and chain; returns
  // the decoded payload.
  wasim::LoginRequest HandshakeAndDecodePayload() {
    client::HandshakeParams params;
    params.CertRootKey = server_->CertRootKey();
    auto result = Run(Responder(server_->Identity()), params);
    EXPECT_TRUE(result.ok()) << result.error().Message();
    // EXPECT instead of ASSERT, which cannot be used in a function that returns a value. Without a
    // login the caller gets an empty request, with the failure already recorded.
    EXPECT_TRUE(login_.has_value());
    if (!login_) return {};
    // The key the service decrypted during the handshake has to be the device's own noise key.
    EXPECT_EQ(login_->handshake.client_static, device_.NoiseKey.Pub);
    return login_->request;
  }

  std::unique_ptr<wasim::Server> server_;
  store::Device device_;
  std::shared_ptr<transport::FrameSocket> fs_;
  std::shared_ptr<wasim::Connection> conn_;
  std::shared_ptr<NoiseSocket> socket_;
  // Filled by Responder alone, so it stays empty in tests that use another service function.
  std::optional<wasim::Login> login_;
  util::Channel<util::Bytes> received_{16};
};

TEST_F(HandshakeTest, SuccessfulHandshakeCarriesEncryptedFramesBothWays) {
  wasim::LoginRequest req = HandshakeAndDecodePayload();
  // The helper only records its failures and returns, so this stops the test before a null socket
  // is used.
  ASSERT_TRUE(socket_);
  EXPECT_TRUE(conn_->Encrypted());
  // The hello carried exactly the connection header and the ephemeral key.
  EXPECT_EQ(conn_->ConnHeader(), util::Bytes(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader)));

  ASSERT_OK(socket_->SendFrame(util::AsBytes("from client")));
  auto got = conn_->RecvEncrypted(5s);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Str(*got), "from client");

  ASSERT_OK(conn_->SendEncrypted(util::AsBytes("from service")));
  util::Bytes frame;
  // The frame comes in through the OnFrame callback, so the test waits for it instead of expecting
  // it to be there as soon as the send returns.
  ASSERT_EQ(received_.RecvFor(util::Context::Background(), frame, 5s), util::ChanStatus::kOk);
  EXPECT_EQ(Str(frame), "from service");
}

TEST_F(HandshakeTest, DeviceWithoutJIDRegisters) {
  wasim::LoginRequest req = HandshakeAndDecodePayload();
  // Has to hold before the registration is dereferenced below.
  ASSERT_TRUE(req.IsRegistration());
  const auto& p = req.payload;
  EXPECT_FALSE(p.has_username());
  EXPECT_FALSE(p.has_device());
  // Presence and value are checked separately: the flags have to be sent as an explicit false,
  // which a reader of the value alone could not tell from a field left out.
  EXPECT_TRUE(p.has_passive());
  EXPECT_FALSE(p.passive());
  EXPECT_TRUE(p.has_pull());
  EXPECT_FALSE(p.pull());
  EXPECT_EQ(p.connecttype(), WAWebProtobufsWa6::ClientPayload::WIFI_UNKNOWN);
  EXPECT_EQ(p.connectreason(), WAWebProtobufsWa6::ClientPayload::USER_ACTIVATED);
  EXPECT_EQ(p.useragent().platform(), WAWebProtobufsWa6::ClientPayload::UserAgent::WEB);
  EXPECT_EQ(p.useragent().appversion().tertiary(), 1022781640u);
  EXPECT_EQ(p.useragent().device(), "Desktop");

  const wasim::Registration& reg = *req.registration;
  EXPECT_EQ(reg.registration_id, 0x12345678u);
  EXPECT_EQ(reg.identity_key, device_.IdentityKey.Pub);
  EXPECT_EQ(reg.signed_prekey_id, 0x00abcdefu);
  EXPECT_EQ(reg.signed_prekey, device_.SignedPreKey.Pub);
  // Ties the two keys together: the signed prekey has to carry a valid signature by the identity
  // key that was sent with it.
  EXPECT_TRUE(wasim::VerifyRegistrationSignature(reg));
  EXPECT_EQ(util::HexEncode(reg.build_hash), "d2fd39d67337e6a5d7191ccf4630b51a");
  EXPECT_TRUE(reg.device_props.has_os());
  EXPECT_EQ(reg.device_props.version().secondary(), 1u);
}

TEST_F(HandshakeTest, PairedDeviceLogsIn) {
  auto jid = types::ParseJID("31612345678.0:7@s.whatsapp.net");
  ASSERT_TRUE(jid.ok()) << jid.error().Message();
  // Set before the handshake, because the JID is what turns the payload from a registration into a
  // login. Its parts come back as username 31612345678 and device 7.
  device_.SetID(*jid);
  wasim::LoginRequest req = HandshakeAndDecodePayload();
  ASSERT_FALSE(req.IsRegistration());
  EXPECT_FALSE(req.payload.has_devicepairingdata());
  EXPECT_EQ(req.username, 31612345678u);
  EXPECT_EQ(req.device, 7u);
  // Both flags are the opposite of what a registering device sends.
  EXPECT_TRUE(req.payload.passive());
  EXPECT_TRUE(req.payload.pull());
}

TEST_F(HandshakeTest, ClientPayloadFunctionReplacesTheDevicesPayload) {
  client::HandshakeParams params;
  wasim::CertAuthority ca;
  // The service presents an identity from this authority instead of the server's own, so its root
  // has to replace the default one.
  params.CertRootKey = ca.RootPublicKey();
  params.Payload = [] {
    client::ClientPayload p;
    p.set_username(42);
    return p;
  };
  auto result = Run(Responder(ca.NewIdentity()), params);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  ASSERT_TRUE(login_);
  EXPECT_EQ(login_->request.username, 42u);
  // A payload built from the device has a user agent, so its absence shows that the function's
  // result is used alone and not merged.
  EXPECT_FALSE(login_->request.payload.has_useragent());
}

TEST_F(HandshakeTest, RejectsMalformedServerHello) {
  // Builds a hello with one part missing or of the wrong length. The static and payload bytes are
  // filler and not ciphertext, so even the complete hello has to fail, at decryption.
  auto hello = [](size_t ephemeral_len, bool with_static, bool with_payload) {
    HandshakeMessage m;
    auto* sh = m.mutable_serverhello();
    sh->set_ephemeral(std::string(ephemeral_len, '\x09'));
    if (with_static) sh->set_static_(std::string(48, '\x01'));
    if (with_payload) sh->set_payload(std::string(80, '\x02'));
    return m.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  // The ephemeral key has to be exactly 32 bytes, hence one case on either side. Wrong lengths and
  // missing parts share one message, and they are reported ahead of the decryption error that the
  // same filler gives in the last row.
  const Case cases[] = {
      {"31-byte ephemeral", hello(31, true, true), "missing parts of handshake response"},
      {"33-byte ephemeral", hello(33, true, true), "missing parts of handshake response"},
      {"no static", hello(32, false, true), "missing parts of handshake response"},
      {"no payload", hello(32, true, false), "missing parts of handshake response"},
      {"no server hello", HandshakeMessage().SerializeAsString(), "missing parts of handshake response"},
      {"not a message", std::string("\xff\xff\xff", 3),
       "failed to unmarshal handshake response: proto: cannot parse invalid wire-format data"},
      {"garbage static", hello(32, true, true),
       "failed to decrypt server static ciphertext: cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Default parameters are enough, since none of these cases gets as far as the certificate
    // check.
    auto result = Run(ReplyWith(c.message), {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.want);
    EXPECT_FALSE(conn_->Encrypted());
  }
}

TEST_F(HandshakeTest, RejectsBadCertificateChains) {
  wasim::CertAuthority ca;
  wasim::CertAuthority other_ca;
  struct Case {
    const char* name;
    wasim::CertChainOptions opts;
    std::optional<store::Key32> root;  // unset: the authority's root
    std::string want;
  };
  wasim::CertChainOptions wrong_leaf;
  // This leaf is correctly signed but certifies some other key, so only the comparison with the
  // decrypted static key can reject it.
  wrong_leaf.leaf_key = store::NewKeyPair().Pub;
  wasim::CertChainOptions leaf_issuer;
  // The intermediate has serial 7 while the leaf names 8 as its issuer, which gives "8 (expected
  // 7)" in the error.
  leaf_issuer.intermediate_serial = 7;
  leaf_issuer.leaf_issuer_serial = 8;
  wasim::CertChainOptions intermediate_issuer;
  // The intermediate has to name 0 as its issuer, so 3 is reported against an expected 0.
  intermediate_issuer.intermediate_issuer_serial = 3;
  wasim::CertChainOptions bad_intermediate_sig;
  bad_intermediate_sig.corrupt_intermediate_signature = true;
  wasim::CertChainOptions bad_leaf_sig;
  bad_leaf_sig.corrupt_leaf_signature = true;
  const Case cases[] = {
      {"leaf key differs from static", wrong_leaf, std::nullopt, "cert key doesn't match decrypted static"},
      {"leaf issuer serial", leaf_issuer, std::nullopt, "unexpected leaf issuer serial 8 (expected 7)"},
      {"intermediate issuer serial", intermediate_issuer, std::nullopt,
       "unexpected intermediate issuer serial 3 (expected 0)"},
      {"bad intermediate signature", bad_intermediate_sig, std::nullopt, "failed to verify intermediate cert signature"},
      {"bad leaf signature", bad_leaf_sig, std::nullopt, "failed to verify leaf cert signature"},
      {"another root", {}, other_ca.RootPublicKey(), "failed to verify intermediate cert signature"},
      {"the service's real root", {}, client::kDefaultCertRootKey, "failed to verify intermediate cert signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture. A login left from an earlier row would make the check at the end
    // of this one fail for the wrong reason.
    login_.reset();
    client::HandshakeParams params;
    // Rows without a root trust the authority that issues the chain, so only the altered option
    // can fail. The last two rows leave the chain intact and change the trusted root instead.
    params.CertRootKey = c.root.value_or(ca.RootPublicKey());
    auto result = Run(Responder(ca.NewIdentity(c.opts)), params);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), "failed to verify server cert: " + c.want);
    // The client never sent its static key or payload.
    EXPECT_FALSE(login_.has_value());
  }
}

TEST_F(HandshakeTest, DefaultRootIsTheServiceKey) {
  // The other tests mostly set their own root, so a changed default would not show there.
  EXPECT_EQ(client::HandshakeParams{}.CertRootKey, service::kCertRootKey);
  EXPECT_EQ(client::HandshakeParams{}.ResponseTimeout, std::chrono::seconds(20));
}

TEST_F(HandshakeTest, NoReplyWithinTheWaitTimesOut) {
  client::HandshakeParams params;
  // Well below the five seconds the service waits, so the client is the one that gives up first.
  params.ResponseTimeout = 300ms;
  // Taken before the connection is opened, so the measured time includes the whole wait and cannot
  // come out shorter than the timeout.
  auto start = std::chrono::steady_clock::now();
  auto result = Run(
      [](wasim::Connection& c) {
        ASSERT_TRUE(c.RecvFrame(5s).ok());
        // Silent until the client gives up and closes.
        EXPECT_TRUE(c.WaitClosed(5s));
      },
      params);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "timed out waiting for handshake response");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Run closes the frame socket after the failure, and that close has reached the service by now.
  EXPECT_TRUE(conn_->Closed());
}

TEST_F(HandshakeTest, ConnectionClosedDuringTheWaitFailsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto result = Run(
      [](wasim::Connection& c) {
        ASSERT_TRUE(c.RecvFrame(5s).ok());
        c.Drop();
      },
      {});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(transport::ErrSocketClosed())) << result.error().Message();
  // Ten seconds is half the default response timeout of twenty, so finishing earlier shows that
  // the close ended the wait and not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The chain checks that no simulator option reaches: lengths and parsing.
TEST(VerifyServerCert, RejectsMalformedChains) {
  wasim::CertAuthority ca;
  store::Key32 static_pub = store::NewKeyPair().Pub;
  // Starts from a valid chain for static_pub and applies one edit, so each error can be traced to
  // that edit. The signatures are not renewed, which is why changed details fail the signature
  // check.
  auto chain_with = [&](const std::function<void(WACert::CertChain&)>& edit) {
    util::Bytes raw = ca.Chain(static_pub);
    WACert::CertChain chain;
    EXPECT_TRUE(chain.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
    edit(chain);
    return chain.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string chain;
    std::string want;
  };
  // A valid signature is 64 bytes, so dropping one gives 63 and adding one 65; both are rejected
  // by length. Flipping one bit of the details keeps every length right and leaves the signature
  // check to catch it.
  const Case cases[] = {
      {"not a message", std::string("\x0a\xff", 2),
       "failed to unmarshal noise certificate: proto: cannot parse invalid wire-format data"},
      {"empty", "", "missing parts of noise certificate"},
      {"no leaf signature", chain_with([](auto& c) { c.mutable_leaf()->clear_signature(); }),
       "missing parts of noise certificate"},
      {"no intermediate details", chain_with([](auto& c) { c.mutable_intermediate()->clear_details(); }),
       "missing parts of noise certificate"},
      {"short intermediate signature",
       chain_with([](auto& c) { c.mutable_intermediate()->mutable_signature()->pop_back(); }),
       "unexpected length of intermediate cert signature 63 (expected 64)"},
      {"long leaf signature", chain_with([](auto& c) { c.mutable_leaf()->mutable_signature()->push_back('x'); }),
       "unexpected length of leaf cert signature 65 (expected 64)"},
      {"tampered intermediate details",
       chain_with([](auto& c) { c.mutable_intermediate()->mutable_details()->back() ^= 1; }),
       "failed to verify intermediate cert signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = client::verifyServerCert(View(c.chain), static_pub, ca.RootPublicKey());
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.want);
  }
  // The unedited chain passes with the same keys, so the failures above come from the edits and
  // not from the setup.
  EXPECT_OK(client::verifyServerCert(ca.Chain(static_pub), static_pub, ca.RootPublicKey()));
}

// Signed details that are not a message, or carry a short key, fail after
// their signature checks out.
TEST(VerifyServerCert, RejectsSignedButMalformedIntermediateDetails) {
  // The test holds the root's private key itself, so it can put a valid signature on details that
  // make no sense.
  store::KeyPair root = store::NewKeyPair();
  store::Key32 static_pub = store::NewKeyPair().Pub;
  auto chain = [&](const std::string& intermediate_details) {
    WACert::CertChain c;
    c.mutable_intermediate()->set_details(intermediate_details);
    c.mutable_intermediate()->set_signature(Str(wasim::SignMessage(root.Priv, View(intermediate_details))));
    // The leaf only has to be present with a signature of the right length. Its signature is not
    // genuine, but the intermediate is rejected before that matters.
    c.mutable_leaf()->set_details("x");
    c.mutable_leaf()->set_signature(std::string(64, '\0'));
    return c.SerializeAsString();
  };
  WACert::CertChain::NoiseCertificate::Details short_key;
  short_key.set_serial(1);
  // One byte short of the 32 a key needs. The details still parse and their signature is valid, so
  // the length check has to reject them.
  short_key.set_key(std::string(31, '\x05'));
  struct Case {
    const char* name;
    std::string details;
    std::string want;
  };
  const Case cases[] = {
      {"details not a message", std::string("\x1a\x40", 2),
       "failed to unmarshal noise certificate details: proto: cannot parse invalid wire-format data"},
      {"31-byte key", short_key.SerializeAsString(), "unexpected length of intermediate cert key 31 (expected 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = client::verifyServerCert(View(chain(c.details)), static_pub, root.Pub);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
