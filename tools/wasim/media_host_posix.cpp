// The simulated media servers (see media_host.h). One request per
// connection ("Connection: close"), each on a thread of its own; a test
// tool, written on plain sockets and OpenSSL.
#include "tools/wasim/media_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "util/format.h"

namespace wasim {

namespace fs = std::filesystem;

// One self-signed P-256 certificate serves as both the authority and the server's own certificate.
// Existing files of the same names in dir are overwritten, and dir itself must already exist.
util::Result<std::pair<fs::path, fs::path>> WriteTestCertificate(const fs::path& dir) {
  const fs::path cert_file = dir / "media-ca.pem";
  const fs::path key_file = dir / "media-key.pem";
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key && x;
  if (ok) {
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // Valid from an hour ago, so a clock that runs slightly behind still accepts it, until a day
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("wasim media test authority"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is named as its own issuer and subject, in line with the issuer name set
    // above.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Clients match the host they connect to against the alternative names, and CA:TRUE lets the
    // certificate act as an authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // Once ok is false it stays false, so a failed extension also skips the signing and the
      // writing of files.
      ok = ok && ext && X509_add_ext(x, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(cert_file.string().c_str(), "w");
    FILE* k = std::fopen(key_file.string().c_str(), "w");
    ok = c && k && PEM_write_X509(c, x) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // A file that does not close cleanly may not hold what was written.
    if (c && std::fclose(c) != 0) ok = false;
    if (k && std::fclose(k) != 0) ok = false;
  }
  // Both calls accept null, so this also cleans up when creating the key or the certificate
  // failed.
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) return util::NewError("failed to write the media test certificate in {}", dir.string());
  return std::pair{cert_file, key_file};
}

// Keeps the sockets and OpenSSL types out of the header. fds holds the open client sockets,
// guarded by fds_mu, so that the destructor can interrupt them. The listening socket is closed
// here, after ~MediaHost has joined the threads that use it.
struct MediaHost::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::mutex fds_mu;
  std::set<int> fds;
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    SSL_CTX_free(ctx);
  }
};

// An early error return destroys the half-built host. That works because impl_ is already set and
// the destructor joins the acceptor only if it was started.
util::Result<std::unique_ptr<MediaHost>> MediaHost::Start(const fs::path& cert, const fs::path& key) {
  std::unique_ptr<MediaHost> host(new MediaHost());
  host->impl_ = std::make_unique<Impl>();
  Impl& impl = *host->impl_;
  impl.ctx = SSL_CTX_new(TLS_server_method());
  if (!impl.ctx || SSL_CTX_use_certificate_file(impl.ctx, cert.string().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl.ctx, key.string().c_str(), SSL_FILETYPE_PEM) != 1) {
    return util::NewError("media host: cannot load {} and {}", cert.string(), key.string());
  }
  impl.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (impl.listen_fd < 0 || ::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(impl.listen_fd, 64) != 0 ||
      ::getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return util::NewError("media host: cannot listen on loopback");
  }
  host->port_ = ntohs(addr.sin_port);
  // The thread keeps a plain pointer. Moving the unique_ptr to the caller does not move the host,
  // and the destructor joins the thread before the host goes away.
  host->acceptor_ = std::thread([h = host.get()] { h->AcceptLoop(); });
  return host;
}

// The order matters. Joining the acceptor first means no new socket or worker can appear; shutting
// the sockets down then wakes workers blocked on a client, so that the joins finish.
MediaHost::~MediaHost() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lk(impl_->fds_mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // The threads are joined outside the lock, because a worker still handling a request needs mu_
  // and would otherwise deadlock with this destructor.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string MediaHost::Hostname() const { return fmt::format("localhost:{}", port_); }

void MediaHost::Serve(const std::string& path, MediaResponse response) {
  std::lock_guard<std::mutex> lk(mu_);
  // The pointer is replaced, not the response behind it, so an answer already being sent keeps its
  // old body.
  served_[path] = std::make_shared<const MediaResponse>(std::move(response));
}

// New responses are queued behind those still waiting for the path; each one is used for a single
// request.
void MediaHost::Script(const std::string& path, std::vector<MediaResponse> responses) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& q = scripted_[path];
  for (auto& r : responses) q.push_back(std::move(r));
}

