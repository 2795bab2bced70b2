/*
 * Exercises the .env parser directly through ParseDotenv and DotenvLookup, then the configuration
 * built on that format through SaveConfig and GetConfig. The parser tests work on strings in
 * memory, while the Config tests use the relative path ".env", so each declares a TempWorkDir
 * before touching the file. The central rule is the round trip: what SaveConfig writes, GetConfig
 * must return unchanged, whatever quoting, escaping or expansion the parser applies. Syntax errors
 * fail the whole read, whereas a bad operator setting only falls back to its default and is listed
 * in Invalid.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "app/dotenv.h"
#include "test_util.h"
#include "tests/expect_ok.h"
#include "util/format.h"

namespace app {
namespace {

using testing::ReadFile;
using testing::TempWorkDir;
using testing::WriteFile;

// A '#' starts a comment only after white space, so "pa#ss" and "#abc" stay whole while " #abc"
// reads as empty. Double quotes decode escapes and expand variables, single quotes do neither, and
// a bare value expands variables but keeps backslash-n as two characters. In the longest case the
// text "\\$ABC\$ABC\"" with ABC=1 gives a backslash, then 1, then a literal $ABC, then a quote.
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
      {"A= #abc\n", "A", ""},
      {"A=\t# abc\n", "A", ""},
      {"A=#abc\n", "A", "#abc"},
      {"A=\n", "A", ""},
      {"ABC=1\nA=\"\\\\$ABC\\$ABC\\\"\"\n", "A", "\\1$ABC\""},
      {"ABC=1\nA=\\${ABC}\n", "A", "${ABC}"},
  };
  for (const auto& c : cases) {
    auto r = ParseDotenv(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    // The lookup gives an empty string both for an absent key and for a key with an empty value,
    // and the last of several duplicates wins.
    EXPECT_EQ(DotenvLookup(*r, c.key), c.want) << c.text;
  }
}

TEST(Dotenv, UnterminatedQuoteIsRejected) {
  for (const char* text : {"A=\"open\nB=2\n", "A='open\n"}) {
    auto r = ParseDotenv(text);
    ASSERT_FALSE(r.ok()) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test; the name and
    // line number that follow are left to the next test.
    EXPECT_EQ(r.error().Message().rfind("unterminated quoted value ", 0), 0u) << r.error().Message();
  }
}

TEST(Dotenv, ErrorsNeverRepeatTheValue) {
  // The error text reaches the log list and the log file; the value may be
  // the database password.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"A=1\nDIVARADI_PASSWORD_IRS=\"s3cr3t-pw\nB=2\n",
       "unterminated quoted value for DIVARADI_PASSWORD_IRS on line 2"},
      {"DIVARADI_PASSWORD_IRS='s3cr3t-pw",
       "unterminated quoted value for DIVARADI_PASSWORD_IRS on line 1"},
      {"DIVARADI_PASSWORD_IRS=\"s3cr3t-pw\\\"",
       "unterminated quoted value for DIVARADI_PASSWORD_IRS on line 1"},
      {"A=1\ns3cr3t-pw\n", "unexpected text on line 2: expected KEY=value"},
      {"PASS WORD=s3cr3t-pw\n",
       "unexpected character \" \" in variable name \"PASS WORD\" on line 1"},
      {"=s3cr3t-pw\n", "missing variable name on line 1"},
  };
  for (const auto& c : cases) {
    auto r = ParseDotenv(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
    // Checked apart from the exact text, so that editing an expected message to include the value
    // would still fail.
    EXPECT_EQ(r.error().Message().find("s3cr3t"), std::string::npos) << r.error().Message();
  }
}

TEST(Dotenv, ExpansionIsBounded) {
  // Every line doubles the one before: 2^64 bytes at the end. The values
  // up to V15 add 16 * (2^16 - 2) bytes, V16 passes the bound.
  std::string text = "V0=0123456789abcdef\n";
  // The doubled braces are format escapes: for i = 1 the line is V1=$V0${V0}, which covers both
  // reference forms.
  for (int i = 1; i <= 60; ++i) text += fmt::format("V{}=$V{}${{V{}}}\n", i, i - 1, i - 1);
  auto r = ParseDotenv(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            fmt::format("expanding variables in V16 exceeds {} bytes", kMaxDotenvExpansion));

  // Growth up to the bound is fine.
  std::string small = "V0=0123456789abcdef\n";
  // V8 is 16 * 2^8 = 4096 bytes, and V1 to V8 together expand to 16 * (2^9 - 2) = 8160 bytes, far
  // below the total reached by V15 above.
  for (int i = 1; i <= 8; ++i) small += fmt::format("V{}=$V{}$V{}\n", i, i - 1, i - 1);
  auto ok = ParseDotenv(small);
  ASSERT_OK(ok);
  EXPECT_EQ(DotenvLookup(*ok, "V8").size(), 16u << 8);
}

// Random texts made of the characters the parser gives a meaning to, plus
// a few large hostile shapes: every one is parsed or rejected, never
// crashes, hangs or grows without bound.
TEST(Dotenv, HostileInputsAreParsedOrRejected) {
  // The short literal with embedded NULs is built with an explicit length of 7, because
  // construction from a plain C string would stop at the first NUL.
  std::vector<std::string> inputs = {
      std::string(100000, '$'),
      std::string(100000, '\\'),
      std::string(100000, '"'),
      "A=" + std::string(100000, '{'),
      "A=\"" + std::string(99999, '\\'),
      "A=x\n" +
          [] {
            // Each round mixes both reference forms, an undefined name and a "${" that runs into
            // the next round's text.
            std::string s = "B=";
            for (int i = 0; i < 50000; ++i) s += "${A}$A$NOPE${";
            return s;
          }(),
      [] {
        // 20000 keys followed by 20000 references to an undefined name: a linear search per
        // reference would cost 4 * 10^8 key comparisons.
        std::string s;
        for (int i = 0; i < 20000; ++i) s += fmt::format("K{}=v\n", i);
        s += "Z=";
        for (int i = 0; i < 20000; ++i) s += "$MISSING";
        return s + "\n";
      }(),
      std::string("A=\0\"\0\n\0", 7),
      "export",
      "export =",
      "\xff\xfe=\x80",
  };
  // The fixed seed gives the same texts on every run, so a failure can be reproduced. Taking
  // remainders of the raw output avoids the standard distributions, whose results differ between
  // libraries.
  std::mt19937 rng(20261215);
  const std::string alphabet = "AB_$ {}\\\"'#=\n\r\tx0";
  for (int n = 0; n < 3000; ++n) {
    // Lengths run from 0 to 79, so the empty text can occur too.
    std::string s(rng() % 80, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    inputs.push_back(std::move(s));
  }
  for (const auto& text : inputs) {
    auto r = ParseDotenv(text);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().Message().empty());
      continue;
    }
    size_t total = 0;
    for (const auto& e : *r) {
      EXPECT_FALSE(e.key.empty());
      total += e.value.size();
    }
    // Literal bytes of a value come from the text itself and the rest from expansion, so the sum
    // of both limits bounds the result.
    EXPECT_LE(total, text.size() + kMaxDotenvExpansion);
  }
}

TEST(Config, FirstReadWritesDefaultsWithOwnerOnlyMode) {
  TempWorkDir dir;
  auto c = GetConfig();
  ASSERT_OK(c);
  EXPECT_EQ(*c, DefaultConfig());
  // Only the seven connection settings appear; operator settings that still have their defaults
  // are left out of the file.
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
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, SaveTightensModeOfAnExistingFile) {
  TempWorkDir dir;
  WriteFile(".env", "x");
  // Set explicitly so that the file starts out readable by others. A mode passed when opening a
  // file applies only on creation, so saving over this one has to change the mode itself.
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
  // The file must hold a backslash and an 'n' here, followed by the real line feed that ends the
  // entry.
  EXPECT_NE(ReadFile(".env").find("DIVARADI_PESANPROSES=Baris satu\\nBaris dua\n"), std::string::npos);
  auto read = GetConfig();
  ASSERT_OK(read);
  EXPECT_EQ(*read, in);
}

TEST(Config, EveryValueReadsBackAsSaved) {
  // A line feed and a literal backslash-n are both in the list, so they need different written
  // forms or one would read back as the other. The references to DIVARADI_USERTERMINAL name the
  // first key written, so an unescaped one would expand in the later fields.
  const std::string values[] = {
      "",
      "plain",
      "\"starts with a quote",
      "\"fully quoted\"",
      "'single'",
      "abc #def",
      "#lead",
      "a$ABC",
      "${DIVARADI_USERTERMINAL}",
      "$DIVARADI_USERTERMINAL",
      "back\\slash",
      "literal \\n, not a line break",
      "trailing backslash\\",
      "\\$ABC",
      "two\nlines",
      "\nleading line break",
      "  padded  ",
      "\ttab",
      "cr\r\nlf",
      "q\"uote and 'apostrophe'",
      "mix # $X \\ \" ' = \\\" \\$",
      "h\xc3\xa9llo \xe2\x9c\x93",
  };
  for (const auto& v : values) {
    TempWorkDir dir;
    // In every field, so values also meet the keys written before them.
    Config in{v, v, v, v, v, v, v};
    ASSERT_OK(SaveConfig(in));
    auto read = GetConfig();
    ASSERT_OK(read) << v;
    EXPECT_EQ(*read, in) << "value " << v << " file:\n" << ReadFile(".env");
  }
}

TEST(Config, FilesOfEarlierVersionsReadTheSame) {
  // Bare values with line feeds as backslash + 'n', as earlier versions
  // wrote every value.
  TempWorkDir dir;
  WriteFile(".env",
            "DIVARADI_USERTERMINAL=rezavarevizuvu\n"
            "DIVARADI_PESANPROSES=Baris satu\\nBaris dua\n"
            "DIVARADI_ALAMAT_IRS=localhost\n"
            "DIVARADI_PORT_IRS=3307\n"
            "DIVARADI_USERNAME_IRS=irs\n"
            "DIVARADI_PASSWORD_IRS=pa#ss\n"
            "DIVARADI_NAMA_IRS=avr\n");
  auto read = GetConfig();
  ASSERT_OK(read);
  // The parser leaves a bare backslash-n alone, as ValueRules shows, so turning it into a line
  // feed is up to the configuration reader.
  EXPECT_EQ(read->PesanProses, "Baris satu\nBaris dua");
  EXPECT_EQ(read->PasswordIrs, "pa#ss");
  EXPECT_EQ(read->NamaIrs, "avr");
}

// Once the file exists, absent connection keys read as empty rather than taking the values of
// DefaultConfig.
TEST(Config, MissingKeysAreEmptyAndExtraKeysIgnored) {
  TempWorkDir dir;
  WriteFile(".env", "DIVARADI_USERTERMINAL=t1\nOTHER=zzz\n");
  auto c = GetConfig();
  ASSERT_OK(c);
  EXPECT_EQ(c->UserTerminal, "t1");
  EXPECT_EQ(c->PesanProses, "");
  EXPECT_EQ(c->NamaIrs, "");
}

// The valid first line does not yield a partial configuration.
TEST(Config, BrokenFileGivesTheError) {
  TempWorkDir dir;
  WriteFile(".env", "DIVARADI_USERTERMINAL=t1\nDIVARADI_PASSWORD_IRS=\"oops\n");
  auto c = GetConfig();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("unterminated quoted value"), std::string::npos);
}

TEST(Config, OperatorSettingsAreWrittenOnlyWhenChangedAndReadBack) {
  TempWorkDir dir;
  Config in = DefaultConfig();
  ASSERT_OK(SaveConfig(in));
  // Kept as the expected prefix: the changed operator settings must follow these seven lines
  // without altering them.
  const std::string seven = ReadFile(".env");
  in.LogTrafik = false;
  in.BatasKirim = 10;
  in.VersiClient = "2.3000.1099999999";
  in.StartOtomatis = true;
  in.SaatTutup = kSaatTutupTray;
  ASSERT_OK(SaveConfig(in));
  EXPECT_EQ(ReadFile(".env"), seven +
                                  "DIVARADI_LOG_TRAFIK=0\n"
                                  "DIVARADI_BATAS_KIRIM=10\n"
                                  "DIVARADI_VERSI_CLIENT=2.3000.1099999999\n"
                                  "DIVARADI_START_OTOMATIS=1\n"
                                  "DIVARADI_SAAT_TUTUP=tray\n");
  auto read = GetConfig();
  ASSERT_OK(read);
  EXPECT_EQ(*read, in);

  // The seven-value form (the settings of the connection) keeps them.
  ASSERT_OK(SaveConfig("t2", in.PesanProses, in.AlamatIrs, in.PortIrs, in.UsernameIrs,
                       in.PasswordIrs, in.NamaIrs));
  // This overload takes no operator settings, so the values checked below must survive from the
  // previous save.
  read = GetConfig();
  ASSERT_OK(read);
  EXPECT_EQ(read->UserTerminal, "t2");
  EXPECT_EQ(read->BatasKirim, 10);
  EXPECT_EQ(read->VersiClient, "2.3000.1099999999");
  EXPECT_TRUE(read->StartOtomatis);
}

// The limit is tried with a negative number, a word and a number too large for 32 bits; the
// version with two parts instead of three and with a leading letter.
TEST(Config, InvalidOperatorSettingsFallBackToDefaultsAndAreNamed) {
  struct Case {
    const char* line;
    const char* key;
  } cases[] = {
      {"DIVARADI_BATAS_KIRIM=-5", "DIVARADI_BATAS_KIRIM"},
      {"DIVARADI_BATAS_KIRIM=sepuluh", "DIVARADI_BATAS_KIRIM"},
      {"DIVARADI_BATAS_KIRIM=99999999999", "DIVARADI_BATAS_KIRIM"},
      {"DIVARADI_VERSI_CLIENT=2.3000", "DIVARADI_VERSI_CLIENT"},
      {"DIVARADI_VERSI_CLIENT=v2.3.4", "DIVARADI_VERSI_CLIENT"},
      {"DIVARADI_LOG_TRAFIK=mungkin", "DIVARADI_LOG_TRAFIK"},
      {"DIVARADI_START_OTOMATIS=2", "DIVARADI_START_OTOMATIS"},
      {"DIVARADI_SAAT_TUTUP=minimize", "DIVARADI_SAAT_TUTUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempWorkDir dir;
    WriteFile(".env", std::string("DIVARADI_USERTERMINAL=t1\n") + c.line + "\n");
    auto read = GetConfig();
    ASSERT_OK(read);
    EXPECT_EQ(read->UserTerminal, "t1");
    const Config d;
    EXPECT_EQ(read->BatasKirim, d.BatasKirim);
    EXPECT_EQ(read->VersiClient, d.VersiClient);
    EXPECT_EQ(read->LogTrafik, d.LogTrafik);
    EXPECT_EQ(read->StartOtomatis, d.StartOtomatis);
    EXPECT_EQ(read->SaatTutup, d.SaatTutup);
    // Exactly one entry: the operator settings absent from the file take their defaults without
    // being reported.
    ASSERT_EQ(read->Invalid.size(), 1u);
    EXPECT_EQ(read->Invalid[0].rfind(fmt::format("Pengaturan {} tidak valid: ", c.key), 0), 0u)
        << read->Invalid[0];
  }
  TempWorkDir dir;
  // The accepted side of the same rules: padding is trimmed, "tidak" and "ya" work as false and
  // true, and 0 is a valid limit although -5 is not.
  WriteFile(".env", "DIVARADI_LOG_TRAFIK= tidak \nDIVARADI_START_OTOMATIS=ya\nDIVARADI_BATAS_KIRIM=0\n");
  auto read = GetConfig();
  ASSERT_OK(read);
  EXPECT_FALSE(read->LogTrafik);
  EXPECT_TRUE(read->StartOtomatis);
  EXPECT_EQ(read->BatasKirim, 0);
  EXPECT_TRUE(read->Invalid.empty());
}

// Only a missing file leads to defaults being written; one that exists but cannot be read must
// give an error.
TEST(Config, UnreadableFileIsReported) {
  TempWorkDir dir;
  std::filesystem::create_directory(".env");  // exists, but cannot be read as a file
  EXPECT_FALSE(GetConfig().ok());
}

}  // namespace
}  // namespace app
