#include "types/message_source.h"

#include "util/format.h"

namespace types {

bool MessageSource::IsIncomingBroadcast() const {
  return (!IsFromMe || !BroadcastListOwner.IsEmpty()) && Chat.IsBroadcastList();
}

std::string MessageSource::SourceString() const {
  if (Sender != Chat) return util::Sprintf("%s in %s", Sender, Chat);
  return Chat.String();
}

}  // namespace types
