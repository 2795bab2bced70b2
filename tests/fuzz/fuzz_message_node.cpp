// Nodes peers cause: one encoded node, read as a receipt and as a message
// (source, metadata, the optional children), the acknowledgement and
// delivery receipt built from it, and then handled by a client without a
// connection or sessions, by its tag as the node router would: "call",
// "presence" and "chatstate" by their handlers, "receipt" as a receipt,
// anything else as a message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "binary/codec.h"
#include "client/receive/receipts.h"
#include "tests/fuzz/fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  binary::Bytes encoded(std::vector<uint8_t>(data, data + size));
  auto decoded = binary::Unmarshal(encoded);
  if (!decoded.ok()) return 0;
  const binary::Node& node = *decoded;
  const util::LoggerPtr& log = fuzzclient::DebugLogger();

  size_t grouped = 0;
  auto receipt = client::parseReceipt(node, fuzzclient::Own(), log, [&](const events::Receipt& r) {
    grouped += r.MessageIDs.size();
  });
  if (receipt.ok() && receipt->has_value()) (void)(*receipt)->SourceString();
  (void)client::buildAckNode(node);

  auto info = client::parseMessageInfo(node, fuzzclient::Own(), log);
  if (info.ok()) {
    (void)client::buildMessageReceiptNode(*info);
    (void)info->SourceString();
  }

  client::ClientImpl& c = fuzzclient::Client();
  if (node.Tag == "call") {
    c.handleCallEvent(node);
  } else if (node.Tag == "presence") {
    c.handlePresence(node);
  } else if (node.Tag == "chatstate") {
    c.handleChatState(node);
  } else if (node.Tag == "receipt") {
    c.handleReceipt(node);
  } else {
    c.handleEncryptedMessage(node);
  }
  return 0;
}
