#pragma once

#include <QAbstractListModel>

namespace app::ui {

// Shows the process-wide log lines. Appends may come from any thread; the
// model learns about them on the GUI thread (Refresh), so the view only
// ever sees rows it was told about.
class LogListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit LogListModel(QObject* parent = nullptr);
  ~LogListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 public slots:
  void Refresh();

 signals:
  void RowsAppended();

 private:
  int shown_ = 0;
};

}  // namespace app::ui