int MediaHost::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

std::vector<std::string> MediaHost::Queries(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = queries_.find(path);
  return it == queries_.end() ? std::vector<std::string>{} : it->second;
}

// One value is kept per header name across all paths. A request without the header leaves the
// earlier value in place, and names that ServeConnection does not record give an empty string.
std::string MediaHost::LastHeader(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = lastHeaders_.find(name);
  return it == lastHeaders_.end() ? std::string() : it->second;
}

void MediaHost::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{impl_->listen_fd, POLLIN, 0};
    // The short timeout lets the loop see stopping_ within about 50 ms even when no client
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(impl_->listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lk(impl_->fds_mu);
      // Registered before the worker starts, so the worker's erase cannot come before this insert.
      impl_->fds.insert(fd);
    }
    std::lock_guard<std::mutex> lk(mu_);
    // Finished threads stay in workers_ until the destructor joins them.
    workers_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

namespace {

// Sends everything, continuing after partial writes, and returns false at the first failure. Empty
// data succeeds without a call to SSL_write.
bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace

// Handles one request and then closes the socket. The answer is chosen under mu_ but sent without
// it, so a slow body does not hold up other requests.
void MediaHost::ServeConnection(int fd) {
  // Limits each wait for data to five seconds, so a silent client cannot hold its thread for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(impl_->ctx);
  SSL_set_fd(ssl, fd);
  std::string request;
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    // Reads up to the blank line that ends the headers, or until 64 KB have arrived. A request
    // body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
  }
  const size_t line_end = request.find("\r\n");
  // A failed TLS handshake leaves the request empty, so nothing is counted or answered.
  if (line_end != std::string::npos) {
    // "GET <path>?<query> HTTP/1.1"
    const std::string line = request.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    // "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1", then the path "/a" and the query "x=1". A
    // line without two separate spaces is treated as a request for "/".
    std::string target = sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "/";
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    static const auto kNotFound =
        std::make_shared<const MediaResponse>(MediaResponse{404, "", "", 0, {}, std::nullopt});
    std::shared_ptr<const MediaResponse> answer = kNotFound;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Counted before the answer goes out, so a test that has received the response finds its
      // request in the count.
      ++requests_[path];
      queries_[path].push_back(query);
      for (const char* h : {"Origin", "Referer", "User-Agent"}) {
        // The leading line break ties the match to the start of a header line; the name must be
        // spelled exactly as listed.
        const std::string key = std::string("\r\n") + h + ": ";
        if (size_t at = request.find(key); at != std::string::npos) {
          const size_t start = at + key.size();
          lastHeaders_[h] = request.substr(start, request.find("\r\n", start) - start);
        }
      }
      // Scripted answers come first and are used up one by one, then the path's usual answer, then
      // 404.
      if (auto it = scripted_.find(path); it != scripted_.end() && !it->second.empty()) {
        answer = std::make_shared<const MediaResponse>(std::move(it->second.front()));
        it->second.pop_front();
      } else if (auto s = served_.find(path); s != served_.end()) {
        answer = s->second;
      }
    }
    const MediaResponse& resp = *answer;
    // The announced length is that of the whole body even when cutAfter shortens it. With 100
    // bytes and cutAfter 40, the client is promised 100 and gets 40, which is how it can tell that
    // the body was cut.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                   resp.status, Reason(resp.status), resp.body.size());
    if (!resp.retryAfter.empty()) head += fmt::format("Retry-After: {}\r\n", resp.retryAfter);
    head += "\r\n";
    bool ok = WriteAll(ssl, head);
    std::string_view body = resp.body;
    if (resp.cutAfter && *resp.cutAfter < body.size()) body = body.substr(0, *resp.cutAfter);
    // Ten bytes with chunk 4 go out as 4, 4 and 2, with a pause after the first two pieces and
    // none after the last.
    const size_t step = resp.chunk == 0 ? body.size() : resp.chunk;
    while (ok && !body.empty() && !stopping_.load()) {
      const size_t n = std::min(step, body.size());
      ok = WriteAll(ssl, body.substr(0, n));
      body.remove_prefix(n);
      if (resp.pause.count() > 0 && !body.empty()) std::this_thread::sleep_for(resp.pause);
    }
  }
  // A cut body is followed by the same orderly TLS close as a complete one, leaving the length as
  // the sign that bytes are missing.
  if (!stopping_.load()) SSL_shutdown(ssl);
  SSL_free(ssl);
  {
    std::lock_guard<std::mutex> lk(impl_->fds_mu);
    // Removed before the close, since the system may reuse the number at once and the destructor
    // could then shut down an unrelated socket.
    impl_->fds.erase(fd);
  }
  ::close(fd);
}

