#pragma once

#include <QAbstractListModel>
#include <atomic>
#include <cstdint>
#include <memory>

namespace app::ui {

// Shows the process-wide log lines, each after its time "HH:MM:SS". Appends
// may come from any thread; the model learns about them on the GUI thread
// (Refresh, at most one pending at a time however fast lines come), so the
// view only ever sees rows it was told about, and a busy relay never waits
// for the window. Lines the bounded list dropped leave the model from the
// top.
class LogListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  // The line's text alone, without its time.
  static constexpr int kTextRole = Qt::UserRole + 1;

  explicit LogListModel(QObject* parent = nullptr);
  ~LogListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 public slots:
  void Refresh();

 signals:
  void RowsAppended();

 private:
  // Line numbers of the rows shown: [first_, end_).
  uint64_t first_ = 0;
  uint64_t end_ = 0;
  std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace app::ui
