// Dialing WebSocket connections.
#include "socket/websocket.h"

#include "socket/system_roots.h"
#include "socket/websocket_conn.h"
#include "util/format.h"

namespace transport {

using namespace detail;

bool IsNetworkFailure(const util::Error& err) { return err.As<NetworkFailureError>() != nullptr; }

util::Result<WSConnPtr> DialWebSocket(const std::string& url, const HeaderMap& headers,
                                      const WSDialer& dialer, const util::Context& ctx) {
  auto parsed = ParseWSURL(url);
  if (!parsed.ok()) return parsed.error();
  std::optional<ProxyURL> proxy;
  if (dialer.Proxy) {
    // A failed or malformed proxy choice ends the dial here; there is no fallback to a direct
    // connection.
    auto chosen = dialer.Proxy(url);
    if (!chosen.ok()) return chosen.error();
    if (!chosen->empty()) {
      auto p = ParseProxyURL(*chosen);
      if (!p.ok()) return p.error();
      proxy = std::move(p).value();
    }
  }
  if (!parsed->tls) {
    auto c = std::make_shared<PlainConn>();
    // ClientHandshake takes the stream's lowest layer at once, so the stream must exist first; the
    // I/O thread starts only after a successful upgrade.
    c->ws().emplace(c->ioc());
    if (auto err = c->ClientHandshake(*parsed, headers, ctx, dialer.Timeout, proxy); !err.ok())
      return err;
    return WSConnPtr(std::move(c));
  }
  auto c = std::make_shared<TLSConn>();
  auto& tls = c->tls_context();
  tls.emplace(ssl::context::tls_client);
  // Leaves TLS 1.2 as the oldest version that can be negotiated.
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (auto err = LoadSystemRoots(tls->native_handle()); !err.ok()) {
    return util::Wrap(err, "failed to load the system's trusted certificates");
  }
  beast::error_code ec;
  // A file that cannot be loaded fails the dial instead of going on with the system roots alone.
  if (!dialer.ExtraCAFile.empty()) {
    tls->load_verify_file(dialer.ExtraCAFile, ec);
    if (ec) return util::NewError("failed to load {}: {}", dialer.ExtraCAFile, ec.message());
  }
  // Without this an OpenSSL client completes the handshake even when the chain or host name check
  // fails. The stream copies the mode when it is built, so this must precede the emplace below.
  tls->set_verify_mode(ssl::verify_peer);
  c->ws().emplace(c->ioc(), *tls);
  if (auto err = c->ClientHandshake(*parsed, headers, ctx, dialer.Timeout, proxy); !err.ok())
    return err;
  return WSConnPtr(std::move(c));
}

}  // namespace transport
