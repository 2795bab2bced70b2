// The process-wide libsignal-protocol-c context: an OpenSSL-backed crypto
// provider (random, HMAC-SHA256, SHA-512, AES-CBC/CTR) and a recursive lock
// that the library takes around every operation on shared state.
#pragma once

#include <signal/signal_protocol.h>

#include <string>

#include "util/error.h"

namespace store::sig {

// Created on first use and kept for the life of the process.
signal_context* GlobalContext();

// Name of a library result code ("SG_ERR_INVALID_MAC", ...).
std::string CodeName(int code);

// An error for a failed library call: "<what>: <code name> (<code>)".
util::Error CodeError(int code, std::string_view what);

}  // namespace store::sig
