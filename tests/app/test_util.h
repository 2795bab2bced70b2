/*
 * Gives tests a throwaway working directory, whole-file reading and writing, a polling wait and a
 * guard for tests that need the database. TempWorkDir changes the working directory of the whole
 * process, so relative paths passed to ReadFile and WriteFile land in its folder while it lives,
 * and two of them must be destroyed in reverse order. The guard relies on the environment helpers
 * of test_database_env.h.
 */
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "app/config.h"
#include "tests/app/test_database_env.h"

namespace app::testing {

// Runs the test inside a fresh empty folder (the gateway works in its
// working directory) and removes it afterwards.
class TempWorkDir {
 public:
  TempWorkDir() {
    old_ = std::filesystem::current_path();
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("quelba-app-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  ~TempWorkDir() {
    // The old directory is restored before the folder is removed. Owner permissions are given back
    // first, since a test may have taken them away, and the error_code overloads keep the
    // destructor from throwing.
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path old_, dir_;
};

// A file that cannot be opened reads as "", the same as an empty one.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& body) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << body;
}

// Polls cond until it holds or the timeout passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return cond();
}

}  // namespace app::testing

// Both FAIL and GTEST_SKIP return from the function that uses the macro, so it belongs directly in
// a test body or SetUp, not in a helper. With CI set, a lacking database is a failure instead of a
// skip.
#define REQUIRE_TEST_DATABASE()                                                    \
  do {                                                                             \
    if (!::app::testing::HaveTestDatabase()) {                                     \
      if (!::app::testing::Env("CI").empty()) FAIL() << "no test database in CI";  \
      GTEST_SKIP() << "QUELBA_TEST_DB_* not set; run scripts/test.sh";             \
    }                                                                              \
  } while (0)
