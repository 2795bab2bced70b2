/*
 * Decodes what a client says about itself in the handshake and sorts it into a registration or a
 * login. AcceptLogin runs the handshake and hands the decrypted payload to ParseClientPayload,
 * which checks key lengths through ParseRegistration or takes the username and device. The
 * signature on the signed prekey is not part of this path; VerifyRegistrationSignature checks it
 * as a separate step.
 */
#include "tools/wasim/login.h"

#include <cstring>

#include "util/format.h"

namespace wasim {
namespace {

util::ByteView AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Bytes 00 01 02 give 258. Only the last four bytes would survive in the result, so the callers
// check the length first.
uint32_t BigEndian(const std::string& s) {
  uint32_t v = 0;
  for (unsigned char c : s) v = v << 8 | c;
  return v;
}

// The expected length is deduced from the destination array, so a field cannot be checked against
// one size and copied with another. On a mismatch out is left as it was.
template <size_t N>
util::Error CopyExact(const char* name, const std::string& in, std::array<uint8_t, N>& out) {
  if (in.size() != N)
    return util::NewError("registration field {} has {} bytes (expected {})", name, in.size(), N);
  std::memcpy(out.data(), in.data(), N);
  return {};
}

util::Result<Registration> ParseRegistration(
    const WAWebProtobufsWa6::ClientPayload::DevicePairingRegistrationData& data) {
  Registration reg;
  if (data.eregid().size() != 4)
    return util::NewError("registration id has {} bytes (expected 4)", data.eregid().size());
  reg.registration_id = BigEndian(data.eregid());
  // The field must be exactly one byte with this value; an empty or longer one fails the same
  // comparison.
  if (data.ekeytype() != std::string(1, static_cast<char>(store::kDjbKeyType))) {
    return util::NewError("unexpected registration key type {}",
                          util::HexEncode(AsBytes(data.ekeytype()), true));
  }
  if (data.eskeyid().size() != 3) {
    return util::NewError("signed prekey id has {} bytes (expected 3)", data.eskeyid().size());
  }
  reg.signed_prekey_id = BigEndian(data.eskeyid());
  if (auto err = CopyExact("eIdent", data.eident(), reg.identity_key); !err.ok()) return err;
  if (auto err = CopyExact("eSkeyVal", data.eskeyval(), reg.signed_prekey); !err.ok()) return err;
  if (auto err = CopyExact("eSkeySig", data.eskeysig(), reg.signed_prekey_signature); !err.ok())
    return err;
  if (auto err = CopyExact("buildHash", data.buildhash(), reg.build_hash); !err.ok()) return err;
  if (!data.has_deviceprops() || !reg.device_props.ParseFromString(data.deviceprops())) {
    return util::Error::New("registration without readable device properties");
  }
  return reg;
}

}  // namespace

util::Result<LoginRequest> ParseClientPayload(util::ByteView payload) {
  LoginRequest req;
  if (!req.payload.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return util::Error::New("client payload does not parse");
  }
  const auto& p = req.payload;
  if (p.has_devicepairingdata()) {
    // Registration data and a username exclude each other, so a request is never both kinds at
    // once.
    if (p.has_username()) return util::Error::New("client payload has both registration data and a username");
    auto reg = ParseRegistration(p.devicepairingdata());
    if (!reg.ok()) return util::Wrap(reg.error(), "bad registration data");
    req.registration = std::move(reg).value();
    return req;
  }
  if (!p.has_username()) return util::Error::New("client payload has neither registration data nor a username");
  req.username = p.username();
  req.device = p.device();
  return req;
}

util::Result<Login> AcceptLogin(Connection& c, const ServerIdentity& identity, util::Duration timeout) {
  auto hs = c.Handshake(identity, timeout);
  if (!hs.ok()) return hs.error();
  auto req = ParseClientPayload(hs->client_payload);
  if (!req.ok()) return req.error();
  return Login{std::move(hs).value(), std::move(req).value()};
}

// The signature covers 33 bytes, the key type byte followed by the 32 key bytes, so checking it
// over the bare key would fail.
bool VerifyRegistrationSignature(const Registration& reg) {
  uint8_t message[33];
  message[0] = store::kDjbKeyType;
  std::memcpy(message + 1, reg.signed_prekey.data(), 32);
  return store::VerifySignature(reg.identity_key, message, reg.signed_prekey_signature);
}

}  // namespace wasim
