// The JSON line wacli listen prints for each event. Every line has a "type":
// a plain name of the event ("connected", "offline_sync_completed", ...),
// never the library's own type name.
#pragma once

#include <string>
#include <string_view>

#include "types/events/event.h"

namespace wacli {

// The line's "type" for an event of the given library type name: the name
// after "events." in snake case ("*events.OfflineSyncCompleted" gives
// "offline_sync_completed", "*events.CATRefreshError" "cat_refresh_error").
// Messages, undecryptable messages and receipts are "message",
// "undecryptable" and "receipt".
std::string EventName(std::string_view type_name);

// The whole line, without a line break.
std::string EventLine(const events::Event& evt);

// What the lines hold, for the command's help.
extern const char* const kEventLinesHelp;

}  // namespace wacli
