// wacli connect against wasim, each its own process, with a real device
// store file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "proto/WAAdv.pb.h"
#include "store/sqlstore/container.h"
#include "tests/expect_ok.h"
#include "tests/tools/wasim_process.h"
#include "types/jid.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

RunResult RunWacli(const std::string& args, const fs::path& err_file) {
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
    std::fclose(e);
  }
  return r;
}

std::string DSN(const fs::path& file) { return "file:" + file.string() + "?_foreign_keys=on"; }

class WacliConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wacli_connect_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ASSERT_TRUE(wasim_.Start());
    auto listening = wasim_.Next("listening");
    ASSERT_TRUE(listening.is_object());
    url_ = listening["url"].get<std::string>();
    root_key_ = listening["root_key"].get<std::string>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A store file holding one device, paired as jid unless jid is empty.
  fs::path MakeStore(const std::string& name, const std::optional<types::JID>& jid) {
    fs::path file = dir_ / name;
    auto c = store::sqlstore::Container::New(util::Context::Background(), "sqlite3", DSN(file));
    EXPECT_TRUE(c.ok());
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

  fs::path dir_;
  testtools::WasimProcess wasim_;
  std::string url_;
  std::string root_key_;
};

TEST_F(WacliConnect, LogsInAStoredDevice) {
  const types::JID jid = types::NewADJID("6281234567890", 0, 3);
  fs::path file = MakeStore("wa.db", jid);
  RunResult r = RunWacli("connect --store " + file.string() + " --service " + url_ + " --root-key " + root_key_ +
                         " --timeout 20",
                         dir_ / "stderr.txt");
  ASSERT_EQ(r.exit_code, 0) << r.output << r.errors;
  EXPECT_EQ(r.output, "logged in as 6281234567890:3@s.whatsapp.net (6281234567890@lid)\n");

  auto login = wasim_.Next("login");
  ASSERT_TRUE(login.is_object());
  EXPECT_EQ(login["login"], "login");
  EXPECT_EQ(login["username"].get<uint64_t>(), 6281234567890ull);
  EXPECT_EQ(login["device"].get<int>(), 3);

  // The LID from the login answer was saved with the device.
  auto c = store::sqlstore::Container::New(util::Context::Background(), "sqlite3", DSN(file));
  ASSERT_TRUE(c.ok());
  auto dev = (*c)->GetFirstDevice(util::Context::Background());
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ((*dev)->GetLID(), types::NewJID("6281234567890", types::kHiddenUserServer));
  EXPECT_OK((*c)->Close());
}

TEST_F(WacliConnect, RefusesWhatCannotLogIn) {
  fs::path paired = MakeStore("paired.db", types::NewADJID("628111", 0, 1));
  fs::path unpaired = MakeStore("unpaired.db", std::nullopt);
  const std::string other_root(64, '1');
  struct Case {
    std::string args;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"connect --store " + unpaired.string() + " --service " + url_ + " --root-key " + root_key_, 1,
       "the store has no paired device; pair one first"},
      {"connect --store " + paired.string() + " --service " + url_ + " --root-key " + other_root, 1,
       "failed to connect: noise handshake failed: failed to verify server cert: "},
      {"connect --store " + paired.string() + " --root-key abc", 2, "--root-key needs 64 hex digits"},
  };
  for (const Case& c : cases) {
    RunResult r = RunWacli(c.args, dir_ / "stderr.txt");
    EXPECT_EQ(r.exit_code, c.code) << c.args << "\n" << r.errors;
    EXPECT_NE(r.errors.find(c.text), std::string::npos) << r.errors;
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace
