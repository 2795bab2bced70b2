/*
 * Builds the main window and connects it to the gateway: buttons post their work to actions_,
 * while state changes and alerts come back through GatewayStatus listeners that hand over to the
 * window's thread. StatusChanged limits how often changes redraw the status line, and a one-second
 * timer refreshes it anyway, so "since" times and the day's end stay current. Closing either hides
 * the window in the tray or stops the gateway, depending on the saved choice or the operator's
 * answer.
 */
#include "app/ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app_info.h"
#include "app/config.h"
#include "app/database.h"
#include "app/gateway.h"
#include "app/logs.h"
#include "app/status.h"
#include "app/ui/card.h"
#include "app/ui/log_list_model.h"
#include "app/ui/settings_window.h"
#include "app/whatsapp.h"

namespace app::ui {

namespace {

struct LevelColours {
  QColor fill, text, dot;
};

LevelColours ColoursOf(StatusLevel level) {
  switch (level) {
    case StatusLevel::kOk:
      return {QColor(0xE3, 0xF4, 0xE8), QColor(0x1B, 0x5E, 0x20), QColor(0x2E, 0xA0, 0x4A)};
    case StatusLevel::kWarning:
      return {QColor(0xFF, 0xF4, 0xD6), QColor(0x6D, 0x4C, 0x00), QColor(0xF2, 0xA9, 0x00)};
    case StatusLevel::kProblem:
      return {QColor(0xFD, 0xE2, 0xE1), QColor(0xB7, 0x1C, 0x1C), QColor(0xD3, 0x2F, 0x2F)};
  }
  // Reached only by a value outside the enum; the colours are then invalid ones.
  return {};
}

// The application icon with a dot of the state's colour.
QIcon TrayIcon(StatusLevel level) {
  QPixmap pix(32, 32);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.drawPixmap(0, 0, QPixmap(":/favicon.png").scaled(32, 32, Qt::KeepAspectRatio,
                                                      Qt::SmoothTransformation));
  p.setPen(QPen(Qt::white, 2));
  p.setBrush(ColoursOf(level).dot);
  // The 14-pixel dot starts at 17 and so fills the bottom right corner of the 32-pixel icon; the
  // white pen sets it off from the picture beneath.
  p.drawEllipse(QRect(17, 17, 14, 14));
  return QIcon(pix);
}

}  // namespace

MainWindow::MainWindow(QApplication& app)
    : app_(app), status_pending_(std::make_shared<std::atomic<bool>>(false)) {
  setWindowTitle(app::kMainWindowTitle);
  resize(400, 600);

  model_ = new LogListModel(this);
  list_ = new QListView(this);
  list_->setObjectName("logList");
  list_->setModel(model_);
  // Lets the view take one row's size for all rows, which keeps layout cheap in a long log; it
  // relies on word wrap being off.
  list_->setUniformItemSizes(true);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setWordWrap(false);
  connect(model_, &LogListModel::RowsAppended, list_, [this] { list_->scrollToBottom(); });
  auto* card = new Card("Log", "Aktivitas gateway", list_, this);
  // The model took in the existing lines in its constructor, before RowsAppended was connected, so
  // the first scroll has to be done by hand.
  list_->scrollToBottom();

  auto loaded = GetConfig();
  if (!loaded.ok()) {
    WriteLog("Error mengambil config: " + loaded.error().Message());
    PrintLog(loaded.error().Message());
  }

  // The status line sits with the buttons below the log list.
  status_ = new QLabel(this);
  status_->setObjectName("status");
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setMargin(6);

  auto* buttons = new QWidget(this);
  auto* grid = new QGridLayout(buttons);
  grid->setContentsMargins(0, 0, 0, 0);
  const char* names[] = {"Start", "Stop", "Config", "Logout"};
  for (int i = 0; i < 4; ++i) {
    auto* b = new QPushButton(names[i], buttons);
    // The label doubles as the object name by which button() finds the widget for the connections
    // below; renaming a label here means changing those lookups too.
    b->setObjectName(names[i]);
    grid->addWidget(b, 0, i);
  }
  connect(button("Start"), &QPushButton::clicked, this,
          [this] { actions_.Post("Start", [] { Gateway::Instance().Start(); }); });
  connect(button("Stop"), &QPushButton::clicked, this,
          [this] { actions_.Post("Stop", [] { Gateway::Instance().Stop(); }); });
  connect(button("Logout"), &QPushButton::clicked, this,
          [this] { actions_.Post("Logout", [] { Gateway::Instance().Logout(); }); });
  connect(button("Config"), &QPushButton::clicked, this, [this] { ShowPengaturan(app_); });

  auto* bottom = new QWidget(this);
  auto* bottom_layout = new QVBoxLayout(bottom);
  bottom_layout->setContentsMargins(0, 0, 0, 0);
  bottom_layout->addWidget(status_);
  bottom_layout->addWidget(buttons);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(card, 1);
  layout->addWidget(bottom, 0);

  // The relay tells of changes from its own threads; the window reads the
  // state on its thread, once per burst of changes.
  QPointer<MainWindow> self(this);
  GatewayStatus::Instance().SetListener([self, pending = status_pending_] {
    // The flag stays set until RefreshStatus clears it, so a burst of changes leads to a single
    // call. It is shared because a listener call already under way can outlast the window.
    if (pending->exchange(true)) return;
    if (self) {
      QMetaObject::invokeMethod(self, [self] {
        if (self) self->StatusChanged();
      });
    }
  });
  GatewayStatus::Instance().SetAlertListener([self](const std::string& text) {
    // Runs in the application object's thread, which exists apart from the window, and checks
    // there whether the window is still alive. The text is copied into the closure because the
    // reference ends with the call.
    QMetaObject::invokeMethod(qApp, [self, t = QString::fromStdString(text)] {
      if (self) self->ShowAlert(t);
    });
  });
  // Time passing matters too: the "since" times, the day's end, alerts.
  ticker_ = new QTimer(this);
  ticker_->setInterval(1000);
  connect(ticker_, &QTimer::timeout, this, [this] {
    // Tick comes first, so a day change or alert it finds is already in the state that
    // RefreshStatus draws.
    GatewayStatus::Instance().Tick();
    RefreshStatus();
  });
  ticker_->start();

  // The tray has to exist before the first RefreshStatus, which gives it its icon and tooltip, and
  // the listeners before AutoStart, whose start changes the state.
  if (QSystemTrayIcon::isSystemTrayAvailable()) MakeTray();
  RefreshStatus();
  AutoStart(loaded.ok() && loaded->StartOtomatis);
}

// The listeners live in a process-wide object and would otherwise keep being called for a window
// that is gone.
MainWindow::~MainWindow() {
  GatewayStatus::Instance().SetListener(nullptr);
  GatewayStatus::Instance().SetAlertListener(nullptr);
  if (tray_) tray_->hide();
}

QPushButton* MainWindow::button(const QString& text) const {
  return findChild<QPushButton*>(text);
}

void MainWindow::StatusChanged() {
  const qint64 gap = kMinStatusGap.count();
  const StatusLevel level = LevelOf(GatewayStatus::Instance().Snapshot());
  // Redraws at once on the first call, after a quiet gap, or when the level differs from the one
  // shown, so a new problem is not held back by the limit. Other changes wait for the rest of the
  // gap.
  if (!status_since_.isValid() || status_since_.elapsed() >= gap ||
      status_->property("level").toString() != LevelWord(level)) {
    RefreshStatus();
    return;
  }
  // Later changes post nothing until the refresh (the pending flag stays).
  if (status_deferred_) return;
  status_deferred_ = true;
  QTimer::singleShot(std::chrono::milliseconds(gap - status_since_.elapsed()), this, [this] {
    status_deferred_ = false;
    RefreshStatus();
  });
}

void MainWindow::RefreshStatus() {
  // Cleared before the snapshot is taken, so a change that comes after it posts a new notice
  // rather than being missed.
  status_pending_->store(false);
  status_since_.start();
  const StatusSnapshot snap = GatewayStatus::Instance().Snapshot();
  const StatusLevel level = LevelOf(snap);
  const QString text = QString::fromStdString(StatusText(snap));
  // Text and style are set only when they differ, which avoids needless repaints and keeps a mouse
  // selection in the label alive while nothing changes.
  if (status_->text() != text) status_->setText(text);
  const LevelColours c = ColoursOf(level);
  const QString style = QString("QLabel#status { background: %1; color: %2; border: 1px solid %3; "
                                "border-radius: 4px; }")
                            .arg(c.fill.name(), c.text.name(), c.dot.name());
  if (status_->styleSheet() != style) status_->setStyleSheet(style);
  // StatusChanged compares against this property to tell whether the level shown is out of date.
  status_->setProperty("level", LevelWord(level));
  if (tray_) {
    // A new tray icon has no level property yet, so the first pass always sets its icon;
    // afterwards the icon is drawn again only when the level changes.
    if (tray_->property("level").toString() != LevelWord(level)) {
      tray_->setIcon(TrayIcon(level));
      tray_->setProperty("level", LevelWord(level));
    }
    tray_->setToolTip(text);
  }
}

void MainWindow::MakeTray() {
  if (tray_) return;
  tray_ = new QSystemTrayIcon(TrayIcon(StatusLevel::kWarning), this);
  tray_->setObjectName("tray");
  auto* menu = new QMenu(this);
  menu->addAction("Tampilkan", this, [this] {
    showNormal();
    raise();
    activateWindow();
  });
  menu->addAction("Keluar", this, [this] {
    // The stop is posted to the same queue as the button actions and drained before quitting.
    actions_.Post("Stop", [] { Gateway::Instance().Stop(); });
    actions_.Drain();
    QApplication::quit();
  });
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) {
      showNormal();
      raise();
      activateWindow();
      // Undoes the setting closeEvent made when it hid the window, so that closing the last window
      // can end the program again.
      QApplication::setQuitOnLastWindowClosed(true);
    }
  });
  tray_->show();
}

