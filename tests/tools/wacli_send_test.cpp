// wacli send against a separately started wasim whose simulated user reads
// the message.
#include <gtest/gtest.h>

#include "tests/tools/tool_processes.h"

namespace {

using namespace toolproc;

// Runs wacli as a child process against the service of the base fixture, whose url_ and root_key_
// go into the arguments of each run. The store is a parameter so that one test can use several.
class WacliSend : public WasimTest {
 protected:
  std::string ServiceArgs(const fs::path& store) const {
    return " --store " + store.string() + " --service " + url_ + " --root-key " + root_key_ +
           " --timeout 20";
  }

};

TEST_F(WacliSend, SimulatedUserReadsTheText) {
  fs::path store = MakeDeviceStore(dir_ / "wa.db", types::NewADJID("6281234567890", 0, 3));
  wasim_.Send({{"cmd", "add_user"}, {"user", "6285555"}, {"devices", {0, 2}}});
  // Waiting for the reply makes sure the user exists before wacli looks up its devices.
  ASSERT_TRUE(wasim_.Next("user_added").is_object());

  RunResult r = RunWacli("send 6285555 'halo dunia'" + ServiceArgs(store), dir_ / "stderr.txt");
  ASSERT_EQ(r.exit_code, 0) << r.output << r.errors;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(r.output.rfind("sent 3EB0", 0), 0u) << r.output;
  // "sent " takes 5 characters, so the ID starts at index 5; its 22 characters are 3EB0 and 18
  // more.
  const std::string id = r.output.substr(5, 22);
  EXPECT_NE(r.output.find(" at 20"), std::string::npos) << r.output;

  std::set<std::string> devices;
  // One copy is expected for each device, in no fixed order. Collecting names in a set also
  // catches a device served twice, since the set would then hold one name instead of two.
  for (int i = 0; i < 2; ++i) {
    auto got = wasim_.Next("received");
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["id"], id);
    EXPECT_EQ(got["text"], "halo dunia");
    // The first message to a device without a Signal session is a pre-key message.
    EXPECT_EQ(got["type"], "pkmsg");
    EXPECT_FALSE(got.contains("error")) << got.dump();
    devices.insert(got["device"].get<std::string>());
  }
  EXPECT_EQ(devices, (std::set<std::string>{"6285555@s.whatsapp.net", "6285555:2@s.whatsapp.net"}));
}

TEST_F(WacliSend, EveryMemberDeviceOfAGroupReadsTheText) {
  fs::path store = MakeDeviceStore(dir_ / "wa.db", types::NewADJID("6281234567890", 0, 3));
  // A failed ASSERT inside a helper leaves only that helper; this macro ends the test as well.
  ASSERT_NO_FATAL_FAILURE(AddUser("6285555", {0, 2}));
  ASSERT_NO_FATAL_FAILURE(AddUser("6281234567890", {0}));  // the account's phone
  wasim_.Send({{"cmd", "add_group"},
               {"group", "120363000000000001@g.us"},
               {"members", {"6281234567890@s.whatsapp.net", "6285555@s.whatsapp.net"}}});
  ASSERT_TRUE(wasim_.Next("group_added").is_object());

  RunResult r = RunWacli("send 120363000000000001@g.us 'halo grup'" + ServiceArgs(store),
                         dir_ / "stderr.txt");
  ASSERT_EQ(r.exit_code, 0) << r.output << r.errors;
  ASSERT_EQ(r.output.rfind("sent 3EB0", 0), 0u) << r.output;
  const std::string id = r.output.substr(5, 22);
  std::set<std::string> devices;
  // Two devices of 6285555 and the account's own phone make three copies. The sending device,
  // number 3, gets none.
  for (int i = 0; i < 3; ++i) {
    auto got = wasim_.Next("received");
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["id"], id);
    EXPECT_EQ(got["text"], "halo grup");
    EXPECT_EQ(got["group"], "120363000000000001@g.us");
    EXPECT_FALSE(got.contains("error")) << got.dump();
    devices.insert(got["device"].get<std::string>());
  }
  EXPECT_EQ(devices, (std::set<std::string>{"6285555@s.whatsapp.net", "6285555:2@s.whatsapp.net",
                                            "6281234567890@s.whatsapp.net"}));
}

TEST_F(WacliSend, FailuresExitNonZero) {
  fs::path paired = MakeDeviceStore(dir_ / "paired.db", types::NewADJID("6281234567890", 0, 3));
  // With nullopt the store exists but holds no paired device.
  fs::path unpaired = MakeDeviceStore(dir_ / "unpaired.db", std::nullopt);
  struct Case {
    std::string args;
    int code;
    std::string text;
  };
  // Code 2 is for a recipient that does not parse, here one with two colons. Code 1 covers a
  // missing pairing and recipients that parse but are refused when sending.
  const Case cases[] = {
      {"send 6285555 hi" + ServiceArgs(unpaired), 1,
       "the store has no paired device; pair one first"},
      {"send 6285555:4@s.whatsapp.net hi" + ServiceArgs(paired), 1,
       "failed to send: message recipient must be a user JID with no device part"},
      {"send 6285555@c.us hi" + ServiceArgs(paired), 1,
       "failed to send: can't send message to unknown server c.us"},
      {"send 1:2:3@s.whatsapp.net hi" + ServiceArgs(paired), 2, "invalid recipient"},
  };
  for (const Case& c : cases) {
    RunResult r = RunWacli(c.args, dir_ / "stderr.txt");
    EXPECT_EQ(r.exit_code, c.code) << c.args << "\n" << r.errors;
    EXPECT_NE(r.errors.find(c.text), std::string::npos) << r.errors;
    // The reason goes to the error output alone; no "sent" line may appear for a failed run.
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace
