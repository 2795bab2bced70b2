#include "client/connection/client_version.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "util/error.h"
#include "util/format.h"

namespace client {

std::string WAVersionContainer::String() const {
  return fmt::format("{}.{}.{}", Primary, Secondary, Tertiary);
}

std::array<uint8_t, 16> WAVersionContainer::Hash() const {
  std::string text = String();
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != out.size()) {
    util::Fatal("failed to compute MD5 of the client version");
  }
  return out;
}

const std::array<uint8_t, 16>& BuildHash() {
  static const std::array<uint8_t, 16> hash = kClientVersion.Hash();
  return hash;
}

}  // namespace client
