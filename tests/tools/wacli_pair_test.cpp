// wacli pair against wasim's simulated phone, each its own process, with a
// real device store file; and the terminal drawing of QR codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/sqlstore/container.h"
#include "tests/expect_ok.h"
#include "tests/tools/tool_processes.h"
#include "tools/wacli/qr_terminal.h"
#include "types/jid.h"

namespace {

namespace fs = std::filesystem;

// Reads a drawing back into modules: each character holds two rows.
std::vector<std::vector<bool>> Undraw(const std::string& drawing, size_t rows) {
  std::vector<std::vector<bool>> modules;
  size_t pos = 0;
  while (pos < drawing.size()) {
    // Each line of the drawing has to end in a newline, because the search for the next line
    // resumes just past the one found here.
    size_t end = drawing.find('\n', pos);
    std::string line = drawing.substr(pos, end - pos);
    pos = end + 1;
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      // True stands for a dark module. Light ones are drawn as ink, so a space is dark in both
      // rows.
      if (line[i] == ' ') {
        top.push_back(true);
        bottom.push_back(true);
        ++i;
        continue;
      }
      // The block characters take three bytes each in UTF-8. A lower half block inks the bottom
      // row, leaving the top dark; an upper half block does the reverse; a full block makes both
      // light.
      const std::string ch = line.substr(i, 3);
      i += 3;
      top.push_back(ch == "\u2584");
      bottom.push_back(ch == "\u2580");
    }
    modules.push_back(top);
    // With an odd row count the last line's lower half is padding. For 5 rows, lines one and two
    // give 4, the third adds row 5, and its bottom is dropped.
    if (modules.size() < rows) modules.push_back(bottom);
  }
  return modules;
}

TEST(QRTerminalTest, HalfBlocksDrawTwoModuleRowsPerLine) {
  auto modules = wacli::QRModules("2@abc,noise,identity,secret", 2);
  ASSERT_OK(modules.error());
  const size_t size = modules->size();
  ASSERT_EQ(size % 2, 1u);  // QR sizes are odd: the last line has one row
  // The quiet zone is light.
  EXPECT_FALSE((*modules)[0][0]);
  EXPECT_FALSE((*modules)[1][size - 1]);
  // The finder pattern's corner is dark.
  EXPECT_TRUE((*modules)[2][2]);
  const std::string drawing = wacli::DrawHalfBlocks(*modules);
  // Rounds up for the odd last row: 29 rows take 15 lines.
  EXPECT_EQ(static_cast<size_t>(std::count(drawing.begin(), drawing.end(), '\n')), (size + 1) / 2);
  EXPECT_EQ(Undraw(drawing, size), *modules);
}

// SQLite does not enforce foreign keys on a connection by default, so the DSN asks for it.
std::string DSN(const fs::path& file) { return "file:" + file.string() + "?_foreign_keys=on"; }

TEST(WacliPair, PairsANewStoreWhenThePhoneScansThePrintedText) {
  const fs::path dir = fs::temp_directory_path() / ("wacli_pair_" + std::to_string(getpid()));
  fs::create_directories(dir);
  toolproc::WasimProcess wasim;
  ASSERT_TRUE(wasim.Start());
  // The URL and root key for the command line come from this event, so it has to arrive before
  // wacli starts.
  auto listening = wasim.Next("listening");
  ASSERT_TRUE(listening.is_object());
  const fs::path store_file = dir / "wa.db";
  const std::string cmd =
      std::string(WACLI_PATH) + " pair --print-text --store " + store_file.string() +
      " --service " + listening["url"].get<std::string>() + " --root-key " +
      listening["root_key"].get<std::string>() + " --timeout 20 2>" + (dir / "stderr.txt").string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output, qr_text;
  char buf[8192];
  // Runs until wacli closes its output. Only the first line starting with "2@" is scanned; any
  // later code is just collected in output.
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    output += line;
    if (qr_text.empty() && line.rfind("2@", 0) == 0) {
      qr_text = line.substr(0, line.size() - 1);
      wasim.Send({{"cmd", "scan"}, {"qr", qr_text}});
    }
  }
  // pclose waits for wacli to exit, so the store is opened below after its writer has gone.
  // WEXITSTATUS has meaning only when WIFEXITED holds.
  const int status = pclose(p);
  ASSERT_FALSE(qr_text.empty()) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  auto paired = wasim.Next("paired");
  ASSERT_TRUE(paired.is_object());
  EXPECT_EQ(paired["jid"], "6281234567890:1@s.whatsapp.net");
  // The drawing comes before its text, and the outcome last.
  EXPECT_NE(output.find("\u2588"), std::string::npos);
  EXPECT_LT(output.find("\u2588"), output.find(qr_text));
  EXPECT_EQ(output.substr(output.rfind("paired as")),
            "paired as 6281234567890:1@s.whatsapp.net (123456789012345:1@lid)\n");

  auto c = store::sqlstore::Container::New(util::Context::Background(), "sqlite3", DSN(store_file));
  ASSERT_OK(c.error());
  auto dev = (*c)->GetFirstDevice(util::Context::Background());
  ASSERT_OK(dev.error());
  EXPECT_EQ((*dev)->GetJID(), types::NewADJID("6281234567890", 0, 1));
  EXPECT_NE((*dev)->Account, nullptr);
  EXPECT_OK((*c)->Close());
  fs::remove_all(dir);
}

}  // namespace
