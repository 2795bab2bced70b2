#pragma once

#include <QWidget>

#include "app/action_queue.h"

class QApplication;
class QListView;
class QPushButton;

namespace app::ui {

class LogListModel;

// "Quelba WhatsApp v1.4": the log list in a card and the buttons "Start",
// "Stop", "Config" and "Logout". Button actions run one at a time off the
// GUI thread.
class MainWindow : public QWidget {
 public:
  explicit MainWindow(QApplication& app);
  ~MainWindow() override;

  QListView* logList() const { return list_; }
  QPushButton* button(const QString& text) const;
  // Waits until the actions posted so far have finished (tests).
  void DrainActions() { actions_.Drain(); }

 private:
  QApplication& app_;
  LogListModel* model_;
  QListView* list_;
  ActionQueue actions_;
};

MainWindow* ShowMainWindow(QApplication& app);

}  // namespace app::ui
