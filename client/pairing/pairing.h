// Errors of QR pairing that applications can tell apart: a pairing payload
// that could not be read or written, and a device store that failed while
// the pairing was saved. Both read "<message>: <cause>" and unwrap to the
// cause.
//
// This folder, client/pairing/, links the client as a companion device: the
// QR channel and the pairing handshake with the phone.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"

namespace client {

class PairProtoError : public util::ErrorBase {
 public:
  PairProtoError(std::string message, util::Error cause)
      : Message(std::move(message)), ProtoErr(std::move(cause)) {}
  std::string Message;
  util::Error ProtoErr;
  std::string Text() const override { return Message + ": " + ProtoErr.Message(); }
  std::vector<util::Error> Causes() const override { return {ProtoErr}; }
};

class PairDatabaseError : public util::ErrorBase {
 public:
  PairDatabaseError(std::string message, util::Error cause)
      : Message(std::move(message)), DBErr(std::move(cause)) {}
  std::string Message;
  util::Error DBErr;
  std::string Text() const override { return Message + ": " + DBErr.Message(); }
  std::vector<util::Error> Causes() const override { return {DBErr}; }
};

// "invalid device identity HMAC in pair success message"
const util::Error& ErrPairInvalidDeviceIdentityHMAC();
// "invalid device signature in pair success message"
const util::Error& ErrPairInvalidDeviceSignature();
// "local PrePairCallback rejected pairing"
const util::Error& ErrPairRejectedLocally();
// "GetQRChannel must be called before connecting"
const util::Error& ErrQRAlreadyConnected();
// "GetQRChannel can only be called when there's no user ID in the client's Store"
const util::Error& ErrQRStoreContainsID();

// Signature prefixes of the device identity: the account's signature (and,
// for hosted accounts, the HMAC input) and ours.
inline constexpr uint8_t kAdvAccountSignaturePrefix[2] = {6, 0};
inline constexpr uint8_t kAdvDeviceSignaturePrefix[2] = {6, 1};
inline constexpr uint8_t kAdvHostedAccountSignaturePrefix[2] = {6, 5};
inline constexpr uint8_t kAdvHostedDeviceSignaturePrefix[2] = {6, 6};

// What the pairing room keeps: a lock held by a pairing task from the start
// of the pairing until its outcome has been dispatched. The service restarts
// the stream as soon as it has the confirmation, so the login that follows
// could otherwise report Connected before PairSuccess; the login waits on it
// first.
struct PairingState {
  std::mutex pairingMu;
};

}  // namespace client
