#include "types/message_source.h"

#include "util/format.h"

namespace types {

bool MessageSource::IsIncomingBroadcast() const {
  return (!IsFromMe || !BroadcastListOwner.IsEmpty()) && Chat.IsBroadcastList();
}

std::string MessageSource::SourceString() const {
  if (Sender != Chat) return fmt::format("{} in {}", Sender, Chat);
  return Chat.String();
}

}  // namespace types
