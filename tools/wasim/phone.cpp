// The simulated phone of the account: it offers pairing refs to a new
// companion device, "scans" the QR text a client shows, issues a device
// identity signed with the account key, and checks the client's
// countersignature before the service restarts the stream.
#include <algorithm>
#include <chrono>

#include "binary/attr_utility.h"
#include "proto/WAAdv.pb.h"
#include "tools/wasim/service.h"
#include "util/crypto.h"
#include "util/format.h"

namespace wasim {

namespace {

// One of these pairs leads each signed message in Scan(), chosen by signer and by opts.hosted. As
// all four differ, a signature made for one case does not verify for another.
const uint8_t kAccountPrefix[2] = {6, 0};
const uint8_t kHostedAccountPrefix[2] = {6, 5};
const uint8_t kDevicePrefix[2] = {6, 1};
const uint8_t kHostedDevicePrefix[2] = {6, 6};

std::vector<uint8_t> Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Keeps empty parts: "a,,b" gives three parts and an empty text gives one, so the number of parts
// is the number of separators plus one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

util::Result<store::Key32> DecodeKey(const std::string& text, const char* what) {
  auto raw = util::Base64Decode(text);
  if (!raw.ok()) return util::Wrap(raw.error(), "bad {} in QR text", what);
  // Must come before the copy, because key holds exactly 32 bytes and std::copy checks no bounds.
  if (raw->size() != 32)
    return util::NewError("{} in QR text has {} bytes (expected 32)", what, raw->size());
  store::Key32 key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

const types::JID& ServerAddr() {
  static const types::JID j = types::NewJID("", types::kDefaultUserServer);
  return j;
}

}  // namespace

void Service::SendPairDevice(const std::shared_ptr<Connection>& conn) {
  binary::Nodes refs;
  std::string id;
  {
    // Guards refs_ and next_request_; the request is built and sent after the lock is released,
    // from local copies. The refs are in refs_ before they go out, so Scan() knows each one by the
    // time a client can show it.
    std::lock_guard<std::mutex> lk(mu_);
    for (int i = 0; i < opts_.pair_refs; ++i) {
      // 24 bytes give 32 Base64 characters, so a ref is 34 characters long. It holds no comma,
      // which would break the split in Scan().
      std::string ref = "2@" + util::Base64Encode(util::crypto::RandomBytes(24));
      refs_.push_back(ref);
      refs.push_back(binary::Node{"ref", {}, std::vector<uint8_t>(ref.begin(), ref.end())});
    }
    id = fmt::format("pair-device-{}", next_request_++);
  }
  binary::Node iq{"iq",
                  {{"from", ServerAddr()}, {"type", "set"}, {"id", id}, {"xmlns", "md"}},
                  binary::Nodes{binary::Node{"pair-device", {}, std::move(refs)}}};
  if (util::Error err = Send(conn, iq); !err.ok())
    log_->Warnf("Failed to send pair-device: {}", err);
}

std::vector<std::string> Service::IssuedRefs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return refs_;
}

util::Result<PairResult> Service::Scan(const std::string& qr, const ScanOptions& opts) {
  std::vector<std::string> parts = Split(qr, ',');
  if (parts.size() != 4) return util::NewError("QR text has {} parts (expected 4)", parts.size());
  // The parts are decoded before the service's state changes, so a malformed QR text uses up no
  // device number or request id.
  auto noise = DecodeKey(parts[1], "noise key");
  if (!noise.ok()) return noise.error();
  auto identity = DecodeKey(parts[2], "identity key");
  if (!identity.ok()) return identity.error();
  auto adv_secret = util::Base64Decode(parts[3]);
  if (!adv_secret.ok()) return util::Wrap(adv_secret.error(), "bad adv secret in QR text");

  std::shared_ptr<Connection> conn = Current();
  if (!conn) return util::Error::New("no open connection to pair");
  PairResult result;
  std::string id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (std::find(refs_.begin(), refs_.end(), parts[0]) == refs_.end()) {
      return util::NewError("unknown ref {:?} in QR text", parts[0]);
    }
    // jid and lid get the same device number, as both name the one new device. The number stays
    // used up when a later step fails.
    result.jid = types::NewADJID(opts_.phone_user, 0, static_cast<uint8_t>(next_device_));
    result.lid = types::NewJID(opts_.phone_lid_user, types::kHiddenUserServer);
    result.lid.Device = static_cast<uint8_t>(next_device_);
    ++next_device_;
    id = fmt::format("pair-success-{}", next_request_++);
  }

  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(static_cast<uint32_t>(util::crypto::RandomBytes(4)[0]) + 1);
  details.set_timestamp(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
  details.set_keyindex(opts.key_index);
  details.set_accounttype(opts.hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  details.set_devicetype(opts.hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  // Serialized once and reused: both signatures cover exactly these bytes, and the client's
  // confirmation is compared with them.
  const std::string details_bytes = details.SerializeAsString();

  WAAdv::ADVSignedDeviceIdentity signed_identity;
  signed_identity.set_details(details_bytes);
  std::string account_key(account_key_.Pub.begin(), account_key_.Pub.end());
  // Cuts the key, or pads it with zero bytes, when account_key_length differs from its real size.
  // The account signature is still made with the full key pair, while the device message below
  // uses this resized text, the one the client was sent.
  account_key.resize(opts.account_key_length, '\0');
  signed_identity.set_accountsignaturekey(account_key);
  const std::vector<uint8_t> account_message =
      Concat({opts.hosted ? kHostedAccountPrefix : kAccountPrefix, Span(details_bytes), *identity});
  store::Signature64 account_signature = account_key_.SignMessage(account_message);
  signed_identity.set_accountsignature(
      std::string(account_signature.begin(), account_signature.end()));
  const std::string signed_bytes = signed_identity.SerializeAsString();

  std::vector<uint8_t> hmac_input;
  // The prefix enters only the HMAC input, and only when both options are set. It is not part of
  // the container, so the client has to put it in front itself to get the same HMAC.
  if (opts.hosted && opts.hmac_with_prefix)
    hmac_input.assign(std::begin(kHostedAccountPrefix), std::end(kHostedAccountPrefix));
  hmac_input.insert(hmac_input.end(), signed_bytes.begin(), signed_bytes.end());
  util::crypto::Hash32 hmac = util::crypto::HmacSha256(*adv_secret, hmac_input);
  // Inverting one byte is enough to make the HMAC wrong, while the details and the account
  // signature stay intact.
  if (opts.corrupt_hmac) hmac[0] ^= 0xff;

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signed_bytes);
  container.set_hmac(std::string(hmac.begin(), hmac.end()));
  if (opts.hosted) container.set_accounttype(WAAdv::HOSTED);
  const std::string container_bytes = container.SerializeAsString();

  binary::Nodes children{
      binary::Node{"device-identity",
                   {},
                   std::vector<uint8_t>(container_bytes.begin(), container_bytes.end())},
      binary::Node{"device", {{"jid", result.jid}, {"lid", result.lid}}, {}},
      binary::Node{"platform", {{"name", opts.platform}}, {}},
  };
  if (!opts.business_name.empty())
    children.push_back(binary::Node{"biz", {{"name", opts.business_name}}, {}});
  binary::Node iq{"iq",
                  {{"from", ServerAddr()}, {"type", "set"}, {"id", id}, {"xmlns", "md"}},
                  binary::Nodes{binary::Node{"pair-success", {}, std::move(children)}}};
  // Taken before the send, so an answer recorded before WaitForNode() starts looking is still
  // found.
  const size_t from_index = Records().size();
  if (util::Error err = Send(conn, iq); !err.ok())
    return util::Wrap(err, "failed to send pair-success");

  auto answer = WaitForNode(
      [&](const binary::Node& n) {
        if (n.Tag != "iq") return false;
        const binary::Value* v = n.Attrs.Find("id");
        return v && v->AsString() && *v->AsString() == id;
      },
      opts.answer_timeout, from_index);
  if (!answer) return util::NewError("no answer to {}", id);

  auto ag = answer->AttrGetter();
  // A refusal by the client is returned as a successful Result with error_code and error_text
  // filled in, so callers must look at confirmed and not only at ok().
  if (ag.OptionalString("type") == "error") {
    binary::Node err = answer->GetChildByTag("error");
    auto eg = err.AttrGetter();
    result.error_code = static_cast<int>(eg.OptionalInt("code"));
    result.error_text = eg.OptionalString("text");
    return result;
  }
  std::optional<binary::Node> sign =
      answer->GetOptionalChildByTag("pair-device-sign", "device-identity");
  const binary::Bytes* sign_bytes = sign ? sign->Content.AsBytes() : nullptr;
  if (sign_bytes == nullptr) return util::NewError("answer to {} has no device identity", id);
  WAAdv::ADVSignedDeviceIdentity confirmed;
  if (!confirmed.ParseFromArray(sign_bytes->data(), static_cast<int>(sign_bytes->size()))) {
    return util::NewError("answer to {} has an unreadable device identity", id);
  }
  // The client has to strip the account key from its confirmation and return the details byte for
  // byte; the signature is then checked against the phone's own copies of both.
  if (confirmed.has_accountsignaturekey())
    return util::NewError("confirmation of {} still carries the account key", id);
  if (confirmed.details() != details_bytes)
    return util::NewError("confirmation of {} changed the details", id);
  // The layout of the account message with the account key added at the end. It is verified with
  // the identity key from the QR text, which shows that the client holds the private half of that
  // key.
  const std::vector<uint8_t> device_message =
      Concat({opts.hosted ? kHostedDevicePrefix : kDevicePrefix, Span(details_bytes), *identity,
              Span(account_key)});
  if (!store::VerifySignature(*identity, device_message, Span(confirmed.devicesignature()))) {
    return util::NewError("device signature in confirmation of {} does not verify", id);
  }
  auto sg = sign->AttrGetter();
  result.key_index = static_cast<uint32_t>(sg.OptionalInt("key-index"));
  result.confirmed = true;
  // Pairing already counts as confirmed here, so a failed send is only logged and does not change
  // the result.
  if (opts.restart) {
    if (util::Error err = SendStreamError("515"); !err.ok())
      log_->Warnf("Failed to send 515: {}", err);
  }
  return result;
}

}  // namespace wasim
