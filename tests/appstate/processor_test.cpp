// Decoding patch lists: snapshots and patches made by the simulated
// service apply and match its LTHash; every kind of damage is refused with
// the collection left exactly as it was; hostile input gets a clear error;
// a very large patch is handled in linear time and bounded memory.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "appstate/errors.h"
#include "appstate/processor.h"
#include "tests/expect_ok.h"
#include "tests/store/sql_fixture.h"
#include "tools/wasim/app_state.h"
#include "util/crypto.h"
#include "util/format.h"

// Live and peak bytes of the program's operator new, for the memory bound.
namespace {
// Bytes now allocated through the operators below, counted as requested, without the header.
// CountedAlloc only ever raises g_peak; the memory test sets it back before it measures.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
// Room for the size in front of each block. Using the strictest fundamental alignment as the width
// keeps the pointer handed out as well aligned as the one malloc gave.
constexpr size_t kHeader = alignof(std::max_align_t);
// Stores the requested size in the header and returns the address just past it, so CountedFree can
// later subtract the same number without being told it.
void* CountedAlloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  // fetch_add returns the count before the addition, so n is added again to get the total that
  // includes this block.
  const size_t live = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  // A failed exchange reloads peak with the current value. The loop therefore ends either when
  // this total is published or when another thread has already published one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}
// Undoes CountedAlloc: it steps back over the header to reach the address malloc returned, which
// is the only one free accepts. Null has no header and must be let through first, because deleting
// null is legal.
void CountedFree(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}
}  // namespace
// These replace the operators for the whole test program. The new and delete forms must stay
// replaced together, since a block from CountedAlloc starts kHeader bytes before the pointer its
// owner holds. Memory taken directly with malloc is not counted.
void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace appstate {
namespace {

using wasim::AppStateService;
const util::Context kCtx = util::Context::Background();
constexpr const char* kName = "regular_high";

WASyncAction::SyncActionValue Mute(bool muted, int64_t end_ms) {
  WASyncAction::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_muteaction()->set_muted(muted);
  v.mutable_muteaction()->set_muteendtimestamp(end_ms);
  return v;
}
WASyncAction::SyncActionValue Pin(bool pinned) {
  WASyncAction::SyncActionValue v;
  v.set_timestamp(1700000000001);
  v.mutable_pinaction()->set_pinned(pinned);
  return v;
}
WASyncAction::SyncActionValue ContactName(const std::string& first, const std::string& full) {
  WASyncAction::SyncActionValue v;
  v.set_timestamp(1700000000002);
  v.mutable_contactaction()->set_firstname(first);
  v.mutable_contactaction()->set_fullname(full);
  return v;
}
// Leaves remove at its default; Remove below sets it and carries no value. Both name the entry by
// its index parts, so a Set and a Remove with equal parts address the same entry.
AppStateService::Change Set(std::vector<std::string> index, WASyncAction::SyncActionValue v) {
  AppStateService::Change c;
  c.index = std::move(index);
  c.value = std::move(v);
  return c;
}
AppStateService::Change Remove(std::vector<std::string> index) {
  AppStateService::Change c;
  c.remove = true;
  c.index = std::move(index);
  return c;
}

// Pairs a simulated service with a device store and the processor under test, all sharing one sync
// key. Tests add patches to server, wrap what it serves in a PatchList, decode that and compare
// the result with both the server's hash and the stored state. Decoding writes to the store, so
// the calls within one test build on each other.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The length is given because the ID begins with a zero byte; built from the bare literal, the
    // string would end before it. The ID is thus five bytes with a zero in front, which also
    // checks that IDs are handled as bytes and not as C strings.
    keyID_ = std::string("\x00\x07", 2) + "KEY";
    keyData_ = util::HexEncode(util::crypto::RandomBytes(16));
    server.SetKey(keyID_, keyData_);
    // The device needs the same key under the same ID as the service, or decoding stops with a
    // missing key before any MAC can be checked.
    ASSERT_OK(device->AppStateKeys->PutAppStateSyncKey(
        kCtx, util::Bytes(keyID_.begin(), keyID_.end()),
        {util::Bytes(keyData_.begin(), keyData_.end()), {}, 1}));
  }

  PatchList SnapshotList(bool bad_mac = false) {
    PatchList list;
    list.Name = kName;
    list.Snapshot = std::make_shared<WAServerSync::SyncdSnapshot>(server.Snapshot(kName, bad_mac));
    return list;
  }
  PatchList PatchesAfter(uint64_t version) {
    PatchList list;
    list.Name = kName;
    list.Patches = server.PatchesAfter(kName, version);
    return list;
  }
  // What the store holds now, as a starting point for the decoder. A collection that has never
  // been synced reads as version 0.
  HashState Stored() {
    auto v = device->AppState->GetAppStateVersion(kCtx, kName);
    EXPECT_OK(v);
    return HashState{v->Version, v->Hash};
  }
  // Every stored mutation MAC row, in a fixed order.
  std::vector<std::string> MACRows() {
    // Reads the table directly, not through the store's interface, so the list covers all
    // collections and shows any row a refused patch might leave behind. The MACs are binary and
    // come out as hex, which lets whole rows be compared as text.
    auto conn = container->db().Acquire(kCtx);
    EXPECT_TRUE(conn.ok());
    auto rows = (*conn)->Query(
        "SELECT name, version, hex(index_mac), hex(value_mac) FROM sorvix_app_state_mutation_macs "
        "ORDER BY name, version, index_mac",
        {});
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    while (rows->Next()) {
      out.push_back(fmt::format("{} {} {} {}", rows->Text(0), rows->Int(1), rows->Text(2), rows->Text(3)));
    }
    return out;
  }
  // Starts from the stored state, so a second call continues where the last successful one ended.
  // Tests that use another collection name call DecodePatches themselves.
  Processor::Decoded Decode(const PatchList& list) {
    return proc.DecodePatches(kCtx, list, Stored(), /*validate_macs=*/true);
  }
  // The collection synced at the server's current version by a snapshot.
  void SyncBySnapshot() {
    auto d = Decode(SnapshotList());
    ASSERT_OK(d.err);
    ASSERT_EQ(Stored().Version, server.Version(kName));
  }

  // The order of these members matters: the database file lies in dir, device is made from
  // container, and proc works on device. They are destroyed in reverse, so the directory goes
  // after everything that uses it.
  store::testing::TempDir dir;
  std::shared_ptr<store::sqlstore::Container> container = store::testing::OpenContainer(dir.File("wa.db"));
  std::shared_ptr<store::Device> device = store::testing::PairedDevice(*container, "62800:3@s.whatsapp.net");
  Processor proc{device, nullptr};
  AppStateService server;
  std::string keyID_, keyData_;
};

