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
#include "tests/tools/tool_processes.h"
#include "types/jid.h"

namespace {

using namespace toolproc;

class WacliConnect : public WasimTest {
 protected:
  // Placing the file under dir_ means TearDown deletes it together with the test's folder.
  fs::path MakeStore(const std::string& name, const std::optional<types::JID>& jid) {
    return MakeDeviceStore(dir_ / name, jid);
  }
};

TEST_F(WacliConnect, LogsInAStoredDevice) {
  // Device 3 of this user is what the printed JID shows as ":3"; the login payload checked below
  // carries the same two numbers separately.
  const types::JID jid = types::NewADJID("6281234567890", 0, 3);
  fs::path file = MakeStore("wa.db", jid);
  RunResult r = RunWacli("connect --store " + file.string() + " --service " + url_ + " --root-key " + root_key_ +
                         " --timeout 20",
                         dir_ / "stderr.txt");
  ASSERT_EQ(r.exit_code, 0) << r.output << r.errors;
  EXPECT_EQ(r.output, "logged in as 6281234567890:3@s.whatsapp.net (6281234567890@lid)\n");

  // RunWacli has returned, so wacli has exited; this reads wasim's own account of the same login
  // and blocks until that line arrives.
  auto login = wasim_.Next("login");
  ASSERT_TRUE(login.is_object());
  EXPECT_EQ(login["login"], "login");
  EXPECT_EQ(login["username"].get<uint64_t>(), 6281234567890ull);
  EXPECT_EQ(login["device"].get<int>(), 3);

  // The LID from the login answer was saved with the device.
  auto c = store::sqlstore::Container::New(util::Context::Background(), "sqlite3", DSN(file));
  // MakeDeviceStore sets no LID, and the wacli process is gone, so a LID found by opening the file
  // afresh can only have come from what that run wrote.
  ASSERT_TRUE(c.ok());
  auto dev = (*c)->GetFirstDevice(util::Context::Background());
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ((*dev)->GetLID(), types::NewJID("6281234567890", types::kHiddenUserServer));
  EXPECT_OK((*c)->Close());
}

TEST_F(WacliConnect, RefusesWhatCannotLogIn) {
  fs::path paired = MakeStore("paired.db", types::NewADJID("628111", 0, 1));
  fs::path unpaired = MakeStore("unpaired.db", std::nullopt);
  // 64 hex digits pass the format check that "abc" fails in the last case, so this key gets as far
  // as the handshake and is refused there.
  const std::string other_root(64, '1');
  struct Case {
    std::string args;
    int code;
    std::string text;
  };
  // Code 1 stands for a run that failed, code 2 for arguments that were refused. The last case
  // leaves out --service because the key's format is refused first.
  const Case cases[] = {
      {"connect --store " + unpaired.string() + " --service " + url_ + " --root-key " + root_key_, 1,
       "the store has no paired device; pair one first"},
      {"connect --store " + paired.string() + " --service " + url_ + " --root-key " + other_root, 1,
       "failed to connect: noise handshake failed: failed to verify server cert: "},
      {"connect --store " + paired.string() + " --root-key abc", 2, "--root-key needs 64 hex digits"},
  };
  // The shell's "2>" truncates stderr.txt on each run, so no case sees the errors of the one
  // before.
  for (const Case& c : cases) {
    RunResult r = RunWacli(c.args, dir_ / "stderr.txt");
    EXPECT_EQ(r.exit_code, c.code) << c.args << "\n" << r.errors;
    EXPECT_NE(r.errors.find(c.text), std::string::npos) << r.errors;
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace
