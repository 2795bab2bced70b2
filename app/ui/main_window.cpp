#include "app/ui/main_window.h"

#include <QApplication>
#include <QGridLayout>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_info.h"
#include "app/config.h"
#include "app/gateway.h"
#include "app/logs.h"
#include "app/ui/card.h"
#include "app/ui/log_list_model.h"
#include "app/ui/settings_window.h"

namespace app::ui {

MainWindow::MainWindow(QApplication& app) : app_(app) {
  setWindowTitle(app::kMainWindowTitle);
  resize(400, 600);

  model_ = new LogListModel(this);
  list_ = new QListView(this);
  list_->setObjectName("logList");
  list_->setModel(model_);
  list_->setUniformItemSizes(true);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setWordWrap(false);
  connect(model_, &LogListModel::RowsAppended, list_, [this] { list_->scrollToBottom(); });
  auto* card = new Card("Log", "Aktivitas gateway", list_, this);
  list_->scrollToBottom();

  if (auto loaded = GetConfig(); !loaded.ok()) {
    WriteLog("Error mengambil config: " + loaded.error().Message());
    PrintLog(loaded.error().Message());
  }

  auto* buttons = new QWidget(this);
  auto* grid = new QGridLayout(buttons);
  grid->setContentsMargins(0, 0, 0, 0);
  const char* names[] = {"Start", "Stop", "Config", "Logout"};
  for (int i = 0; i < 4; ++i) {
    auto* b = new QPushButton(names[i], buttons);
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

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(card, 1);
  layout->addWidget(buttons, 0);
}

MainWindow::~MainWindow() = default;

QPushButton* MainWindow::button(const QString& text) const {
  return findChild<QPushButton*>(text);
}

MainWindow* ShowMainWindow(QApplication& app) {
  auto* w = new MainWindow(app);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowIcon(QIcon(":/favicon.png"));
  w->show();
  return w;
}

}  // namespace app::ui
