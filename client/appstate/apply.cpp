// Applying decoded mutations: the event of each kind and the store update
// it brings (chat settings, contact names, the own push name).
#include "client/appstate/appstate_sync.h"
#include "client/client_impl.h"
#include "types/events/appstate.h"
#include "util/format.h"

namespace client {
namespace {

using appstate::Mutation;
using WASyncAction::SyncActionValue;

// The JID of an index element; on a parse error the user and server texts
// as they are (no device), which is what the parser had read.
types::JID IndexJID(const std::string& text) {
  auto jid = types::ParseJID(text);
  if (jid.ok()) return *jid;
  // Only the first two '@' count: "a@b@c" gives user "a" and server "b", and whatever follows the
  // second '@' is dropped. Text without any '@' becomes a server with an empty user.
  const size_t at = text.find('@');
  if (at == std::string::npos) return types::NewJID("", text);
  const size_t next = text.find('@', at + 1);
  return types::NewJID(text.substr(0, at), text.substr(at + 1, next == std::string::npos
                                                                  ? std::string::npos
                                                                  : next - at - 1));
}

// The action of a kind shares the ownership of the value it is part of.
template <class Action>
std::shared_ptr<const Action> Part(const std::shared_ptr<const SyncActionValue>& value,
                                   const Action& part) {
  // The aliasing constructor: the result points at part but holds a reference on value, so an
  // event that outlives the mutation still has a valid action. part must therefore live inside
  // *value, or be protobuf's static default instance, which an accessor returns for an unset
  // field.
  return std::shared_ptr<const Action>(value, &part);
}

}  // namespace

std::pair<std::vector<Mutation>, std::vector<store::ContactEntry>> filterContacts(
    std::vector<Mutation> mutations) {
  std::vector<Mutation> rest;
  rest.reserve(mutations.size());
  std::vector<store::ContactEntry> contacts;
  for (Mutation& m : mutations) {
    if (m.Index.size() >= 2 && m.Index[0] == "contact") {
      store::ContactEntry entry;
      entry.JID = IndexJID(m.Index[1]);
      // Without an action the entry still goes out, with its JID and empty names.
      if (m.Action) {
        entry.FirstName = m.Action->contactaction().firstname();
        entry.FullName = m.Action->contactaction().fullname();
      }
      contacts.push_back(std::move(entry));
    } else {
      // Moving is fine here because the contact branch only reads from m, and m is not used again
      // in either case.
      rest.push_back(std::move(m));
    }
  }
  return {std::move(rest), std::move(contacts)};
}

// Turns one mutation into a general AppState event, then an event of its kind, then a store write
// where the kind has one. Failures are logged rather than returned, so one bad mutation does not
// stop the loop in FetchAppState, which calls this with appStateSyncLock held.
void AppStateSync::dispatchAppState(const util::Context& ctx, const Mutation& mutation, bool full_sync,
                                  bool emit_on_full_sync) {
  if (mutation.Operation != appstate::Operation::kSet) return;
  // Authentic but meaningless: there is no kind to act on.
  if (mutation.Index.empty() || !mutation.Action) return;
  // This gates events only. In a full sync with emit_on_full_sync false the stores are still
  // written, but no event is dispatched.
  const bool dispatch = !full_sync || emit_on_full_sync;
  if (dispatch) {
    // Sent before the kind is looked at, so kinds without a branch below, and mutations later
    // dropped as incomplete, still reach listeners in this raw form.
    events::AppState evt;
    evt.Index = mutation.Index;
    evt.SyncActionValue = mutation.Action;
    cli.dispatchEvent(evt);
  }
  const std::vector<std::string>& index = mutation.Index;
  const std::shared_ptr<const SyncActionValue>& value = mutation.Action;
  types::JID jid;
  // Element 1 is read as a JID whatever the kind. The label kinds keep a label id there, so their
  // branches ignore jid and parse their own element.
  if (index.size() >= 2) jid = IndexJID(index[1]);
  const types::Time ts = types::TimeFromUnixMilli(value->timestamp());
  const std::string& kind = index[0];
  util::Error store_err;
  // A value that lacks the action its kind needs is not applied: reading it
  // as a default (not muted, not pinned, no name) would undo the setting.
  auto missing = [&](const char* action) {
    // The lambda returns void, so "return missing(...)" both logs and leaves dispatchAppState
    // before any event of the kind or store write.
    cli.Log->Warnf("Ignoring app state mutation {} without {}", kind, action);
  };
  // evt is taken by value as an empty event of the wanted type. action must stay a reference into
  // *value, since Part keeps its address.
  auto chat_event = [&](auto evt, const auto& action) {
    evt.JID = jid;
    evt.Timestamp = ts;
    evt.Action = Part(value, action);
    evt.FromFullSync = full_sync;
    if (dispatch) cli.dispatchEvent(evt);
  };
  auto message_event = [&](auto evt, const auto& action) {
    // The index reads kind, chat, message id, from-me flag, sender. A shorter one is dropped
    // before elements 2 to 4 are touched.
    if (index.size() < 5) return;
    evt.ChatJID = jid;
    evt.MessageID = index[2];
    evt.IsFromMe = index[3] == "1";
    // "0" stands for no sender, and SenderJID then keeps its default.
    if (index[4] != "0") evt.SenderJID = IndexJID(index[4]);
    evt.Timestamp = ts;
    evt.Action = Part(value, action);
    evt.FromFullSync = full_sync;
    if (dispatch) cli.dispatchEvent(evt);
  };
  auto setting_event = [&](auto evt, const auto& action) {
    evt.Timestamp = ts;
    evt.Action = Part(value, action);
    evt.FromFullSync = full_sync;
    if (dispatch) cli.dispatchEvent(evt);
  };

  if (kind == "mute") {
    if (!value->has_muteaction()) return missing("muteAction");
    const auto& act = value->muteaction();
    chat_event(events::Mute{}, act);
    if (cli.Store->ChatSettings) {
      // An unmute passes the default time to the store, whatever end timestamp the action carries.
      types::Time until{};
      if (act.muted()) until = types::TimeFromUnixMilli(act.muteendtimestamp());
      store_err = cli.Store->ChatSettings->PutMutedUntil(ctx, jid, until);
    }
  } else if (kind == "pin_v1") {
    if (!value->has_pinaction()) return missing("pinAction");
    chat_event(events::Pin{}, value->pinaction());
    if (cli.Store->ChatSettings) store_err = cli.Store->ChatSettings->PutPinned(ctx, jid, value->pinaction().pinned());
  } else if (kind == "archive") {
    if (!value->has_archivechataction()) return missing("archiveChatAction");
    chat_event(events::Archive{}, value->archivechataction());
    if (cli.Store->ChatSettings) {
      store_err = cli.Store->ChatSettings->PutArchived(ctx, jid, value->archivechataction().archived());
    }
  } else if (kind == "contact") {
    if (!value->has_contactaction()) return missing("contactAction");
    const auto& act = value->contactaction();
    chat_event(events::Contact{}, act);
    if (cli.Store->Contacts) store_err = cli.Store->Contacts->PutContactName(ctx, jid, act.firstname(), act.fullname());
  } else if (kind == "clearChat") {
    // Nothing is stored for this kind, so there is no check for a missing action: the event then
    // carries an empty one.
    chat_event(events::ClearChat{}, value->clearchataction());
  } else if (kind == "deleteChat") {
    chat_event(events::DeleteChat{}, value->deletechataction());
  } else if (kind == "star") {
    message_event(events::Star{}, value->staraction());
  } else if (kind == "deleteMessageForMe") {
    message_event(events::DeleteForMe{}, value->deletemessageformeaction());
  } else if (kind == "markChatAsRead") {
    chat_event(events::MarkChatAsRead{}, value->markchatasreadaction());
  } else if (kind == "setting_pushName") {
    if (!value->has_pushnamesetting()) return missing("pushNameSetting");
    setting_event(events::PushNameSetting{}, value->pushnamesetting());
    // The name in memory changes before the save, and stays changed if saving fails.
    cli.Store->PushName = value->pushnamesetting().name();
    if (util::Error err = cli.Store->Save(ctx); !err.ok()) {
      cli.Log->Errorf("Failed to save device store after updating push name: {}", err);
    }
  } else if (kind == "setting_unarchiveChats") {
    setting_event(events::UnarchiveChatsSetting{}, value->unarchivechatssetting());
  } else if (kind == "userStatusMute") {
    chat_event(events::UserStatusMute{}, value->userstatusmuteaction());
  } else if (kind == "label_edit") {
    if (index.size() < 2) return;
    events::LabelEdit evt;
    evt.Timestamp = ts;
    evt.LabelID = index[1];
    evt.Action = Part(value, value->labeleditaction());
    evt.FromFullSync = full_sync;
    if (dispatch) cli.dispatchEvent(evt);
  } else if (kind == "label_jid") {
    // Here the label id comes first and the chat second, so the JID is taken from element 2.
    if (index.size() < 3) return;
    events::LabelAssociationChat evt;
    evt.JID = IndexJID(index[2]);
    evt.Timestamp = ts;
    evt.LabelID = index[1];
    evt.Action = Part(value, value->labelassociationaction());
    evt.FromFullSync = full_sync;
    if (dispatch) cli.dispatchEvent(evt);
  } else if (kind == "label_message") {
    // Six elements are required, though only the label, chat and message id in 1 to 3 are used.
    if (index.size() < 6) return;
    events::LabelAssociationMessage evt;
    evt.JID = IndexJID(index[2]);
    evt.Timestamp = ts;
    evt.LabelID = index[1];
    evt.MessageID = index[3];
    evt.Action = Part(value, value->labelassociationaction());
    evt.FromFullSync = full_sync;
    if (dispatch) cli.dispatchEvent(evt);
  }
  if (!store_err.ok()) {
    cli.Log->Errorf("Failed to update device store after app state mutation: {}", store_err);
  }
}

}  // namespace client
