// Media downloads against the simulated media hosts over HTTPS on loopback:
// the faults a host can produce, which of them move on to the next host and
// which are retried in place (with the waits recorded, never slept), the
// media connection's cache, and downloads into files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/media/media.h"
#include "tests/client/client_test_support.h"
#include "tools/wasim/media_host.h"
#include "util/format.h"

namespace {

using namespace clienttest;
namespace fs = std::filesystem;

// Runs the client's downloads against two hosts, a_ and b_, which the media connection answer
// lists in that order. SetUp encrypts one random plaintext and Image describes the resulting blob;
// a test sets the hosts' replies for a path, downloads, and compares bytes or error, requests per
// host and waits. The fixture replaces the client's clock and sleep, so cache expiry follows now_
// and retry delays land in waits_ at once. Queries for the media connection are counted, which
// makes caching visible.
constexpr const char* kPath = "/v/t62.7118-24/blob.enc";

class MediaFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    dir_ = fs::temp_directory_path() / ("quelba-media-" + util::HexEncode(util::crypto::RandomBytes(6)));
    ASSERT_TRUE(fs::create_directory(dir_));
    auto cert = wasim::WriteTestCertificate(dir_);
    ASSERT_OK(cert.error());
    ca_ = cert->first;
    for (auto* host : {&a_, &b_}) {
      auto h = wasim::MediaHost::Start(cert->first, cert->second);
      ASSERT_OK(h.error());
      *host = std::move(h).value();
    }
    // The order of the host names matters: the tests expect a_ to be asked first and b_ to be the
    // next and last host. ttl_ is read anew for each answer.
    service->SetIQHandler([this](const binary::Node& iq) {
      if (Attr(iq, "xmlns") != "w:m") return wasim::IQAction::Default();
      ++mediaConnQueries_;
      return wasim::IQAction::Answer(wasim::MediaConnAnswer({a_->Hostname(), b_->Hostname()}, ttl_));
    });
    // 204805 bytes, a size the wrong-length case relies on: its record claims 204806.
    plaintext_ = util::crypto::RandomBytes(200 * 1024 + 5);
    upload_ = wasim::EncryptMedia(plaintext_, media::kMediaImage);
    client = MakeClient();
    transport::WSDialer dialer;
    dialer.ExtraCAFile = ca_.string();
    client->SetWSDialer(dialer);
    client->mediaState.now = [this] { return now_.load(); };
    // Records the wait in whole seconds and returns without sleeping. With cancelOnWait_ set it
    // cancels the context first, so ctx.Err() reports the cancellation as if it had come during
    // the wait; otherwise the download carries on.
    client->mediaState.sleep = [this](const util::Context& ctx, util::Duration d) -> util::Error {
      std::lock_guard<std::mutex> lk(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      if (cancelOnWait_) ctx.Cancel();
      return ctx.Err();
    };
    ConnectAndLogin();
  }

  // The client is destroyed before the hosts and the fixture's members because its clock and sleep
  // hooks capture this.
  void TearDown() override {
    client.reset();
    a_.reset();
    b_.reset();
    ClientFixture::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds a fresh, truthful record on each call, so a test can falsify one field without touching
  // upload_ or other downloads.
  media::Downloadable Image() const {
    media::Downloadable d;
    d.TypeName = "ImageMessage";
    d.DirectPath = std::string(kPath) + "?ccb=11-4&oh=x";
    d.MediaKey = upload_.mediaKey;
    d.FileSHA256 = upload_.fileSHA256;
    d.FileEncSHA256 = upload_.fileEncSHA256;
    d.FileLength = static_cast<int64_t>(upload_.fileLength);
    return d;
  }

  std::vector<int64_t> Waits() {
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
  }

  fs::path dir_, ca_;
  std::unique_ptr<wasim::MediaHost> a_, b_;
  std::atomic<int> mediaConnQueries_{0};
  int64_t ttl_ = 300;
  // Atomic because the client reads the clock from several download threads at once in the cache
  // test.
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::now()};
  util::Bytes plaintext_;
  wasim::MediaUpload upload_;
  // Guards waits_, which the sleep hook appends to.
  std::mutex mu_;
  std::vector<int64_t> waits_;
  bool cancelOnWait_ = false;
};

// A reply without a body. retry_after is text because the header may hold either seconds, such as
// "7", or an HTTP date.
wasim::MediaResponse Status(int status, std::string retry_after = {}) {
  wasim::MediaResponse r;
  r.status = status;
  r.retryAfter = std::move(retry_after);
  return r;
}

