// What one message costs in the device store: the store operations of a
// message (load session, store session, check the peer's identity) and one
// Signal encrypt + decrypt of a 100-byte text, through the SQL store and
// through the in-memory store in the same run. Prints the ratios:
//   store ops SQL/memory: <ratio> (target <= 3)
//   encrypt+decrypt SQL/memory: <ratio> (target <= 1.3)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>

#include "proto/WAAdv.pb.h"
#include "store/memory_store.h"
#include "store/sqlstore/container.h"
#include "tests/store/signal_helpers.h"

namespace {

using store::Device;

const util::Context kCtx = util::Context::Background();
const std::string kText(100, 'x');

// A pair of devices with an established session in both directions.
struct Pair {
  // The devices share ownership of their state, and these members outlive the destructor's body,
  // so both devices still exist while the containers are closed there.
  std::shared_ptr<Device> alice, bob;
  types::ProtocolAddress alice_addr{"62811", 2}, bob_addr{"62822", 5};
  // Filled only for the SQL pair; a memory pair leaves this and dir empty, which turns the
  // teardown into a no-op.
  std::vector<std::shared_ptr<store::sqlstore::Container>> containers;
  std::filesystem::path dir;

  ~Pair() {
    // Closing comes before removing the directory, since some platforms refuse to delete database
    // files that are still open.
    for (auto& c : containers) (void)c->Close();  // benchmark teardown
    // The error_code form reports a failed removal here instead of throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Runs one message each way before any timing. Alice builds her session from bob's bundle, bob
  // gets his by decrypting her first message, and his answer confirms the session to alice.
  // Without that answer her later messages would still be the longer pre-key kind, and the loop
  // would measure those.
  void Establish() {
    auto prekey = bob->PreKeys->GetOrGenPreKeys(kCtx, 1).value()[0];
    if (util::Error err = store::testing::ProcessBundle(*alice, bob_addr, *bob, prekey);
        !err.ok()) {
      (void)std::fprintf(stderr, "session set-up failed: %s\n", err.Message().c_str());
      // Without a session there is nothing to measure, so the whole run stops.
      std::abort();
    }
    auto first = store::testing::Encrypt(*alice, bob_addr, kText).value();
    store::testing::Decrypt(*bob, alice_addr, first).value();
    auto answer = store::testing::Encrypt(*bob, alice_addr, kText).value();
    store::testing::Decrypt(*alice, bob_addr, answer).value();
  }
};

std::unique_ptr<Pair> MemoryPair() {
  auto p = std::make_unique<Pair>();
  p->alice = store::NewMemoryDevice();
  p->bob = store::NewMemoryDevice();
  p->Establish();
  return p;
}

// Creates one device in its own database file under p.dir, which must exist by then. The container
// is also stored in the pair, so that ~Pair can close it.
std::shared_ptr<Device> SQLDevice(Pair& p, const std::string& name, const std::string& jid) {
  // SQLite normally leaves foreign keys unenforced unless a connection asks for them, hence the
  // option.
  auto c = store::sqlstore::Container::New(kCtx, "sqlite3", "file:" + (p.dir / name).string() + "?_foreign_keys=on")
               .value();
  p.containers.push_back(c);
  auto d = c->NewDevice();
  d->ID = types::ParseJID(jid).value();
  // Repeated letters fill the signatures and the key; nothing here computes them. Identity and
  // account are set before Save runs.
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_accountsignature(std::string(64, 'a'));
  account->set_accountsignaturekey(std::string(32, 'k'));
  account->set_devicesignature(std::string(64, 'd'));
  d->Account = account;
  if (util::Error err = d->Save(kCtx); !err.ok()) {
    (void)std::fprintf(stderr, "saving device failed: %s\n", err.Message().c_str());
    std::abort();
  }
  return d;
}

std::unique_ptr<Pair> SQLPair() {
  auto p = std::make_unique<Pair>();
  std::random_device rd;
  // The random number keeps runs at the same time, and leftovers of a killed run, from sharing
  // database files.
  p->dir = std::filesystem::temp_directory_path() / ("quelba-bench-store-" + std::to_string(rd()));
  std::filesystem::create_directories(p->dir);
  p->alice = SQLDevice(*p, "alice.db", "62811:2@s.whatsapp.net");
  p->bob = SQLDevice(*p, "bob.db", "62822:5@s.whatsapp.net");
  p->Establish();
  return p;
}

// Load the session, store it back, check the peer's identity: the store
// calls the Signal library makes for one message.
void StoreOps(benchmark::State& state, std::unique_ptr<Pair> p) {
  store::Key32 bob_identity = p->bob->IdentityKey.Pub;
  for (auto _ : state) {
    auto rec = p->alice->LoadSession(kCtx, p->bob_addr);
    if (!rec.ok()) state.SkipWithError(rec.error().Message().c_str());
    // The record goes back just as it was loaded, with no encryption in between, so the session
    // does not advance from one iteration to the next.
    if (util::Error err = p->alice->StoreSession(kCtx, p->bob_addr, rec->get()); !err.ok()) {
      state.SkipWithError(err.Message().c_str());
    }
    auto trusted = p->alice->IsTrustedIdentity(kCtx, p->bob_addr, bob_identity);
    // Nothing else reads the answer; this keeps the compiler from treating it as unused.
    benchmark::DoNotOptimize(trusted);
  }
}

// Bob decrypts each ciphertext in the iteration that made it, so both sessions advance in step and
// no skipped message keys pile up.
void EncryptDecrypt(benchmark::State& state, std::unique_ptr<Pair> p) {
  for (auto _ : state) {
    auto ct = store::testing::Encrypt(*p->alice, p->bob_addr, kText);
    if (!ct.ok()) state.SkipWithError(ct.error().Message().c_str());
    auto pt = store::testing::Decrypt(*p->bob, p->alice_addr, *ct);
    if (!pt.ok()) state.SkipWithError(pt.error().Message().c_str());
    benchmark::DoNotOptimize(pt);
  }
}

// The library may call a benchmark function several times while it looks for a good iteration
// count; each call builds a fresh pair. The names of these four functions are also the keys main
// looks up, so a rename has to be made there too.
void BM_StoreOps_Memory(benchmark::State& state) { StoreOps(state, MemoryPair()); }
void BM_StoreOps_SQL(benchmark::State& state) { StoreOps(state, SQLPair()); }
void BM_EncryptDecrypt_Memory(benchmark::State& state) { EncryptDecrypt(state, MemoryPair()); }
void BM_EncryptDecrypt_SQL(benchmark::State& state) { EncryptDecrypt(state, SQLPair()); }

// Both sides of a ratio need the same unit, because the recorded times are expressed in it.
BENCHMARK(BM_StoreOps_Memory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreOps_SQL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptDecrypt_Memory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptDecrypt_SQL)->Unit(benchmark::kMicrosecond);

// Console output plus the time per iteration of each benchmark, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      // Keyed by the bare function name; a run without iterations has no time per iteration and is
      // not recorded.
      if (run.iterations > 0) times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, and must come before the benchmarks run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ratio = [&](const char* label, const std::string& sql, const std::string& mem, double target) {
    auto s = reporter.times.find(sql), m = reporter.times.find(mem);
    // A benchmark left out by a filter has no entry, so its ratio is skipped; the last test avoids
    // dividing by zero.
    if (s == reporter.times.end() || m == reporter.times.end() || m->second <= 0) return;
    // With 30 us for SQL and 12 us for memory this prints 2.5. The target is only shown and does
    // not affect the exit code.
    std::cout << label << " SQL/memory: " << s->second / m->second << " (target <= " << target
              << ")\n";
  };
  ratio("store ops", "BM_StoreOps_SQL", "BM_StoreOps_Memory", 3.0);
  ratio("encrypt+decrypt", "BM_EncryptDecrypt_SQL", "BM_EncryptDecrypt_Memory", 1.3);
  return 0;
}
