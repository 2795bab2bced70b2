// History sync as the simulated phone does it: the chunk is compressed with
// zlib, encrypted and put on a media host, and the phone's device sends the
// client a protocol message with the notice that references it.
#pragma once

#include <string>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "proto/WAWebProtobufsHistorySync.pb.h"
#include "tools/wasim/media_host.h"
#include "tools/wasim/users.h"

namespace wasim {

// zlib (deflate with the two-byte header and the Adler-32 trailer).
std::string ZlibCompress(const std::string& data);

// Puts the (already compressed) bytes on the media host under a path of
// their own and returns the notice for them.
WAWebProtobufsE2E::HistorySyncNotification UploadHistoryBlob(MediaHost& host,
                                                             const std::string& compressed,
                                                             uint32_t sync_type,
                                                             uint32_t chunk_order);
// The same for a chunk, compressed first.
WAWebProtobufsE2E::HistorySyncNotification UploadHistory(
    MediaHost& host, const WAWebProtobufsHistorySync::HistorySync& chunk);

// The phone's message carrying the notice, from the phone's device to the
// logged-in client (the phone must be a user of `users`).
util::Result<binary::Node> HistoryNoticeMessage(Users& users, const types::JID& phone,
                                                const std::string& id,
                                                const WAWebProtobufsE2E::HistorySyncNotification& notice);

}  // namespace wasim