TEST_F(MediaFixture, HostFaultsEitherStopMoveOnOrRetryInPlace) {
  const std::string good = upload_.blob;
  std::string bad_mac = good;
  // The MAC sits at the end of the blob, so flipping its last byte leaves the ciphertext as it
  // was.
  bad_mac.back() ^= 0x01;
  std::string bad_body = good;
  // Damages the ciphertext while the record keeps the true encrypted hash, so that hash no longer
  // matches.
  bad_body[100] ^= 0x01;
  auto body = [](std::string b) {
    wasim::MediaResponse r;
    r.body = std::move(b);
    return r;
  };
  wasim::MediaResponse cut = body(good);
  cut.cutAfter = good.size() / 2;
  wasim::MediaResponse slow = body(good);
  // At 16 KiB a piece the blob arrives in 13 pieces, so the client has to put a body together from
  // many reads.
  slow.chunk = 16 * 1024;
  slow.pause = std::chrono::milliseconds(2);
  // The HTTP date 30 seconds after the fixed clock.
  const auto base = std::chrono::system_clock::from_time_t(1765000000);
  const std::string http_date = "Sat, 06 Dec 2025 05:47:10 GMT";  // 1765000030

  struct Case {
    const char* name;
    std::vector<wasim::MediaResponse> hostA, hostB;
    std::function<void(media::Downloadable&)> edit;  // a record that lies
    std::string error;                               // empty: success
    int requestsA, requestsB;
    std::vector<int64_t> waits;
  };
  // Where a fault must stop the download, host B often holds a good blob: moving on would succeed
  // and so fail the case. Five 503s give five requests but four waits, 1 to 4 seconds, because the
  // fifth failure goes to the next host without waiting. A Retry-After value takes the place of
  // the 1 second that would come first. A 500 moves on at once, with no wait.
  const std::vector<Case> cases = {
      {"good blob", {body(good)}, {}, nullptr, "", 1, 0, {}},
      {"slow body", {slow}, {}, nullptr, "", 1, 0, {}},
      {"404 stops", {Status(404)}, {body(good)}, nullptr, "download failed with status code 404", 1, 0, {}},
      {"410 stops", {Status(410)}, {body(good)}, nullptr, "download failed with status code 410", 1, 0, {}},
      {"403 stops", {Status(403)}, {body(good)}, nullptr, "download failed with status code 403", 1, 0, {}},
      {"500 moves on", {Status(500)}, {body(good)}, nullptr, "", 1, 1, {}},
      {"500 on both", {Status(500)}, {Status(500)}, nullptr,
       "failed to download media from last host: download failed with status code 500", 1, 1, {}},
      {"503 five times, then the next host",
       {Status(503), Status(503), Status(503), Status(503), Status(503)}, {body(good)}, nullptr, "", 5, 1,
       {1, 2, 3, 4}},
      {"503 with Retry-After seconds", {Status(503, "7"), body(good)}, {}, nullptr, "", 2, 0, {7}},
      {"503 with Retry-After date", {Status(503, http_date), body(good)}, {}, nullptr, "", 2, 0, {30}},
      {"429, 502, 504 retried", {Status(429), Status(502), Status(504), body(good)}, {}, nullptr, "", 4, 0,
       {1, 2, 3}},
      {"body cut short is retried", {cut, body(good)}, {}, nullptr, "", 2, 0, {1}},
      {"10-byte body", {body(good.substr(0, 10))}, {body(good.substr(0, 10))}, nullptr,
       "failed to download media from last host: file too short", 1, 1, {}},
      {"wrong ciphertext hash moves on", {body(bad_body)}, {body(good)}, nullptr, "", 1, 1, {}},
      {"wrong MAC moves on", {body(bad_mac)}, {body(bad_mac)},
       [&](media::Downloadable& d) {
         // The record is made to match the damaged blob. With the true hash the encrypted hash
         // check would fail first and the MAC check would not be reached.
         const auto h = util::crypto::Sha256(util::AsBytes(bad_mac));
         d.FileEncSHA256.assign(h.begin(), h.end());
       },
       "failed to download media from last host: invalid media hmac", 1, 1, {}},
      {"wrong plaintext hash stops", {body(good)}, {body(good)},
       [](media::Downloadable& d) { d.FileSHA256[0] ^= 1; }, "hash of media plaintext doesn't match", 1, 0, {}},
      {"wrong length stops", {body(good)}, {body(good)}, [](media::Downloadable& d) { d.FileLength += 1; },
       fmt::format("file length does not match: expected {}, got {}", 200 * 1024 + 6, 200 * 1024 + 5), 1, 0, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own for each case keeps scripts and request counts apart. The first case gets
    // the suffix 0, which the query check after the loop looks up.
    const std::string path = fmt::format("{}{}", kPath, n++);
    a_->Script(path, c.hostA);
    b_->Script(path, c.hostB);
    // A Retry-After date is measured against this clock: 1765000030 less 1765000000 gives the 30
    // seconds expected.
    now_ = base;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Waits pile up across downloads, so they are cleared to compare this case's alone.
      waits_.clear();
    }
    media::Downloadable d = Image();
    d.DirectPath = path + "?ccb=11-4";
    if (c.edit) c.edit(d);
    auto got = client->Download(util::Context::Background(), d);
    if (c.error.empty()) {
      ASSERT_OK(got.error());
      // Compared as a bool so that a mismatch does not print two buffers of 200 KiB.
      EXPECT_TRUE(*got == plaintext_);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_EQ(a_->Requests(path), c.requestsA);
    EXPECT_EQ(b_->Requests(path), c.requestsB);
    EXPECT_EQ(Waits(), c.waits);
  }
  // The query carries the encrypted hash (URL-safe Base64) and the server type.
  const auto queries = a_->Queries(fmt::format("{}0", kPath));
  // The first case succeeds on its first request, so there is exactly one query to look at.
  ASSERT_EQ(queries.size(), 1u);
  std::string hash = util::Base64Encode(upload_.fileEncSHA256);
  for (char& ch : hash) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  EXPECT_EQ(queries[0], fmt::format("ccb=11-4&hash={}&mms-type=image&__wa-mms=", hash));
  EXPECT_EQ(a_->LastHeader("Origin"), "https://web.whatsapp.com");
  EXPECT_EQ(a_->LastHeader("Referer"), "https://web.whatsapp.com/");
  EXPECT_TRUE(logs->Contains("trying with next host..."));
  EXPECT_TRUE(logs->Contains("Failed to download media due to network error: download failed with status code 503, retrying in 1s..."));
  // Matching by status code.
  EXPECT_TRUE(media::NewDownloadHTTPError(404).Is(media::ErrMediaDownloadFailedWith404()));
  EXPECT_FALSE(media::NewDownloadHTTPError(404).Is(media::ErrMediaDownloadFailedWith410()));
}

TEST_F(MediaFixture, RecordsWithoutSourceOrKnownTypeFailBeforeAnyRequest) {
  media::Downloadable none;
  none.TypeName = "ImageMessage";
  auto got = client->Download(util::Context::Background(), none);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(media::ErrNothingToDownload()));
  EXPECT_EQ(got.error().Message(), "no url present");

  // A URL on the web host does not count as a source, so the record is refused just like the empty
  // one.
  none.URL = "https://web.whatsapp.net/some/blob";
  got = client->Download(util::Context::Background(), none);
  EXPECT_TRUE(got.error().Is(media::ErrNothingToDownload()));

  // This record has no source either; getting the type error shows that the type is checked first.
  media::Downloadable odd;
  odd.TypeName = "PollCreationMessage";
  got = client->Download(util::Context::Background(), odd);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(media::ErrUnknownMediaType()));
  EXPECT_EQ(got.error().Message(), "unknown media type PollCreationMessage");
  EXPECT_EQ(mediaConnQueries_.load(), 0);

  // A URL outside the web host is fetched as it is.
  a_->Serve("/direct", {200, upload_.blob, "", 0, {}, std::nullopt});
  media::Downloadable direct = Image();
  // With no direct path the client falls back to the URL, which already names its host. The query
  // count therefore stays at 0.
  direct.DirectPath.clear();
  direct.URL = fmt::format("https://{}/direct", a_->Hostname());
  auto fetched = client->Download(util::Context::Background(), direct);
  ASSERT_OK(fetched.error());
  EXPECT_TRUE(*fetched == plaintext_);
  EXPECT_EQ(mediaConnQueries_.load(), 0);
}

