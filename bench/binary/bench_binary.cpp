// Node codec throughput, with its anchors measured in the same run:
//  - the realistic "message" node against libprotobuf parsing and
//    serialising a message of the same shape and about the same size
//    (targets: decode/protobuf-parse and encode/protobuf-serialize time
//    ratios at most 1.0);
//  - a node with one 256 KiB bytes child against memcpy of the same bytes
//    (target: decode at least 50% of memcpy's throughput; the content is a
//    view of the input, never a copy).
// Prints each ratio on a line of its own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "anchor.pb.h"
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
// with its routing attributes and two encrypted payloads. Texts that differ
// from message to message (id, time, sender's name) are built at run time,
// as a sender builds them and as the decoder hands them out; only what is
// a literal in real code (tags, names, types) is written as one, since
// literals are resolved while compiling.
binary::Node MessageNode() {
  const std::string id = std::string("3EB0C767D26E5A9D") + "0A73";
  const std::string t = std::to_string(1700000000);
  const std::string notify = std::string("Budi ") + "Santoso";
  return binary::Node{"message",
                      {{"from", J("120363025246125486", "g.us")},
                       {"participant", J("6281234567890", "s.whatsapp.net", 7)},
                       {"id", id},
                       {"type", "text"},
                       {"t", t},
                       {"notify", notify},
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

// The protobuf anchor: the node's fields as a protobuf message whose
// serialised size is within a few bytes of the encoded node.
quelbabench::MessageLike ProtoMessage() {
  quelbabench::MessageLike m;
  m.set_from("120363025246125486@g.us");
  m.set_participant("6281234567890:7@s.whatsapp.net");
  m.set_id("3EB0C767D26E5A9D0A73");
  m.set_type("text");
  m.set_t("1700000000");
  m.set_notify("Budi Santoso");
  m.set_offline("0");
  const binary::Bytes a = RandomBytes(420, 1), b = RandomBytes(260, 2);
  auto* e1 = m.add_enc();
  e1->set_v("2");
  e1->set_type("pkmsg");
  e1->set_payload(std::string(a.begin(), a.end()));
  auto* e2 = m.add_enc();
  e2->set_v("2");
  e2->set_type("skmsg");
  e2->set_payload(std::string(b.begin(), b.end()));
  return m;
}

const std::string& ProtoEncoded() {
  static const std::string payload = ProtoMessage().SerializeAsString();
  return payload;
}

void BM_ProtoParse(benchmark::State& state) {
  const std::string& in = ProtoEncoded();
  for (auto _ : state) {
    quelbabench::MessageLike m;
    bool ok = m.ParseFromArray(in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ProtoParse);

void BM_ProtoSerialize(benchmark::State& state) {
  const quelbabench::MessageLike m = ProtoMessage();
  for (auto _ : state) {
    std::vector<uint8_t> out(m.ByteSizeLong());
    m.SerializeToArray(out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ProtoSerialize);

// A history-sync or app-state blob: one 256 KiB bytes child.
const std::vector<uint8_t>& LargeEncoded() {
  static const std::vector<uint8_t> payload = binary::Marshal(binary::Node{
      "iq",
      {{"id", "1a2b"}, {"type", "result"}},
      binary::Nodes{binary::Node{"sync", {{"name", "regular"}}, RandomBytes(256 * 1024, 3)}}});
  return payload;
}

void BM_DecodeLarge(benchmark::State& state) {
  const binary::Bytes body = binary::Bytes(LargeEncoded()).Sub(1);
  for (auto _ : state) {
    auto node = binary::Unmarshal(body);
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeLarge);

void BM_MemcpyLarge(benchmark::State& state) {
  const std::vector<uint8_t>& src = LargeEncoded();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyLarge);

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
      if (run.iterations > 0) {
        times[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> times;  // CPU time per iteration, in the run's unit
};

}  // namespace

int main(int argc, char** argv) {
  // Ten repetitions of each benchmark, run interleaved in random order and
  // compared by their medians: on a shared machine whose speed drifts during
  // the run, the drift then falls on a benchmark and its anchor alike.
  // Flags given on the command line come later and win.
  static char repetitions[] = "--benchmark_repetitions=10";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char min_time[] = "--benchmark_min_time=0.05";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args{argv[0], repetitions, interleave, min_time, aggregates};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::cout << "message node: " << Encoded().size()
            << " bytes; protobuf anchor: " << ProtoEncoded().size()
            << " bytes; large node: " << LargeEncoded().size() << " bytes\n";
  auto& t = reporter.times;
  if (t.count("BM_Decode") && t.count("BM_ProtoParse") && t["BM_ProtoParse"] > 0) {
    std::printf("decode/protobuf-parse time: %.3f (target <= 1.0)\n",
                t["BM_Decode"] / t["BM_ProtoParse"]);
  }
  if (t.count("BM_Encode") && t.count("BM_ProtoSerialize") && t["BM_ProtoSerialize"] > 0) {
    std::printf("encode/protobuf-serialize time: %.3f (target <= 1.0)\n",
                t["BM_Encode"] / t["BM_ProtoSerialize"]);
  }
  if (reporter.rates.count("BM_DecodeLarge") && reporter.rates["BM_MemcpyLarge"] > 0) {
    std::printf("large decode/memcpy throughput: %.3f (target >= 0.5)\n",
                reporter.rates["BM_DecodeLarge"] / reporter.rates["BM_MemcpyLarge"]);
  }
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
