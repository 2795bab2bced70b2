// The download errors callers match against.
#include <fmt/format.h>

#include "client/media/media.h"

namespace media {

// Defines the errors that callers compare downloads against. Each accessor builds its error on the
// first call, in a static that C++ initializes once even with several threads, and then returns
// the same object. HTTP failures carry a status code, and the three fixed ones exist to be matched
// by it.
#define MEDIA_FIXED_ERROR(fn, text)             \
  const util::Error& fn() {                      \
    static const util::Error e = util::Error::New(text); \
    return e;                                    \
  }

MEDIA_FIXED_ERROR(ErrUnknownMediaType, "unknown media type")
MEDIA_FIXED_ERROR(ErrNothingToDownload, "no url present")
MEDIA_FIXED_ERROR(ErrFileTooShort, "file too short")
MEDIA_FIXED_ERROR(ErrInvalidMediaEncSHA256, "hash of media ciphertext doesn't match")
MEDIA_FIXED_ERROR(ErrInvalidMediaHMAC, "invalid media hmac")
MEDIA_FIXED_ERROR(ErrFileLengthMismatch, "file length does not match")
MEDIA_FIXED_ERROR(ErrInvalidMediaSHA256, "hash of media plaintext doesn't match")
MEDIA_FIXED_ERROR(ErrClientIsNil, "client is nil")

#undef MEDIA_FIXED_ERROR

std::string DownloadHTTPError::Text() const {
  return fmt::format("download failed with status code {}", StatusCode);
}

// The Retry-After text plays no part: a 404 that came with the header still matches
// ErrMediaDownloadFailedWith404. An error of another class makes the cast null and gives false.
bool DownloadHTTPError::Is(const util::ErrorBase& target) const {
  const auto* other = dynamic_cast<const DownloadHTTPError*>(&target);
  return other != nullptr && other->StatusCode == StatusCode;
}

util::Error NewDownloadHTTPError(int status, std::string retry_after) {
  return util::Error(std::make_shared<DownloadHTTPError>(status, std::move(retry_after)));
}

const util::Error& ErrMediaDownloadFailedWith403() {
  static const util::Error e = NewDownloadHTTPError(403);
  return e;
}
const util::Error& ErrMediaDownloadFailedWith404() {
  static const util::Error e = NewDownloadHTTPError(404);
  return e;
}
const util::Error& ErrMediaDownloadFailedWith410() {
  static const util::Error e = NewDownloadHTTPError(410);
  return e;
}

}  // namespace media
