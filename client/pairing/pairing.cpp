// Linking this device to an account: the service's "pair-device" request
// (the references that become QR codes) and "pair-success" request (the
// signed device identity the phone issued), which is checked,
// countersigned, stored and confirmed.
#include "client/pairing/pairing.h"

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "proto/WAAdv.pb.h"
#include "types/events/pairing.h"
#include "util/crypto.h"
#include "util/format.h"

namespace client {

namespace {

// The static inside the function is built on first use, which C++ makes thread-safe, and the same
// object is returned on later calls. The other error accessors here follow this pattern.
const util::Error& ErrCodePairWithoutPending() {
  static const util::Error e =
      util::Error::New("received code pair notification without a pending pairing");
  return e;
}

// Protobuf's parse calls report failure only as a bool, so the cause is written here, with what
// naming the message type that could not be read.
util::Error ProtoError(std::string message, std::string_view what) {
  return util::Error(std::make_shared<PairProtoError>(
      std::move(message),
      util::NewError("proto: cannot parse invalid wire-format data ({})", what)));
}

util::Error DatabaseError(std::string message, util::Error cause) {
  return util::Error(std::make_shared<PairDatabaseError>(std::move(message), std::move(cause)));
}

// The parts are joined without separators or lengths. Their order is thus part of what gets
// signed, and changing it in a caller makes signatures fail to verify.
std::vector<uint8_t> Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A view and not a copy: the string has to outlive the span and stay unchanged while it is in use.
std::span<const uint8_t> AsSpan(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The account's signature over (prefix, details, our identity key).
bool verifyDeviceIdentityAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity,
                                          const store::KeyPair& ikp, bool hosted) {
  // The sizes come from the received message and are checked before anything is copied. A 31-byte
  // key would make the copy below read past its end; here it just counts as a failed verification.
  // handlePair also relies on this check when it later copies the same key.
  if (identity.accountsignaturekey().size() != 32 || identity.accountsignature().size() != 64)
    return false;
  store::Key32 account_key;
  std::copy_n(identity.accountsignaturekey().begin(), 32, account_key.begin());
  const auto& prefix = hosted ? kAdvHostedAccountSignaturePrefix : kAdvAccountSignaturePrefix;
  // Uses the details bytes exactly as received. Parsing and serializing them again could give
  // different bytes, and the signature would no longer match.
  std::vector<uint8_t> message = Concat({prefix, AsSpan(identity.details()), ikp.Pub});
  return store::VerifySignature(account_key, message, AsSpan(identity.accountsignature()));
}

// Our signature over (prefix, details, our identity key, account key).
store::Signature64 generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity,
                                           const store::KeyPair& ikp, bool hosted) {
  const auto& prefix = hosted ? kAdvHostedDeviceSignaturePrefix : kAdvDeviceSignaturePrefix;
  // Also covers the account's key, so this has to run before handlePair clears that field from the
  // message.
  std::vector<uint8_t> message =
      Concat({prefix, AsSpan(identity.details()), ikp.Pub, AsSpan(identity.accountsignaturekey())});
  return ikp.SignMessage(message);
}

}  // namespace

const util::Error& ErrPairInvalidDeviceIdentityHMAC() {
  static const util::Error e =
      util::Error::New("invalid device identity HMAC in pair success message");
  return e;
}

const util::Error& ErrPairInvalidDeviceSignature() {
  static const util::Error e = util::Error::New("invalid device signature in pair success message");
  return e;
}

const util::Error& ErrPairRejectedLocally() {
  static const util::Error e = util::Error::New("local PrePairCallback rejected pairing");
  return e;
}

// Four fields joined by commas, in this order: reference, noise key, identity key, secret. Base64
// has no comma in its alphabet, so the three keys cannot add separators. The secret is the key
// with which handlePair later checks the HMAC, so it has to stay the same between showing the code
// and receiving pair-success.
std::string ClientImpl::makeQRData(const std::string& ref) const {
  using util::Base64Encode;
  return fmt::format("{},{},{},{}", ref, Base64Encode(Store->NoiseKey.Pub),
                     Base64Encode(Store->IdentityKey.Pub), Base64Encode(Store->AdvSecretKey));
}