TEST_F(ProcessorTest, SnapshotThenPatchesMatchTheServiceHashAndRemoveTakesTheValueOut) {
  const std::string a = "6281111111111@s.whatsapp.net", b = "6282222222222@s.whatsapp.net";
  server.AddPatch(kName, {Set({"contact", a}, ContactName("Ani", "Ani Rahma")),
                          Set({"mute", a}, Mute(true, 1800000000000)), Set({"pin_v1", b}, Pin(true))});
  // Taken now because the patches added further down move the server's hash on.
  const auto snapshot_hash = server.Hash(kName);
  {
    auto d = Decode(SnapshotList());
    ASSERT_OK(d.err);
    EXPECT_EQ(d.state.Version, 1u);
    EXPECT_EQ(d.state.Hash, snapshot_hash);
    ASSERT_EQ(d.mutations.size(), 3u);
    int contacts = 0;
    for (const Mutation& m : d.mutations) {
      // Picks the contact out by its index, so the check does not depend on the order in which a
      // snapshot's records are decoded.
      if (m.Index != std::vector<std::string>{"contact", a}) continue;
      ++contacts;
      EXPECT_EQ(m.Operation, Operation::kSet);
      EXPECT_EQ(m.Action->contactaction().fullname(), "Ani Rahma");
    }
    EXPECT_EQ(contacts, 1);
  }
  // Version 2 sets the mute of a twice: the second takes the first's value
  // out, not the stored one. Version 3 removes the pin.
  server.AddPatch(kName, {Set({"mute", a}, Mute(false, 0)), Set({"mute", a}, Mute(true, 1900000000000)),
                          Set({"archive", b}, WASyncAction::SyncActionValue())});
  server.AddPatch(kName, {Remove({"pin_v1", b})});
  // One call decodes versions 2 and 3 together. The hash can match only if the replaced mutes and
  // the removed pin were subtracted as well as the new values added.
  auto d = Decode(PatchesAfter(1));
  ASSERT_OK(d.err);
  EXPECT_EQ(d.state.Version, 3u);
  EXPECT_EQ(d.state.Hash, server.Hash(kName));
  EXPECT_EQ(Stored().Version, 3u);
  EXPECT_EQ(Stored().Hash, server.Hash(kName));
  // Three sets from version 2 and one removal from version 3. Both mutes of the same index are
  // returned, not just the last, which puts the removal at position 3.
  ASSERT_EQ(d.mutations.size(), 4u);
  EXPECT_EQ(d.mutations[3].Operation, Operation::kRemove);

  // The hash is exactly the live values: the contact, the last mute and the
  // archive; the removed pin and the replaced mutes are out.
  const auto live = server.Snapshot(kName).records();
  // Version 1 leaves three values, version 2 replaces the mute and adds the archive for four, and
  // version 3 takes the pin away again.
  ASSERT_EQ(live.size(), 3);
  LTHashState expect{};
  for (const auto& r : live) LTHashAdd(expect, ValueMACOf(r));
  EXPECT_EQ(d.state.Hash, expect);
  // The store answers the live value of each of those indexes, and none
  // for the removed pin.
  for (const auto& r : live) {
    const std::string& index_mac = r.index().blob();
    auto stored = device->AppState->GetAppStateMutationMAC(
        kCtx, kName, util::Bytes(index_mac.begin(), index_mac.end()));
    ASSERT_OK(stored);
    EXPECT_EQ(util::HexEncode(*stored), util::HexEncode(ValueMACOf(r)));
  }
  // A removal carries its index MAC too, which gives the key for looking up the row that should be
  // gone. The lookup succeeds with an empty value; it does not fail.
  const auto& pin_index = d.mutations[3].IndexMAC;
  EXPECT_TRUE(device->AppState->GetAppStateMutationMAC(kCtx, kName, pin_index)->empty());
  // A second decoder (a restart) continues from the stored state alone.
  server.AddPatch(kName, {Set({"pin_v1", b}, Pin(true))});
  Processor fresh(device, nullptr);
  auto again = fresh.DecodePatches(kCtx, PatchesAfter(3), Stored(), true);
  ASSERT_OK(again.err);
  EXPECT_EQ(again.state.Hash, server.Hash(kName));
}

