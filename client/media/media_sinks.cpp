// The file sink: plaintext goes to a part file that becomes the target only
// once the download succeeded.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "client/media/media.h"

namespace media {

FileSink::FileSink(std::filesystem::path path) : path_(std::move(path)) {
  part_ = path_;
  part_ += ".part";
}

FileSink::~FileSink() {
  if (file_) (void)std::fclose(file_);  // the part file is removed below
  if (!part_.empty()) {
    std::error_code ec;
    std::filesystem::remove(part_, ec);
  }
}

util::Error FileSink::Reset() {
  if (file_) (void)std::fclose(file_);  // what it held is written again
  file_ = std::fopen(part_.string().c_str(), "wb");
  if (!file_) return util::NewError("failed to open {}: {}", part_.string(), std::strerror(errno));
  return {};
}

util::Error FileSink::Write(util::ByteView plaintext) {
  if (!file_) {
    if (util::Error err = Reset(); !err.ok()) return err;
  }
  if (!plaintext.empty() && std::fwrite(plaintext.data(), 1, plaintext.size(), file_) != plaintext.size()) {
    return util::NewError("failed to write {}: {}", part_.string(), std::strerror(errno));
  }
  return {};
}

util::Error FileSink::Commit() {
  if (!file_) {
    if (util::Error err = Reset(); !err.ok()) return err;
  }
  // A file that does not close cleanly may not hold what was written.
  const bool flushed = std::fflush(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) return util::NewError("failed to write {}", part_.string());
  std::error_code ec;
  std::filesystem::rename(part_, path_, ec);
  if (ec) return util::NewError("failed to rename {} to {}: {}", part_.string(), path_.string(), ec.message());
  part_.clear();
  return {};
}

}  // namespace media
