// Reader for dotenv files (KEY=value lines) with the value rules the
// gateway's configuration relies on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace app {

struct DotenvEntry {
  std::string key;
  std::string value;
  // The value was written in double quotes (its escapes are already
  // expanded).
  bool double_quoted = false;
};
using DotenvEntries = std::vector<DotenvEntry>;

// The most that variable expansion may add to the values of one file, in
// bytes; a file whose values reference each other so as to grow past it is
// rejected.
inline constexpr size_t kMaxDotenvExpansion = 1 << 20;

// Parses a dotenv text into its entries in file order (a repeated key keeps
// its last value when looked up with DotenvLookup).
//  - blank lines and lines starting with '#' are skipped; "export " before a
//    key is allowed;
//  - an unquoted value runs to the end of the line, trimmed; a '#' after
//    white space (also right after "=") starts a comment;
//  - $NAME and ${NAME} (capital letters, digits, '_') expand to the value of
//    that key read earlier in the file, or to nothing; "\$" keeps the '$'
//    (and so the name after it) as it is;
//  - a value starting with a double or single quote runs to the matching
//    quote (and may span lines); double-quoted values expand the escapes
//    \n \r \t \" \\ \$ and variables; single-quoted values are taken as
//    they are. Without a closing quote the text is rejected with
//    "unterminated quoted value ..." naming the key and line.
// Error texts name keys and lines but never repeat a value: the file holds
// the database password.
util::Result<DotenvEntries> ParseDotenv(std::string_view text);

// The entry of the last value of key, or null.
const DotenvEntry* DotenvFind(const DotenvEntries& entries, std::string_view key);

// The last value of key, or the empty text.
std::string DotenvLookup(const DotenvEntries& entries, std::string_view key);

}  // namespace app