TEST_F(MediaFixture, MediaConnectionIsReusedWithinItsTTLAndRefreshedOnce) {
  a_->Serve(kPath, {200, upload_.blob, "", 0, {}, std::nullopt});
  const auto start = std::chrono::system_clock::now();
  now_ = start;
  std::vector<std::thread> downloads;
  std::atomic<int> ok{0};
  downloads.reserve(6);
  for (int i = 0; i < 6; ++i) {
    downloads.emplace_back([&] {
      auto got = client->Download(util::Context::Background(), Image());
      if (got.ok() && *got == plaintext_) ++ok;
    });
  }
  for (auto& t : downloads) t.join();
  EXPECT_EQ(ok.load(), 6);
  // Six downloads at once find no cached connection, yet one query must serve them all.
  EXPECT_EQ(mediaConnQueries_.load(), 1);

  // Exactly at the TTL, 300 seconds after the start, the cached answer still holds and an unforced
  // refresh sends nothing. The forced one asks again and restarts the TTL from here, so it ends at
  // 600 seconds.
  now_ = start + std::chrono::seconds(ttl_);
  ASSERT_OK(client->refreshMediaConn(util::Context::Background(), false).error());
  EXPECT_EQ(mediaConnQueries_.load(), 1);
  ASSERT_OK(client->refreshMediaConn(util::Context::Background(), true).error());
  EXPECT_EQ(mediaConnQueries_.load(), 2);
  // At 601 seconds the refreshed answer is one second past its TTL, so the download has to ask a
  // third time.
  now_ = start + std::chrono::seconds(2 * ttl_ + 1);
  ASSERT_OK(client->Download(util::Context::Background(), Image()).error());
  EXPECT_EQ(mediaConnQueries_.load(), 3);

  // A failed query leaves no cache behind.
  now_ = start + std::chrono::seconds(4 * ttl_);
  service->SetIQHandler([](const binary::Node&) {
    return wasim::IQAction::Answer(binary::Node{"iq", {{"type", "result"}}, binary::Nodes{binary::Node{"other", {}, nullptr}}});
  });
  auto failed = client->Download(util::Context::Background(), Image());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "failed to refresh media connections: failed to query media connections: unexpected child tag");
  // The test reads the client's cache directly, so it takes the client's own lock for it.
  std::lock_guard<std::mutex> lk(client->mediaState.mediaConnLock);
  EXPECT_EQ(client->mediaState.mediaConnCache, nullptr);
}

