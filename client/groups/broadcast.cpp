// The status broadcast: who receives a status update (from the account's
// status privacy lists and contacts), and the privacy lists themselves.
// Other broadcast lists are refused.
#include <algorithm>
#include <set>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/groups/groups.h"
#include "util/format.h"

namespace client {

// Works out who receives a status update. getBroadcastListParticipants accepts only the status
// broadcast JID, asks getStatusBroadcastRecipients for the audience and makes sure the own account
// is in it. The audience comes from the first privacy list that GetStatusPrivacy returns, combined
// with the contact store unless that list is a whitelist. The order of the lists therefore
// matters, and GetStatusPrivacy moves the default one to the front.
const util::Error& ErrBroadcastListUnsupported() {
  static const util::Error e =
      util::Error::New("sending to non-status broadcast lists is not yet supported");
  return e;
}

util::Result<std::vector<types::JID>> ClientImpl::getBroadcastListParticipants(
    const util::Context& ctx, const types::JID& jid) {
  if (jid != types::StatusBroadcastJID()) return ErrBroadcastListUnsupported();
  auto list = getStatusBroadcastRecipients(ctx);
  if (!list.ok()) return list.error();
  const types::JID own = Store->GetJID();
  if (own.IsEmpty()) {
    static const util::Error no_jid = util::Error::New("the store doesn't contain a device JID");
    return no_jid;
  }
  // Only the user part is compared, so an entry for the own account under any device keeps a
  // second one from being added.
  const bool has_self = std::any_of(list->begin(), list->end(),
                                    [&](const types::JID& j) { return j.User == own.User; });
  if (!has_self) list->push_back(own.ToNonAD());
  return list;
}

util::Result<std::vector<types::JID>> ClientImpl::getStatusBroadcastRecipients(
    const util::Context& ctx) {
  auto privacy = GetStatusPrivacy(ctx);
  if (!privacy.ok()) return util::Wrap(privacy.error(), "failed to get status privacy");
  // A successful GetStatusPrivacy holds at least one entry, the fallback if nothing else, so
  // front() is valid here.
  const types::StatusPrivacy& first = privacy->front();
  // A whitelist is the complete audience, so the contact store is not needed and may be absent.
  if (first.Type == "whitelist") return first.List;
  if (!Store->Contacts) {
    return util::Wrap(util::Error::New("no contact store"), "failed to get contact list from db");
  }
  auto contacts = Store->Contacts->GetAllContacts(ctx);
  if (!contacts.ok()) return util::Wrap(contacts.error(), "failed to get contact list from db");
  std::set<types::JID> excluded;
  if (first.Type == "blacklist") excluded.insert(first.List.begin(), first.List.end());
  std::vector<types::JID> out;
  for (const auto& [jid, info] : *contacts) {
    // Contacts without a full name are left out. For any type other than "blacklist" the excluded
    // set is empty and every named contact stays.
    if (info.FullName.empty() || excluded.contains(jid)) continue;
    out.push_back(jid);
  }
  return out;
}

util::Result<std::vector<types::StatusPrivacy>> ClientImpl::GetStatusPrivacy(
    const util::Context& ctx) {
  const std::vector<types::StatusPrivacy> fallback{types::StatusPrivacy{"contacts", {}, true}};
  InfoQuery q;
  q.Namespace = "status";
  q.Type = InfoQueryType::kGet;
  q.To = types::ServerJID();
  q.Content = binary::Nodes{binary::Node{"privacy", {}, {}}};
  q.Context = ctx;
  auto resp = sendIQ(std::move(q));
  if (!resp.ok()) {
    // Only the code is tested, so a 404 with any text means the default audience; other errors go
    // to the caller.
    if (const IQError* iq = AsIQError(resp.error()); iq && iq->Code == 404) return fallback;
    return resp.error();
  }
  auto privacy = resp->GetOptionalChildByTag("privacy");
  if (!privacy || privacy->GetChildrenByTag("list").empty()) return fallback;
  std::vector<types::StatusPrivacy> out;
  std::vector<util::Error> errors;
  for (const auto& list : privacy->GetChildrenByTag("list")) {
    auto ag = list.AttrGetter();
    types::StatusPrivacy entry;
    entry.IsDefault = ag.OptionalBool("default");
    entry.Type = ag.String("type");
    for (const auto& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      const binary::Value* v = user.Attrs.Find("jid");
      if (v && v->AsJID()) entry.List.push_back(*v->AsJID());
    }
    if (!ag.OK()) errors.insert(errors.end(), ag.Errors.begin(), ag.Errors.end());
    // The default list has to end up first: with A and B stored, a default D gives A, B, D and
    // after the swap D, B, A. A default list that comes first needs no swap.
    if (entry.IsDefault && !out.empty()) {
      out.push_back(std::move(entry));
      std::swap(out.front(), out.back());
    } else {
      out.push_back(std::move(entry));
    }
  }
  // One bad list fails the whole call, but only after all lists were read, so the error names
  // every problem found.
  if (!errors.empty()) {
    return util::Error(std::make_shared<binary::ErrorList>(std::move(errors)));
  }
  return out;
}

}  // namespace client