// Acknowledges the request first, then turns its references into codes. A failed acknowledgement
// is only logged, and the codes are still dispatched.
void ClientImpl::handlePairDevice(const binary::Node& iq) {
  binary::Node pair_device = iq.GetChildByTag("pair-device");
  binary::Node ack{"iq", {}, {}};
  // The attributes are copied as they are, whatever kind of value they hold. One missing from the
  // request is left out of the reply.
  if (const binary::Value* from = iq.Attrs.Find("from")) ack.Attrs.Set("to", *from);
  if (const binary::Value* id = iq.Attrs.Find("id")) ack.Attrs.Set("id", *id);
  ack.Attrs.Set("type", "result");
  if (util::Error err = sendNode(ack); !err.ok()) {
    Log->Warnf("Failed to send acknowledgement for pair-device request: {}", err);
  }

  events::QR evt;
  const binary::Nodes& children = pair_device.GetChildren();
  for (size_t i = 0; i < children.size(); ++i) {
    const binary::Node& child = children[i];
    if (child.Tag != "ref") {
      Log->Warnf("pair-device node contains unexpected child tag {} at index {}", child.Tag, i);
      // A skipped child shortens the list without leaving a gap. The QR channel gives the longer
      // lifetime only to a code with exactly six left, itself included, so if one of six
      // references is skipped, the remaining five all get the shorter one.
      continue;
    }
    const binary::Bytes* ref = child.Content.AsBytes();
    if (ref == nullptr) {
      Log->Warnf("pair-device node contains unexpected child content type {} at index {}",
                 binary::Node::kTypeName, i);
      continue;
    }
    evt.Codes.push_back(makeQRData(ref->ToString()));
  }
  // Dispatched even when no code was usable. An open QR channel then has nothing to emit and ends
  // with its timeout item.
  dispatchEvent(evt);
}

// Copies what the pairing needs out of the node and does the rest on a task. A request without a
// text id is dropped without an answer, because both the confirmation and the error reply have to
// carry that id.
void ClientImpl::handlePairSuccess(const binary::Node& iq) {
  const binary::Value* id_value = iq.Attrs.Find("id");
  const std::string* id = id_value ? id_value->AsString() : nullptr;
  if (id == nullptr) {
    Log->Warnf("Ignoring pair-success request without a text id: {}", iq.XMLString());
    return;
  }
  const binary::Node pair_success = iq.GetChildByTag("pair-success");
  const binary::Node device_identity = pair_success.GetChildByTag("device-identity");
  std::vector<uint8_t> identity_bytes;
  // Without binary content the bytes stay empty. Such a payload has no matching HMAC, so
  // handlePair rejects it.
  if (const binary::Bytes* b = device_identity.Content.AsBytes()) identity_bytes = b->ToVector();
  // A missing attribute and one that is not text both give an empty string, so a pairing without a
  // business name goes on normally.
  auto text_attr = [](const binary::Node& n, std::string_view name) {
    const binary::Value* v = n.Attrs.Find(name);
    const std::string* s = v ? v->AsString() : nullptr;
    return s ? *s : std::string();
  };
  auto jid_attr = [](const binary::Node& n, std::string_view name) {
    const binary::Value* v = n.Attrs.Find(name);
    const types::JID* j = v ? v->AsJID() : nullptr;
    return j ? *j : types::JID();
  };
  const std::string business_name = text_attr(pair_success.GetChildByTag("biz"), "name");
  const binary::Node device = pair_success.GetChildByTag("device");
  const types::JID jid = jid_attr(device, "jid");
  const types::JID lid = jid_attr(device, "lid");
  const std::string platform = text_attr(pair_success.GetChildByTag("platform"), "name");

  // The captures are copies because the node may be gone when the task runs.
  submitTask([this, req_id = *id, identity_bytes = std::move(identity_bytes), business_name,
              platform, jid, lid] {
    // Held until the lambda returns, so it covers the dispatch on the success path and on the
    // error path alike.
    std::lock_guard<std::mutex> pairing(pairingState.pairingMu);
    // A background context is used instead of lifetime(), so the client's shutdown does not cancel
    // the store writes partway.
    util::Error err = handlePair(util::Context::Background(), identity_bytes, req_id, business_name,
                                 platform, jid, lid);
    if (!err.ok()) {
      Log->Errorf("Failed to pair device: {}", err);
      // The connection is dropped before the event goes out, so a handler of PairError does not
      // find the failed connection still in use. handlePair has already tried to send its error
      // reply by then.
      Disconnect();
      events::PairError evt;
      evt.ID = jid;
      evt.LID = lid;
      evt.BusinessName = business_name;
      evt.Platform = platform;
      evt.Error = err;
      dispatchEvent(evt);
      return;
    }
    Log->Infof("Successfully paired {}", Store->GetJID());
    events::PairSuccess evt;
    evt.ID = jid;
    evt.LID = lid;
    evt.BusinessName = business_name;
    evt.Platform = platform;
    dispatchEvent(evt);
  });
}

