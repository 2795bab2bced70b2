// wss:// dialing verifies the server's certificate chain and host name.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "socket/frame_socket.h"
#include "tests/expect_ok.h"
#include "tests/socket/test_proxies.h"
#include "tests/socket/test_support.h"
#include "tools/wasim/server.h"
#include "util/format.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Writes a self-signed certificate for the name "localhost" and its key.
bool MakeCertificate(const fs::path& cert_file, const fs::path& key_file) {
  // Both pointers may be null on failure. The OpenSSL free functions accept null, so the single
  // exit at the end releases whatever was made.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key && x;
  if (ok) {
    // X.509 versions count from zero: 2 means v3, the version that may carry the extensions added
    // below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from one hour ago to one hour ahead, which leaves room for clock steps; a certificate
    // kept longer than that would fail for its date.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    // The returned name belongs to the certificate, so the entry is added in place and the name
    // must not be freed here.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quelba test"),
                               -1, -1, 0);
    // Issuer equals subject, so the certificate is its own root and the same file can serve as the
    // client's extra CA.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension is freed in each round, also when an earlier
      // failure skips the add.
      ok = ok && ext && X509_add_ext(x, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's size, 0 on failure.
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(cert_file.c_str(), "w");
    FILE* k = std::fopen(key_file.c_str(), "w");
    // The key is written without a cipher, so no passphrase is needed to load it. If one file did
    // not open, the other is still closed below.
    ok = c && k && PEM_write_X509(c, x) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // A file that does not close cleanly may not hold what was written.
    if (c && std::fclose(c) != 0) ok = false;
    if (k && std::fclose(k) != 0) ok = false;
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

// Starts a TLS server with a fresh certificate in a directory of its own for each test, then
// checks that neither files nor threads outlive it.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the server starts, so its threads are not part of the baseline TearDown
    // compares with.
    baseline_threads_ = testsupport::ThreadCount();
    dir_ = fs::temp_directory_path() /
           ("quelba-tls-" + util::HexEncode(util::crypto::RandomBytes(6)));
    // create_directory returns false for a directory that already exists, so a name collision
    // stops the setup too.
    ASSERT_TRUE(fs::create_directory(dir_));
    cert_ = dir_ / "cert.pem";
    ASSERT_TRUE(MakeCertificate(cert_, dir_ / "key.pem"));
    wasim::Server::Options opts;
    opts.tls = transport::WSServerTLS{cert_.string(), (dir_ / "key.pem").string()};
    auto s = wasim::Server::Start(opts);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(s).value();
  }

  void TearDown() override {
    // The server goes first, so that its threads have ended before they are counted. After a
    // failed SetUp the pointer is empty and reset does nothing.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_TRUE(testsupport::NoThreadsLeft(baseline_threads_));
  }

  size_t baseline_threads_ = 0;
  fs::path dir_, cert_;
  std::unique_ptr<wasim::Server> server_;
};

TEST_F(TLSTest, DialsOnlyATrustedCertificateForTheRightName) {
  struct Case {
    const char* name;
    const char* host;
    bool trust_test_ca;
    bool connects;
  };
  const Case cases[] = {
      {"trusted, matching name", "localhost", true, true},
      {"not in the trusted store", "localhost", false, false},
      {"trusted, but issued for another name", "127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport::FrameSocket fsock(util::NoopLogger());
    fsock.URL = fmt::format("wss://{}:{}/ws/chat", c.host, server_->Port());
    fsock.Header.assign(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader));
    // The socket is new in each round, so trust given in one case does not carry over to the next.
    if (c.trust_test_ca) fsock.Dialer.ExtraCAFile = cert_.string();
    util::Error err = fsock.Connect();
    if (!c.connects) {
      ASSERT_FALSE(err.ok());
      // The text is checked because a refused connection or a failed lookup would also give an
      // error without proving anything about the certificate.
      EXPECT_NE(err.Message().find("certificate verify failed"), std::string::npos) << err.Message();
      EXPECT_FALSE(fsock.IsConnected());
      continue;
    }
    ASSERT_OK(err) << err.Message();
    auto conn = server_->Accept(5s);
    ASSERT_TRUE(conn.ok());
    const util::Bytes ping = testsupport::Pattern(33);
    ASSERT_OK(fsock.SendFrame(ping));
    EXPECT_EQ((*conn)->RecvFrame(5s)->ToVector(), ping);
    const util::Bytes pong = testsupport::Pattern(44, 8);
    ASSERT_OK((*conn)->SendFrame(pong));
    transport::Frame got;
    ASSERT_EQ(fsock.Frames->RecvFor(util::Context::Background(), got, 5s), util::ChanStatus::kOk);
    EXPECT_EQ(got.ToVector(), pong);
    fsock.Close(1000);
    EXPECT_TRUE((*conn)->WaitClosed(5s));
    EXPECT_EQ((*conn)->PeerCloseCode(), std::optional<uint16_t>(1000));
  }
}

// Through a tunnel the certificate is checked against the target's name,
// not the proxy's.
TEST_F(TLSTest, VerifiesTheTargetThroughAProxyTunnel) {
  testproxy::Proxy::Options o;
  o.kind = testproxy::Proxy::Kind::kConnect;
  // The proxy maps the name to the address itself, so the target keeps the name "localhost" that
  // the certificate is checked against.
  o.hosts["localhost"] = "127.0.0.1";
  testproxy::Proxy proxy(o);
  const std::string proxy_url = proxy.URL("http");
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    transport::FrameSocket fsock(util::NoopLogger());
    fsock.URL = fmt::format("wss://{}:{}/ws/chat", host, server_->Port());
    fsock.Header.assign(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader));
    fsock.Dialer.ExtraCAFile = cert_.string();
    fsock.Dialer.Proxy = [proxy_url](const std::string&) {
      return util::Result<std::string>(proxy_url);
    };
    util::Error err = fsock.Connect();
    // Compared as a string_view, since != on two char pointers would compare addresses.
    if (std::string_view(host) != "localhost") {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.Message().find("certificate verify failed"), std::string::npos)
          << err.Message();
      continue;
    }
    ASSERT_OK(err) << err.Message();
    auto conn = server_->Accept(5s);
    ASSERT_TRUE(conn.ok());
    const util::Bytes ping = testsupport::Pattern(33);
    ASSERT_OK(fsock.SendFrame(ping));
    EXPECT_EQ((*conn)->RecvFrame(5s)->ToVector(), ping);
    fsock.Close(1000);
  }
  // One tunnel per host: the rejected dial also reached the proxy, so it failed on the certificate
  // inside the tunnel and not before.
  EXPECT_EQ(proxy.Targets().size(), 2u);
}

}  // namespace
