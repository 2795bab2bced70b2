// Reading the metadata of incoming "message" and "receipt" nodes: who sent
// them, in which chat, and what the node's attributes and children say
// about the message. These are pure functions of the node and the account's
// own identities so they can be checked on hand-made nodes.
#pragma once

#include <optional>
#include <utility>

#include "binary/node.h"
#include "types/jid.h"
#include "types/message_info.h"
#include "types/message_source.h"
#include "util/error.h"
#include "util/logger.h"

namespace client {

// The account's own identities as the device store holds them.
struct OwnIdentities {
  std::optional<types::JID> ID;  // absent until paired
  types::JID LID;                // empty when not known
};

// The source of a node (see MessageSource). On attribute errors the partly
// filled source comes back together with the error list.
std::pair<types::MessageSource, util::Error> parseMessageSource(const binary::Node& node,
                                                                bool require_participant,
                                                                const OwnIdentities& own);

// The "bot" child of a message node. The partial record is kept on error.
std::pair<types::MsgBotInfo, util::Error> parseMsgBotInfo(const binary::Node& node);

// The "meta" child of a message node.
std::pair<types::MsgMetaInfo, util::Error> parseMsgMetaInfo(const binary::Node& node);

// A business certificate from a "verified_name" node; nothing (and no
// error) when the node holds no bytes.
util::Result<std::shared_ptr<const types::VerifiedName>> parseVerifiedNameContent(
    const binary::Node& node);

// The full metadata of a "message" node. Failures of the optional children
// are logged and leave those fields partly filled.
util::Result<types::MessageInfo> parseMessageInfo(const binary::Node& node,
                                                  const OwnIdentities& own,
                                                  const util::LoggerPtr& log);

}  // namespace client
