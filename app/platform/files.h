// File operations whose permission bits matter, per platform.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace app::platform {

// Creates or truncates `path` with owner-only permissions (0600 where the
// platform has them) and writes `body`. Errors read "open <path>: <reason>"
// or "write <path>: <reason>".
util::Error WritePrivateFile(const std::string& path, std::string_view body);

// Appends `line` to `path`, creating it with mode 0666 (less the umask).
// `opened` (if given) tells whether the file could be opened, so that a
// failed open and a failed write can be told apart.
util::Error AppendToFile(const std::string& path, std::string_view line, bool* opened = nullptr);

// Creates `path` and its parents with mode 0755 (less the umask).
util::Error MakeDirs(const std::string& path);

util::Error ReadWholeFile(const std::string& path, std::string* out);

}  // namespace app::platform
