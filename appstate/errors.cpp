/*
 * Defines each app-state error as a function that returns a reference to its own static object.
 */
#include "appstate/errors.h"

namespace appstate {

// The object is built at the first call, which C++ makes thread-safe, so static initializers
// elsewhere can use these errors in any order.
#define QUELBA_FIXED_ERROR(name, text)            \
  const util::Error& name() {                     \
    static const util::Error err = util::Error::New(text); \
    return err;                                   \
  }

QUELBA_FIXED_ERROR(ErrMismatchingLTHash, "mismatching LTHash")
QUELBA_FIXED_ERROR(ErrMismatchingPatchMAC, "mismatching patch MAC")
QUELBA_FIXED_ERROR(ErrMismatchingContentMAC, "mismatching content MAC")
QUELBA_FIXED_ERROR(ErrMismatchingIndexMAC, "mismatching index MAC")
QUELBA_FIXED_ERROR(ErrMissingPreviousSetValue, "missing value MAC of previous SET operation")
QUELBA_FIXED_ERROR(ErrKeyNotFound, "didn't find app state key")

#undef QUELBA_FIXED_ERROR

}  // namespace appstate
