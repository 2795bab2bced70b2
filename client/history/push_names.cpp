// Push names that arrive with history sync go to the contact store; no
// events are sent for them.
#include "client/client_impl.h"

namespace client {

void ClientImpl::handleHistoricalPushNames(
    const util::Context& ctx,
    const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Pushname>& names) {
  if (!Store || !Store->Contacts) return;
  Log->Infof("Updating contact store with {} push names from history sync", names.size());
  for (const auto& entry : names) {
    if (entry.pushname() == "-") continue;
    auto jid = types::ParseJID(entry.id());
    if (!jid.ok()) {
      Log->Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.id(),
                 jid.error());
      continue;
    }
    auto change = Store->Contacts->PutPushName(ctx, *jid, entry.pushname());
    if (!change.ok()) {
      Log->Warnf("Failed to store push name of {} from history sync: {}", *jid, change.error());
    } else if (change->Changed) {
      Log->Debugf("Got push name {} for {} in history sync", entry.pushname(), *jid);
    }
  }
}

}  // namespace client
