// The library's store context for one Device: the C callbacks of
// libsignal-protocol-c bound to the Device's adapter operations.
//
// A SignalStore is made for one operation (or one task) and used on one
// thread: the context passed here is the one every store call runs with, so
// calls made inside a DoDecryptionTxn run inside that transaction. When a
// callback fails, the library only sees a negative code; the full error
// (with the adapter's texts) is kept and returned by TakeError().
#pragma once

#include <signal/signal_protocol.h>

#include "store/device.h"
#include "util/context.h"
#include "util/error.h"

namespace store::sig {

class SignalStore {
 public:
  SignalStore(Device& device, util::Context ctx);
  ~SignalStore();
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;

  signal_protocol_store_context* get() const { return store_; }
  Device& device() const { return device_; }
  const util::Context& context() const { return ctx_; }

  // The error behind the last failing callback, cleared by the call.
  util::Error TakeError();
  // An error for a failed library call: the callback's error when there was
  // one, otherwise one made from the code.
  util::Error Fail(int code, std::string_view what);

  // Used by the callbacks.
  int Record(util::Error err);

 private:
  Device& device_;
  util::Context ctx_;
  signal_protocol_store_context* store_ = nullptr;
  util::Error last_error_;
};

// Library address of a JID-derived address.
struct AddressView {
  explicit AddressView(const types::ProtocolAddress& a)
      : addr{a.Name.c_str(), a.Name.size(), a.DeviceID} {}
  signal_protocol_address addr;
};

types::ProtocolAddress FromLibrary(const signal_protocol_address* address);

}  // namespace store::sig
