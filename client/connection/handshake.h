// The connection handshake: one Noise XX exchange of three messages over a
// freshly opened frame socket. The client sends its ephemeral key, checks
// the service's static key against the certificate chain in the reply, and
// sends its own static (noise) key and the client payload in the last
// message. The outcome is the encrypted socket of the connection; the
// service's answer to the payload arrives later as an ordinary node.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "client/connection/client_payload.h"
#include "client/connection/server_cert.h"
#include "socket/frame_socket.h"
#include "socket/noise_handshake.h"
#include "socket/noise_socket.h"
#include "store/device.h"
#include "store/keys.h"
#include "util/context.h"
#include "util/result.h"

namespace client {

// How long the client waits for the server hello.
inline constexpr util::Duration kHandshakeResponseTimeout = std::chrono::seconds(20);

struct HandshakeParams {
  // An open frame socket; its connection header is sent in front of the
  // first frame. Its frame queue delivers the server hello.
  std::shared_ptr<transport::FrameSocket> FrameSocket;
  // A fresh key pair for this connection only.
  store::KeyPair Ephemeral;
  // Provides the long-term noise key pair and, unless Payload is set, the
  // client payload. Must outlive the call.
  const store::Device* Device = nullptr;
  // Replaces the device's payload when set.
  std::function<ClientPayload()> Payload;
  // The root the service's intermediate certificate must be signed with.
  store::Key32 CertRootKey = kDefaultCertRootKey;
  // Receivers of the encrypted socket's frames and of its disconnect.
  transport::NoiseHandshake::FrameHandler OnFrame;
  transport::NoiseHandshake::DisconnectHandler OnDisconnect;
  // Tests only: runs after the finish message is sent, before the noise
  // socket takes the frame socket over.
  std::function<void(transport::FrameSocket&)> BeforeFinish;
  // Tests shorten this; the service is given the full time otherwise.
  util::Duration ResponseTimeout = kHandshakeResponseTimeout;
};

// Runs the handshake and returns the encrypted socket. On failure nothing is
// stored anywhere and the frame socket is left as it is: the caller closes
// it.
util::Result<std::shared_ptr<transport::NoiseSocket>> doHandshake(const HandshakeParams& params);

}  // namespace client
