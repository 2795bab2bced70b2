// The process-wide libsignal-protocol-c context: an OpenSSL-backed crypto
// provider (random, HMAC-SHA256, SHA-512, AES-CBC/CTR) and a recursive lock
// that the library takes around every operation on shared state.
#pragma once

#include <signal/signal_protocol.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace store::sig {

// Created on first use and kept for the life of the process.
signal_context* GlobalContext();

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
