/*
 * Derives the five keys with one HKDF call; piece i starts at byte i * 32, so SnapshotMAC gets
 * bytes 96 to 127.
 */
#include "appstate/keys.h"

#include <algorithm>

#include "util/crypto.h"

namespace appstate {

ExpandedAppStateKeys ExpandAppStateKeys(std::span<const uint8_t> key_data) {
  const util::Bytes out =
      util::hkdf::SHA256(key_data, {}, util::AsBytes("WhatsApp Mutation Keys"), 160);
  ExpandedAppStateKeys keys;
  // This order decides which piece each key receives.
  Key32* parts[] = {&keys.Index, &keys.ValueEncryption, &keys.ValueMAC, &keys.SnapshotMAC,
                    &keys.PatchMAC};
  for (size_t i = 0; i < 5; ++i) {
    std::copy_n(out.begin() + static_cast<ptrdiff_t>(i * 32), 32, parts[i]->begin());
  }
  return keys;
}

}  // namespace appstate
