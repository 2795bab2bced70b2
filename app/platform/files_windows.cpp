// Windows has no POSIX permission bits; the owner-only `.env` relies on the
// user profile's ACLs. Paths go through std::filesystem.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/platform/files.h"
#include "util/format.h"

namespace app::platform {

namespace {
// Takes the reason from errno as it stands at the call, so callers use it directly after the
// failed stream operation.
util::Error OpError(const char* op, const std::string& path) {
  return util::NewError("{} {}: {}", op, path,
                        std::error_code(errno, std::generic_category()).message());
}
}  // namespace

util::Error WritePrivateFile(const std::string& path, std::string_view body) {
  // u8path reads the path as UTF-8; a plain narrow string would be taken in the active code page
  // on Windows. Binary mode keeps "\n" from becoming "\r\n".
  std::ofstream f(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  if (!f) return OpError("open", path);
  f.write(body.data(), static_cast<std::streamsize>(body.size()));
  if (!f) return OpError("write", path);
  return util::Error();
}

util::Error AppendToFile(const std::string& path, std::string_view line, bool* opened) {
  // Lets the caller tell two failures apart: false means nothing was written, true with an error
  // means part of the line may be in the file.
  if (opened) *opened = false;
  std::ofstream f(std::filesystem::u8path(path), std::ios::binary | std::ios::app);
  if (!f) return OpError("open", path);
  if (opened) *opened = true;
  f.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Brings a failed write to light while the stream state can still be tested; the destructor
  // would swallow it.
  f.flush();
  if (!f) return OpError("write", path);
  return util::Error();
}

util::Error MakeDirs(const std::string& path) {
  std::error_code ec;
  // An existing directory leaves ec clear, so repeated calls succeed.
  std::filesystem::create_directories(std::filesystem::u8path(path), ec);
  if (ec) return util::NewError("mkdir {}: {}", path, ec.message());
  return util::Error();
}

util::Error ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream f(std::filesystem::u8path(path), std::ios::binary);
  if (!f) return OpError("open", path);
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return util::Error();
}

}  // namespace app::platform
