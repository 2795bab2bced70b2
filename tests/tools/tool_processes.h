// wasim and wacli as processes, for the tests of the command-line tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "proto/WAAdv.pb.h"
#include "store/sqlstore/container.h"
#include "tests/expect_ok.h"
#include "types/jid.h"

namespace toolproc {

namespace fs = std::filesystem;

// wasim --service with a pipe to its standard input and one from its
// standard output.
class WasimProcess {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(WASIM_PATH, WASIM_PATH, "--service", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return pid_ > 0 && to_ && from_;
  }
  ~WasimProcess() {
    if (to_) {
      // A wasim that ended already cannot take the quit; the closed pipe
      // ends one that did not.
      (void)std::fputs("{\"cmd\":\"quit\"}\n", to_);
      (void)std::fclose(to_);
    }
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (from_) (void)std::fclose(from_);  // read only: nothing to lose
  }
  // Writes one command line.
  void Send(const nlohmann::json& cmd) {
    const std::string line = cmd.dump() + "\n";
    if (std::fputs(line.c_str(), to_) == EOF || std::fflush(to_) != 0)
      ADD_FAILURE() << "wasim did not take the command " << line;
  }
  // The next JSON line with this event name (others are skipped).
  nlohmann::json Next(const std::string& event) {
    char buf[65536];
    while (std::fgets(buf, sizeof buf, from_)) {
      auto j = nlohmann::json::parse(buf, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == event) return j;
    }
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A test with its own folder (removed afterwards) and a running wasim; url_
// and root_key_ are what wacli needs to reach it.
class WasimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wacli_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ASSERT_TRUE(wasim_.Start());
    auto listening = wasim_.Next("listening");
    ASSERT_TRUE(listening.is_object());
    url_ = listening["url"].get<std::string>();
    root_key_ = listening["root_key"].get<std::string>();
    ca_file_ = listening.value("ca_file", "");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Adds a simulated user with these devices.
  void AddUser(const std::string& user, const std::vector<int>& devices) {
    wasim_.Send({{"cmd", "add_user"}, {"user", user}, {"devices", devices}});
    ASSERT_TRUE(wasim_.Next("user_added").is_object());
  }

  fs::path dir_;
  WasimProcess wasim_;
  std::string url_;
  std::string root_key_;
  std::string ca_file_;  // the media host's test authority
};

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

inline RunResult RunWacli(const std::string& args, const fs::path& err_file) {
  RunResult r;
  std::string cmd = std::string(WACLI_PATH) + " " + args + " 2>" + err_file.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (FILE* e = std::fopen(err_file.c_str(), "r")) {
    while ((n = std::fread(buf, 1, sizeof buf, e)) > 0) r.errors.append(buf, n);
    (void)std::fclose(e);  // read only: nothing to lose
  }
  return r;
}

inline std::string DSN(const fs::path& file) {
  return "file:" + file.string() + "?_foreign_keys=on";
}

// A store file holding one device, paired as jid unless jid is empty.
inline fs::path MakeDeviceStore(const fs::path& file, const std::optional<types::JID>& jid) {
  auto c = store::sqlstore::Container::New(util::Context::Background(), "sqlite3", DSN(file));
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return file;
  if (jid) {
    // A paired device carries the account's signed identity.
    auto dev = (*c)->NewDevice();
    dev->SetID(*jid);
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("details");
    account->set_accountsignature(std::string(64, 'a'));
    account->set_accountsignaturekey(std::string(32, 'k'));
    account->set_devicesignature(std::string(64, 'd'));
    dev->Account = account;
    util::Error err = (*c)->PutDevice(util::Context::Background(), *dev);
    EXPECT_OK(err) << err.Message();
  }
  EXPECT_OK((*c)->Close());
  return file;
}

}  // namespace toolproc