// Checks run from the outside in: the HMAC over the container, the account's signature, then the
// details. Nothing in the store changes until they and the callback have passed. An empty error
// means the confirmation was sent. Failures before the confirmation are also reported to the
// service, with 401 for a failed check and 500 for the others.
util::Error ClientImpl::handlePair(const util::Context& ctx,
                                   const std::vector<uint8_t>& device_identity_bytes,
                                   const std::string& req_id, const std::string& business_name,
                                   const std::string& platform, const types::JID& jid,
                                   const types::JID& lid) {
  // Sends the reply and hands the error back unchanged, so a failing step can report and return in
  // one statement.
  auto fail500 = [&](util::Error err) {
    sendPairError(req_id, 500, "internal-error");
    return err;
  };

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  if (!container.ParseFromArray(device_identity_bytes.data(),
                                static_cast<int>(device_identity_bytes.size()))) {
    return fail500(ProtoError("failed to parse device identity container in pair success message",
                              "ADVSignedDeviceIdentityHMAC"));
  }
  // An absent account type counts as not hosted. The flag selects the HMAC input and both
  // signature prefixes, so the same value has to be used throughout the pairing.
  const bool hosted = container.has_accounttype() && container.accounttype() == WAAdv::HOSTED;

  std::vector<uint8_t> hmac_input;
  if (hosted)
    hmac_input.assign(std::begin(kAdvHostedAccountSignaturePrefix),
                      std::end(kAdvHostedAccountSignaturePrefix));
  // For a hosted account the input is the bytes 6 and 5 followed by the details, so 100 bytes of
  // details give 102 bytes of input. For other accounts it is the details alone.
  hmac_input.insert(hmac_input.end(), container.details().begin(), container.details().end());
  const util::crypto::Hash32 expected = util::crypto::HmacSha256(Store->AdvSecretKey, hmac_input);
  const std::string& got = container.hmac();
  // The length is compared first, because std::equal reads as many bytes from the received value
  // as the expected hash has.
  if (got.size() != expected.size() ||
      !std::equal(expected.begin(), expected.end(), AsSpan(got).begin())) {
    Log->Warnf("Invalid HMAC from pair success message");
    sendPairError(req_id, 401, "hmac-mismatch");
    return ErrPairInvalidDeviceIdentityHMAC();
  }

  // The details are parsed only after the HMAC over them has matched, so this message comes from
  // someone who knows the secret in the QR code.
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  if (!signed_identity.ParseFromString(container.details())) {
    return fail500(ProtoError("failed to parse signed device identity in pair success message",
                              "ADVSignedDeviceIdentity"));
  }
  if (!verifyDeviceIdentityAccountSignature(signed_identity, Store->IdentityKey, hosted)) {
    sendPairError(req_id, 401, "signature-mismatch");
    return ErrPairInvalidDeviceSignature();
  }
  const store::Signature64 device_signature =
      generateDeviceSignature(signed_identity, Store->IdentityKey, hosted);
  // Set before the copy for the store is made below, so both the stored identity and the one sent
  // back carry our signature.
  signed_identity.set_devicesignature(
      std::string(device_signature.begin(), device_signature.end()));

  WAAdv::ADVDeviceIdentity details;
  if (!details.ParseFromString(signed_identity.details())) {
    return fail500(ProtoError("failed to parse device identity details in pair success message",
                              "ADVDeviceIdentity"));
  }
  // The application's last chance to refuse, placed after the checks and before the first change
  // to the store. Without a callback the pairing is accepted.
  if (PrePairCallback && !PrePairCallback(jid, platform, business_name)) {
    return fail500(ErrPairRejectedLocally());
  }

  // Copied before the account's key is cleared: the store keeps the full identity, while the
  // confirmation carries it without that key. Swapping these steps would lose the key from the
  // stored account.
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>(signed_identity);
  store::Key32 main_device_identity;
  std::copy_n(signed_identity.accountsignaturekey().begin(), 32, main_device_identity.begin());
  signed_identity.clear_accountsignaturekey();
  std::string self_signed;
  if (!signed_identity.SerializeToString(&self_signed)) {
    return fail500(util::Error(
        std::make_shared<PairProtoError>("failed to marshal self-signed device identity",
                                         util::Error::New("proto: serialization failed"))));
  }

  // The fields are filled in first because Save takes no values of its own and works from the
  // store object.
  Store->Account = account;
  Store->SetID(jid);
  Store->SetLID(lid);
  Store->BusinessName = business_name;
  Store->Platform = platform;
  if (util::Error err = Store->Save(ctx); !err.ok()) {
    // Nothing was stored, so the device is not paired after all.
    Store->SetID(std::nullopt);
    Store->SetLID(types::JID{});
    return fail500(DatabaseError("failed to save device store", err));
  }

  StoreLIDPNMapping(ctx, lid, jid);

  // The main device's Signal address: the LID's user with device 0.
  const std::string address = lid.SignalAddressUser() + ":0";
  // A missing identity store counts as a failure, so the pairing is not confirmed without the main
  // device's key on record.
  util::Error put_err = Store->Identities
                            ? Store->Identities->PutIdentity(ctx, address, main_device_identity)
                            : util::Error::New("no identity store");
  if (!put_err.ok()) {
    // The device was already saved above and has to be removed again, or it would look paired
    // although the service never got a confirmation. If the deletion fails too, that is only
    // logged, and the caller gets the original cause.
    if (util::Error del = Store->Delete(ctx); !del.ok()) {
      Log->Errorf("Failed to delete device after a failed pairing: {}", del);
    }
    return fail500(DatabaseError("failed to store main device identity", put_err));
  }

  // Comes before the send because the service restarts the stream as soon as it has the
  // confirmation, and that disconnect is part of a normal pairing.
  expectDisconnect();

  binary::Node confirmation{
      "iq",
      {{"to", types::ServerJID()}, {"type", "result"}, {"id", req_id}},
      binary::Nodes{
          binary::Node{"pair-device-sign",
                       {},
                       binary::Nodes{binary::Node{
                           "device-identity",
                           {{"key-index", details.keyindex()}},
                           std::vector<uint8_t>(self_signed.begin(), self_signed.end())}}}}};
  // The saved device is removed here as well. No error reply is attempted, since sending on this
  // connection has just failed.
  if (util::Error err = sendNode(confirmation); !err.ok()) {
    if (util::Error del = Store->Delete(ctx); !del.ok()) {
      Log->Errorf("Failed to delete device after a failed pairing: {}", del);
    }
    return util::Wrap(err, "failed to send pairing confirmation");
  }
  return {};
}

// The id has to be that of the pair-success request, so the service can match the answer to it. A
// failed send is only logged, and the caller goes on to return its own pairing error.
void ClientImpl::sendPairError(const std::string& id, int code, const std::string& text) {
  binary::Node node{"iq",
                    {{"to", types::ServerJID()}, {"type", "error"}, {"id", id}},
                    binary::Nodes{binary::Node{"error", {{"code", code}, {"text", text}}, {}}}};
  if (util::Error err = sendNode(node); !err.ok())
    Log->Errorf("Failed to send pair error node: {}", err);
}

// Logs the error and returns it as well, so a caller that only needs the log entry can ignore the
// result.
util::Error ClientImpl::handleCodePairNotification(const binary::Node& notification) {
  util::Error err;
  if (!notification.GetOptionalChildByTag("link_code_companion_reg")) {
    err = NewElementMissingError("link_code_companion_reg", "notification");
  } else {
    err = ErrCodePairWithoutPending();
  }
  Log->Errorf("Failed to handle code pair notification: {}", err);
  return err;
}

}  // namespace client
