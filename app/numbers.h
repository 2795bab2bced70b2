// The forms of a person's number on the relay's two paths: the sender of a
// message as the inbox stores it and as replies reach it, and the
// destination of an outbox row. A number stored for a sender leads back to
// the same person when the reseller answers it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "types/jid.h"
#include "types/message_info.h"
#include "util/result.h"

namespace app {

// An Indonesian number (62…) in the national form the reseller expects
// (0…); any other country in international form with a leading "+". A
// user of fewer than 3 characters is kept as it is.
std::string StoredNumber(const std::string& phone_user);

struct SenderNumber {
  std::string stored;   // the inbox's sender column
  types::JID reply_to;  // where the replies go
  std::string key;      // the relay journal's key: one per person
};

// The sender of a message. Its phone number comes from the sender itself,
// from the alternative identity the message carried, or from the hidden-id
// map (`phone_for_lid`); a sender whose number is not known is stored as
// "<hidden id>@lid", which the outbound path maps back to the same person.
SenderNumber ResolveSender(
    const types::MessageInfo& info,
    const std::function<std::optional<types::JID>(const types::JID& lid)>& phone_for_lid);

// The number a destination text stands for: separators ("-", " ", ".",
// ",") removed, a leading "0" replaced by "62", a leading "+" dropped.
util::Result<std::string> PrepareTujuan(const std::string& tujuan);
// The address of a destination text: a number on the default user server,
// or "<hidden id>@lid" on the hidden-id server.
util::Result<types::JID> TujuanJID(const std::string& tujuan);

}  // namespace app
