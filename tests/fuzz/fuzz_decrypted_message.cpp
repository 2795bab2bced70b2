// What a peer controls once a payload decrypts: the message protobuf, with
// its message secret, sender key distribution (read by the Signal library
// and stored) and protocol parts, handed to the client's decrypted-message
// handling. The first byte picks the message's metadata (group or not,
// from the account itself or not, a "peer" category, a hidden-id sender),
// the rest is the protobuf.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "tests/fuzz/fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!msg->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;

  types::MessageInfo info;
  info.ID = "3EB0FUZZ";
  info.IsFromMe = (flags & 2) != 0;
  info.Sender = info.IsFromMe ? fuzzclient::OwnID() : types::NewADJID("6282222222222", 0, 3);
  if ((flags & 1) != 0) {
    info.IsGroup = true;
    info.Chat = types::NewJID("120363000000000001", types::kGroupServer);
  } else {
    info.Chat = info.Sender.ToNonAD();
  }
  if ((flags & 4) != 0) info.Category = "peer";
  if ((flags & 8) != 0) info.SenderAlt = types::NewADJID("98765", 1, 3);

  client::ClientImpl& c = fuzzclient::Client();
  c.handleDecryptedMessage(c.lifetime(), info, std::move(msg), flags >> 4);
  return 0;
}
