// Proxy answers before the tunnel opens, in pieces as reads return them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "socket/proxy_tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* kProxies[] = {"http://p.example:3128", "http://u:pw@p.example:3128",
                                   "socks5h://p.example", "socks5://u:pw@p.example"};
  auto proxy = transport::ParseProxyURL(kProxies[data[0] % 4]);
  if (!proxy.ok()) return 0;
  transport::ProxyHandshake hs(*proxy, data[1] % 2 ? "web.example" : "127.0.0.1", "443");
  // The second byte serves twice: its lowest bit picks a host name or an IP address as the
  // destination, and half its value sets the piece size, 1 to 128 bytes. A 5 gives web.example in
  // pieces of 3. Since chunk is at least 1, each pass shortens rest and the loop ends.
  const size_t chunk = 1 + data[1] / 2;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  while (!rest.empty() && !hs.Done()) {
    (void)hs.TakeOutput();
    const std::string_view piece = rest.substr(0, chunk);
    rest.remove_prefix(piece.size());
    if (!hs.Feed(piece).ok()) break;
  }
  return 0;
}
