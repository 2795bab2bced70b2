// The simulated media servers: an HTTPS server on loopback, with a
// certificate for "localhost" issued by a test authority of its own (clients
// trust that authority through their extra CA file; verification stays on).
// Blobs are served by path; a test scripts faults per path: other
// statuses with or without Retry-After, bodies cut short, slow bodies.
// EncryptMedia makes a blob the way a phone uploads one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binary/node.h"
#include "util/crypto.h"
#include "util/context.h"
#include "util/result.h"

namespace wasim {

// Writes a self-signed authority that is also the certificate of
// "localhost" (and "127.0.0.1"), with its key; returns the two paths.
util::Result<std::pair<std::filesystem::path, std::filesystem::path>> WriteTestCertificate(
    const std::filesystem::path& dir);

// One answer of the media host.
struct MediaResponse {
  int status = 200;
  std::string body;
  std::string retryAfter;  // the Retry-After header, when not empty
  // The body goes out in pieces of this size with a pause after each
  // (0: all at once).
  size_t chunk = 0;
  util::Duration pause{};
  // Announce the whole length but close after this many body bytes.
  std::optional<size_t> cutAfter;
};

class MediaHost {
 public:
  // Listens on 127.0.0.1 at a free port with the given certificate.
  static util::Result<std::unique_ptr<MediaHost>> Start(const std::filesystem::path& cert,
                                                        const std::filesystem::path& key);
  ~MediaHost();
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;

  uint16_t Port() const { return port_; }
  // The host name clients are given: "localhost:<port>".
  std::string Hostname() const;

  // The answer for a path (the query is ignored) from now on.
  void Serve(const std::string& path, MediaResponse response);
  // Answers for the next requests of a path, before its usual answer.
  void Script(const std::string& path, std::vector<MediaResponse> responses);
  // Requests seen for a path, and their Origin/Referer headers.
  int Requests(const std::string& path) const;
  std::vector<std::string> Queries(const std::string& path) const;
  std::string LastHeader(const std::string& name) const;

 private:
  MediaHost() = default;
  void AcceptLoop();
  void ServeConnection(int fd);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  // Shared, so a large body is not copied per request.
  std::map<std::string, std::shared_ptr<const MediaResponse>> served_;
  std::map<std::string, std::deque<MediaResponse>> scripted_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::vector<std::string>> queries_;
  std::map<std::string, std::string> lastHeaders_;
  std::vector<std::thread> workers_;
};

// A blob as a phone uploads it: AES-256-CBC of the plaintext with the keys
// of the media key and type, then the first 10 bytes of the HMAC.
struct MediaUpload {
  util::Bytes mediaKey;
  util::Bytes fileSHA256;
  util::Bytes fileEncSHA256;
  uint64_t fileLength = 0;
  std::string blob;
};
MediaUpload EncryptMedia(util::ByteView plaintext, const std::string& media_type,
                         std::optional<util::Bytes> media_key = std::nullopt);

// The answer to a "w:m" media_conn request listing the hosts in order.
binary::Node MediaConnAnswer(const std::vector<std::string>& hosts, int64_t ttl = 300);

}  // namespace wasim
