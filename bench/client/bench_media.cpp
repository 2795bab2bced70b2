// Media download against the bare primitives: a 64 MiB blob is fetched from
// the simulated media host over HTTPS on loopback, verified and decrypted
// into a file (DownloadToFile), and compared with the same work done on the
// same bytes in memory by the bare primitives (SHA-256 of the blob,
// HMAC-SHA256 of IV and ciphertext, AES-256-CBC decryption, SHA-256 of the
// plaintext). Prints the medians of 5 rounds, the ratio (target <= 1.3) and
// the peak memory growth of the download to a file (target <= 8 MiB).
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/client_impl.h"
#include "store/memory_store.h"
#include "tools/wasim/media_host.h"
#include "tools/wasim/service.h"
#include "types/events/connection.h"
#include "util/format.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Reads one figure in KiB from the process status. A line such as "VmRSS:   12345 kB" is cut after
// the field name and one separator; stol then skips the blanks and stops before the unit, giving
// 12345. The field must include its colon. Without a matching line the result is -1.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux).
void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Needs at least one sample, as an empty vector has no element to index. The 5 rounds give index
// 2, the true middle.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The same work as the download, on the bytes in memory.
double Bare(const std::string& blob, const util::Bytes& media_key, util::Bytes& plain_out) {
  const auto t0 = Clock::now();
  // The 112 derived bytes are cut up by offset: 0 to 15 the IV, 16 to 47 the AES key, 48 to 79 the
  // HMAC key. The last 32 are not used here.
  const util::Bytes exp = util::hkdf::SHA256(media_key, {}, util::AsBytes(media::kMediaImage), 112);
  const uint8_t* iv = exp.data();
  const uint8_t* key = exp.data() + 16;
  const uint8_t* mac_key = exp.data() + 48;
  const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
  // The last 10 bytes of the blob follow the ciphertext. The HMAC and the decryption leave them
  // out, while the first hash covers the whole blob.
  const size_t ct_len = blob.size() - 10;
  // Folding a byte of each result into a volatile keeps the compiler from dropping a computation
  // whose result is otherwise unused.
  volatile uint8_t sink = 0;
  auto enc_hash = util::crypto::Sha256(util::ByteView(b, blob.size()));
  sink = sink ^ enc_hash[0];
  unsigned char mac[32];
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mc = EVP_MAC_CTX_new(m);
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself. The array must finish with the end marker,
  // which is how EVP_MAC_init knows where to stop.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(mc, mac_key, 32, params);
  EVP_MAC_update(mc, iv, 16);
  EVP_MAC_update(mc, b, ct_len);
  size_t ml = 0;
  EVP_MAC_final(mc, mac, &ml, sizeof(mac));
  EVP_MAC_CTX_free(mc);
  EVP_MAC_free(m);
  sink = sink ^ mac[0];
  plain_out.resize(ct_len);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
  int n1 = 0, n2 = 0;
  // Update holds back the last block until Final has checked and removed the padding. For 67108864
  // plaintext bytes the ciphertext is 67108880 long: n1 is 67108864 and n2 is 0, as the last block
  // is padding alone. The length has to fit an int, which 64 MiB does.
  EVP_DecryptUpdate(c, plain_out.data(), &n1, b, static_cast<int>(ct_len));
  EVP_DecryptFinal_ex(c, plain_out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  plain_out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  auto plain_hash = util::crypto::Sha256(plain_out);
  sink = sink ^ plain_hash[0];
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  constexpr size_t kSize = size_t{64} << 20;
  const fs::path dir = fs::temp_directory_path() / ("quelba-bench-media-" + util::HexEncode(util::crypto::RandomBytes(4)));
  fs::create_directories(dir);
  auto cert = wasim::WriteTestCertificate(dir);
  if (!cert.ok()) {
    (void)std::fprintf(stderr, "%s\n", cert.error().Message().c_str());
    return 1;
  }
  auto host = wasim::MediaHost::Start(cert->first, cert->second);
  auto svc = wasim::Service::Start({});
  if (!host.ok() || !svc.ok()) return 1;
  const std::string hostname = (*host)->Hostname();
  (*svc)->SetIQHandler([hostname](const binary::Node& iq) {
    const binary::Value* ns = iq.Attrs.Find("xmlns");
    if (ns && ns->AsString() && *ns->AsString() == "w:m") {
      return wasim::IQAction::Answer(wasim::MediaConnAnswer({hostname}));
    }
    return wasim::IQAction::Default();
  });
  util::Bytes plaintext = util::crypto::RandomBytes(kSize);
  wasim::MediaUpload up = wasim::EncryptMedia(plaintext, media::kMediaImage);
  // Drops the plaintext, which is not needed once its hash and length are in up.
  plaintext = util::Bytes();
  wasim::MediaResponse resp;
  resp.body = std::move(up.blob);
  // Has to be copied before resp is moved into the host.
  const std::string blob_copy = resp.body;  // for the baseline
  (*host)->Serve("/bench", std::move(resp));

  auto dev = store::NewMemoryDevice();
  dev->SetID(types::NewADJID("6281234567890", 0, 7));
  auto cli = client::NewClientImpl(dev);
  cli->WebSocketURL = (*svc)->URL();
  cli->CertRootKey = (*svc)->RootKey();
  transport::WSDialer dialer;
  dialer.ExtraCAFile = cert->first.string();
  cli->SetWSDialer(dialer);
  if (!cli->Connect().ok() || !cli->WaitForConnection(std::chrono::seconds(10))) {
    (void)std::fprintf(stderr, "no login\n");
    return 1;
  }
  media::Downloadable d;
  d.TypeName = "ImageMessage";
  d.DirectPath = "/bench?ccb=1";
  d.MediaKey = up.mediaKey;
  d.FileSHA256 = up.fileSHA256;
  d.FileEncSHA256 = up.fileEncSHA256;
  d.FileLength = static_cast<int64_t>(up.fileLength);
  const fs::path out = dir / "out.bin";

  std::vector<double> bare, download;
  long peak_growth_kib = 0;
  for (int round = 0; round < 5; ++round) {
    {
      // The inner scope releases this 64 MiB buffer before the resident size is read, so the
      // baseline's memory does not count in the download's starting point.
      util::Bytes plain;
      bare.push_back(Bare(blob_copy, up.mediaKey, plain));
    }
    const long rss_before = StatusKiB("VmRSS:");
    // Comes after reading the current size and right before the download. Without it the peak
    // would still be the one Bare reached, and the growth would be far too high.
    ResetPeak();
    const auto t0 = Clock::now();
    util::Error err = cli->DownloadToFile(util::Context::Background(), d, out);
    download.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!err.ok()) {
      (void)std::fprintf(stderr, "download failed: %s\n", err.Message().c_str());
      return 1;
    }
    // Keeps the worst round, unlike the times, which are medians. A start of 200000 KiB and a peak
    // of 204096 KiB count as 4096 KiB, printed as 4.0 MiB.
    peak_growth_kib = std::max(peak_growth_kib, StatusKiB("VmHWM:") - rss_before);
    // Each round then writes a new file instead of meeting the previous one.
    fs::remove(out);
  }
  // The client is closed before the host it downloads from, and the directory goes last because
  // the certificate files are in it.
  cli.reset();
  host->reset();
  fs::remove_all(dir);
  const double b = Median(bare), dl = Median(download);
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("media download 64 MiB to file: %.3f s (%.0f MiB/s)\n", dl, mib / dl);
  std::printf("bare primitives on the same bytes: %.3f s (%.0f MiB/s)\n", b, mib / b);
  std::printf("ratio download/bare: %.2f (target <= 1.3)\n", dl / b);
  std::printf("peak memory growth of the download: %.1f MiB (target <= 8)\n", peak_growth_kib / 1024.0);
  return 0;
}