void MainWindow::UseTrayForTest() {
  MakeTray();
  RefreshStatus();
}

void MainWindow::ShowAlert(const QString& text) {
  // Recorded even without a tray, where no balloon is shown.
  alerts_.push_back(text);
  if (tray_) tray_->showMessage(app::kMainWindowTitle, text, QSystemTrayIcon::Warning, 15000);
}

CloseChoice MainWindow::AskClose(bool* remember) {
  // A set asker_ answers instead of the dialog and is responsible for filling in remember.
  if (asker_) return asker_(remember);
  QMessageBox box(QMessageBox::Question, app::kMainWindowTitle,
                  "Hentikan gateway, atau biarkan tetap berjalan di tray?", QMessageBox::NoButton,
                  this);
  QPushButton* tray = box.addButton("Tetap jalan di tray", QMessageBox::AcceptRole);
  QPushButton* stop = box.addButton("Hentikan gateway", QMessageBox::DestructiveRole);
  box.addButton("Batal", QMessageBox::RejectRole);
  auto* check = new QCheckBox("Ingat pilihan ini");
  box.setCheckBox(check);
  box.setDefaultButton(tray);
  box.exec();
  *remember = check->isChecked();
  if (box.clickedButton() == tray) return CloseChoice::kKeepInTray;
  if (box.clickedButton() == stop) return CloseChoice::kStopGateway;
  // Everything but the two named buttons, dismissing the box included, counts as cancel.
  return CloseChoice::kCancel;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Without a tray there is nowhere to keep running: the window closes as
  // it always has.
  if (!tray_) {
    QWidget::closeEvent(event);
    return;
  }
  auto cfg = GetConfig();
  CloseChoice choice = CloseChoice::kCancel;
  // An unreadable config yields an empty choice, which matches neither constant, so the operator
  // is asked.
  const std::string remembered = cfg.ok() ? cfg->SaatTutup : "";
  if (remembered == kSaatTutupTray) {
    choice = CloseChoice::kKeepInTray;
  } else if (remembered == kSaatTutupBerhenti) {
    choice = CloseChoice::kStopGateway;
  } else {
    bool remember = false;
    choice = AskClose(&remember);
    // A cancel is not remembered, and without a config that was read nothing is saved, as there
    // would be no other settings to write back. A failed save is only reported; the choice still
    // applies this time.
    if (remember && cfg.ok() && choice != CloseChoice::kCancel) {
      Config c = *cfg;
      c.SaatTutup = choice == CloseChoice::kKeepInTray ? kSaatTutupTray : kSaatTutupBerhenti;
      if (util::Error err = SaveConfig(c); !err.ok()) Diagnostic(err.Message());
    }
  }
  switch (choice) {
    case CloseChoice::kCancel:
      event->ignore();
      return;
    case CloseChoice::kKeepInTray:
      // Ignoring the event also prevents the deletion on close, so the window object, its timer
      // and its listeners live on while hidden.
      event->ignore();
      // Other windows closing must not end the gateway while it runs in
      // the tray.
      QApplication::setQuitOnLastWindowClosed(false);
      hide();
      ShowAlert("Gateway tetap berjalan di tray. Klik ikon untuk membuka jendela.");
      return;
    case CloseChoice::kStopGateway:
      // Stops the gateway before the close is accepted, since accepting it deletes the window and
      // actions_ with it.
      actions_.Post("Stop", [] { Gateway::Instance().Stop(); });
      actions_.Drain();
      QApplication::setQuitOnLastWindowClosed(true);
      QWidget::closeEvent(event);
      return;
  }
}

// The outcomes, skipped, failed or started, are written to the log list, as nobody pressed a
// button and may wonder why nothing runs. A start goes through the same queue as the Start button.
void MainWindow::AutoStart(bool wanted) {
  if (!wanted) return;
  // Only a linked device starts unasked: a new one would pop up a QR window
  // nobody waits for.
  auto linked = StoreHasLinkedDevice();
  if (!linked.ok()) {
    PrintLog("Start otomatis gagal membaca wa.db: " + linked.error().Message());
    return;
  }
  if (!*linked) {
    PrintLog("Start otomatis dilewati: WhatsApp belum tertaut, tekan Start lalu scan QR code");
    return;
  }
  PrintLog("Start otomatis");
  actions_.Post("Start", [] { Gateway::Instance().Start(); });
}

MainWindow* ShowMainWindow(QApplication& app) {
  auto* w = new MainWindow(app);
  // The window deletes itself once a close is accepted, so the caller must not delete it
  // afterwards or use the returned pointer after that.
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowIcon(QIcon(":/favicon.png"));
  w->show();
  return w;
}

}  // namespace app::ui
