// A logger for tests that keeps every line it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/logger.h"

namespace testsupport {

class CapturedLines : public util::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // Number of lines containing `text`.
  size_t Count(std::string_view text) const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
