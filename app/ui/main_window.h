#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "app/action_queue.h"

class QApplication;
class QCloseEvent;
class QLabel;
class QListView;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace app::ui {

class LogListModel;

// What closing the main window does while a tray is available.
enum class CloseChoice { kCancel, kKeepInTray, kStopGateway };

// "Quelba WhatsApp v1.4": the log list in a card, the status line and the
// buttons "Start", "Stop", "Config" and "Logout". Button actions run one at
// a time off the GUI thread. With a system tray the gateway also shows its
// state there, raises its alerts as notifications and may keep running in
// the tray when the window is closed; without one everything else works
// the same.
class MainWindow : public QWidget {
 public:
  explicit MainWindow(QApplication& app);
  ~MainWindow() override;

  QListView* logList() const { return list_; }
  QLabel* statusLine() const { return status_; }
  QPushButton* button(const QString& text) const;
  QSystemTrayIcon* tray() const { return tray_; }
  // Waits until the actions posted so far have finished (tests).
  void DrainActions() { actions_.Drain(); }
  // Reads the gateway's state into the status line and the tray now.
  void RefreshStatus();
  // A change the relay told of: shown at once when the level changed or the
  // last refresh is kMinStatusGap old, else at the end of that gap (a busy
  // outbox changes the counters hundreds of times a second, and each new
  // text lays the window out again).
  void StatusChanged();
  static constexpr std::chrono::milliseconds kMinStatusGap{100};

  // Tests: act as if the desktop had a tray (the icon is made even where
  // none is shown), and answer the close question without a dialog: the
  // choice and whether to remember it.
  void UseTrayForTest();
  using CloseAsker = std::function<CloseChoice(bool* remember)>;
  void SetCloseAskerForTest(CloseAsker asker) { asker_ = std::move(asker); }
  // Tests: the alerts raised so far (also without a tray).
  const QStringList& Alerts() const { return alerts_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void MakeTray();
  void ShowAlert(const QString& text);
  CloseChoice AskClose(bool* remember);
  void AutoStart(bool wanted);

  QApplication& app_;
  LogListModel* model_;
  QListView* list_;
  QLabel* status_;
  QTimer* ticker_;
  QSystemTrayIcon* tray_ = nullptr;
  CloseAsker asker_;
  QStringList alerts_;
  std::shared_ptr<std::atomic<bool>> status_pending_;
  QElapsedTimer status_since_;  // since the last refresh
  bool status_deferred_ = false;
  ActionQueue actions_;
};

MainWindow* ShowMainWindow(QApplication& app);

}  // namespace app::ui
