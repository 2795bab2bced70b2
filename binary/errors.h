// Fixed errors of the node codec. Each has its own identity, so callers can
// match them through any wrapping with Error::Is.
#pragma once

#include "util/error.h"

namespace binary {

const util::Error& ErrInvalidType();     // "unsupported payload type"
const util::Error& ErrInvalidJIDType();  // "invalid JID type"
const util::Error& ErrInvalidNode();     // "invalid node"
const util::Error& ErrInvalidToken();    // "invalid token with tag"
const util::Error& ErrNonStringKey();    // "non-string key"
const util::Error& ErrEndOfInput();      // "unexpected EOF"
const util::Error& ErrTooDeep();         // "node nesting too deep"
const util::Error& ErrListTooLarge();    // "list is too large"
const util::Error& ErrLengthTooLarge();  // "length is too large"

}  // namespace binary
