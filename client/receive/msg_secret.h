// Keys derived from a message's secret, for payloads and modifications
// (bot replies, poll votes, event responses) that are keyed by it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "types/jid.h"
#include "types/message_info.h"
#include "util/result.h"

namespace client {

struct MsgSecretKey {
  std::array<uint8_t, 32> key{};
  // Present for plain, "Poll Vote" and "Event Response" modifications.
  std::optional<std::vector<uint8_t>> additionalData;
};

MsgSecretKey generateMsgSecretKey(std::string_view modification_type,
                                  const types::JID& modification_sender,
                                  std::string_view orig_msg_id, const types::JID& orig_sender,
                                  std::span<const uint8_t> orig_secret);

util::Result<std::vector<uint8_t>> decryptBotMessage(
    std::span<const uint8_t> message_secret, const WAWebProtobufsE2E::MessageSecretMessage& msg,
    const types::MessageInfo& info, std::string_view message_id, const types::JID& target_sender);

}  // namespace client
