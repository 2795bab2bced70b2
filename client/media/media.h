// The media room: downloading and decrypting the blobs that the phone and
// other users upload to the media servers (message media, history-sync
// payloads, app-state mutation lists), and the media connection that names
// those servers.
//
// Files: media.h (the records, errors and sinks callers see),
// media_type.cpp (which HKDF info and server type a record uses),
// media_errors.cpp, blob_reader.* (hash, MAC and decryption of a blob while
// it arrives), http_get.* (the HTTPS GET through libcurl),
// media_conn.cpp (refreshMediaConn/queryMediaConn), download.cpp (hosts,
// attempts and the public Download calls), media_sinks.cpp (memory and file
// sinks).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/result.h"

namespace google::protobuf {
class Message;
}

namespace media {

// HKDF info texts, which also name the kind of media.
inline constexpr const char* kMediaImage = "WhatsApp Image Keys";
inline constexpr const char* kMediaVideo = "WhatsApp Video Keys";
inline constexpr const char* kMediaAudio = "WhatsApp Audio Keys";
inline constexpr const char* kMediaDocument = "WhatsApp Document Keys";
inline constexpr const char* kMediaHistory = "WhatsApp History Keys";
inline constexpr const char* kMediaAppState = "WhatsApp App State Keys";
inline constexpr const char* kMediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// A record that references a blob on the media servers. Build it from a
// Protocol Buffers record with FromProto, or fill it by hand (then
// MediaType names the kind, as GetMediaType of such a record would).
struct Downloadable {
  // The record's type name: the Protocol Buffers message name
  // ("ImageMessage") or the caller's own.
  std::string TypeName;
  std::optional<std::string> URL;
  std::string DirectPath;
  util::Bytes MediaKey;
  util::Bytes FileSHA256;
  util::Bytes FileEncSHA256;
  // The plaintext length; -1 when the record gives none.
  int64_t FileLength = -1;
  std::string MediaType;

  // Reads URL, directPath, mediaKey, fileSHA256, fileEncSHA256 and
  // fileLength (else fileSizeBytes) by name from any record.
  static Downloadable FromProto(const google::protobuf::Message& msg);
};

// The media type of a record: by its message name, else its own MediaType
// (empty when neither is known).
std::string GetMediaType(const Downloadable& msg);
// The media-server type ("mms-type") of a media type; empty when unknown.
std::string MediaServerType(const std::string& media_type);

// The media keys: HKDF-SHA256 of the 32-byte media key with the media type
// as info.
struct MediaKeys {
  std::array<uint8_t, 16> IV{};
  std::array<uint8_t, 32> CipherKey{};
  std::array<uint8_t, 32> MACKey{};
};
MediaKeys DeriveMediaKeys(util::ByteView media_key, const std::string& media_type);

// The fixed errors of downloads (match with Is).
const util::Error& ErrUnknownMediaType();      // "unknown media type"
const util::Error& ErrNothingToDownload();     // "no url present"
const util::Error& ErrFileTooShort();          // "file too short"
const util::Error& ErrInvalidMediaEncSHA256(); // "hash of media ciphertext doesn't match"
const util::Error& ErrInvalidMediaHMAC();      // "invalid media hmac"
const util::Error& ErrFileLengthMismatch();    // "file length does not match"
const util::Error& ErrInvalidMediaSHA256();    // "hash of media plaintext doesn't match"
const util::Error& ErrClientIsNil();           // "client is nil"

// A download answered with a status other than 200. Two such errors match
// when their status codes are equal.
class DownloadHTTPError : public util::ErrorBase {
 public:
  DownloadHTTPError(int status, std::string retry_after = {})
      : StatusCode(status), RetryAfter(std::move(retry_after)) {}
  int StatusCode;
  // The "Retry-After" header, when the answer had one.
  std::string RetryAfter;
  std::string Text() const override;
  bool Is(const util::ErrorBase& target) const override;
};
util::Error NewDownloadHTTPError(int status, std::string retry_after = {});
const util::Error& ErrMediaDownloadFailedWith403();
const util::Error& ErrMediaDownloadFailedWith404();
const util::Error& ErrMediaDownloadFailedWith410();

// Where a download's plaintext goes while it arrives. The plaintext is
// written before the last checks (MAC, length, hash) have run: it is only
// valid when the download returns success. Reset starts over (another
// attempt or another host).
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  [[nodiscard]] virtual util::Error Reset() = 0;
  [[nodiscard]] virtual util::Error Write(util::ByteView plaintext) = 0;
};

// Collects the plaintext in memory.
class MemorySink final : public MediaSink {
 public:
  util::Error Reset() override {
    Data.clear();
    return {};
  }
  util::Error Write(util::ByteView plaintext) override {
    Data.insert(Data.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  util::Bytes Data;
};

// Writes the plaintext to "<path>.part" and, on Commit, renames it to path;
// a sink dropped without Commit removes its part file.
class FileSink final : public MediaSink {
 public:
  explicit FileSink(std::filesystem::path path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  util::Error Reset() override;
  util::Error Write(util::ByteView plaintext) override;
  [[nodiscard]] util::Error Commit();

 private:
  std::filesystem::path path_, part_;
  std::FILE* file_ = nullptr;
};

// The media connection: the hosts to download from, in the server's order,
// and how long the answer stays valid.
struct MediaConnHost {
  std::string Hostname;
};
struct MediaConn {
  std::string Auth;
  int64_t AuthTTL = 0;
  int64_t TTL = 0;  // seconds
  int64_t MaxBuckets = 0;
  std::chrono::system_clock::time_point FetchedAt;
  std::vector<MediaConnHost> Hosts;

  std::chrono::system_clock::time_point Expiry() const {
    return FetchedAt + std::chrono::seconds(TTL);
  }
};

// The parts of a download by direct path.
struct DownloadParts {
  std::string DirectPath;
  util::Bytes FileEncSHA256;
  util::Bytes FileSHA256;
  util::Bytes MediaKey;
  int64_t FileLength = -1;
  std::string MediaType;
  std::string MMSType;  // empty: from the media type
};

}  // namespace media
