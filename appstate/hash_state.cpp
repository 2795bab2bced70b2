/*
 * Sorts the value MACs of a patch into those to remove from the hash and those to add, then
 * applies both lists in one step. The old value of an index comes from earlier in the same patch
 * or from the caller's lookup. The lists hold views, not copies, so the mutations and the
 * looked-up values must stay in place until that step.
 */
#include "appstate/hash_state.h"

#include <string>
#include <unordered_map>

#include "appstate/errors.h"
#include "util/crypto.h"
#include "util/format.h"

namespace appstate {
namespace {

constexpr size_t kValueMACSize = 32;

ByteView View(const std::string& s) { return util::AsBytes(s); }

}  // namespace

// The view points into the record's own blob and is valid only while the record lives unchanged.
ByteView ValueMACOf(const WAServerSync::SyncdRecord& record) {
  const std::string& blob = record.value().blob();
  if (blob.size() < kValueMACSize) return {};
  return View(blob).last(kValueMACSize);
}

util::Error HashState::UpdateHash(
    const google::protobuf::RepeatedPtrField<WAServerSync::SyncdMutation>& mutations,
    const PreviousValueLookup& previous, std::vector<std::string>& warnings) {
  std::vector<ByteView> added;
  std::vector<ByteView> removed;
  // Index MAC -> value MAC of its latest mutation so far in this patch. A
  // map rather than a backward search keeps a large patch linear.
  std::unordered_map<std::string_view, ByteView> latest;
  latest.reserve(static_cast<size_t>(mutations.size()));
  // Values read from the store; kept alive until the hash is updated.
  std::vector<std::vector<uint8_t>> stored;
  int number = 0;
  for (const WAServerSync::SyncdMutation& m : mutations) {
    ++number;
    const WAServerSync::SyncdRecord& record = m.record();
    const ByteView value_mac = ValueMACOf(record);
    if (value_mac.empty()) {
      return util::NewError("value blob of mutation #{} is too short: {} bytes", number,
                            record.value().blob().size());
    }
    const bool is_set = m.operation() == WAServerSync::SyncdMutation::SET;
    if (is_set) added.push_back(value_mac);
    const std::string& index_mac = record.index().blob();
    auto it = latest.find(index_mac);
    if (it != latest.end()) {
      // Example: with s stored, SET a and then SET b on one index remove s and a and add a and b,
      // which leaves b.
      removed.push_back(it->second);
    } else if (previous) {
      auto prev = previous(View(index_mac));
      if (!prev.ok()) return util::Wrap(prev.error(), "failed to get value MAC of previous SET operation");
      if (!prev->empty()) {
        stored.push_back(std::move(prev).value());
        // The view is taken after the move into `stored`. When that vector grows, its inner
        // vectors move but keep their buffers, so earlier views stay valid.
        removed.push_back(stored.back());
      } else if (!is_set) {
        warnings.push_back(fmt::format("{} for {}", ErrMissingPreviousSetValue().Message(),
                                       util::HexEncode(index_mac, true)));
      }
    } else if (!is_set) {
      warnings.push_back(fmt::format("{} for {}", ErrMissingPreviousSetValue().Message(),
                                     util::HexEncode(index_mac, true)));
    }
    latest[index_mac] = value_mac;
  }
  LTHashSubtractThenAdd(Hash, removed, added);
  return {};
}

}  // namespace appstate
