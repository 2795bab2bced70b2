// History-sync uploads of the simulated phone (see history_upload.h).
#include "tools/wasim/history_upload.h"

#include <zlib.h>

#include <atomic>

#include "util/format.h"

namespace wasim {

// compressBound gives the worst-case output size for this input, so compress2 cannot run out of
// room. len goes in as the buffer's capacity and comes back as the number of bytes written.
std::string ZlibCompress(const std::string& data) {
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_SPEED) != Z_OK) {
    util::Fatal("zlib compress failed");
  }
  // Without this cut the unused zero bytes of the worst-case buffer would be encrypted and hashed
  // along with the stream.
  out.resize(len);
  return out;
}

WAWebProtobufsE2E::HistorySyncNotification UploadHistoryBlob(MediaHost& host,
                                                             const std::string& compressed,
                                                             uint32_t sync_type,
                                                             uint32_t chunk_order) {
  // One counter for the whole process, shared by all hosts and threads, so no two uploads get the
  // same path.
  static std::atomic<int> next{1};
  const MediaUpload up = EncryptMedia(util::AsBytes(compressed), "WhatsApp History Keys");
  const std::string path = fmt::format("/v/t62.36145-24/history-{}.enc", next++);
  MediaResponse resp;
  resp.body = up.blob;
  // The blob is being served before the notice exists, so a client can download as soon as it
  // reads the notice.
  host.Serve(path, resp);
  WAWebProtobufsE2E::HistorySyncNotification n;
  n.set_filesha256(std::string(up.fileSHA256.begin(), up.fileSHA256.end()));
  n.set_fileencsha256(std::string(up.fileEncSHA256.begin(), up.fileEncSHA256.end()));
  n.set_mediakey(std::string(up.mediaKey.begin(), up.mediaKey.end()));
  // This is the size of the compressed bytes, neither that of the serialized chunk nor that of the
  // encrypted blob.
  n.set_filelength(up.fileLength);
  // The host looks a request up by the part before the question mark, so the added query still
  // finds the blob served under path.
  n.set_directpath(path + "?ccb=9-4&oh=wasim");
  n.set_synctype(sync_type);
  n.set_chunkorder(chunk_order);
  return n;
}

WAWebProtobufsE2E::HistorySyncNotification UploadHistory(
    MediaHost& host, const WAWebProtobufsHistorySync::HistorySync& chunk) {
  return UploadHistoryBlob(host, ZlibCompress(chunk.SerializeAsString()),
                           static_cast<uint32_t>(chunk.synctype()), chunk.chunkorder());
}

util::Result<binary::Node> HistoryNoticeMessage(Users& users, const types::JID& phone,
                                                const std::string& id,
                                                const WAWebProtobufsE2E::HistorySyncNotification& notice) {
  WAWebProtobufsE2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  *pm->mutable_historysyncnotification() = notice;
  return users.DirectPayload(phone, id, msg.SerializeAsString(), 2);
}

}  // namespace wasim
