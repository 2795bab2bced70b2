// Noise frame sealing and opening against bare OpenSSL AES-256-GCM on the
// same payloads, in the same run. Prints the ratio for 1 KiB frames.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "socket/noise_transport.h"
#include "util/crypto.h"

namespace {

// Frame i is sealed under counter i, so this is also how many frames one transport can open before
// the ring starts over.
constexpr size_t kRing = 1024;  // pre-sealed frames for the open benchmarks

// key must stay declared before gcm, whose initializer reads it; members are initialized in
// declaration order.
struct Keys {
  util::Bytes key = util::crypto::RandomBytes(32);
  util::gcm::AESGCMPtr gcm = *util::gcm::Prepare(key);
};

// One random key per process, created on first use, so a ring sealed here opens under both the
// bare and the Noise side.
Keys& SharedKeys() {
  static Keys k;
  return k;
}

// A GCM context keyed once, as bare as OpenSSL gets.
struct BareCtx {
  // Cipher and key are set here with a null IV; later init calls pass just the nonce, which keeps
  // the key schedule out of the measured loops. The struct owns both contexts and must not be
  // copied, or they would be freed twice.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  explicit BareCtx(const util::Bytes& key) {
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  }
  ~BareCtx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

// Each frame is the ciphertext followed by its 16-byte tag, with empty associated data. Counters
// run from 0, as a fresh transport expects, so the frames have to be opened in order.
std::vector<util::Bytes> SealedRing(size_t size) {
  util::Bytes payload(size, 0x5a);
  std::vector<util::Bytes> ring;
  for (uint32_t i = 0; i < kRing; ++i) {
    ring.push_back(SharedKeys().gcm->Seal(transport::MakeNonce(i), payload, {}));
  }
  return ring;
}

void BM_BareSeal(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  // Room for the tag after the ciphertext: a 1024-byte payload fills 1040 bytes. The buffer is
  // reused, so the bare side allocates nothing for output in the loop.
  util::Bytes payload(n, 0x5a), out(n + 16);
  BareCtx ctx(SharedKeys().key);
  uint32_t counter = 0;
  for (auto _ : state) {
    auto nonce = transport::MakeNonce(counter++);
    int len = 0;
    EVP_EncryptInit_ex(ctx.enc, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx.enc, out.data(), &len, payload.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx.enc, out.data() + n, &len);
    // The tag exists only after the final call, which itself writes no bytes in GCM mode.
    EVP_CIPHER_CTX_ctrl(ctx.enc, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts payload bytes without the tag, so the throughput figures of all four benchmarks compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_NoiseSeal(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  util::Bytes payload(n, 0x5a);
  transport::NoiseTransport t(SharedKeys().gcm, SharedKeys().gcm);
  for (auto _ : state) {
    // A new Bytes object is made for each frame, so its cost is part of what is measured against
    // the bare loop.
    util::Bytes ct = *t.Seal(payload);
    benchmark::DoNotOptimize(ct.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_BareOpen(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto ring = SealedRing(n);
  util::Bytes out(n);
  BareCtx ctx(SharedKeys().key);
  uint32_t counter = 0;
  for (auto _ : state) {
    // The same index picks the frame and its nonce; if they differed, the tag check would fail.
    uint32_t i = counter++ % kRing;
    auto nonce = transport::MakeNonce(i);
    const util::Bytes& ct = ring[i];
    int len = 0;
    EVP_DecryptInit_ex(ctx.dec, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(ctx.dec, out.data(), &len, ct.data(), static_cast<int>(n));
    // The tag must be set before the final call, which verifies it. OpenSSL takes a non-const
    // pointer here, hence the cast.
    EVP_CIPHER_CTX_ctrl(ctx.dec, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(ct.data() + n));
    if (EVP_DecryptFinal_ex(ctx.dec, out.data() + n, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_NoiseOpen(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto ring = SealedRing(n);
  auto t = std::make_unique<transport::NoiseTransport>(SharedKeys().gcm, SharedKeys().gcm);
  uint32_t counter = 0;
  for (auto _ : state) {
    uint32_t i = counter++ % kRing;
    // The read counter restarts with a fresh transport once per ring (two
    // shared_ptr copies; negligible next to 1024 opens).
    if (i == 0 && counter > 1) t = std::make_unique<transport::NoiseTransport>(SharedKeys().gcm, SharedKeys().gcm);
    // Open() takes no nonce and relies on the transport's own read counter, so frames cannot be
    // skipped or repeated.
    auto pt = t->Open(ring[i]);
    if (!pt.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(pt->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_BareSeal)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_NoiseSeal)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_BareOpen)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_NoiseOpen)->Arg(64)->Arg(1024)->Arg(16384);

// The ratio is measured separately, interleaving short batches of the
// bare and the Noise operation and taking the median of the per-batch
// ratios: on a shared, loaded machine both sides then see the same load.
double ThreadCPUNanos() {
  // CPU time of this thread does not advance while other processes hold the core, which steadies
  // the ratio on a busy machine.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Returns Noise time over bare time, so 1.30 means Noise takes 30% longer. Both callables run 41 *
// 2000 = 82000 times and keep their own counters between batches.
template <class Bare, class Noise>
double InterleavedRatio(Bare bare, Noise noise) {
  constexpr int kRounds = 41, kBatch = 2000;
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; ++r) {
    double t0 = ThreadCPUNanos();
    for (int i = 0; i < kBatch; ++i) bare();
    double t1 = ThreadCPUNanos();
    for (int i = 0; i < kBatch; ++i) noise();
    double t2 = ThreadCPUNanos();
    if (r > 0) ratios.push_back((t2 - t1) / (t1 - t0));  // round 0 warms up
  }
  std::sort(ratios.begin(), ratios.end());
  // 40 ratios remain after the warm-up round, so index 20 is the upper of the two middle values.
  return ratios[ratios.size() / 2];
}

}  // namespace

// Benchmark flags such as a filter affect the registered benchmarks alone; the ratio run follows
// in any case.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  constexpr size_t n = 1024;
  const Keys& k = SharedKeys();
  util::Bytes payload(n, 0x5a), out(n + 16);
  BareCtx ctx(k.key);
  // Lives outside the lambda so that nonces go on across batches instead of restarting with each
  // one.
  uint32_t bare_counter = 0;
  transport::NoiseTransport seal_side(k.gcm, k.gcm);
  double seal = InterleavedRatio(
      [&] {
        auto nonce = transport::MakeNonce(bare_counter++);
        int len = 0;
        EVP_EncryptInit_ex(ctx.enc, nullptr, nullptr, nullptr, nonce.data());
        EVP_EncryptUpdate(ctx.enc, out.data(), &len, payload.data(), static_cast<int>(n));
        EVP_EncryptFinal_ex(ctx.enc, out.data() + n, &len);
        EVP_CIPHER_CTX_ctrl(ctx.enc, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        util::Bytes ct = *seal_side.Seal(payload);
        benchmark::DoNotOptimize(ct.data());
      });

  auto ring = SealedRing(n);
  // A batch does not end on a ring boundary: after the first 2000 calls the next index is 2000 %
  // 1024 = 976. The counters therefore have to persist, and each side needs its own.
  uint32_t bare_read = 0, noise_read = 0;
  auto open_side = std::make_unique<transport::NoiseTransport>(k.gcm, k.gcm);
  util::Bytes plain(n);
  // Failures are gathered here and checked after timing, so that a ratio from failed opens is
  // never printed.
  bool ok = true;
  double open = InterleavedRatio(
      [&] {
        uint32_t i = bare_read++ % kRing;
        auto nonce = transport::MakeNonce(i);
        int len = 0;
        EVP_DecryptInit_ex(ctx.dec, nullptr, nullptr, nullptr, nonce.data());
        EVP_DecryptUpdate(ctx.dec, plain.data(), &len, ring[i].data(), static_cast<int>(n));
        EVP_CIPHER_CTX_ctrl(ctx.dec, EVP_CTRL_GCM_SET_TAG, 16, ring[i].data() + n);
        ok &= EVP_DecryptFinal_ex(ctx.dec, plain.data() + n, &len) == 1;
        benchmark::DoNotOptimize(plain.data());
      },
      [&] {
        uint32_t i = noise_read++ % kRing;
        // noise_read is already incremented: the first call sees 1 and keeps the initial
        // transport, while call 1025 wraps to index 0 and needs a new one whose read counter
        // matches frame 0.
        if (i == 0 && noise_read > 1) open_side = std::make_unique<transport::NoiseTransport>(k.gcm, k.gcm);
        auto pt = open_side->Open(ring[i]);
        ok &= pt.ok();
        if (pt.ok()) benchmark::DoNotOptimize(pt->data());
      });
  if (!ok) {
    std::printf("open failed during the ratio run\n");
    return 1;
  }
  // A ratio above 1.30 is flagged in the output but does not change the exit status.
  for (auto [name, ratio] : {std::pair{"seal", seal}, std::pair{"open", open}}) {
    std::printf("ratio noise_%s_1KiB / bare_evp_%s_1KiB = %.2f (target <= 1.30)%s\n", name, name, ratio,
                ratio <= 1.30 ? "" : "  ABOVE TARGET");
  }
  return 0;
}
