/*
 * Implements the file operations on raw POSIX descriptors, so creation modes and close-on-exec are
 * set in the open call itself. Failed system calls become errors naming the operation, the path
 * and the errno text, and both writers share WriteAll. No state is kept between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/platform/files.h"
#include "util/format.h"

namespace app::platform {

namespace {

std::string Reason(int err) {
  std::string s = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

util::Error OpError(const char* op, const std::string& path, int err) {
  return util::NewError("{} {}: {}", op, path, Reason(err));
}

util::Error WriteAll(int fd, const std::string& path, std::string_view body) {
  while (!body.empty()) {
    // A write may take only part of the body, so the loop drops what was written and goes on with
    // the rest.
    ssize_t n = ::write(fd, body.data(), body.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("write", path, errno);
    }
    body.remove_prefix(static_cast<size_t>(n));
  }
  return util::Error();
}

}  // namespace

util::Error WritePrivateFile(const std::string& path, std::string_view body) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return OpError("open", path, errno);
  // An existing file keeps its mode on open; tighten it as well.
  (void)::fchmod(fd, 0600);
  util::Error err = WriteAll(fd, path, body);
  // Close can report a delayed write failure; an earlier write error is kept as the first cause.
  if (::close(fd) != 0 && err.ok()) err = OpError("close", path, errno);
  return err;
}

util::Error AppendToFile(const std::string& path, std::string_view line, bool* opened) {
  if (opened) *opened = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return OpError("open", path, errno);
  if (opened) *opened = true;
  util::Error err = WriteAll(fd, path, line);
  if (::close(fd) != 0 && err.ok()) err = OpError("close", path, errno);
  return err;
}

util::Error MakeDirs(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    // For "a/b" this makes "a", then "a/b"; levels that exist are passed over.
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return OpError("mkdir", cur.string(), errno);
  }
  // EEXIST is also returned for a plain file, so the final path is checked to be a directory.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OpError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return util::NewError("mkdir {}: not a directory", path);
  return util::Error();
}

util::Error ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpError("open", path, errno);
  // Cleared only after a successful open; a failed read can leave partial content in it.
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return OpError("read", path, e);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return util::Error();
}

}  // namespace app::platform
