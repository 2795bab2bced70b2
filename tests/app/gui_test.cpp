/*
 * Drives the main window, settings window and splash as a user would, with clicks and typed text,
 * and checks what they show and what reaches the .env file. The log lines, the gateway and its
 * status are shared by the whole process, so tests reset them before relying on them. Button
 * actions are waited for and the log list is refreshed by hand before its content is compared.
 * Where a start matters, SetStartWhatsapp swaps in a lambda that records whether the start got
 * that far and with which price route.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <thread>

#include "app/gateway.h"
#include "app/logs.h"
#include "app/status.h"
#include "app/ui/card.h"
#include "app/ui/log_list_model.h"
#include "app/ui/main_window.h"
#include "app/ui/qr_window.h"
#include "store/sqlstore/container.h"
#include "app/ui/settings_window.h"
#include "app/ui/splash.h"
#include "test_util.h"
#include "tests/expect_ok.h"

namespace app {
namespace {

using testing::ReadFile;
using testing::TempWorkDir;
using testing::WriteFile;

// Needs a QApplication that already exists when the tests run; the cast would be invalid for a
// plain QCoreApplication.
QApplication& App() { return *static_cast<QApplication*>(QCoreApplication::instance()); }

// Holds the working directory and the current main window of a test. TearDown runs before members
// are destroyed, so the window is gone before its directory is.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Instance().ClearForTest();
    Gateway::Instance().ResetForTest();
  }
  void TearDown() override {
    if (window_) {
      // Waits for running actions first, since one of them could still use the window after the
      // delete.
      window_->DrainActions();
      delete window_;
    }
    QCoreApplication::processEvents();
  }

  // The fixture tracks one window. A test that wants another must delete the first and clear
  // window_, or the pointer to it is overwritten and TearDown no longer deletes it.
  ui::MainWindow* Window() {
    window_ = new ui::MainWindow(App());
    window_->show();
    QCoreApplication::processEvents();
    return window_;
  }

  // Clicks a button of the main window and waits for its action.
  void Click(const char* name) {
    QTest::mouseClick(window_->button(name), Qt::LeftButton);
    // Once the action has ended, processEvents lets the window take in what was queued for this
    // thread meanwhile.
    window_->DrainActions();
    QCoreApplication::processEvents();
  }

  // What the list shows once it took in every line printed so far.
  std::vector<std::string> Shown() {
    std::vector<std::string> out;
    auto* model = window_->logList()->model();
    // Refreshes at once instead of waiting for the model's own, rate-limited refresh. kTextRole
    // then gives the bare line, without the time that the default role puts in front.
    static_cast<ui::LogListModel*>(model)->Refresh();
    for (int i = 0; i < model->rowCount(); ++i) {
      out.push_back(
          model->data(model->index(i, 0), ui::LogListModel::kTextRole).toString().toStdString());
    }
    return out;
  }

  // The tests name .env, logs and wa.db by relative path, which resolves inside this directory.
  TempWorkDir dir_;
  ui::MainWindow* window_ = nullptr;
};

TEST_F(GuiTest, MainWindowLayout) {
  auto* w = Window();
  EXPECT_EQ(w->windowTitle(), "Quelba WhatsApp v1.4");
  EXPECT_EQ(w->size(), QSize(400, 600));
  std::vector<QPushButton*> buttons = {w->button("Start"), w->button("Stop"), w->button("Config"),
                                       w->button("Logout")};
  for (size_t i = 0; i < buttons.size(); ++i) {
    ASSERT_NE(buttons[i], nullptr);
    if (i > 0) {
      EXPECT_LT(buttons[i - 1]->x(), buttons[i]->x());  // left to right, one row
    }
    EXPECT_EQ(buttons[i]->y(), buttons[0]->y());
  }
  // y() is relative to the parent widget, so both positions are mapped to the window before they
  // are compared.
  EXPECT_GT(buttons[0]->mapTo(w, QPoint()).y(), w->logList()->mapTo(w, QPoint()).y());
  // Building the window reads (and so creates) the configuration file.
  EXPECT_TRUE(std::filesystem::exists(".env"));
}

TEST_F(GuiTest, StopAndLogoutBeforeStartOnlyLog) {
  Window();
  Click("Stop");
  Click("Logout");
  EXPECT_EQ(Shown(), (std::vector<std::string>{"WhatsApp Terhenti",
                                               "WhatsApp Belum Dijalankan, Silahkan Click Start"}));
}

TEST_F(GuiTest, StartWithBrokenConfig) {
  Window();
  // Broken only after the window was built, so the error comes from the click on Start and not
  // from the constructor.
  WriteFile(".env", "DIVARADI_USERTERMINAL=\"unterminated\n");
  Click("Start");
  auto shown = Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Gagal mengambil config");
  // rfind with position 0 tests for a prefix; the message may go on with details.
  EXPECT_EQ(shown[1].rfind("unterminated quoted value", 0), 0u) << shown[1];
  // Nothing of the unreadable file becomes active: the gateway still holds a default-constructed
  // Config.
  EXPECT_EQ(Gateway::Instance().ActiveConfig(), Config{});
}

TEST_F(GuiTest, BrokenConfigWhileBuildingTheWindowIsShownAndWritten) {
  WriteFile(".env", "DIVARADI_USERTERMINAL='open\n");
  Window();
  auto shown = Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("unterminated quoted value", 0), 0u);
  // Takes the first entry of logs, so the test does not depend on how the log file is named.
  std::string log = ReadFile(std::filesystem::directory_iterator("logs")->path());
  EXPECT_NE(log.find(" Error mengambil config: unterminated quoted value"), std::string::npos);
}

TEST_F(GuiTest, StartWithUnreachableDatabase) {
  Config c = DefaultConfig();
  c.AlamatIrs = "127.0.0.1";
  c.PortIrs = "1";
  ASSERT_OK(SaveConfig(c));
  Window();
  bool reached = false;
  // The flag must stay false: the start has to end at the failed connection, before WhatsApp is
  // reached.
  Gateway::Instance().SetStartWhatsapp([&](Gateway&) { reached = true; });
  Click("Start");
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Koneksi Database Gagal, Periksa Config"}));
  EXPECT_FALSE(reached);
}

TEST_F(GuiTest, StartWithTheTestDatabaseReadsThePriceRoute) {
  REQUIRE_TEST_DATABASE();
  Config c = testing::TestDbConfig(testing::Env("QUELBA_TEST_DB_NAME"));
  ASSERT_OK(SaveConfig(c));
  // A handle of the test's own, to fill the table the gateway will read. The database is named by
  // the environment and not made for this test, hence the DELETE both here and at the end.
  DbHandle db;
  ASSERT_TRUE(ConnectDatabase(db, c));
  ASSERT_OK(db->Exec("DELETE FROM info", {}));
  ASSERT_OK(db->Exec("INSERT INTO info VALUES ('rute-1'), ('rute-2')", {}));
  Window();
  std::string seen_route;
  // Reading the route inside the lambda also proves the order: it must be set before WhatsApp
  // starts.
  Gateway::Instance().SetStartWhatsapp([&](Gateway& g) { seen_route = g.JalurHarga(); });
  Click("Start");
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Koneksi Database Berhasil"}));
  EXPECT_EQ(seen_route, "rute-2");
  EXPECT_EQ(Gateway::Instance().ActiveConfig(), c);
  DbPool* first = Gateway::Instance().Database().get();
  // A second start reuses the live handle.
  Click("Start");
  EXPECT_EQ(Gateway::Instance().Database().get(), first);

  ASSERT_OK(db->Exec("INSERT INTO info VALUES (NULL)", {}));
  Click("Start");
  auto shown = Shown();
  EXPECT_EQ(shown.back(), "Gagal mengambil jalur harga");
  // The start goes on without a route. The change from "rute-2" to an empty text shows that the
  // lambda ran again.
  EXPECT_EQ(seen_route, "");
  ASSERT_OK(db->Exec("DELETE FROM info", {}));
}

TEST_F(GuiTest, SettingsWindowEditsTheFile) {
  Config c = DefaultConfig();
  // The line break must survive the trip through the .env file in both directions.
  c.PesanProses = "Baris 1\nBaris 2";
  ASSERT_OK(SaveConfig(c));
  ui::SettingsWindow w;
  w.show();
  EXPECT_EQ(w.windowTitle(), "Pengaturan");
  EXPECT_EQ(w.size(), QSize(500, 300));
  auto* tabs = w.findChild<QTabWidget*>("tabs");
  ASSERT_NE(tabs, nullptr);
  // The operator's settings follow the two tabs of the connection.
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0), "Settings");
  EXPECT_EQ(tabs->tabText(1), "IRS");
  EXPECT_EQ(tabs->tabText(2), "Gateway");
  EXPECT_EQ(w.pesanProses()->toPlainText(), "Baris 1\nBaris 2");
  EXPECT_EQ(w.password()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.password()->text(), "k9vl2wq");
  EXPECT_EQ(w.alamat()->text(), "localhost");

  // Cancelling must leave the file byte for byte as it was, even though a field was changed.
  const std::string before = ReadFile(".env");
  w.port()->setText("3999");
  QTest::mouseClick(w.findChild<QPushButton*>("Batal"), Qt::LeftButton);
  EXPECT_EQ(ReadFile(".env"), before);

  ui::SettingsWindow w2;
  w2.port()->setText("3999");
  w2.pesanProses()->setPlainText("Satu\nDua");
  QTest::mouseClick(w2.findChild<QPushButton*>("Simpan"), Qt::LeftButton);
  auto read = GetConfig();
  ASSERT_OK(read);
  const Config& saved = *read;
  EXPECT_EQ(saved.PortIrs, "3999");
  EXPECT_EQ(saved.PesanProses, "Satu\nDua");
  // This field was not touched in the window, so saving must carry over the value that was loaded.
  EXPECT_EQ(saved.UserTerminal, c.UserTerminal);
}

TEST_F(GuiTest, SettingsWindowWithBrokenFileStartsEmptyAndSavesACleanFile) {
  WriteFile(".env", "DIVARADI_NAMA_IRS=\"open\n");
  ui::SettingsWindow w;
  // After a failed read the fields are empty, not filled with the defaults. Saving replaces the
  // broken file, which GetConfig can then parse again.
  EXPECT_EQ(w.nama()->text(), "");
  EXPECT_EQ(w.userTerminal()->text(), "");
  w.nama()->setText("avr2");
  w.Save();
  auto read = GetConfig();
  ASSERT_OK(read);
  EXPECT_EQ(read->NamaIrs, "avr2");
}

TEST_F(GuiTest, SplashShowsTheCardThenHandsOver) {
  bool killed = false, ready = false;
  QWidget* splash = ui::ShowSplash(App(), [&] { ready = true; }, [&] { killed = true; });
  // Turns null when the widget is deleted, so the end of the splash can be checked without
  // touching a dangling pointer.
  QPointer<QWidget> guard(splash);
  // The second callback has run by the time ShowSplash returns, while the first one needs the
  // event loop and comes later.
  EXPECT_TRUE(killed);
  EXPECT_EQ(splash->size(), QSize(500, 220));
  EXPECT_TRUE(splash->windowFlags() & Qt::FramelessWindowHint);
  auto* card = splash->findChild<ui::Card*>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title(), "Quelba WhatsApp");
  EXPECT_FALSE(ready);
  QElapsedTimer t;
  t.start();
  while (!ready && t.elapsed() < 5000) QTest::qWait(20);
  EXPECT_TRUE(ready);
  EXPECT_GE(t.elapsed(), 800);
  // The widget may be deleted only after the ready callback, so the event loop gets a little more
  // time.
  QTest::qWait(50);
  EXPECT_TRUE(guard.isNull());  // closed and deleted
}

TEST_F(GuiTest, LogListShowsTheTimeAndStaysBounded) {
  Window();
  auto* model = window_->logList()->model();
  PrintLog("WhatsApp Terhenti");
  // Nobody calls Refresh here: the printed line has to reach the model through the running event
  // loop.
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 1; }, 5000));
  const QString shown = model->data(model->index(0, 0)).toString();
  // "HH:MM:SS " and the line's text unchanged.
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d WhatsApp Terhenti$").match(shown).hasMatch())
      << shown.toStdString();

  // A flood of lines from another thread while the window runs: it keeps
  // the newest few thousand, in order, and refreshes at a bounded rate
  // rather than once per line.
  int refreshes = 0;
  QObject::connect(static_cast<ui::LogListModel*>(model), &ui::LogListModel::RowsAppended,
                   [&] { ++refreshes; });
  QElapsedTimer t;
  t.start();
  std::thread flood([] {
    for (int i = 0; i < 100000; ++i) PrintLog("baris " + std::to_string(i));
  });
  // Waits in slices of 10 ms that keep the event loop running, so the model can refresh during the
  // flood and the time limit is checked between slices.
  while (!QTest::qWaitFor(
      [&] {
        return model->rowCount() > 0 &&
               model->data(model->index(model->rowCount() - 1, 0), ui::LogListModel::kTextRole)
                       .toString() == "baris 99999";
      },
      10)) {
    ASSERT_LT(t.elapsed(), 30000);
  }
  flood.join();
  const qint64 elapsed = t.elapsed();
  // One refresh per gap, plus two for the edges of the measured time. With a gap of 100 ms, a run
  // of 1000 ms would allow 10 + 2 = 12. The division holds only if the gap is counted in
  // milliseconds.
  EXPECT_LE(refreshes, elapsed / ui::LogListModel::kMinRefreshGap.count() + 2)
      << refreshes << " refreshes in " << elapsed << " ms";
  ASSERT_EQ(model->rowCount(), static_cast<int>(LogLines::kMaxLines));
  EXPECT_EQ(Shown().back(), "baris 99999");
  // The lines run from 0 to 99999 and the last kMaxLines of them stay. If that were 5000, the
  // oldest one shown would be "baris 95000".
  EXPECT_EQ(Shown().front(), "baris " + std::to_string(100000 - LogLines::kMaxLines));
  PrintLog("sesudahnya");
  EXPECT_EQ(model->rowCount(), static_cast<int>(LogLines::kMaxLines));
  // Shown refreshes the full model, so the new line comes in at the end and the count after it
  // must still be at the limit.
  EXPECT_EQ(Shown().back(), "sesudahnya");
  EXPECT_EQ(model->rowCount(), static_cast<int>(LogLines::kMaxLines));
}

TEST_F(GuiTest, StatusLineFollowsTheGatewayWithColourAndWords) {
  // Only this thread and the one below move or read it.
  auto now = std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(
      std::chrono::system_clock::now());
  GatewayStatus& st = GatewayStatus::Instance();
  // The clock owns a share of the time value, so it stays valid even if a failed assertion leaves
  // the test before the clock is reset.
  st.SetClock([now] { return now->load(); });
  st.Reset();
  Window();
  QLabel* line = window_->statusLine();
  ASSERT_NE(line, nullptr);
  // Below the log list, above the buttons.
  EXPECT_GT(line->mapTo(window_, QPoint()).y(), window_->logList()->mapTo(window_, QPoint()).y());
  EXPECT_LT(line->mapTo(window_, QPoint()).y(), window_->button("Start")->mapTo(window_, QPoint()).y());
  EXPECT_TRUE(line->text().startsWith("[PERHATIAN] WhatsApp: berhenti")) << line->text().toStdString();
  EXPECT_EQ(line->property("level").toString(), "PERHATIAN");

  // Changes from a relay thread reach the line without anyone asking.
  std::thread relay([&st] {
    st.SetPhone("6289900000001");
    st.SetWhatsApp(WaState::kConnected);
    st.DatabaseOk();
    st.Received();
    st.Sent();
    st.Sent();
  });
  relay.join();
  // The join guarantees that the changes are made; the event loop then brings them to the label on
  // this thread.
  QCoreApplication::processEvents();
  EXPECT_TRUE(line->text().startsWith("[OK] WhatsApp: terhubung sebagai +6289900000001"))
      << line->text().toStdString();
  EXPECT_TRUE(line->text().contains("masuk 1 · terkirim 2")) << line->text().toStdString();
  EXPECT_TRUE(line->styleSheet().contains("#e3f4e8")) << line->styleSheet().toStdString();

  st.DatabaseFailed();
  QCoreApplication::processEvents();
  EXPECT_EQ(line->property("level").toString(), "MASALAH");
  EXPECT_TRUE(line->styleSheet().contains("#fde2e1"));

  // The day ends: the window's clock tick shows the counters restarted.
  now->store(now->load() + std::chrono::hours(24));
  // Called directly instead of waiting for the window's timer. No message arrives in between, so
  // the date change alone must clear the counters.
  window_->RefreshStatus();
  EXPECT_TRUE(line->text().contains("masuk 0 · terkirim 0")) << line->text().toStdString();
  // The status object outlives this test, so later ones must not see the shifted time.
  st.SetClock(nullptr);
}

TEST_F(GuiTest, SettingsWindowValidatesTheOperatorSettings) {
  ASSERT_OK(SaveConfig(DefaultConfig()));
  const std::string before = ReadFile(".env");
  ui::SettingsWindow w;
  EXPECT_TRUE(w.logTrafik()->isChecked());
  EXPECT_EQ(w.batasKirim()->text(), "0");
  EXPECT_EQ(w.versiClient()->text(), "");
  EXPECT_FALSE(w.startOtomatis()->isChecked());

  // Each case has one bad value: a limit that is no number or is negative, then a version with two
  // parts or with a letter. The limit of 10 in the last two is valid, so the version must be the
  // key named.
  struct Case {
    const char* batas;
    const char* versi;
    const char* named;  // the key the problem names; null: saved
  } cases[] = {
      {"abc", "", "DIVARADI_BATAS_KIRIM"},
      {"-1", "", "DIVARADI_BATAS_KIRIM"},
      {"10", "2.3000", "DIVARADI_VERSI_CLIENT"},
      {"10", "2.x.1", "DIVARADI_VERSI_CLIENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.batas) + " / " + c.versi);
    w.batasKirim()->setText(c.batas);
    w.versiClient()->setText(c.versi);
    QTest::mouseClick(w.findChild<QPushButton*>("Simpan"), Qt::LeftButton);
    // A refused save writes nothing at all, not even the valid fields.
    EXPECT_EQ(ReadFile(".env"), before);
    EXPECT_FALSE(w.problem()->isHidden());
    EXPECT_TRUE(w.problem()->text().contains(c.named)) << w.problem()->text().toStdString();
  }
  w.batasKirim()->setText("10");
  // The surrounding spaces must be gone in the saved value.
  w.versiClient()->setText(" 2.3000.1099999999 ");
  w.logTrafik()->setChecked(false);
  w.startOtomatis()->setChecked(true);
  // Selects the entry by its stored value, independent of its label and position.
  w.saatTutup()->setCurrentIndex(w.saatTutup()->findData(QString(kSaatTutupTray)));
  EXPECT_TRUE(w.Save());
  // The message left by the last refused save must disappear after a successful one.
  EXPECT_TRUE(w.problem()->isHidden());
  auto read = GetConfig();
  ASSERT_OK(read);
  EXPECT_EQ(read->BatasKirim, 10);
  EXPECT_EQ(read->VersiClient, "2.3000.1099999999");
  EXPECT_FALSE(read->LogTrafik);
  EXPECT_TRUE(read->StartOtomatis);
  EXPECT_EQ(read->SaatTutup, kSaatTutupTray);
  EXPECT_EQ(read->UserTerminal, DefaultConfig().UserTerminal);
}

TEST_F(GuiTest, ClosingAsksOnceThenFollowsTheRememberedChoice) {
  // Without a tray (as under a bare X server) the window simply closes.
  Window();
  ASSERT_EQ(window_->tray(), nullptr);
  EXPECT_TRUE(window_->close());
  delete window_;
  // Cleared so that neither Window nor TearDown meets the deleted window.
  window_ = nullptr;

  Window();
  window_->UseTrayForTest();
  ASSERT_NE(window_->tray(), nullptr);
  EXPECT_TRUE(window_->tray()->toolTip().startsWith("[PERHATIAN]"));
  int asked = 0;
  // The first question is answered with cancel, the second with the tray and the remember box set.
  // A third would raise the counter and fail the checks below.
  window_->SetCloseAskerForTest([&](bool* remember) {
    ++asked;
    *remember = asked > 1;
    return asked == 1 ? ui::CloseChoice::kCancel : ui::CloseChoice::kKeepInTray;
  });
  // Cancelled: the window stays, nothing is remembered.
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  // Kept in the tray, remembered: hidden but alive, and not asked again.
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(GetConfig()->SaatTutup, kSaatTutupTray);
  // With this still on, hiding the last window could end the application while it should live on
  // in the tray.
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  window_->show();
  EXPECT_FALSE(window_->close());
  EXPECT_EQ(asked, 2);

  // Remembered "stop": the gateway stops and the window closes.
  Config c = *GetConfig();
  // Changed in the file while the window exists, so the window must look up the choice when it
  // closes.
  c.SaatTutup = kSaatTutupBerhenti;
  ASSERT_OK(SaveConfig(c));
  window_->show();
  // Drops earlier lines, so that the snapshot shows just what closing printed.
  LogLines::Instance().ClearForTest();
  EXPECT_TRUE(window_->close());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(LogLines::Instance().Snapshot(), (std::vector<std::string>{"WhatsApp Terhenti"}));
  EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
}

TEST_F(GuiTest, AutoStartSkipsAStoreWithoutALinkedDevice) {
  // No store at all, and a store whose device was never linked (a start
  // that showed its QR code and was left).
  for (bool with_store : {false, true}) {
    SCOPED_TRACE(with_store);
    LogLines::Instance().ClearForTest();
    // Both rounds share one working directory, so each begins without a store.
    std::filesystem::remove("wa.db");
    if (with_store) {
      const util::Context ctx = util::Context::Background();
      // Opening and closing a container leaves a wa.db behind in which no device is linked.
      auto container =
          store::sqlstore::Container::New(ctx, "sqlite3", "file:wa.db?_foreign_keys=on");
      ASSERT_OK(container);
      ASSERT_OK((*container)->Close());
    }
    Config c = DefaultConfig();
    c.StartOtomatis = true;
    ASSERT_OK(SaveConfig(c));
    bool reached = false;
    Gateway::Instance().SetStartWhatsapp([&](Gateway&) { reached = true; });
    Window();
    // Nothing is clicked: building the window sets off the automatic start, which is waited for
    // like a button's action.
    window_->DrainActions();
    QCoreApplication::processEvents();
    EXPECT_EQ(Shown(), (std::vector<std::string>{
                           "Start otomatis dilewati: WhatsApp belum tertaut, tekan Start lalu "
                           "scan QR code"}));
    EXPECT_FALSE(reached);
    // A QR window would be a top-level widget of its own, so looking through those is enough to
    // show that none was opened.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      EXPECT_EQ(dynamic_cast<ui::QrWindow*>(w), nullptr);
    }
    // Asking did not create the store.
    EXPECT_EQ(std::filesystem::exists("wa.db"), with_store);
    delete window_;
    window_ = nullptr;
  }
}

}  // namespace
}  // namespace app
