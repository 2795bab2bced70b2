/*
 * Carries out the client side of the Noise handshake on an open frame socket and turns it into the
 * encrypted socket. doHandshake sends a plain hello, waits for the reply, decrypts and checks the
 * service's static key and certificate, then sends its own static key and the payload encrypted.
 * One NoiseHandshake object carries the evolving state through these steps. Both ends must feed it
 * the same values in the same order, so no step can be moved without breaking decryption on one
 * side.
 */
#include "client/connection/handshake.h"

#include <string>

#include "client/proto_parse.h"
#include "proto/WAWebProtobufsWa6.pb.h"
#include "util/channel.h"
#include "util/format.h"

namespace client {
namespace {

using WAWebProtobufsWa6::HandshakeMessage;

constexpr size_t kKeySize = 32;

std::string AsString(util::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

util::ByteView AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Serializes and sends one plain handshake frame.
util::Error SendHandshakeMessage(transport::FrameSocket& fs, const HandshakeMessage& msg,
                                 std::string_view marshal_what, std::string_view send_what) {
  std::string data;
  if (!msg.SerializeToString(&data)) {
    return util::Error::Wrap(util::Error::New("proto: failed to serialize message"), marshal_what);
  }
  if (util::Error err = fs.SendFrame(AsBytes(data)); !err.ok()) {
    return util::Error::Wrap(err, send_what);
  }
  return {};
}

// The next frame from the service, waiting at most `timeout`. A connection
// that ends during the wait fails at once rather than at the deadline.
util::Result<transport::Frame> WaitForResponse(transport::FrameSocket& fs, util::Duration timeout) {
  // Without a context there is no connection left to wait on, so this reports the same error as a
  // connection that ends during the wait.
  std::optional<util::Context> ctx = fs.Context();
  if (!ctx) {
    return util::Wrap(transport::ErrSocketClosed(),
                      "connection closed while waiting for handshake response");
  }
  transport::Frame frame;
  switch (fs.Frames->RecvFor(*ctx, frame, timeout)) {
    case util::ChanStatus::kOk:
      return frame;
    case util::ChanStatus::kTimeout:
      return util::Error::New("timed out waiting for handshake response");
    default:
      return util::Wrap(transport::ErrSocketClosed(),
                        "connection closed while waiting for handshake response");
  }
}

}  // namespace

util::Result<std::shared_ptr<transport::NoiseSocket>> doHandshake(const HandshakeParams& params) {
  if (!params.FrameSocket || !params.Device) {
    return util::Error::New("handshake needs a frame socket and a device");
  }
  transport::FrameSocket& fs = *params.FrameSocket;
  const store::KeyPair& ephemeral = params.Ephemeral;
  const store::KeyPair& noise_key = params.Device->NoiseKey;

  transport::NoiseHandshake nh;
  nh.Start(transport::kNoiseStartPattern, transport::kWAConnHeader);
  // The public key goes into the handshake state as well as onto the wire; the service mixes in
  // what it receives, so a key altered on the way makes the later decryption fail.
  nh.Authenticate(ephemeral.Pub);

  HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(AsString(ephemeral.Pub));
  if (util::Error err = SendHandshakeMessage(fs, hello, "failed to marshal handshake message",
                                             "failed to send handshake message");
      !err.ok()) {
    return err;
  }

  util::Result<transport::Frame> resp = WaitForResponse(fs, params.ResponseTimeout);
  if (!resp.ok()) return resp.error();
  HandshakeMessage reply;
  if (util::Error err = ParseProto(resp->span(), reply); !err.ok()) {
    return util::Wrap(err, "failed to unmarshal handshake response");
  }
  const HandshakeMessage::ServerHello& server_hello = reply.serverhello();
  // The ephemeral key arrives in the clear, so its length can be checked now; the other two fields
  // are ciphertext and are only tested for presence. A reply with no server hello reads as an
  // empty one and fails here too.
  if (server_hello.ephemeral().size() != kKeySize || !server_hello.has_static_() ||
      !server_hello.has_payload()) {
    return util::Error::New("missing parts of handshake response");
  }
  // A view into reply, not a copy: reply must stay alive and unchanged until the last key mix
  // below.
  util::ByteView server_ephemeral = AsBytes(server_hello.ephemeral());

  nh.Authenticate(server_ephemeral);
  if (util::Error err = nh.MixSharedSecretIntoKey(ephemeral.Priv, server_ephemeral); !err.ok()) {
    return util::Wrap(err, "failed to mix server ephemeral key in");
  }

  util::Result<util::Bytes> static_decrypted = nh.Decrypt(AsBytes(server_hello.static_()));
  if (!static_decrypted.ok()) {
    return util::Wrap(static_decrypted.error(), "failed to decrypt server static ciphertext");
  }
  // Checked before the key mix, which needs a full 32-byte public key.
  if (static_decrypted->size() != kKeySize) {
    return util::NewError("unexpected length of server static plaintext {} (expected {})",
                          static_decrypted->size(), kKeySize);
  }
  if (util::Error err = nh.MixSharedSecretIntoKey(ephemeral.Priv, *static_decrypted); !err.ok()) {
    return util::Wrap(err, "failed to mix server static key in");
  }

  // The key for this ciphertext depends on the service's static key, so decrypting it shows that
  // the peer holds the matching private key. The certificate check then ties that key to the
  // trusted root.
  util::Result<util::Bytes> cert_decrypted = nh.Decrypt(AsBytes(server_hello.payload()));
  if (!cert_decrypted.ok()) {
    return util::Wrap(cert_decrypted.error(), "failed to decrypt noise certificate ciphertext");
  }
  if (util::Error err = verifyServerCert(*cert_decrypted, *static_decrypted, params.CertRootKey);
      !err.ok()) {
    return util::Wrap(err, "failed to verify server cert");
  }

  // Encrypted before our static key is mixed in, because the service must first decrypt this
  // public key to derive the same secret. The payload below is encrypted after the mix, under the
  // newer key.
  util::Bytes encrypted_pubkey = nh.Encrypt(noise_key.Pub);
  if (util::Error err = nh.MixSharedSecretIntoKey(noise_key.Priv, server_ephemeral); !err.ok()) {
    return util::Wrap(err, "failed to mix noise private key in");
  }

  // Built only once the certificate has been accepted, so no account or device details go to a
  // peer that failed the check.
  ClientPayload payload = params.Payload ? params.Payload() : GetClientPayload(*params.Device);
  std::string payload_bytes;
  if (!payload.SerializeToString(&payload_bytes)) {
    return util::Wrap(util::Error::New("proto: failed to serialize message"),
                      "failed to marshal client finish payload");
  }
  util::Bytes encrypted_payload = nh.Encrypt(AsBytes(payload_bytes));

  HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(AsString(encrypted_pubkey));
  finish.mutable_clientfinish()->set_payload(AsString(encrypted_payload));
  if (util::Error err =
          SendHandshakeMessage(fs, finish, "failed to marshal handshake finish message",
                               "failed to send handshake finish message");
      !err.ok()) {
    return err;
  }

  if (params.BeforeFinish) params.BeforeFinish(*params.FrameSocket);
  // Comes after the finish message, which still travels as a plain handshake frame; from here on
  // the noise socket owns the traffic and reports to the two handlers.
  auto ns = nh.Finish(params.FrameSocket, params.OnFrame, params.OnDisconnect);
  if (!ns.ok()) return util::Wrap(ns.error(), "failed to create noise socket");
  return std::move(ns).value();
}

}  // namespace client
