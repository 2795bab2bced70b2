/*
 * Converts between WhatsApp addresses and the number texts the reseller's tables hold. Inbound,
 * ResolveSender picks the best known address and StoredNumber writes its text; outbound, TujuanJID
 * cleans a text through PrepareTujuan and builds the address. The two directions must stay
 * inverse, or replies miss their sender.
 */
#include "app/numbers.h"

#include <algorithm>

#include "util/format.h"

namespace app {

namespace {
constexpr std::string_view kLidSuffix = "@lid";
}

std::string StoredNumber(const std::string& phone_user) {
  if (phone_user.size() < 3) return phone_user;
  // "628123" is stored as "08123", which PrepareTujuan turns back into "628123".
  if (phone_user.starts_with("62")) return "0" + phone_user.substr(2);
  return "+" + phone_user;
}

SenderNumber ResolveSender(
    const types::MessageInfo& info,
    const std::function<std::optional<types::JID>(const types::JID& lid)>& phone_for_lid) {
  const types::JID sender = info.Sender.ToNonAD();
  std::optional<types::JID> phone;
  if (sender.Server == types::kDefaultUserServer) {
    phone = sender;
  } else if (sender.Server == types::kHiddenUserServer) {
    // The identity carried by the message wins; the map is asked only without one, and its answer
    // must pass the same checks.
    if (info.SenderAlt.Server == types::kDefaultUserServer && !info.SenderAlt.User.empty()) {
      phone = info.SenderAlt.ToNonAD();
    } else if (phone_for_lid) {
      if (auto pn = phone_for_lid(sender);
          pn && pn->Server == types::kDefaultUserServer && !pn->User.empty()) {
        phone = pn->ToNonAD();
      }
    }
  }
  SenderNumber out;
  if (phone) {
    out.stored = StoredNumber(phone->User);
    out.reply_to = *phone;
  } else if (sender.Server == types::kHiddenUserServer) {
    out.stored = sender.User + std::string(kLidSuffix);
    out.reply_to = sender;
  } else {
    out.stored = StoredNumber(sender.User);
    out.reply_to = sender;
  }
  // Built from the chosen address, so a hidden-id sender with a known phone shares one key with
  // that phone.
  out.key = out.reply_to.String();
  return out;
}

util::Result<std::string> PrepareTujuan(const std::string& tujuan) {
  std::string n = tujuan;
  for (char sep : {'-', ' ', '.', ','}) std::erase(n, sep);
  if (n.starts_with('+')) n.erase(0, 1);
  if (n.empty()) return util::Error::New("sender has fewer than 3 characters");
  // Without a leading zero the country code is taken as present: "+1 415-555" gives "1415555".
  if (n[0] != '0') return n;
  if (n.size() < 3) return util::Error::New("sender has fewer than 3 characters");
  return "62" + n.substr(1);
}

util::Result<types::JID> TujuanJID(const std::string& tujuan) {
  auto n = PrepareTujuan(tujuan);
  if (!n.ok()) return n.error();
  // The suffix survives PrepareTujuan because it holds none of the separators removed there.
  if (n->ends_with(kLidSuffix)) {
    const std::string user = n->substr(0, n->size() - kLidSuffix.size());
    const bool digits = !user.empty() && std::all_of(user.begin(), user.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return util::NewError("invalid hidden-id destination {:?}", tujuan);
    return types::NewJID(user, types::kHiddenUserServer);
  }
  return types::NewJID(*n, types::kDefaultUserServer);
}

}  // namespace app
