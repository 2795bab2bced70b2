/*
 * Defines the codec's fixed errors, one accessor function per error, stamped out by a single
 * macro.
 */
#include "binary/errors.h"

namespace binary {

// The function-local static is built once, on the first call, even when threads race; later calls
// return the same object, which keeps its identity stable.
#define QUELBA_FIXED_ERROR(name, text)                    \
  const util::Error& name() {                             \
    static const util::Error err = util::Error::New(text); \
    return err;                                           \
  }

QUELBA_FIXED_ERROR(ErrInvalidType, "unsupported payload type")
QUELBA_FIXED_ERROR(ErrInvalidJIDType, "invalid JID type")
QUELBA_FIXED_ERROR(ErrInvalidNode, "invalid node")
QUELBA_FIXED_ERROR(ErrInvalidToken, "invalid token with tag")
QUELBA_FIXED_ERROR(ErrNonStringKey, "non-string key")
QUELBA_FIXED_ERROR(ErrEndOfInput, "unexpected EOF")
QUELBA_FIXED_ERROR(ErrTooDeep, "node nesting too deep")
QUELBA_FIXED_ERROR(ErrListTooLarge, "list is too large")
QUELBA_FIXED_ERROR(ErrLengthTooLarge, "length is too large")

#undef QUELBA_FIXED_ERROR

}  // namespace binary
