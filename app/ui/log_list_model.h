#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace app::ui {

// Shows the process-wide log lines, each after its time "HH:MM:SS". Appends
// may come from any thread; the model learns about them on the GUI thread
// (Refresh), so the view only ever sees rows it was told about, and a busy
// relay never waits for the window. However fast lines come, at most one
// refresh is pending and refreshes come at most every kMinRefreshGap (a
// line after a quiet spell shows at once): relayed traffic must not keep
// the window thread painting. Lines the bounded list dropped leave the
// model from the top.
class LogListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  // The line's text alone, without its time.
  static constexpr int kTextRole = Qt::UserRole + 1;
  static constexpr std::chrono::milliseconds kMinRefreshGap{100};

  explicit LogListModel(QObject* parent = nullptr);
  ~LogListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 public slots:
  // Takes in every line printed so far (tests call it to read the list
  // without waiting for the next refresh).
  void Refresh();
  void ScheduleRefresh();

 signals:
  void RowsAppended();

 private:
  // Line numbers of the rows shown: [first_, end_).
  uint64_t first_ = 0;
  uint64_t end_ = 0;
  QElapsedTimer since_refresh_;
  std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace app::ui
