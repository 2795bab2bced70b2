// Per-device encryption: one Signal-protocol ciphertext per device, with
// prekey bundles fetched in one request for devices without a session.
#include "client/send/encrypt_for_devices.h"

#include <array>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "proto/WAAdv.pb.h"
#include "store/signal_context.h"
#include "types/events/identity.h"
#include "util/crypto.h"
#include "util/format.h"

namespace client {

namespace {

// ByteSizeLong sizes the buffer exactly. An empty message counts as success without a write,
// because data() of an empty vector may be null.
bool Serialize(const google::protobuf::MessageLite& msg, std::vector<uint8_t>& out) {
  out.resize(msg.ByteSizeLong());
  return out.empty() || msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
}

// The marker for "no bundle given and no session stored". encryptMessageForDevice returns it
// unwrapped, and encryptMessageForDevices tests for it to pick the devices that need a prekey
// bundle.
const util::Error& ErrNoSession() {
  static const util::Error e =
      util::Error::New("can't encrypt message for device: no signal session established");
  return e;
}

bool IsNoSessionError(const util::Error& err) { return err.Is(ErrNoSession()); }

}  // namespace

// A null message to a channel gives an empty plaintext and no own-device copy. A null message to
// anyone else is encoded as an empty message, so for a user the plaintext has zero bytes while
// dsmPlaintext still names the destination.
util::Result<MarshaledMessage> marshalMessage(const types::JID& to,
                                              const WAWebProtobufsE2E::Message* message) {
  MarshaledMessage out;
  if (message == nullptr) {
    if (to.Server == types::kNewsletterServer) return out;
    // Static because `message` points at it after this block ends.
    static const WAWebProtobufsE2E::Message empty;
    message = &empty;
  }
  if (!Serialize(*message, out.plaintext)) {
    return util::Wrap(util::Error::New("protobuf serialization failed"),
                      "failed to marshal message");
  }
  // The wrapper tells the account's other devices which chat the message went to; the recipient's
  // plaintext has no such field.
  if (to.Server != types::kGroupServer && to.Server != types::kNewsletterServer) {
    WAWebProtobufsE2E::Message dsm;
    auto* sent = dsm.mutable_devicesentmessage();
    sent->set_destinationjid(to.String());
    *sent->mutable_message() = *message;
    // The context info is repeated on the outer message, besides the one inside the wrapped copy.
    if (message->has_messagecontextinfo())
      *dsm.mutable_messagecontextinfo() = message->messagecontextinfo();
    std::vector<uint8_t> dsm_bytes;
    if (!Serialize(dsm, dsm_bytes)) {
      return util::Wrap(util::Error::New("protobuf serialization failed"),
                        "failed to marshal message (for own devices)");
    }
    out.dsmPlaintext = std::move(dsm_bytes);
  }
  return out;
}

namespace {

// One random byte for a message's padding. A send pads once per device (a
// group send a few hundred times), and each call into the random source
// costs a few microseconds, so bytes are drawn from it in blocks.
uint8_t RandomPadByte() {
  // Each thread has its own block and position, so no lock is needed. `next` starts at the block's
  // size, which makes the first call fill it; after that one refill serves 256 calls.
  thread_local std::array<uint8_t, 256> block;
  thread_local size_t next = block.size();
  if (next == block.size()) {
    util::crypto::RandomBytes(block);  // stops the program when the source fails
    next = 0;
  }
  return block[next++];
}

}  // namespace

std::vector<uint8_t> padMessage(std::vector<uint8_t> plaintext) {
  // The low four bits give 0 to 15, and 0 is turned into 15 because the last byte must tell how
  // many to strip. For example 0x23 appends three bytes of 3, and 0x40 appends fifteen bytes of
  // 15.
  uint8_t pad = RandomPadByte() & 0x0F;
  if (pad == 0) pad = 0x0F;
  plaintext.insert(plaintext.end(), pad, pad);
  return plaintext;
}

// Without an account the node still exists but has empty content. An account that can't be encoded
// ends in util::Fatal rather than an error for the caller.
binary::Node ClientImpl::makeDeviceIdentityNode() {
  std::vector<uint8_t> encoded;
  if (Store->Account) {
    if (!Serialize(*Store->Account, encoded)) {
      util::Fatal(
          fmt::format("failed to marshal device identity: {}", "protobuf serialization failed"));
    }
  }
  return binary::Node{"device-identity", {}, std::move(encoded)};
}

// Runs before encrypting under the LID, so that a session stored under the phone number is found
// there. A failure is logged and not returned, and the callers go on with the LID.
void ClientImpl::migrateSessionStore(const util::Context& ctx, const types::JID& pn,
                                     const types::JID& lid) {
  if (!Store->Sessions) return;
  if (util::Error err = Store->Sessions->MigratePNToLID(ctx, pn, lid); !err.ok()) {
    Log->Errorf("Failed to migrate signal store from {} to {}: {}", pn, lid, err);
  }
}

// Deletes the stored identity and then the session under the same Signal address. The first
// failure returns at once, so the IdentityChange event goes out only when both deletions
// succeeded.
util::Error ClientImpl::clearUntrustedIdentity(const util::Context& ctx, const types::JID& target) {
  const std::string addr = target.SignalAddress().String();
  if (util::Error err = Store->Identities->DeleteIdentity(ctx, addr); !err.ok()) {
    return util::Wrap(err, "failed to delete identity");
  }
  if (util::Error err = Store->Sessions->DeleteSession(ctx, addr); !err.ok()) {
    return util::Wrap(err, "failed to delete session");
  }
  auto evt = std::make_shared<events::IdentityChange>();
  evt->JID = target;
  evt->Timestamp = std::chrono::system_clock::now();
  evt->Implicit = true;
  dispatchEventAsync(std::move(evt));
  return {};
}

// With a bundle, it is processed first to set up a session; without one, a stored session must
// already exist. The plaintext is passed unpadded, as padding is added here.
util::Result<ClientImpl::EncryptedNode> ClientImpl::encryptMessageForDevice(
    const util::Context& ctx, const std::vector<uint8_t>& plaintext, const types::JID& to,
    const store::sig::PreKeyBundle* bundle, const binary::AttrMap& enc_attrs) {
  const types::ProtocolAddress addr = to.SignalAddress();
  if (bundle != nullptr) {
    Log->Debugf("Processing prekey bundle for {}", to);
    util::Error err = store::sig::ProcessBundle(ctx, *Store, addr, *bundle);
    // Just this one error, and just with AutoTrustIdentity set, leads to clearing the identity and
    // processing the bundle again. There is one repeat: a second failure is returned like any
    // other.
    if (!err.ok() && store::sig::LibraryCode(err) == SG_ERR_UNTRUSTED_IDENTITY &&
        AutoTrustIdentity) {
      Log->Warnf(
          "Got {} error while trying to process prekey bundle for {}, clearing stored identity and "
          "retrying",
          err, to);
      if (util::Error clear = clearUntrustedIdentity(ctx, to); !clear.ok()) {
        return util::Wrap(clear, "failed to clear untrusted identity");
      }
      err = store::sig::ProcessBundle(ctx, *Store, addr, *bundle);
    }
    if (!err.ok()) return util::Wrap(err, "failed to process prekey bundle");
  } else {
    auto has = Store->ContainsSession(ctx, addr);
    if (!has.ok()) return has.error();
    if (!*has) return ErrNoSession();
  }
  // padMessage takes its argument by value, so the caller's plaintext stays unpadded for the next
  // device and each device gets its own padding length.
  auto ciphertext = store::sig::Encrypt(ctx, *Store, addr, padMessage(plaintext));
  if (!ciphertext.ok()) return util::Wrap(ciphertext.error(), "cipher encryption failed");

  binary::AttrMap attrs{{"v", "2"}, {"type", "msg"}};
  if (ciphertext->Type == store::sig::MessageType::kPreKey) attrs.Set("type", "pkmsg");
  // Applied last, so a caller's attribute replaces "v" or "type" when the names match.
  for (const auto& [name, value] : enc_attrs) attrs.Set(name, value);
  // Read back from the finished attributes so that the flag agrees with what is sent, even after
  // an override. With Messenger set the flag is false whatever the type.
  const binary::Value* type = attrs.Find("type");
  const bool is_prekey =
      type && type->AsString() && *type->AsString() == "pkmsg" && !Messenger.has_value();
  return EncryptedNode{binary::Node{"enc", std::move(attrs), std::move(ciphertext->Data)},
                       is_prekey};
}

// The two identities can differ: the session is looked up under encryption_identity, while the
// "to" element names wire_identity. Errors pass through unwrapped so that the no-session check
// still works on them.
util::Result<ClientImpl::EncryptedNode> ClientImpl::encryptMessageForDeviceAndWrap(
    const util::Context& ctx, const std::vector<uint8_t>& plaintext,
    const types::JID& wire_identity, const types::JID& encryption_identity,
    const store::sig::PreKeyBundle* bundle, const binary::AttrMap& enc_attrs) {
  auto enc = encryptMessageForDevice(ctx, plaintext, encryption_identity, bundle, enc_attrs);
  if (!enc.ok()) return enc.error();
  return EncryptedNode{
      binary::Node{"to", {{"jid", wire_identity}}, binary::Nodes{std::move(enc->node)}},
      enc->isPreKey};
}

// Works in two passes: first every device with a stored session, then, after one prekey request,
// those without. A device that fails is logged and left out, so the result can hold fewer nodes
// than `devices`, and retried devices come after the others.
ClientImpl::EncryptedNodes ClientImpl::encryptMessageForDevices(
    const util::Context& ctx, const std::vector<types::JID>& devices, const std::string& id,
    const std::vector<uint8_t>& plaintext, const std::optional<std::vector<uint8_t>>& dsm_plaintext,
    const binary::AttrMap& enc_attrs) {
  const types::JID own_id = Store->GetJID();
  const types::JID own_lid = Store->GetLID();
  EncryptedNodes out;
  // Both identities are kept because bundles are requested and looked up by the wire JID, while
  // the session is built under the encryption identity.
  struct Retry {
    types::JID wire;
    types::JID encryption;
  };
  std::vector<Retry> retries;

  // Compares the user part alone, so it matches all devices of the account under either its phone
  // number or its LID. The IsEmpty checks keep an unset own identity from matching a JID with an
  // empty user.
  auto is_own_user = [&](const types::JID& jid) {
    return (!own_id.IsEmpty() && jid.User == own_id.User) ||
           (!own_lid.IsEmpty() && jid.User == own_lid.User);
  };
  // The explicit reference return type avoids copying the plaintext for each device.
  auto plaintext_for = [&](const types::JID& jid) -> const std::vector<uint8_t>& {
    if (dsm_plaintext && is_own_user(jid)) return *dsm_plaintext;
    return plaintext;
  };

  for (const auto& jid : devices) {
    // Without dsm_plaintext no device is skipped here.
    if (dsm_plaintext && is_own_user(jid) && jid == own_id) continue;  // the sending device itself
    types::JID encryption_identity = jid;
    if (jid.Server == types::kDefaultUserServer && Store->LIDs) {
      auto lid = Store->LIDs->GetLIDForPN(ctx, jid);
      // A failed or empty lookup isn't fatal: the device is then encrypted for under its original
      // JID.
      if (!lid.ok()) {
        Log->Warnf("Failed to get LID for {}: {}", jid, lid.error());
      } else if (!lid->IsEmpty()) {
        migrateSessionStore(ctx, jid, *lid);
        encryption_identity = *lid;
      }
    }
    auto enc = encryptMessageForDeviceAndWrap(ctx, plaintext_for(jid), jid, encryption_identity,
                                              nullptr, enc_attrs);
    if (!enc.ok()) {
      // A missing session is the one failure a bundle can mend, so other errors drop the device
      // here.
      if (IsNoSessionError(enc.error())) {
        retries.push_back({jid, encryption_identity});
      } else {
        Log->Warnf("Failed to encrypt {} for {}: {}", id, jid, enc.error());
      }
      continue;
    }
    // One prekey message among the nodes is enough to set the flag for the whole send.
    out.includeIdentity = out.includeIdentity || enc->isPreKey;
    out.nodes.push_back(std::move(enc->node));
  }

  if (!retries.empty()) {
    std::vector<types::JID> wire;
    wire.reserve(retries.size());
    for (const auto& r : retries) wire.push_back(r.wire);
    auto bundles = fetchPreKeys(*this, ctx, wire);
    // The nodes from the first pass are still returned when the request fails as a whole.
    if (!bundles.ok()) {
      Log->Warnf("Failed to fetch prekeys for [{}] to retry encryption: {}", fmt::join(wire, " "),
                 bundles.error());
      return out;
    }
    for (const auto& r : retries) {
      auto it = bundles->find(r.wire);
      if (it == bundles->end()) {
        Log->Warnf("Failed to fetch prekey for {}: {}", r.wire, "no prekey bundle in the answer");
        continue;
      }
      if (!it->second.err.ok() || !it->second.bundle) {
        Log->Warnf("Failed to fetch prekey for {}: {}", r.wire, it->second.err);
        continue;
      }
      // A bundle is given this time, so the no-session branch can't be reached and there is no
      // third round.
      auto enc = encryptMessageForDeviceAndWrap(ctx, plaintext_for(r.wire), r.wire, r.encryption,
                                                &*it->second.bundle, enc_attrs);
      if (!enc.ok()) {
        Log->Warnf("Failed to encrypt {} for {} (retry): {}", id, r.wire, enc.error());
        continue;
      }
      out.includeIdentity = out.includeIdentity || enc->isPreKey;
      out.nodes.push_back(std::move(enc->node));
    }
  }
  return out;
}

}  // namespace client
