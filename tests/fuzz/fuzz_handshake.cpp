// The service's side of the handshake as the client reads it: the server
// hello message, then its (decrypted) static key and certificate chain.
#include <cstddef>
#include <cstdint>

#include "client/proto_parse.h"
#include "client/connection/server_cert.h"
#include "proto/WAWebProtobufsWa6.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  WAWebProtobufsWa6::HandshakeMessage reply;
  if (client::ParseProto(in, reply).ok()) {
    const auto& hello = reply.serverhello();
    if (hello.ephemeral().size() == 32 && hello.has_static_() && hello.has_payload()) {
      const auto* st = reinterpret_cast<const uint8_t*>(hello.static_().data());
      const auto* pl = reinterpret_cast<const uint8_t*>(hello.payload().data());
      (void)client::verifyServerCert({pl, hello.payload().size()}, {st, hello.static_().size()});
    }
  }
  // The same bytes as a chain on their own, against a fixed static key.
  static const uint8_t kStatic[32] = {1, 2, 3};
  (void)client::verifyServerCert(in, kStatic);
  return 0;
}
