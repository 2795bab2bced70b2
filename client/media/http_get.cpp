// The libcurl side of media downloads (see http_get.h).
#include "client/media/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "client/media/media.h"
#include "socket/system_roots.h"

namespace media {

namespace {

// Runs one blocking libcurl transfer and turns its outcome into one error value. HTTPGet puts a
// Transfer on its stack and gives it to the callbacks, which libcurl calls while curl_easy_perform
// runs. A callback can only tell libcurl to stop, so it leaves the real reason in the Transfer,
// and HTTPGet reads that afterwards, before it looks at libcurl's own code. The global setup has
// to come before the first handle is made, and call_once keeps threads from racing in it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) util::Fatal("curl_global_init failed");
  });
}

// Shared by HTTPGet and its callbacks for one transfer. The pointers are borrowed from HTTPGet's
// arguments, which outlive the call to curl_easy_perform.
struct Transfer {
  const util::Context* ctx = nullptr;
  const std::function<util::Error(util::ByteView)>* on_body = nullptr;
  long status = 0;
  std::string retryAfter;
  util::Error bodyError;
  bool statusFailed = false;
  const HTTPGetOptions* opts = nullptr;
  util::Error tlsError;
};

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// libcurl passes one header line per call, without a closing zero byte, and treats a return value
// other than size * n as a failure. Names are lowered before the comparison because HTTP header
// names ignore case.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a proxy's CONNECT answer or a 100 Continue).
    t->retryAfter.clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The value still has its line ending here: " 120\r\n" is trimmed to "120", which RetryDelay
    // can then read as a plain number.
    if (name == "retry-after") t->retryAfter = Trim(line.substr(colon + 1));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK; this is how the end of ctx
  // reaches a running transfer.
  return t->ctx->Done() ? 1 : 0;
}

// libcurl calls this with the new SSL_CTX before the handshake. Only a CURLcode can go back
// through libcurl, so the detailed error is kept in tlsError for HTTPGet to return.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (util::Error err = transport::LoadSystemRoots(ctx); !err.ok()) {
    t->tlsError = err;
    return CURLE_SSL_CACERT_BADFILE;
  }
  // This adds to the roots loaded above and does not replace them.
  if (!t->opts->ExtraCAFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, t->opts->ExtraCAFile.c_str(), nullptr) != 1) {
    t->tlsError = util::NewError("failed to load CA file {}", t->opts->ExtraCAFile);
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// The codes that become an HTTPNetworkError, which downloadAndDecrypt tries again. A certificate
// that fails verification falls under default and is not repeated in place.
bool IsNetworkCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    default:
      return false;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool IsHTTPNetworkError(const util::Error& err) { return err.As<HTTPNetworkError>() != nullptr; }

util::Error HTTPGet(const util::Context& ctx, const std::string& url, const HTTPGetOptions& opts,
                    const std::function<util::Error(util::ByteView)>& on_body) {
  GlobalInit();
  // A context that has already ended returns here without touching the network.
  if (util::Error err = ctx.Err(); !err.ok()) return err;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return util::NewError("failed to prepare request: curl_easy_init failed");
  CURL* c = curl.get();
  Transfer t;
  t.ctx = &ctx;
  t.on_body = &on_body;
  t.opts = &opts;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append copies each line, but CURLOPT_HTTPHEADER does not copy the list, so headers
  // must live until the transfer is over.
  for (const auto& [name, value] : opts.Headers) {
    const std::string line = fmt::format("{}: {}", name, value);
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // A sixth redirect ends the transfer with an error that IsNetworkCode does not count as a
  // network failure.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Larger pieces mean fewer callbacks; memory stays bounded by this size.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // The first URL may be plain http, but a redirect may lead only to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Limits the connection phase only, in milliseconds: 20 seconds become 20000.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.ConnectTimeout).count()));
  // An empty proxy also keeps libcurl from reading the proxy variables
  // itself: the caller's choice is the only one.
  curl_easy_setopt(c, CURLOPT_PROXY, opts.Proxy.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots come from the same place as for the WebSocket dial.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Without this libcurl never calls OnProgress, and the end of ctx would go unnoticed during a
  // transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Only a 200 answer's body is read: the write callback asks the handle
  // for the status (final once the body starts) before passing bytes on.
  struct Ctx2 {
    Transfer* t;
    CURL* c;
  } ctx2{&t, c};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx2);
  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
        auto* x = static_cast<Ctx2*>(user);
        long code = 0;
        curl_easy_getinfo(x->c, CURLINFO_RESPONSE_CODE, &code);
        if (code != 200) {
          x->t->status = code;
          x->t->statusFailed = true;
          // Taking fewer bytes than offered makes libcurl stop with a write error; statusFailed or
          // bodyError records why.
          return 0;
        }
        util::Error err =
            (*x->t->on_body)(util::ByteView(reinterpret_cast<const uint8_t*>(data), size * n));
        if (!err.ok()) {
          x->t->bodyError = err;
          return 0;
        }
        return size * n;
      });

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // The order of these checks matters. A stop requested by the write callback shows up as a mere
  // write error, so the recorded reasons are read before rc is judged.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err();
  if (!t.bodyError.ok()) return t.bodyError;
  // The second half catches an answer without a body, such as an empty 404, for which the write
  // callback may never see any bytes.
  if (t.statusFailed || (rc == CURLE_OK && code != 200)) {
    return NewDownloadHTTPError(static_cast<int>(code), t.retryAfter);
  }
  if (rc == CURLE_OK) return {};
  // A transfer that failed for another reason while ctx was ending reports ctx's error, which
  // stops further attempts.
  if (ctx.Done()) return ctx.Err();
  // libcurl does not fill errbuf for every failure, hence the general text for the code.
  const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (!t.tlsError.ok()) return t.tlsError;
  if (IsNetworkCode(rc)) return util::Error(std::make_shared<HTTPNetworkError>(text));
  return util::NewError("{}", text);
}

}  // namespace media
