/*
 * Keeps the version announced to the service together with its MD5 digest, and parses a version
 * from text. Both values start from kClientVersion in one process-wide object, and
 * SetClientVersion replaces them together. Readers get copies taken under the object's mutex, but
 * each getter locks separately, so a version and a hash read around a SetClientVersion call can
 * belong to different versions.
 */
#include "client/connection/client_version.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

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

namespace {

struct Announced {
  std::mutex mu;
  WAVersionContainer version = kClientVersion;
  std::array<uint8_t, 16> hash = kClientVersion.Hash();
};

Announced& TheAnnounced() {
  static Announced* a = new Announced();  // lives for the whole process
  return *a;
}

}  // namespace

WAVersionContainer CurrentClientVersion() {
  Announced& a = TheAnnounced();
  std::lock_guard<std::mutex> lk(a.mu);
  return a.version;
}

void SetClientVersion(const WAVersionContainer& version) {
  // Hashed before the lock is taken, so the mutex covers just the two assignments and a reader
  // never waits for the digest.
  const std::array<uint8_t, 16> hash = version.Hash();
  Announced& a = TheAnnounced();
  std::lock_guard<std::mutex> lk(a.mu);
  a.version = version;
  a.hash = hash;
}

std::array<uint8_t, 16> BuildHash() {
  Announced& a = TheAnnounced();
  std::lock_guard<std::mutex> lk(a.mu);
  return a.hash;
}

util::Result<WAVersionContainer> ParseClientVersion(std::string_view text) {
  const auto bad = [&] {
    return util::NewError("client version {:?}: want three numbers like {}", std::string(text),
                          kClientVersion.String());
  };
  uint32_t parts[3] = {};
  size_t pos = 0;
  // For "2.3000.1022781640" the dots at 1 and 6 give "2" and "3000", and the last part takes all
  // the rest. A fourth number therefore fails the digit check on its dot.
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return bad();
    const std::string_view digits = text.substr(pos, end - pos);
    // UINT32_MAX has ten digits, so longer input is refused, which also keeps v from overflowing
    // its 64 bits.
    if (digits.empty() || digits.size() > 10) return bad();
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return bad();
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return bad();
    parts[i] = static_cast<uint32_t>(v);
    pos = end + 1;
  }
  return WAVersionContainer{parts[0], parts[1], parts[2]};
}

}  // namespace client
