/*
 * Mirrors the shared log lines as list rows, where row r is line number first_ + r. A new line
 * sets the pending flag and queues ScheduleRefresh on the model's thread, which runs Refresh at
 * once or after the rest of the gap; Refresh then compares its range with the one held and reports
 * the removed and added rows.
 */
#include "app/ui/log_list_model.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "app/logs.h"
#include "app/status.h"

namespace app::ui {

LogListModel::LogListModel(QObject* parent) : QAbstractListModel(parent) {
  QPointer<LogListModel> self(this);
  // The flag is captured as a shared pointer, so a listener call that overlaps the model's
  // destruction still has a valid flag to touch.
  LogLines::Instance().SetListener([self, pending = pending_] {
    if (pending->exchange(true)) return;  // a refresh is on its way
    if (self) QMetaObject::invokeMethod(self, "ScheduleRefresh", Qt::QueuedConnection);
  });
  const LogLines::Range held = LogLines::Instance().Held();
  // Starting with an empty range at the oldest held line lets Refresh insert the existing lines
  // like new ones.
  first_ = end_ = held.first;
  Refresh();
}

LogListModel::~LogListModel() { LogLines::Instance().SetListener(nullptr); }

int LogListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(end_ - first_);
}

QVariant LogListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<uint64_t>(index.row()) >= end_ - first_)
    return QVariant();
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != kTextRole) return QVariant();
  // A line dropped since the last refresh reads empty until the next one
  // removes its row.
  auto line = LogLines::Instance().Line(first_ + static_cast<uint64_t>(index.row()));
  if (!line) return QString();
  const QString text = QString::fromStdString(line->text);
  if (role == kTextRole) return text;
  return QString::fromStdString(ClockText(line->at)) + " " + text;
}

void LogListModel::ScheduleRefresh() {
  const qint64 gap = kMinRefreshGap.count();
  if (!since_refresh_.isValid() || since_refresh_.elapsed() >= gap) {
    Refresh();
    return;
  }
  QTimer::singleShot(std::chrono::milliseconds(gap - since_refresh_.elapsed()), this,
                     &LogListModel::Refresh);
}

void LogListModel::Refresh() {
  // Cleared before the range is read: a line added after the read then posts a new refresh instead
  // of waiting unseen.
  pending_->store(false);
  since_refresh_.start();
  const LogLines::Range held = LogLines::Instance().Held();
  // Dropped lines leave from the top.
  const uint64_t gone_to = std::min(held.first, end_);
  if (gone_to > first_) {
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(gone_to - first_) - 1);
    first_ = gone_to;
    endRemoveRows();
  }
  // Lines can come and go between two refreshes. With rows [0, 5) and held lines [7, 12), rows 0
  // to 4 are removed, both ends jump to 7, and five rows are inserted.
  if (first_ == end_ && held.first > first_) first_ = end_ = held.first;
  if (held.end <= end_) return;
  beginInsertRows(QModelIndex(), static_cast<int>(end_ - first_),
                  static_cast<int>(held.end - first_) - 1);
  end_ = held.end;
  endInsertRows();
  emit RowsAppended();
}

}  // namespace app::ui
