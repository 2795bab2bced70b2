// Downloads: which URL a record is fetched from, the media hosts in the
// server's order, the attempts on one host with their waits, and the
// public Download calls.
#include <curl/curl.h>

#include <charconv>

#include "client/client_impl.h"
#include "client/media/blob_reader.h"
#include "client/media/http_get.h"
#include "types/service_values.h"
#include "util/duration.h"

namespace client {

namespace {

// Fetches encrypted media blobs over HTTPS and passes the decrypted bytes to a sink. Download and
// DownloadToFile go through DownloadToSink, which picks between the record's own URL and its
// direct path; DownloadMediaWithPath starts at the direct path. A URL gets one call of
// downloadAndDecrypt, a direct path gets one per host until a host succeeds or the error rules out
// the others. Inside that call the GET is repeated on the same URL, so a host can see five
// attempts before the next host is asked.
constexpr int kMaxDownloadAttempts = 5;

// Swaps the two Base64 characters that have a meaning of their own in a URL: "+/8=" becomes
// "-_8=". Any "=" padding stays in place.
std::string Base64URL(util::ByteView data) {
  std::string s = util::Base64Encode(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Errors after which another host is not tried: the blob itself is wrong,
// the server said it is gone, or the caller gave up.
bool StopsHostLoop(const util::Error& err) {
  return err.Is(media::ErrFileLengthMismatch()) || err.Is(media::ErrInvalidMediaSHA256()) ||
         err.Is(media::ErrMediaDownloadFailedWith403()) ||
         err.Is(media::ErrMediaDownloadFailedWith404()) ||
         err.Is(media::ErrMediaDownloadFailedWith410()) || err.Is(util::ErrCanceled()) ||
         err.Is(util::ErrDeadlineExceeded());
}

// Decides whether the same URL is tried again. A 503 is, up to the attempt limit; a 500 is not,
// but StopsHostLoop does not hold it either, so a direct-path download moves on to the next host
// at once.
bool RetriesInPlace(const util::Error& err) {
  if (err.Is(util::ErrCanceled()) || err.Is(util::ErrDeadlineExceeded())) return false;
  if (media::IsHTTPNetworkError(err)) return true;
  if (err.Message().starts_with("stream error:")) return true;
  if (const auto* http = err.As<media::DownloadHTTPError>()) {
    switch (http->StatusCode) {
      case 429:
      case 502:
      case 503:
      case 504:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// The wait before attempt `attempt + 1`: what a Retry-After header asks
// (seconds or an HTTP date), else `attempt` seconds.
util::Duration RetryDelay(const util::Error& err, int attempt,
                          std::chrono::system_clock::time_point now) {
  // The attempt count starts at 1, so without a usable header the waits are 1, 2, 3 and 4 seconds.
  const util::Duration fallback = std::chrono::seconds(attempt);
  const auto* http = err.As<media::DownloadHTTPError>();
  if (!http || http->RetryAfter.empty()) return fallback;
  const std::string& v = http->RetryAfter;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // The number must fill the whole header: "120" gives 120 seconds, while "12x" stops early and is
  // tried as a date instead.
  if (ec == std::errc() && end == v.data() + v.size()) {
    return seconds < 0 ? util::Duration::zero() : util::Duration(std::chrono::seconds(seconds));
  }
  // curl_getdate gives -1 for text it cannot read as a date, which leads back to the fallback.
  const time_t when = curl_getdate(v.c_str(), nullptr);
  if (when < 0) return fallback;
  const auto at = std::chrono::system_clock::from_time_t(when);
  // A date already past means no wait, never a negative one.
  if (at <= now) return util::Duration::zero();
  return std::chrono::duration_cast<util::Duration>(at - now);
}

}  // namespace

util::Result<media::HTTPGetOptions> ClientImpl::mediaHTTPOptions(const std::string& url) const {
  media::HTTPGetOptions opts;
  opts.Headers["Origin"] = WebOrigin;
  opts.Headers["Referer"] = WebOrigin + "/";
  // Without a Messenger no User-Agent header is set here.
  if (Messenger) opts.Headers["User-Agent"] = Messenger->UserAgent;
  // Proxy, extra CA file and timeout come from the dialer, so a media GET follows the same network
  // settings as the WebSocket.
  const transport::WSDialer dialer = makeDialer();
  opts.ExtraCAFile = dialer.ExtraCAFile;
  opts.ConnectTimeout = dialer.Timeout;
  if (dialer.Proxy) {
    // The proxy choice speaks in WebSocket addresses: an https:// URL is
    // asked about as the wss:// one with the same host and port.
    std::string as_ws = url;
    if (as_ws.starts_with("https://")) as_ws = "wss://" + as_ws.substr(8);
    else if (as_ws.starts_with("http://")) as_ws = "ws://" + as_ws.substr(7);
    auto proxy = dialer.Proxy(as_ws);
    if (!proxy.ok()) return proxy.error();
    opts.Proxy = *proxy;
  }
  return opts;
}

util::Error ClientImpl::downloadAndDecrypt(const util::Context& ctx, const std::string& url,
                                           const media::DownloadParts& parts,
                                           media::MediaSink& sink) {
  // The keys depend only on the media key and type, so one derivation serves all attempts.
  const media::MediaKeys keys = media::DeriveMediaKeys(parts.MediaKey, parts.MediaType);
  auto opts = mediaHTTPOptions(url);
  if (!opts.ok()) return util::Wrap(opts.error(), "failed to prepare request");
  // The loop has no end condition; each way out is a return in its body.
  for (int attempt = 1;; ++attempt) {
    // A failed attempt may have written part of the plaintext already, and the next GET starts at
    // the blob's first byte again. The sink is therefore emptied and a new reader made each time,
    // or old and new bytes would be mixed.
    if (util::Error err = sink.Reset(); !err.ok()) return err;
    media::BlobReader reader(keys, parts.MediaKey, parts.FileEncSHA256, parts.FileSHA256,
                             parts.FileLength, sink);
    util::Error err = media::HTTPGet(ctx, url, *opts,
                                     [&reader](util::ByteView piece) { return reader.Feed(piece); });
    // CheckBody runs only after a complete transfer, and its error still goes through the retry
    // test below. The result of Finish goes straight to the caller without another attempt.
    if (err.ok()) err = reader.CheckBody();
    if (err.ok()) return reader.Finish();
    // The fifth failure returns here, before any wait, so there are at most four waits.
    if (attempt >= kMaxDownloadAttempts || !RetriesInPlace(err)) return err;
    const util::Duration delay = RetryDelay(err, attempt, mediaState.now());
    Log->Warnf("Failed to download media due to network error: {}, retrying in {}...", err,
               util::FormatDuration(delay));
    // When the wait is cut short, the caller gets the context's error and not the download error
    // that led to the wait.
    if (util::Error slept = mediaState.sleep(ctx, delay); !slept.ok()) return slept;
  }
}

util::Error ClientImpl::DownloadMediaWithPathToSink(const util::Context& ctx,
                                                    const media::DownloadParts& in,
                                                    media::MediaSink& sink) {
  auto conn = refreshMediaConn(ctx, false);
  if (!conn.ok()) return util::Wrap(conn.error(), "failed to refresh media connections");
  // A copy, because the caller's parts are const and MMSType may have to be filled in.
  media::DownloadParts parts = in;
  if (parts.MMSType.empty()) parts.MMSType = media::MediaServerType(parts.MediaType);
  // The reference stays valid through the loop because conn holds a share of the connection, even
  // if another thread replaces the cached one meanwhile.
  const auto& hosts = (*conn)->Hosts;
  if (hosts.empty()) {
    return util::Wrap(util::NewError("the media connection lists no hosts"),
                      "failed to download media from last host");
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    // DirectPath is put right after the host name and followed by "&", so it must begin with "/"
    // and already contain a "?" query.
    const std::string url =
        fmt::format("https://{}{}&hash={}&mms-type={}&__wa-mms=", hosts[i].Hostname,
                    parts.DirectPath, Base64URL(parts.FileEncSHA256), parts.MMSType);
    util::Error err = downloadAndDecrypt(ctx, url, parts, sink);
    if (err.ok() || StopsHostLoop(err)) return err;
    // Only the last host's error is returned; those of earlier hosts appear in the log alone.
    if (i + 1 == hosts.size()) return util::Wrap(err, "failed to download media from last host");
    Log->Warnf("Failed to download media: {}, trying with next host...", err);
  }
  return {};
}

util::Error ClientImpl::DownloadToSink(const util::Context& ctx, const media::Downloadable& msg,
                                       media::MediaSink& sink) {
  media::DownloadParts parts;
  parts.MediaType = media::GetMediaType(msg);
  // Without a media type no keys can be derived, so this fails before any network use.
  if (parts.MediaType.empty()) {
    return util::WithCauses(
        fmt::format("{} {}", media::ErrUnknownMediaType().Message(), msg.TypeName),
        {media::ErrUnknownMediaType()});
  }
  parts.DirectPath = msg.DirectPath;
  parts.FileEncSHA256 = msg.FileEncSHA256;
  parts.FileSHA256 = msg.FileSHA256;
  parts.MediaKey = msg.MediaKey;
  parts.FileLength = msg.FileLength;
  const std::string url = msg.URL.value_or("");
  const bool web_url = url.starts_with(service::kWebHostURLPrefix);
  // A record's own URL comes before its direct path, and its failure is final: the media hosts are
  // not tried after it.
  if (!url.empty() && !web_url) return downloadAndDecrypt(ctx, url, parts, sink);
  if (!msg.DirectPath.empty()) {
    parts.MMSType = media::MediaServerType(parts.MediaType);
    return DownloadMediaWithPathToSink(ctx, parts, sink);
  }
  if (web_url) Log->Warnf("Message has a web host URL ({}) but no direct path", url);
  return media::ErrNothingToDownload();
}

util::Result<util::Bytes> ClientImpl::Download(const util::Context& ctx,
                                               const media::Downloadable& msg) {
  media::MemorySink sink;
  // On failure the sink goes out of scope with whatever partial plaintext it holds.
  if (util::Error err = DownloadToSink(ctx, msg, sink); !err.ok()) return err;
  return std::move(sink.Data);
}

util::Error ClientImpl::DownloadToFile(const util::Context& ctx, const media::Downloadable& msg,
                                       const std::filesystem::path& path) {
  media::FileSink sink(path);
  if (util::Error err = DownloadToSink(ctx, msg, sink); !err.ok()) return err;
  // The target path changes only here, after a successful download. On the error return above, the
  // sink's destructor removes the part file.
  return sink.Commit();
}

util::Result<util::Bytes> ClientImpl::DownloadMediaWithPath(const util::Context& ctx,
                                                            const media::DownloadParts& parts) {
  media::MemorySink sink;
  if (util::Error err = DownloadMediaWithPathToSink(ctx, parts, sink); !err.ok()) return err;
  return std::move(sink.Data);
}

}  // namespace client