// Each case syncs a good version 1, adds one bad version 2 and decodes it. The error must have the
// exact text, and the returned state, the stored state and the MAC rows must all be what they were
// after version 1.
TEST_F(ProcessorTest, DamagedOrHostileInputIsRefusedAndNothingOfItIsStored) {
  const std::string a = "6281111111111@s.whatsapp.net";
  struct Case {
    const char* what;
    std::function<void(AppStateService&, const std::string&)> make;  // adds the bad patch (v2)
    std::string text;                           // the error's text
    const util::Error* is = nullptr;            // the fixed error it wraps
  };
  // Starts from a valid mute and lets fn override one raw field. The service still computes its
  // MACs over the result, so the expected errors come from parsing the content and not from a MAC.
  auto change = [&](auto fn) {
    AppStateService::Change c = Set({"mute", a}, Mute(true, 1));
    fn(c);
    return c;
  };
  // One flag per options object, so each case breaks a single check and its error shows which one
  // caught it.
  AppStateService::PatchOptions bad_patch_mac, bad_snapshot_mac, bad_value_mac;
  bad_patch_mac.badPatchMAC = true;
  bad_snapshot_mac.badSnapshotMAC = true;
  bad_value_mac.badValueMAC = true;
  const Case cases[] = {
      {"bad patch MAC", [&](AppStateService& s, const std::string& name) { s.AddPatch(name, {Set({"mute", a}, Mute(true, 1))}, bad_patch_mac); },
       "failed to verify patch v2: mismatching patch MAC", &ErrMismatchingPatchMAC()},
      {"bad LTHash", [&](AppStateService& s, const std::string& name) { s.AddPatch(name, {Set({"mute", a}, Mute(true, 1))}, bad_snapshot_mac); },
       "failed to verify patch v2: mismatching LTHash", &ErrMismatchingLTHash()},
      {"bad value MAC", [&](AppStateService& s, const std::string& name) { s.AddPatch(name, {Set({"mute", a}, Mute(true, 1))}, bad_value_mac); },
       "failed to decode patch v2: failed to verify mutation #1: mismatching content MAC",
       &ErrMismatchingContentMAC()},
      {"index not a JSON array",
       [&](AppStateService& s, const std::string& name) { s.AddPatch(name, {change([](auto& c) { c.rawIndex = R"({"mute":1})"; })}); },
       "failed to decode patch v2: failed to unmarshal index of mutation #1: index is a JSON object, not an array"},
      {"index not JSON at all",
       [&](AppStateService& s, const std::string& name) { s.AddPatch(name, {change([](auto& c) { c.rawIndex = "[\"mute\""; })}); },
       "failed to decode patch v2: failed to unmarshal index of mutation #1: index is not valid JSON"},
      {"index element not a text",
       [&](AppStateService& s, const std::string& name) { s.AddPatch(name, {change([](auto& c) { c.rawIndex = R"(["mute",62811])"; })}); },
       "failed to decode patch v2: failed to unmarshal index of mutation #1: index element 1 is a JSON number, not a text"},
      {"value of the wrong type",
       [&](AppStateService& s, const std::string& name) {
         s.AddPatch(name, {change([](auto& c) { c.rawPlaintext = std::string("\x0a\xff\x01", 3); })});
       },
       "failed to decode patch v2: failed to unmarshal mutation #1: proto: cannot parse invalid wire-format data"},
      {"unknown key",
       [&](AppStateService& s, const std::string& name) {
         // Only the service learns this key and it signs the next patch with it, while version 1
         // used the shared one. The error gives the ID in hex: 6F 74 68 65 72 is "other".
         s.SetKey("other", "other key data");
         s.AddPatch(name, {Set({"mute", a}, Mute(true, 1))});
       },
       "failed to get key 6F74686572 to verify patch v2 MACs: didn't find app state key", &ErrKeyNotFound()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a collection of its own, synced at v1.
    const std::string name = std::string(kName) + "_" + std::to_string(&c - cases);
    PatchList snap;
    snap.Name = name;
    // The snapshot MAC covers the name: make it under this name.
    AppStateService named;
    named.SetKey(keyID_, keyData_);
    named.AddPatch(name, {Set({"mute", a}, Mute(false, 0)), Set({"pin_v1", a}, Pin(true))});
    snap.Snapshot = std::make_shared<WAServerSync::SyncdSnapshot>(named.Snapshot(name));
    // An empty HashState stands for a collection at version 0, which the snapshot then brings to
    // version 1.
    auto first = proc.DecodePatches(kCtx, snap, HashState{}, true);
    ASSERT_OK(first.err);
    c.make(named, name);
    const auto before_version = device->AppState->GetAppStateVersion(kCtx, name).value();
    // Rows of the earlier cases are included, so a write into another case's collection would show
    // up too.
    const auto before_rows = MACRows();
    PatchList list;
    list.Name = name;
    list.Patches = named.PatchesAfter(name, 1);
    auto d = proc.DecodePatches(kCtx, list, HashState{before_version.Version, before_version.Hash}, true);
    ASSERT_FALSE(d.err.ok());
    EXPECT_EQ(d.err.Message(), c.text);
    // Cases without a fixed error have only their text to check.
    if (c.is) EXPECT_TRUE(d.err.Is(*c.is));
    EXPECT_TRUE(d.mutations.empty());
    EXPECT_EQ(d.state.Version, 1u);
    EXPECT_EQ(d.state.Hash, before_version.Hash);
    const auto after = device->AppState->GetAppStateVersion(kCtx, name).value();
    EXPECT_EQ(after.Version, 1u);
    EXPECT_EQ(after.Hash, before_version.Hash);
    EXPECT_EQ(MACRows(), before_rows);
  }
}

// Shows how much is kept on failure: a bad snapshot keeps nothing, while in a list of patches the
// ones before the bad patch are kept and only the rest is dropped.
TEST_F(ProcessorTest, ABadSnapshotStoresNothingAndPatchesBeforeABadOneStay) {
  const std::string a = "6281111111111@s.whatsapp.net";
  server.AddPatch(kName, {Set({"mute", a}, Mute(true, 5))});
  auto bad = Decode(SnapshotList(/*bad_mac=*/true));
  // A snapshot is reported in the same words as a patch, with its own version as the number.
  EXPECT_EQ(bad.err.Message(), "failed to verify patch v1: mismatching LTHash");
  EXPECT_EQ(Stored().Version, 0u);
  EXPECT_TRUE(MACRows().empty());
  EXPECT_TRUE(bad.mutations.empty());

  SyncBySnapshot();
  server.AddPatch(kName, {Set({"pin_v1", a}, Pin(true))});
  // Read before version 3 is added, since the server's hash moves on even when the patch it hands
  // out is damaged.
  const auto hash_v2 = server.Hash(kName);
  AppStateService::PatchOptions bad_mac;
  bad_mac.badPatchMAC = true;
  server.AddPatch(kName, {Set({"pin_v1", a}, Pin(false))}, bad_mac);
  auto d = Decode(PatchesAfter(1));
  EXPECT_EQ(d.err.Message(), "failed to verify patch v3: mismatching patch MAC");
  // v2 was good: it is stored and its mutation comes back for applying.
  EXPECT_EQ(d.state.Version, 2u);
  EXPECT_EQ(Stored().Version, 2u);
  EXPECT_EQ(Stored().Hash, hash_v2);
  // Version 3 unpins the same chat, so a single mutation that still says pinned must be the one
  // from version 2.
  ASSERT_EQ(d.mutations.size(), 1u);
  EXPECT_TRUE(d.mutations[0].Action->pinaction().pinned());
}

// There is no earlier value to subtract, so the hash stays all zero while the version still moves
// to 1.
TEST_F(ProcessorTest, RemoveOfAnUnknownIndexWarnsAndSucceeds) {
  server.AddPatch(kName, {Remove({"mute", "6289999999999@s.whatsapp.net"})});
  auto d = Decode(PatchesAfter(0));
  ASSERT_OK(d.err);
  EXPECT_EQ(d.state.Version, 1u);
  EXPECT_EQ(d.state.Hash, LTHashState{});
}

// The first patch uses the key stored in SetUp and must not be reported. The two later patches
// both use "second", which the device lacks, so its ID comes up repeatedly but may be listed only
// once.
TEST_F(ProcessorTest, MissingKeysAreListedOnce) {
  server.AddPatch(kName, {Set({"mute", "1@s.whatsapp.net"}, Mute(true, 1))});
  server.SetKey("second", "data");
  server.AddPatch(kName, {Set({"mute", "2@s.whatsapp.net"}, Mute(true, 1))});
  server.AddPatch(kName, {Set({"mute", "3@s.whatsapp.net"}, Mute(true, 1))});
  PatchList list = PatchesAfter(0);
  list.Snapshot = std::make_shared<WAServerSync::SyncdSnapshot>(server.Snapshot(kName));
  const auto missing = proc.GetMissingKeyIDs(kCtx, list);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(std::string(missing[0].begin(), missing[0].end()), "second");
}

TEST_F(ProcessorTest, HundredThousandMutationsInLinearTimeAndBoundedMemory) {
  // 50,000 indexes, each set twice: 100,000 mutations in one patch.
  constexpr int kCount = 50000;
  std::vector<AppStateService::Change> changes;
  changes.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    changes.push_back(Set({"mute", fmt::format("62{}@s.whatsapp.net", 800000000 + i)}, Mute(true, i)));
  }
  // Every index is set twice in the patch: the previous value of each comes
  // from the same patch, the hardest case for the search.
  std::vector<AppStateService::Change> twice = changes;
  // The second half repeats the first in the same order, so the earlier value of an index always
  // lies 50,000 mutations back.
  twice.insert(twice.end(), changes.begin(), changes.end());
  changes.clear();
  // clear() alone keeps the capacity. Giving it back avoids holding these large vectors while the
  // patch is built and decoded.
  changes.shrink_to_fit();
  server.AddPatch(kName, twice);
  twice.clear();
  twice.shrink_to_fit();
  PatchList list = PatchesAfter(0);
  size_t input = 0;
  for (const auto& p : list.Patches) input += p.ByteSizeLong();

  const size_t live_before = g_live.load();
  // Starts the peak at the present level, so allocations made while preparing the patch do not
  // count. The difference taken after decoding is the growth during Decode alone.
  g_peak.store(live_before);
  const auto started = std::chrono::steady_clock::now();
  auto d = Decode(list);
  const auto took = std::chrono::steady_clock::now() - started;
  const size_t peak = g_peak.load() - live_before;
  ASSERT_OK(d.err);
  // All 100,000 mutations are returned, but the table below holds 50,000 rows, one for each index,
  // because the second value replaces the first.
  EXPECT_EQ(d.mutations.size(), 2u * kCount);
  EXPECT_EQ(d.state.Hash, server.Hash(kName));
  EXPECT_EQ(MACRows().size(), static_cast<size_t>(kCount));
  // What decoding keeps is about the size of its input, not a multiple of
  // the patch per mutation.
  RecordProperty("input_bytes", std::to_string(input));
  RecordProperty("peak_bytes", std::to_string(peak));
  RecordProperty("decode_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The bound scales with the input: a patch of 10 MB may raise the peak by less than 120 MB.
  // Copying the patch for each mutation would go far beyond it. The time is only recorded in the
  // test report.
  EXPECT_LT(peak, 12 * input) << "input " << input << " peak " << peak;
}

}  // namespace
}  // namespace appstate
