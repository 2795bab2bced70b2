// Acknowledgements and receipts: the nodes this device answers with and the
// reading of the receipts the service delivers. The node builders and the
// parser are free functions so they can be checked on hand-made nodes.
#pragma once

#include <functional>
#include <optional>

#include "binary/node.h"
#include "client/receive/message_source.h"
#include "types/events/message.h"
#include "types/message_info.h"
#include "util/logger.h"

namespace client {

// The "ack" answering a delivered node.
binary::Node buildAckNode(const binary::Node& node);

// The delivery receipt for a received message.
binary::Node buildMessageReceiptNode(const types::MessageInfo& info);

// Reads a "receipt" node. A grouped receipt yields no receipt: each of its
// readers is handed to on_grouped as a receipt of its own (failures of
// single readers are logged).
util::Result<std::optional<events::Receipt>> parseReceipt(
    const binary::Node& node, const OwnIdentities& own, const util::LoggerPtr& log,
    const std::function<void(events::Receipt)>& on_grouped);

}  // namespace client
