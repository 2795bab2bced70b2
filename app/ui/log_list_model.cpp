#include "app/ui/log_list_model.h"

#include <QMetaObject>
#include <QPointer>

#include "app/logs.h"

namespace app::ui {

LogListModel::LogListModel(QObject* parent) : QAbstractListModel(parent) {
  QPointer<LogListModel> self(this);
  LogLines::Instance().SetListener([self] {
    if (self) QMetaObject::invokeMethod(self, "Refresh", Qt::QueuedConnection);
  });
  Refresh();
}

LogListModel::~LogListModel() { LogLines::Instance().SetListener(nullptr); }

int LogListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : shown_;
}

QVariant LogListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= shown_) return QVariant();
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    return QString::fromStdString(LogLines::Instance().At(static_cast<size_t>(index.row())));
  }
  return QVariant();
}

void LogListModel::Refresh() {
  int n = static_cast<int>(LogLines::Instance().Size());
  if (n <= shown_) return;
  beginInsertRows(QModelIndex(), shown_, n - 1);
  shown_ = n;
  endInsertRows();
  emit RowsAppended();
}

}  // namespace app::ui
