// .env files: the reader ends in entries or an error, in bounded time and
// memory (values that expand each other are bounded).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = app::ParseDotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (entries.ok()) (void)app::DotenvLookup(*entries, "DB_PASSWORD");
  return 0;
}
