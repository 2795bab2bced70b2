// Address texts: parsing ends in an address or an error, and an address
// prints without trouble.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/jid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto jid = types::ParseJID(std::string_view(reinterpret_cast<const char*>(data), size));
  if (jid.ok()) {
    (void)jid->String();
    (void)jid->ADString();
  }
  return 0;
}
