// The records of SendMessage: its options, its result and the time each of
// its steps took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "types/jid.h"
#include "types/message_info.h"
#include "types/timestamp.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace client {

// Options of one send. All fields are optional.
struct SendOptions {
  // The id to send with; empty: a new one from GenerateMessageID.
  std::string MessageID;
  // A bot to invoke inside the chat; must satisfy IsBot.
  types::JID InlineBot;
  // Sends a protocol message to one of the account's own devices.
  bool Peer = false;
  // How long to wait for the service's acknowledgement: zero means 75
  // seconds, a negative value waits until the context ends.
  util::Duration Timeout{0};
  // Channel sends only: the handle of the uploaded media ("media_id").
  std::string UploadHandle;
  std::optional<types::MsgMetaInfo> Meta;
};

// How long each step of a send took.
struct SendTimings {
  util::Duration LockWait{0};
  util::Duration Encoding{0};
  util::Duration ParticipantFetch{0};
  util::Duration DeviceFetch{0};
  util::Duration GroupEncryption{0};
  util::Duration DeviceEncryption{0};
  util::Duration Transmit{0};
  util::Duration AckWait{0};
  util::Duration Resend{0};

  // "LockWait: 1ms, Encoding: ..." for logs.
  std::string String() const;
};

// Filled as far as the send got, also when it failed.
struct SendResult {
  // The "t" of the acknowledgement.
  types::Time Timestamp{};
  std::string MessageID;
  // The "server_id" of the acknowledgement (channels); 0 when absent.
  int64_t ServerID = 0;
  SendTimings Timings;
  // The own identity the message was sent as.
  types::JID Sender;
};

// The fixed errors of SendMessage; returned errors match them with Is().
const util::Error&
ErrRecipientADJID();                  // "message recipient must be a user JID with no device part"
const util::Error& ErrNotLoggedIn();  // "the store doesn't contain a device JID"
const util::Error& ErrInvalidInlineBotID();  // "invalid inline bot ID"
const util::Error& ErrUnknownServer();    // "can't send message to unknown server" (+ " <server>")
const util::Error& ErrMessageTimedOut();  // "timed out waiting for message send response"
const util::Error& ErrServerReturnedError();  // "server returned error" (+ " <code>")
// A one-to-one send for which device discovery found no device of the
// recipient (a number that is not on WhatsApp): nothing is sent.
const util::Error& ErrNoRecipientDevices();  // "no WhatsApp devices found for" (+ " <recipient>")

// A Messenger-style message id: milliseconds since the epoch shifted left
// by 22 bits, with 22 random low bits.
uint64_t GenerateFacebookMessageID();

}  // namespace client
