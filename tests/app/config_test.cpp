#include "app/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/dotenv.h"
#include "test_util.h"
#include "tests/expect_ok.h"

namespace app {
namespace {

using testing::ReadFile;
using testing::TempWorkDir;
using testing::WriteFile;

TEST(Dotenv, ValueRules) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;
  } cases[] = {
      {"A=  padded value \t\n", "A", "padded value"},
      {"A=pass #comment\n", "A", "pass"},
      {"A=pa#ss\n", "A", "pa#ss"},
      {"A=x$ABC\n", "A", "x"},
      {"ABC=1\nA=x$ABC-${ABC}\n", "A", "x1-1"},
      {"A=x\\$ABC\n", "A", "x$ABC"},
      {"A=\"quoted # not comment\"\n", "A", "quoted # not comment"},
      {"A=\"line\\nbreak\"\n", "A", "line\nbreak"},
      {"A='single $ABC \\n'\n", "A", "single $ABC \\n"},
      {"A=unquoted\\nkept\n", "A", "unquoted\\nkept"},
      {"# comment\n\nexport A=1\n", "A", "1"},
      {"A=1\r\nB=2\r\n", "A", "1"},
      {"A=1\nA=2\n", "A", "2"},
      {"B=1\n", "A", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseDotenv(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(DotenvLookup(*r, c.key), c.want) << c.text;
  }
}

TEST(Dotenv, UnterminatedQuoteIsRejected) {
  for (const char* text : {"A=\"open\nB=2\n", "A='open\n"}) {
    auto r = ParseDotenv(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message().rfind("unterminated quoted value ", 0), 0u) << r.error().Message();
  }
}

TEST(Config, FirstReadWritesDefaultsWithOwnerOnlyMode) {
  TempWorkDir dir;
  auto c = GetConfig();
  ASSERT_OK(c);
  EXPECT_EQ(*c, DefaultConfig());
  EXPECT_EQ(ReadFile(".env"),
            "DIVARADI_USERTERMINAL=rezavarevizuvu\n"
            "DIVARADI_PESANPROSES=Pesan anda sedang diproses...\n"
            "DIVARADI_ALAMAT_IRS=localhost\n"
            "DIVARADI_PORT_IRS=3307\n"
            "DIVARADI_USERNAME_IRS=irs\n"
            "DIVARADI_PASSWORD_IRS=k9vl2wq\n"
            "DIVARADI_NAMA_IRS=avr\n");
  struct stat st;
  ASSERT_EQ(stat(".env", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, SaveTightensModeOfAnExistingFile) {
  TempWorkDir dir;
  WriteFile(".env", "x");
  chmod(".env", 0644);
  ASSERT_OK(SaveConfig(DefaultConfig()));
  struct stat st;
  ASSERT_EQ(stat(".env", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, RoundTripOfLineBreaksSpacesCommentsAndDollars) {
  TempWorkDir dir;
  Config in = DefaultConfig();
  in.PesanProses = "Baris satu\nBaris dua";
  in.UserTerminal = "  padded  ";
  in.PasswordIrs = "abc #def";
  in.UsernameIrs = "u$ABC";
  ASSERT_OK(SaveConfig(in));
  EXPECT_NE(ReadFile(".env").find("DIVARADI_PESANPROSES=Baris satu\\nBaris dua\n"), std::string::npos);
  auto read = GetConfig();
  ASSERT_OK(read);
  const Config& out = *read;
  EXPECT_EQ(out.PesanProses, "Baris satu\nBaris dua");
  EXPECT_EQ(out.UserTerminal, "padded");
  EXPECT_EQ(out.PasswordIrs, "abc");
  EXPECT_EQ(out.UsernameIrs, "u");
}

TEST(Config, MissingKeysAreEmptyAndExtraKeysIgnored) {
  TempWorkDir dir;
  WriteFile(".env", "DIVARADI_USERTERMINAL=t1\nOTHER=zzz\n");
  auto c = GetConfig();
  ASSERT_OK(c);
  EXPECT_EQ(c->UserTerminal, "t1");
  EXPECT_EQ(c->PesanProses, "");
  EXPECT_EQ(c->NamaIrs, "");
}

TEST(Config, BrokenFileGivesTheError) {
  TempWorkDir dir;
  WriteFile(".env", "DIVARADI_USERTERMINAL=t1\nDIVARADI_PASSWORD_IRS=\"oops\n");
  auto c = GetConfig();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("unterminated quoted value"), std::string::npos);
}

TEST(Config, UnreadableFileIsReported) {
  TempWorkDir dir;
  std::filesystem::create_directory(".env");  // exists, but cannot be read as a file
  EXPECT_FALSE(GetConfig().ok());
}

}  // namespace
}  // namespace app
