// Which kind of media a record references: the HKDF info text and the
// media-server type, found from the record's message name.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "client/media/media.h"

namespace media {

namespace {

// Works out what a download needs to know from a record: its fields, its kind of media and its
// keys. FromProto reads the fields by name through reflection, so it needs no code per message
// class. One table then links the message name to the HKDF info text, and that text to the server
// type. DeriveMediaKeys takes the info text, so a wrong kind yields wrong keys.
struct TypeRow {
  std::string_view message;
  const char* mediaType;
  const char* mmsType;
};

// Several rows may share a media type, as the three image rows do. MediaServerType takes the first
// match, so such rows must agree on the server type. The array size must equal the number of rows,
// since a larger one would add rows with null pointers.
constexpr std::array<TypeRow, 9> kTypes{{
    {"ImageMessage", kMediaImage, "image"},
    {"StickerMessage", kMediaImage, "image"},
    {"StickerMetadata", kMediaImage, "image"},
    {"AudioMessage", kMediaAudio, "audio"},
    {"VideoMessage", kMediaVideo, "video"},
    {"DocumentMessage", kMediaDocument, "document"},
    {"HistorySyncNotification", kMediaHistory, "md-msg-hist"},
    {"ExternalBlobReference", kMediaAppState, "md-app-state"},
    {"ExtendedTextMessage", kMediaLinkThumbnail, "thumbnail-link"},
}};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Ignores case, so "fileSHA256" also finds a field spelled "fileSha256". Underscores are not
// ignored: "file_length" would not match "fileLength". Repeated fields are passed over, and null
// means no match.
const google::protobuf::FieldDescriptor* FieldNamed(const google::protobuf::Descriptor* d,
                                                    std::string_view name) {
  const std::string want = Lower(name);
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (!f->is_repeated() && Lower(f->name()) == want) return f;
  }
  return nullptr;
}

}  // namespace

Downloadable Downloadable::FromProto(const google::protobuf::Message& msg) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* d = msg.GetDescriptor();
  const auto* r = msg.GetReflection();
  Downloadable out;
  out.TypeName = d->name();
  auto bytes = [&](std::string_view name) -> std::optional<std::string> {
    const FD* f = FieldNamed(d, name);
    // CPPTYPE_STRING covers both string and bytes fields. A field that is absent, unset or of
    // another type gives nullopt, which becomes an empty value for all but URL.
    if (!f || f->cpp_type() != FD::CPPTYPE_STRING || !r->HasField(msg, f)) return std::nullopt;
    return r->GetString(msg, f);
  };
  auto to_bytes = [](const std::optional<std::string>& s) {
    return s ? util::Bytes(s->begin(), s->end()) : util::Bytes{};
  };
  out.URL = bytes("url");
  out.DirectPath = bytes("directPath").value_or("");
  out.MediaKey = to_bytes(bytes("mediaKey"));
  out.FileSHA256 = to_bytes(bytes("fileSHA256"));
  out.FileEncSHA256 = to_bytes(bytes("fileEncSHA256"));
  for (const char* name : {"fileLength", "fileSizeBytes"}) {
    const FD* f = FieldNamed(d, name);
    if (!f) continue;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_UINT64: out.FileLength = static_cast<int64_t>(r->GetUInt64(msg, f)); break;
      case FD::CPPTYPE_INT64: out.FileLength = r->GetInt64(msg, f); break;
      case FD::CPPTYPE_UINT32: out.FileLength = r->GetUInt32(msg, f); break;
      case FD::CPPTYPE_INT32: out.FileLength = r->GetInt32(msg, f); break;
      // This continue belongs to the for loop and goes on to the next name, whereas the breaks
      // above leave only the switch and reach the break that ends the search.
      default: continue;
    }
    break;
  }
  return out;
}

std::string GetMediaType(const Downloadable& msg) {
  for (const auto& row : kTypes) {
    // An exact match on the message name wins over a MediaType set by hand.
    if (row.message == msg.TypeName) return row.mediaType;
  }
  return msg.MediaType;
}

std::string MediaServerType(const std::string& media_type) {
  for (const auto& row : kTypes) {
    if (media_type == row.mediaType) return row.mmsType;
  }
  return {};
}

MediaKeys DeriveMediaKeys(util::ByteView media_key, const std::string& media_type) {
  // The output is cut in order: bytes 0 to 15 are the IV, 16 to 47 the cipher key and 48 to 79 the
  // MAC key. The remaining 32 are not copied.
  const util::Bytes expanded = util::hkdf::SHA256(media_key, {}, util::AsBytes(media_type), 112);
  MediaKeys keys;
  std::copy_n(expanded.begin(), 16, keys.IV.begin());
  std::copy_n(expanded.begin() + 16, 32, keys.CipherKey.begin());
  std::copy_n(expanded.begin() + 48, 32, keys.MACKey.begin());
  return keys;
}

}  // namespace media
