// Node codec throughput on realistic message nodes, with memcpy of the same
// bytes measured in the same run as the baseline. Prints the ratios:
//   decode/memcpy: <ratio>
//   encode/memcpy: <ratio>
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "binary/codec.h"
#include "types/jid.h"

namespace {

types::JID J(std::string user, std::string server, uint16_t device = 0) {
  types::JID j;
  j.User = std::move(user);
  j.Server = std::move(server);
  j.Device = device;
  return j;
}

binary::Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return binary::Bytes(std::move(b));
}

// An incoming group message as the service sends it: a "message" element
// with its routing attributes and two encrypted payloads.
binary::Node MessageNode() {
  return binary::Node{
      "message",
      {{"from", J("120363025246125486", "g.us")},
       {"participant", J("6281234567890", "s.whatsapp.net", 7)},
       {"id", "3EB0C767D26E5A9D0A73"},
       {"type", "text"},
       {"t", "1700000000"},
       {"notify", "Budi Santoso"},
       {"offline", "0"}},
      binary::Nodes{
          binary::Node{"enc", {{"v", "2"}, {"type", "pkmsg"}}, RandomBytes(420, 1)},
          binary::Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, RandomBytes(260, 2)},
      }};
}

const std::vector<uint8_t>& Encoded() {
  static const std::vector<uint8_t> payload = binary::Marshal(MessageNode());
  return payload;
}

void BM_Decode(benchmark::State& state) {
  const binary::Bytes body = binary::Bytes(Encoded()).Sub(1);  // without the flags byte
  for (auto _ : state) {
    auto node = binary::Unmarshal(body);
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  const binary::Node node = MessageNode();
  for (auto _ : state) {
    std::vector<uint8_t> out = binary::Marshal(node);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Encoded().size()));
}
BENCHMARK(BM_Encode);

// The baseline: memcpy of the same bytes between two warm buffers.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& src = Encoded();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy);

// A second reference: the least any codec that hands out a new object does,
// one allocation plus the copy.
void BM_CopyToNewBuffer(benchmark::State& state) {
  const std::vector<uint8_t>& src = Encoded();
  for (auto _ : state) {
    std::vector<uint8_t> dst(src.begin(), src.end());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_CopyToNewBuffer);

// Console output plus the bytes per second of each benchmark, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      // With repetitions the median stands for the benchmark; mean and
      // spread are not rates to compare.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::cout << "message node: " << Encoded().size() << " bytes\n";
  const double memcpy_rate = reporter.rates["BM_Memcpy"];
  const double copy_rate = reporter.rates["BM_CopyToNewBuffer"];
  for (const auto& [label, fn] : {std::pair<const char*, const char*>{"decode", "BM_Decode"},
                                  {"encode", "BM_Encode"}}) {
    auto it = reporter.rates.find(fn);
    if (it == reporter.rates.end()) continue;
    if (memcpy_rate > 0) std::printf("%s/memcpy: %.3f\n", label, it->second / memcpy_rate);
    if (copy_rate > 0) std::printf("%s/alloc+memcpy: %.3f\n", label, it->second / copy_rate);
  }
  return 0;
}
