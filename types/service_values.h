// Values that belong to the WhatsApp service rather than to this code: its
// server names, addresses, media hosts, token-table entries and the root of
// its certificate chain. They live here, in one place. The client accepts
// overrides of the address and the root key (tests point it at wasim).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace service {

// Server names of addresses.
inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view kGroupServer = "g.us";
inline constexpr std::string_view kLegacyUserServer = "c.us";

// Web chat endpoint and the origin the browser client presents.
inline constexpr std::string_view kWebSocketURL = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view kWebOrigin = "https://web.whatsapp.com";

// A message URL on this host is not fetched directly: the blob is fetched
// through the media hosts by its direct path instead.
inline constexpr std::string_view kWebHostURLPrefix = "https://web.whatsapp.net";

// Media hosts.
inline constexpr std::string_view kMediaHost = "mmg.whatsapp.net";
inline constexpr std::string_view kFallbackMediaHost = "mmg-fallback.whatsapp.net";

// Token-table entries that name service web pages or keys.
inline constexpr std::string_view kOneTimeCodeCopyPage = "https://www.whatsapp.com/otp/copy/";
inline constexpr std::string_view kOneTimeCodePage = "https://www.whatsapp.com/otp/code/";
inline constexpr std::string_view kOutsideServiceAPIKey = "AIzaSyDR5yfaG7OG8sMTUj8kfQEb8T9pN8BM6Lk";

// Curve25519 public key that signs the intermediate certificates of the
// Noise handshake.
inline constexpr std::array<uint8_t, 32> kCertRootKey = {
    0x14, 0x23, 0x75, 0x57, 0x4d, 0x0a, 0x58, 0x71, 0x66, 0xaa, 0xe7, 0x1e, 0xbe, 0x51, 0x64, 0x37,
    0xc4, 0xa2, 0x8b, 0x73, 0xe3, 0x69, 0x5c, 0x6c, 0xe1, 0xf7, 0xf9, 0x54, 0x5d, 0xa8, 0xee, 0x6b,
};

}  // namespace service
