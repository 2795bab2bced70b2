// The Signal library's serialized records and the JSON records the store
// keeps: both directions of the transcoding, on records read from the
// database.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "store/signal_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto json = store::sig::SessionRecordToJSON(bytes); json.ok())
    (void)store::sig::SessionRecordFromJSON(*json);
  if (auto json = store::sig::SenderKeyRecordToJSON(bytes); json.ok())
    (void)store::sig::SenderKeyRecordFromJSON(*json);
  if (auto rec = store::sig::SessionRecordFromJSON(text); rec.ok())
    (void)store::sig::SessionRecordToJSON(*rec);
  if (auto rec = store::sig::SenderKeyRecordFromJSON(text); rec.ok())
    (void)store::sig::SenderKeyRecordToJSON(*rec);
  return 0;
}