TEST_F(MediaFixture, FileDownloadsAppearOnlyWhenComplete) {
  const fs::path out = dir_ / "picture.jpg";
  a_->Serve(kPath, {200, upload_.blob, "", 0, {}, std::nullopt});
  ASSERT_OK(client->DownloadToFile(util::Context::Background(), Image(), out));
  std::ifstream in(out, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, std::string(plaintext_.begin(), plaintext_.end()));
  EXPECT_FALSE(fs::exists(out.string() + ".part"));

  // A blob that fails its last check leaves nothing behind.
  const fs::path bad = dir_ / "bad.jpg";
  media::Downloadable lie = Image();
  // The encrypted hash stays right, so the blob passes as received; the plaintext hash can be
  // judged only after the whole of it is decrypted.
  lie.FileSHA256[3] ^= 1;
  util::Error err = client->DownloadToFile(util::Context::Background(), lie, bad);
  EXPECT_TRUE(err.Is(media::ErrInvalidMediaSHA256()));
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_FALSE(fs::exists(bad.string() + ".part"));
}

TEST_F(MediaFixture, CancelledWaitEndsTheDownloadAndUntrustedHostsFail) {
  // Each request would get a 503, which is normally retried after a wait. The first wait cancels
  // the context, so one request to a_ and none to b_ shows that a cancellation neither retries nor
  // moves on to the next host.
  a_->Serve(kPath, {503, "", "", 0, {}, std::nullopt});
  cancelOnWait_ = true;
  auto ctx = util::Context::WithCancel(util::Context::Background());
  auto got = client->Download(ctx, Image());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(util::ErrCanceled()));
  EXPECT_EQ(a_->Requests(kPath), 1);
  EXPECT_EQ(b_->Requests(kPath), 0);

  // Without the test authority the hosts' certificate does not verify.
  cancelOnWait_ = false;
  // A default dialer has no ExtraCAFile and so replaces the one from SetUp that accepted the test
  // certificate.
  client->SetWSDialer(transport::WSDialer{});
  // b_ has a good blob ready, so the zero requests checked below mean that the connection failed
  // before any request was sent.
  b_->Serve(kPath, {200, upload_.blob, "", 0, {}, std::nullopt});
  got = client->Download(util::Context::Background(), Image());
  ASSERT_FALSE(got.ok());
  // Only the prefix is compared, which shows that the last host was reached in the list; the rest
  // is the wording of the TLS failure.
  EXPECT_TRUE(got.error().Message().starts_with("failed to download media from last host: "))
      << got.error().Message();
  EXPECT_EQ(b_->Requests(kPath), 0);
}

}  // namespace
