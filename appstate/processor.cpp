/*
 * Applies a PatchList on top of a known collection state: a snapshot replaces that state, then
 * each patch builds on the result of the one before. Both take the same path: hash a new state,
 * compare MACs if asked to, decrypt and decode the records, write to the store, and last advance
 * the result. The order matters, because hashing a patch looks up value MACs that the patches
 * before it have stored. Expanded keys come through a mutex-guarded cache in front of the device
 * store.
 */
#include "appstate/processor.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/ranges.h>

#include "appstate/errors.h"
#include "util/crypto.h"
#include "util/format.h"

namespace appstate {
namespace {

using google::protobuf::RepeatedPtrField;
using Bytes = std::vector<uint8_t>;

ByteView View(const std::string& s) { return util::AsBytes(s); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes ToBytes(ByteView b) { return Bytes(b.begin(), b.end()); }

std::string CacheKey(ByteView key_id) {
  // The cache is keyed by unpadded base64: the bytes 00 01 encode to "AAE=" and are kept as "AAE".
  // Dropping the padding cannot make two ids collide, since it follows from the length.
  std::string b64 = util::Base64Encode(key_id);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

bool Equal(ByteView a, ByteView b) {
  // The size test comes first because std::equal reads as many elements of b as a has; it also
  // makes an empty MAC field differ from a 32-byte one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

const util::Error& ErrInvalidProto() {
  static const util::Error err = util::Error::New("proto: cannot parse invalid wire-format data");
  return err;
}

// What a snapshot or patch changes in the stored MACs once it is applied:
// the last operation on each index wins, so an index set twice is stored
// once and an index set and then removed in the same patch is not stored.
class NetChanges {
 public:
  // n is the number of mutations, an upper bound on the distinct indexes, so neither container has
  // to grow while it is filled.
  explicit NetChanges(size_t n) {
    pos_.reserve(n);
    entries_.reserve(n);
  }
  // The views point into the patch, which outlives this.
  void Set(ByteView index_mac, ByteView value_mac) { Put(index_mac, value_mac, false); }
  void Remove(ByteView index_mac) { Put(index_mac, {}, true); }
  void Finish(std::vector<Bytes>& removed, std::vector<store::AppStateMutationMAC>& added) {
    for (const Entry& e : entries_) {
      // An index whose last operation was a removal is listed even if it was first set in this
      // same batch, so the store may be asked to delete an index it does not hold.
      if (e.remove) {
        removed.push_back(ToBytes(e.index));
      } else {
        added.push_back({ToBytes(e.index), ToBytes(e.value)});
      }
    }
  }

 private:
  struct Entry {
    ByteView index;
    // Empty for a removal; Finish does not read it then.
    ByteView value;
    bool remove = false;
  };
  void Put(ByteView index_mac, ByteView value_mac, bool remove) {
    const std::string_view key(reinterpret_cast<const char*>(index_mac.data()), index_mac.size());
    // try_emplace leaves an existing slot alone, so a repeated index overwrites its first entry.
    // Set a, set b, remove a gives a slot 0 and b slot 1; slot 0 then turns into a removal, and
    // Finish yields removed = {a}, added = {b}.
    auto [it, inserted] = pos_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.push_back({index_mac, value_mac, remove});
    } else {
      entries_[it->second].value = value_mac;
      entries_[it->second].remove = remove;
    }
  }
  // Maps an index MAC to its slot in entries_. Slots are appended and not erased, so the numbers
  // stay valid.
  std::unordered_map<std::string_view, size_t> pos_;
  std::vector<Entry> entries_;
};

}  // namespace

namespace {

// The usual index, an array of plain texts without escapes, read directly;
// anything else (escapes, other JSON values, bad syntax) is left to the
// full parser. Returns false when it cannot tell.
bool ParseSimpleIndex(std::string_view json, std::vector<std::string>& out) {
  auto skip = [&](size_t& i) {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\n' || json[i] == '\t' || json[i] == '\r')) ++i;
  };
  size_t i = 0;
  skip(i);
  if (i >= json.size() || json[i] != '[') return false;
  ++i;
  skip(i);
  if (i < json.size() && json[i] == ']') {
    ++i;
    skip(i);
    return i == json.size();
  }
  for (;;) {
    skip(i);
    // A text must follow the opening bracket or a comma, so ["a",] is refused here and then
    // rejected by the full parser as well.
    if (i >= json.size() || json[i] != '"') return false;
    const size_t start = ++i;
    while (i < json.size() && json[i] != '"') {
      const unsigned char c = static_cast<unsigned char>(json[i]);
      // A backslash starts an escape, control characters are not allowed in JSON texts, and bytes
      // from 0x80 up need a UTF-8 check. Leaving all three to the parser means that a text
      // accepted here can be copied as it stands.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++i;
    }
    if (i >= json.size()) return false;
    // For ["mute"] start is 2 and i stops at 6, the closing quote, so substr(2, 4) gives mute.
    out.emplace_back(json.substr(start, i - start));
    ++i;
    skip(i);
    if (i >= json.size()) return false;
    if (json[i] == ']') {
      ++i;
      skip(i);
      // Anything but whitespace after the closing bracket makes this false, and the full parser
      // decides.
      return i == json.size();
    }
    if (json[i] != ',') return false;
    ++i;
  }
}

}  // namespace

util::Result<std::vector<std::string>> ParseIndex(std::string_view json) {
  {
    // The scanner may have added texts before it gives up, so it gets a vector of its own, which
    // is dropped before the parser path starts.
    std::vector<std::string> simple;
    if (ParseSimpleIndex(json, simple)) return simple;
  }
  // With exceptions off, bad syntax gives a discarded value and does not throw.
  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return util::NewError("index is not valid JSON");
  if (!parsed.is_array()) return util::NewError("index is a JSON {}, not an array", parsed.type_name());
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& element : parsed) {
    if (!element.is_string()) {
      // out.size() is the zero-based position of the offending element, as each one before it was
      // added: ["mute", 5] reports element 1.
      return util::NewError("index element {} is a JSON {}, not a text", out.size(),
                            element.type_name());
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

// A null log is replaced by a no-op logger, so the methods use Log unchecked. A null store is
// accepted here and tested for in the public methods.
Processor::Processor(std::shared_ptr<store::Device> store, util::LoggerPtr log)
    : Log(log ? std::move(log) : util::NoopLogger()), store_(std::move(store)) {}

util::Result<ExpandedAppStateKeys> Processor::GetAppStateKey(const util::Context& ctx,
                                                             ByteView key_id) {
  const std::string cache_key = CacheKey(key_id);
  // Held through the store read and the expansion, so threads that want the same uncached key do
  // the work once. The keys are returned by value and can be used after the lock is released.
  std::lock_guard<std::mutex> lk(keyCacheLock_);
  if (auto it = keyCache_.find(cache_key); it != keyCache_.end()) return it->second;
  if (!store_ || !store_->AppStateKeys) return ErrKeyNotFound();
  auto key = store_->AppStateKeys->GetAppStateSyncKey(ctx, ToBytes(key_id));
  if (!key.ok()) return key.error();
  // The store's answer has two levels: an error means that the read failed, an empty value that
  // there is no such key. Neither is cached, so a key that reaches the store later is found by the
  // next call.
  if (!key->has_value()) return ErrKeyNotFound();
  ExpandedAppStateKeys expanded = ExpandAppStateKeys((*key)->Data);
  keyCache_.emplace(cache_key, expanded);
  return expanded;
}

std::vector<Bytes> Processor::GetMissingKeyIDs(const util::Context& ctx, const PatchList& list) {
  std::vector<Bytes> missing;
  std::set<std::string> checked;
  auto check = [&](const std::string& id) {
    // A snapshot can name the same key in thousands of records; the set keeps that to one store
    // read per id.
    if (!checked.insert(id).second) return;
    if (!store_ || !store_->AppStateKeys) {
      missing.push_back(ToBytes(id));
      return;
    }
    auto key = store_->AppStateKeys->GetAppStateSyncKey(ctx, ToBytes(id));
    // A failed read does not tell whether the key exists, so the id is logged and left out of the
    // result.
    if (!key.ok()) {
      Log->Errorf("Error fetching key {} while checking if it's missing: {}", util::HexEncode(id, true),
                  key.error());
      return;
    }
    if (!key->has_value()) missing.push_back(ToBytes(id));
  };
  if (list.Snapshot) {
    check(list.Snapshot->keyid().id());
    for (const auto& record : list.Snapshot->records()) check(record.keyid().id());
  }
  for (const auto& patch : list.Patches) check(patch.keyid().id());
  return missing;
}

// Works all or nothing: results gather in locals and reach out, removed and added after the last
// record has passed, so an error leaves all three untouched. They are appended to, not cleared.
util::Error Processor::decodeMutations(const util::Context& ctx,
                                       const RepeatedPtrField<WAServerSync::SyncdMutation>& mutations,
                                       bool validate_macs, std::vector<Mutation>& out,
                                       std::vector<Bytes>& removed,
                                       std::vector<store::AppStateMutationMAC>& added) {
  NetChanges net(static_cast<size_t>(mutations.size()));
  std::vector<Mutation> decoded;
  decoded.reserve(static_cast<size_t>(mutations.size()));
  // A patch mostly uses one key: ask the cache only when it changes.
  const std::string* last_key_id = nullptr;
  std::optional<ExpandedAppStateKeys> last_keys;
  int number = 0;
  for (const WAServerSync::SyncdMutation& m : mutations) {
    ++number;
    const WAServerSync::SyncdRecord& record = m.record();
    const std::string& key_id = record.keyid().id();
    // A null pointer marks "no key yet", so even an empty id on the first record goes through the
    // lookup. The pointer refers to a string inside mutations, which must not change during the
    // loop.
    if (last_key_id == nullptr || *last_key_id != key_id) {
      auto found = GetAppStateKey(ctx, View(key_id));
      if (!found.ok()) {
        return util::Wrap(found.error(), "failed to get key {} to decode mutation",
                          util::HexEncode(key_id, true));
      }
      last_key_id = &key_id;
      last_keys = *found;
    }
    const ExpandedAppStateKeys* keys = &*last_keys;
    const Operation op = m.operation() == WAServerSync::SyncdMutation::REMOVE ? Operation::kRemove
                                                                              : Operation::kSet;
    const ByteView blob = View(record.value().blob());
    // The blob is the IV and ciphertext followed by a 32-byte value MAC: 80 bytes split into 48 of
    // content and 32 of MAC. Without this check the unsigned subtraction below would wrap for a
    // shorter blob.
    if (blob.size() < 32) {
      return util::Wrap(util::NewError("value blob is too short: {} bytes", blob.size()),
                        "failed to verify mutation #{}", number);
    }
    const ByteView content = blob.first(blob.size() - 32);
    const ByteView value_mac = blob.last(32);
    if (validate_macs) {
      // Compared before decryption, so altered bytes stop here and do not reach the cipher. The
      // operation is part of the MAC, so a set relabelled as a removal fails too.
      const Hash32 expected = ContentMAC(op, content, View(key_id), keys->ValueMAC);
      if (!Equal(expected, value_mac)) {
        return util::Wrap(ErrMismatchingContentMAC(), "failed to verify mutation #{}", number);
      }
    }
    auto plaintext = DecryptValue(keys->ValueEncryption, content);
    if (!plaintext.ok()) return util::Wrap(plaintext.error(), "failed to decrypt mutation #{}", number);
    // The action shares the ownership of the record it was decoded from.
    auto data_ptr = std::make_shared<WASyncAction::SyncActionData>();
    WASyncAction::SyncActionData& data = *data_ptr;
    if (plaintext->size() > static_cast<size_t>(INT32_MAX) ||
        !data.ParseFromArray(plaintext->data(), static_cast<int>(plaintext->size()))) {
      return util::Wrap(ErrInvalidProto(), "failed to unmarshal mutation #{}", number);
    }
    const ByteView index_mac = View(record.index().blob());
    if (validate_macs) {
      // This MAC covers the plaintext index, so it can be checked only once the record has been
      // decrypted and parsed.
      const Hash32 expected = IndexMAC(View(data.index()), keys->Index);
      if (!Equal(expected, index_mac)) {
        return util::Wrap(ErrMismatchingIndexMAC(), "failed to verify mutation #{}", number);
      }
    }
    auto index = ParseIndex(data.index());
    if (!index.ok()) return util::Wrap(index.error(), "failed to unmarshal index of mutation #{}", number);
    if (op == Operation::kRemove) {
      net.Remove(index_mac);
    } else {
      net.Set(index_mac, value_mac);
    }
    Mutation mut;
    mut.Operation = op;
    // The aliasing constructor points at the value inside data while counting references on
    // data_ptr, so the whole record lives as long as the action. For an unset value protobuf
    // returns its default instance, so Action is not null.
    mut.Action = std::shared_ptr<const WASyncAction::SyncActionValue>(data_ptr, &data.value());
    mut.Index = std::move(index).value();
    mut.IndexMAC = ToBytes(index_mac);
    mut.ValueMAC = ToBytes(value_mac);
    // Each mutation is handed on, including those that NetChanges folds together: a set and a
    // later removal of one index give two entries here but one in removed.
    decoded.push_back(std::move(mut));
  }
  net.Finish(removed, added);
  out.insert(out.end(), std::make_move_iterator(decoded.begin()),
             std::make_move_iterator(decoded.end()));
  return {};
}

void Processor::storeState(const util::Context& ctx, const std::string& name, const HashState& state,
                           const std::vector<Bytes>& removed,
                           const std::vector<store::AppStateMutationMAC>& added) {
  // DecodePatches has checked that store_ and AppState exist. The deletes and inserts below cannot
  // clash, because NetChanges gives an index either a removal or a value. A write that fails is
  // logged and the next one still runs.
  store::AppStateStore& st = *store_->AppState;
  if (util::Error err = st.PutAppStateVersion(ctx, name, state.Version, state.Hash); !err.ok()) {
    Log->Errorf("Failed to update app state version in the database: {}", err);
  }
  if (util::Error err = st.DeleteAppStateMutationMACs(ctx, name, removed); !err.ok()) {
    Log->Errorf("Failed to remove deleted mutation MACs from the database: {}", err);
  }
  if (util::Error err = st.PutAppStateMutationMACs(ctx, name, state.Version, added); !err.ok()) {
    Log->Errorf("Failed to insert added mutation MACs to the database: {}", err);
  }
}

Processor::Decoded Processor::DecodePatches(const util::Context& ctx, const PatchList& list,
                                            HashState initial, bool validate_macs) {
  Decoded result;
  // Until something has been applied, a failure hands the caller back the state it passed in.
  result.state = initial;
  if (!store_ || !store_->AppState) {
    result.err = util::NewError("device store has no app state store");
    return result;
  }
  const std::string& name = list.Name;
  size_t total = list.Snapshot ? static_cast<size_t>(list.Snapshot->records_size()) : 0;
  for (const auto& patch : list.Patches) total += static_cast<size_t>(patch.mutations_size());
  result.mutations.reserve(total);
  // Gives UpdateHash the value MAC now stored for an index. This is why a patch is stored before
  // the next one is hashed: if patch 5 sets an index and patch 6 removes it, patch 6 has to find
  // the MAC that patch 5 wrote.
  auto lookup = [&](ByteView index_mac) -> util::Result<Bytes> {
    return store_->AppState->GetAppStateMutationMAC(ctx, name, ToBytes(index_mac));
  };

  if (list.Snapshot) {
    const WAServerSync::SyncdSnapshot& snap = *list.Snapshot;
    // A snapshot describes the whole collection: it starts from nothing.
    HashState next;
    next.Version = snap.version().version();
    // Records are wrapped as SET mutations so that UpdateHash and decodeMutations serve snapshots
    // and patches alike.
    RepeatedPtrField<WAServerSync::SyncdMutation> records;
    records.Reserve(snap.records_size());
    for (const auto& record : snap.records()) {
      auto* m = records.Add();
      m->set_operation(WAServerSync::SyncdMutation::SET);
      *m->mutable_record() = record;
    }
    std::vector<std::string> warnings;
    // No lookup is passed: with an empty starting state there are no earlier values to take out of
    // the hash.
    if (util::Error err = next.UpdateHash(records, nullptr, warnings); !err.ok()) {
      result.err = util::Wrap(err, "failed to update state hash");
      return result;
    }
    if (validate_macs) {
      const std::string& key_id = snap.keyid().id();
      auto keys = GetAppStateKey(ctx, View(key_id));
      if (!keys.ok()) {
        result.err = util::Wrap(keys.error(), "failed to get key {} to verify patch v{} MACs",
                                util::HexEncode(key_id, true), next.Version);
        return result;
      }
      // A dropped or changed value MAC alters the LTHash and so this MAC. Version and collection
      // name are covered as well, so a snapshot of another collection does not match.
      if (!Equal(next.GenerateSnapshotMAC(name, keys->SnapshotMAC), View(snap.mac()))) {
        result.err = util::Wrap(ErrMismatchingLTHash(), "failed to verify patch v{}", next.Version);
        return result;
      }
    }
    std::vector<Bytes> removed;
    std::vector<store::AppStateMutationMAC> added;
    std::vector<Mutation> decoded;
    if (util::Error err = decodeMutations(ctx, records, validate_macs, decoded, removed, added);
        !err.ok()) {
      result.err = util::Wrap(err, "failed to decode snapshot of v{}", next.Version);
      return result;
    }
    // Values stored for an earlier state of the collection no longer count.
    if (initial.Version != 0) {
      // Has to run before storeState, or it would delete the version just written. It also waits
      // until the snapshot has been verified and decoded, so a bad one does not cost the stored
      // state.
      if (util::Error err = store_->AppState->DeleteAppStateVersion(ctx, name); !err.ok()) {
        Log->Errorf("Failed to update app state version in the database: {}", err);
      }
    }
    storeState(ctx, name, next, removed, added);
    result.state = next;
    result.mutations = std::move(decoded);
  }

  for (const WAServerSync::SyncdPatch& patch : list.Patches) {
    // Work happens on a copy, so a failing patch leaves result.state alone. With patches 11, 12
    // and 13 where 12 fails, the caller gets the mutations and state of 11 and the error for 12,
    // and 13 is not looked at.
    HashState next = result.state;
    next.Version = patch.version().version();
    std::vector<std::string> warnings;
    if (util::Error err = next.UpdateHash(patch.mutations(), lookup, warnings); !err.ok()) {
      result.err = util::Wrap(err, "failed to update state hash");
      return result;
    }
    if (!warnings.empty()) {
      // Warnings do not stop the patch; when MACs are validated, the comparison below decides
      // whether the hash came out right.
      Log->Warnf("Warnings while updating hash for {}: [{}]", name, fmt::join(warnings, " "));
    }
    if (validate_macs) {
      const std::string& key_id = patch.keyid().id();
      auto keys = GetAppStateKey(ctx, View(key_id));
      if (!keys.ok()) {
        result.err = util::Wrap(keys.error(), "failed to get key {} to verify patch v{} MACs",
                                util::HexEncode(key_id, true), next.Version);
        return result;
      }
      // The patch carries the MAC of the whole collection as it should be after the patch, so this
      // compares the earlier state, the looked-up values and the new mutations all at once.
      if (!Equal(next.GenerateSnapshotMAC(name, keys->SnapshotMAC), View(patch.snapshotmac()))) {
        result.err = util::Wrap(ErrMismatchingLTHash(), "failed to verify patch v{}", next.Version);
        return result;
      }
      std::vector<ByteView> value_macs;
      value_macs.reserve(static_cast<size_t>(patch.mutations_size()));
      // Kept in patch order, because PatchMAC hashes them in sequence and another order would give
      // another MAC. The views stay valid as long as the patch does.
      for (const auto& m : patch.mutations()) value_macs.push_back(ValueMACOf(m.record()));
      const Hash32 patch_mac =
          PatchMAC(View(patch.snapshotmac()), value_macs, next.Version, name, keys->PatchMAC);
      if (!Equal(patch_mac, View(patch.patchmac()))) {
        result.err = util::Wrap(ErrMismatchingPatchMAC(), "failed to verify patch v{}", next.Version);
        return result;
      }
    }
    // Fresh for each patch: since decodeMutations appends, reused vectors would store the changes
    // of earlier patches again under this version.
    std::vector<Bytes> removed;
    std::vector<store::AppStateMutationMAC> added;
    std::vector<Mutation> decoded;
    if (util::Error err =
            decodeMutations(ctx, patch.mutations(), validate_macs, decoded, removed, added);
        !err.ok()) {
      result.err = util::Wrap(err, "failed to decode patch v{}", next.Version);
      return result;
    }
    storeState(ctx, name, next, removed, added);
    // Advanced after the store write, so the next patch starts from the hash and version that
    // match the MACs it will look up.
    result.state = next;
    result.mutations.insert(result.mutations.end(), std::make_move_iterator(decoded.begin()),
                            std::make_move_iterator(decoded.end()));
  }
  // Reached with err unset once all patches are applied; an empty list also ends here, with the
  // initial state and no mutations.
  return result;
}

}  // namespace appstate
