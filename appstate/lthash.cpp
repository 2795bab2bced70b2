/*
 * Expands a value MAC to the size of the state and folds it in word by word. Subtracting undoes an
 * earlier add exactly, so one value can be replaced without hashing the others again.
 */
#include "appstate/lthash.h"

#include "appstate/primitives.h"
#include "util/crypto.h"

namespace appstate {
namespace {

constexpr std::string_view kPatchIntegrity = "WhatsApp Patch Integrity";

// Built from single bytes, so the result does not depend on the host's byte order.
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutWord(uint8_t* p, uint16_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
}

template <bool kAdd>
void Apply(LTHashState& state, const LTHashState& c) {
  for (size_t i = 0; i < state.size(); i += 2) {
    const uint16_t a = Word(&state[i]);
    const uint16_t b = Word(&c[i]);
    // The cast keeps the low 16 bits: 65535 + 2 gives 1, and 1 - 2 gives 65535. No carry reaches
    // the next word.
    PutWord(&state[i], static_cast<uint16_t>(kAdd ? a + b : a - b));
  }
}

}  // namespace

LTHashState LTHashContribution(ByteView value_mac) {
  LTHashState out;
  primitives::HkdfSha256(value_mac, util::AsBytes(kPatchIntegrity), out);
  return out;
}

void LTHashAdd(LTHashState& state, ByteView value_mac) {
  Apply<true>(state, LTHashContribution(value_mac));
}

void LTHashSubtract(LTHashState& state, ByteView value_mac) {
  Apply<false>(state, LTHashContribution(value_mac));
}

void LTHashSubtractThenAdd(LTHashState& state, const std::vector<ByteView>& subtract,
                           const std::vector<ByteView>& add) {
  for (ByteView mac : subtract) LTHashSubtract(state, mac);
  for (ByteView mac : add) LTHashAdd(state, mac);
}

}  // namespace appstate
