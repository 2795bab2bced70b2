// The fixed errors of app-state processing; callers match them with Is()
// through the wrapping chain.
#pragma once

#include "util/error.h"

namespace appstate {

const util::Error& ErrMismatchingLTHash();       // "mismatching LTHash"
const util::Error& ErrMismatchingPatchMAC();     // "mismatching patch MAC"
const util::Error& ErrMismatchingContentMAC();   // "mismatching content MAC"
const util::Error& ErrMismatchingIndexMAC();     // "mismatching index MAC"
const util::Error& ErrMissingPreviousSetValue();  // "missing value MAC of previous SET operation"
const util::Error& ErrKeyNotFound();             // "didn't find app state key"

}  // namespace appstate
