// The process-wide libsignal-protocol-c context: an OpenSSL-backed crypto
// provider (random, HMAC-SHA256, SHA-512, AES-CBC/CTR) and a recursive lock
// that the library takes around every operation on shared state.
#pragma once

#include <signal/signal_protocol.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace store::sig {

// Created on first use and kept for the life of the process.
signal_context* GlobalContext();

// Holds the library's lock (the one it takes around every operation on
// shared state) until the guard goes. Whoever needs both this lock and the
// database's write lock takes this one first, as every library operation
// that writes its state through the store does.
std::unique_lock<std::recursive_mutex> LockLibrary();

// Tests only: called on a thread that is about to wait for the library's
// lock because another thread holds it. Unset in normal use.
void SetLibraryLockWaitHook(std::function<void()> hook);

// Name of a library result code ("SG_ERR_INVALID_MAC", ...).
std::string CodeName(int code);

// A failed library call; Code() is the library's result code (SG_ERR_*).
// When a store callback caused the failure, that error is its cause.
class LibraryError : public util::ErrorBase {
 public:
  LibraryError(int code, std::string text, std::vector<util::Error> causes = {})
      : code_(code), text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<util::Error> Causes() const override { return causes_; }
  int Code() const { return code_; }

 private:
  int code_;
  std::string text_;
  std::vector<util::Error> causes_;
};

// An error for a failed library call: "<what>: <code name> (<code>)".
util::Error CodeError(int code, std::string_view what);

// The library's result code behind err, or 0 when there is none.
int LibraryCode(const util::Error& err);

}  // namespace store::sig
