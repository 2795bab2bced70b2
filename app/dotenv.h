// Reader for dotenv files (KEY=value lines) with the value rules the
// gateway's configuration relies on.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace app {

using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// Parses a dotenv text into its entries in file order (a repeated key keeps
// its last value when looked up with DotenvLookup).
//  - blank lines and lines starting with '#' are skipped; "export " before a
//    key is allowed;
//  - an unquoted value runs to the end of the line, trimmed; a '#' after
//    white space starts a comment;
//  - $NAME and ${NAME} (capital letters, digits, '_') expand to the value of
//    that key read earlier in the file, or to nothing; "\$" keeps the '$'
//    and the name as they are;
//  - a value starting with a double or single quote runs to the matching
//    quote (and may span lines); double-quoted values expand backslash
//    escapes and variables; without a closing quote the text is rejected
//    with "unterminated quoted value %s".
util::Result<DotenvEntries> ParseDotenv(std::string_view text);

// The last value of key, or the empty text.
std::string DotenvLookup(const DotenvEntries& entries, std::string_view key);

}  // namespace app
