// wacli download: fetches, verifies and decrypts a media blob into a file,
// either from the parts given on the command line (for operators checking a
// link by hand) or from the next received message that carries media.
#include <CLI/CLI.hpp>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>

#include "client/client.h"
#include "client/media/media.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "tools/wacli/command.h"
#include "tools/wacli/session.h"
#include "types/events/message.h"
#include "util/format.h"

namespace wacli {

namespace {

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `flag` just labels the error. Unlike the decode command's parser this one takes no separators:
// "0aff" gives 0x0a, 0xff, while "0a:ff" fails. An empty string gives empty bytes and no error.
util::Result<util::Bytes> Hex(const std::string& flag, const std::string& s) {
  if (s.size() % 2 != 0) return util::NewError("{}: odd number of hex digits", flag);
  util::Bytes out;
  // The even length checked above keeps s[i + 1] in range.
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexNibble(s[i]), lo = HexNibble(s[i + 1]);
    if (hi < 0 || lo < 0) return util::NewError("{}: invalid hex {:?}", flag, s);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Accepts the standard and the URL-safe alphabet, with or without padding, by rewriting the text
// to the padded standard form. "-_8" becomes "+/8=", which decodes to 0xfb, 0xff; a 43-character
// SHA-256 gets one "=". An empty string gives empty bytes and no error.
util::Result<util::Bytes> B64(const std::string& flag, const std::string& s) {
  if (s.empty()) return util::Bytes{};
  std::string std_form = s;
  for (char& c : std_form) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (std_form.size() % 4 != 0) std_form.push_back('=');
  auto b = util::Base64Decode(std_form);
  if (!b.ok()) return util::Wrap(b.error(), "{}", flag);
  return b;
}

// The names --type accepts. Stickers share the media type of images. The same names are spelled
// out in Run's error message and in the option's help, so a new entry needs all three places.
const std::map<std::string, const char*>& MediaTypes() {
  static const std::map<std::string, const char*> m = {
      {"image", media::kMediaImage},       {"video", media::kMediaVideo},
      {"audio", media::kMediaAudio},       {"document", media::kMediaDocument},
      {"sticker", media::kMediaImage},     {"history", media::kMediaHistory},
      {"app-state", media::kMediaAppState},
  };
  return m;
}

struct DownloadArgs {
  std::string url, directPath, mediaKey, fileEncSHA256, fileSHA256, type = "image", out;
  // Stays -1 when --length is not given; Run hands it on unchanged as FileLength.
  int64_t length = -1;
  bool wait = false;
  std::string from, id;
};

// The media record of a message, if it carries one.
std::optional<media::Downloadable> MediaOf(const WAWebProtobufsE2E::Message& msg) {
  // The first record found in this order wins. Just the message's own fields are tested, not
  // messages nested inside them.
  if (msg.has_imagemessage()) return media::Downloadable::FromProto(msg.imagemessage());
  if (msg.has_videomessage()) return media::Downloadable::FromProto(msg.videomessage());
  if (msg.has_audiomessage()) return media::Downloadable::FromProto(msg.audiomessage());
  if (msg.has_documentmessage()) return media::Downloadable::FromProto(msg.documentmessage());
  if (msg.has_stickermessage()) return media::Downloadable::FromProto(msg.stickermessage());
  return std::nullopt;
}

// Blocks until the login is done or the timeout has passed. On failure it leaves the Disconnect to
// the caller. Reconnecting is off, so a lost connection is not retried.
bool Login(client::Client& cli, const ServiceOptions& opts, std::ostream& err) {
  cli.EnableAutoReconnect = false;
  if (util::Error e = cli.Connect(); !e.ok()) {
    err << "failed to connect: " << e.Message() << "\n";
    return false;
  }
  if (!cli.WaitForConnection(std::chrono::seconds(opts.timeout_seconds))) {
    err << "timed out waiting for the login\n";
    return false;
  }
  return true;
}

// Both modes end with a filled `d` for one shared download step: from the arguments, or from the
// first matching message. The arguments are checked before the session is opened, so a usage error
// never touches the store or the network.
int Run(const ServiceOptions& opts, const DownloadArgs& a, std::ostream& out, std::ostream& err) {
  if (a.out.empty()) {
    err << "--out FILE is required\n";
    return kExitUsage;
  }
  media::Downloadable d;
  if (!a.wait) {
    // The two sides are equal when both options are given or neither is, so this demands exactly
    // one of them.
    if (a.url.empty() == a.directPath.empty()) {
      err << "give either --url or --direct-path (or --wait for the next received media)\n";
      return kExitUsage;
    }
    auto type = MediaTypes().find(a.type);
    if (type == MediaTypes().end()) {
      err << "--type must be one of image, video, audio, document, sticker, history, app-state\n";
      return kExitUsage;
    }
    auto key = Hex("--media-key", a.mediaKey);
    auto enc = B64("--file-enc-sha256", a.fileEncSHA256);
    auto plain = B64("--file-sha256", a.fileSHA256);
    // All three values are parsed first and the first bad one in this order is reported. This
    // relies on error() of a good result being an ok Error.
    for (const util::Error& e : {key.error(), enc.error(), plain.error()}) {
      if (!e.ok()) {
        err << e.Message() << "\n";
        return kExitUsage;
      }
    }
    d.TypeName = "wacli";
    d.MediaType = type->second;
    // Left unset, rather than set to an empty string, when only a direct path was given.
    if (!a.url.empty()) d.URL = a.url;
    d.DirectPath = a.directPath;
    d.MediaKey = *key;
    d.FileEncSHA256 = *enc;
    d.FileSHA256 = *plain;
    d.FileLength = a.length;
  }
  auto session = OpenSession(opts, DeviceWanted::kPaired, err);
  if (!session) return kExitFailure;
  auto& cli = session->client;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<media::Downloadable> received;
  if (a.wait) {
    // Registered before the login so that a message delivered right after it is not missed.
    cli->AddEventHandler([&](const events::Event& evt) {
      const auto* m = events::As<events::Message>(evt);
      if (!m || !m->Message) return;
      if (!a.from.empty() && m->Info.Sender.ToNonAD().String() != a.from &&
          m->Info.Sender.User != a.from) {
        return;
      }
      if (!a.id.empty() && m->Info.ID != a.id) return;
      auto rec = MediaOf(*m->Message);
      if (!rec) return;
      std::lock_guard<std::mutex> lk(mu);
      // The first match is kept; later ones don't replace it while the download is being prepared.
      if (!received) received = *rec;
      cv.notify_all();
    });
  }
  // A URL outside the service needs no login; a direct path needs the
  // media connection, which the service hands out to logged-in devices.
  const bool needs_login = a.wait || !d.DirectPath.empty();
  if (needs_login && !Login(*cli, opts, err)) {
    cli->Disconnect();
    return kExitFailure;
  }
  if (a.wait) {
    std::unique_lock<std::mutex> lk(mu);
    // This wait has the full timeout again, after the one for the login: with 30 seconds the two
    // together can take up to 60.
    if (!cv.wait_for(lk, std::chrono::seconds(opts.timeout_seconds), [&] { return received.has_value(); })) {
      err << "no message with media arrived in time\n";
      lk.unlock();
      cli->Disconnect();
      return kExitFailure;
    }
    // Copied under the lock, which is released at the end of this block, before the download
    // starts.
    d = *received;
  }
  // The download comes before Disconnect because a direct path needs the logged-in connection.
  util::Error e = cli->DownloadToFile(util::Context::Background(), d, a.out);
  cli->Disconnect();
  if (!e.ok()) {
    err << "download failed: " << e.Message() << "\n";
    return kExitFailure;
  }
  // Doubled braces are fmt's escape for literal ones, and {:?} adds the quotes: a.jpg gives
  // {"type":"downloaded","file":"a.jpg"}.
  out << fmt::format("{{\"type\":\"downloaded\",\"file\":{:?}}}", a.out) << "\n";
  return kExitOK;
}

}  // namespace

Action SetupDownload(CLI::App& sub) {
  // Shared with the returned action, since CLI11 fills the fields after this function has
  // returned.
  auto a = std::make_shared<DownloadArgs>();
  sub.add_option("--url", a->url, "the blob's URL")->type_name("URL");
  sub.add_option("--direct-path", a->directPath, "the blob's direct path on the media hosts")
      ->type_name("PATH");
  sub.add_option("--media-key", a->mediaKey, "the media key")->type_name("HEX");
  sub.add_option("--file-enc-sha256", a->fileEncSHA256, "SHA-256 of the encrypted blob")
      ->type_name("B64");
  sub.add_option("--file-sha256", a->fileSHA256, "SHA-256 of the plaintext")->type_name("B64");
  sub.add_option("--length", a->length, "the plaintext length")->type_name("N");
  // capture_default_str reads the field at this moment, so the help shows "image" from the
  // struct's initializer.
  sub.add_option("--type", a->type, "image|video|audio|document|sticker|history|app-state")
      ->capture_default_str();
  sub.add_option("--out", a->out, "where to write the plaintext")->type_name("FILE");
  sub.add_flag("--wait", a->wait, "log in and download the next received message's media");
  sub.add_option("--from", a->from, "with --wait: only from this sender (JID or number)")
      ->type_name("JID");
  sub.add_option("--id", a->id, "with --wait: only the message with this id")->type_name("ID");
  return ServiceAction(sub, [a](const ServiceOptions& opts, std::ostream& out, std::ostream& err) {
    return Run(opts, *a, out, err);
  });
}

}  // namespace wacli