// Derives the keys from the media key and type, encrypts, appends the shortened MAC and hashes
// both forms. Passing media_key fixes the derived keys, so the same plaintext and type give the
// same blob; otherwise each call draws a random key.
MediaUpload EncryptMedia(util::ByteView plaintext, const std::string& media_type,
                         std::optional<util::Bytes> media_key) {
  MediaUpload up;
  up.mediaKey = media_key ? *media_key : util::crypto::RandomBytes(32);
  // The simulator derives its keys on its own rather than through the
  // client's code: the two must agree by following the same rule.
  const util::Bytes expanded = util::hkdf::SHA256(up.mediaKey, {}, util::AsBytes(media_type), 112);
  // Of the 112 derived bytes, 0 to 15 are the IV, 16 to 47 the cipher key and 48 to 79 the MAC
  // key; the rest are not used. The fields point into expanded, which must outlive them.
  struct {
    const uint8_t* IV;
    const uint8_t* CipherKey;
    util::ByteView MACKey;
  } keys{expanded.data(), expanded.data() + 16, util::ByteView(expanded.data() + 48, 32)};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // CBC padding adds 1 to 16 bytes, so 16 bytes of room are enough. A 16-byte plaintext becomes 32
  // bytes of ciphertext and a 42-byte blob.
  std::string ct(plaintext.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, keys.CipherKey, keys.IV);
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(ct.data()), &n1, plaintext.data(),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(ct.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  ct.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  // The MAC covers the IV followed by the ciphertext. The IV is not part of the blob, because the
  // receiver derives it from the media key.
  util::Bytes mac_input(keys.IV, keys.IV + 16);
  mac_input.insert(mac_input.end(), ct.begin(), ct.end());
  const auto mac = util::crypto::HmacSha256(keys.MACKey, mac_input);
  up.blob = ct + std::string(mac.begin(), mac.begin() + 10);
  const auto plain_hash = util::crypto::Sha256(plaintext);
  // This hash is taken over the finished blob, MAC bytes included, so it matches exactly what the
  // host serves.
  const auto enc_hash = util::crypto::Sha256(util::AsBytes(up.blob));
  up.fileSHA256.assign(plain_hash.begin(), plain_hash.end());
  up.fileEncSHA256.assign(enc_hash.begin(), enc_hash.end());
  up.fileLength = plaintext.size();
  return up;
}

// The given ttl is used for both the host list and the auth value. An empty host list gives a
// media_conn node without hosts.
binary::Node MediaConnAnswer(const std::vector<std::string>& hosts, int64_t ttl) {
  binary::Nodes children;
  for (const auto& h : hosts) children.push_back(binary::Node{"host", {{"hostname", h}}, nullptr});
  return binary::Node{
      "iq",
      {{"type", "result"}, {"from", "s.whatsapp.net"}},
      binary::Nodes{binary::Node{"media_conn",
                                 {{"auth", "wasim-auth"},
                                  {"ttl", std::to_string(ttl)},
                                  {"auth_ttl", std::to_string(ttl)},
                                  {"max_buckets", "12"}},
                                 std::move(children)}}};
}

}  // namespace wasim
