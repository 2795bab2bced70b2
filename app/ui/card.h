#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QVBoxLayout;

namespace app::ui {

// A raised panel with a title, an optional subtitle and optional content.
class Card : public QFrame {
 public:
  Card(const QString& title, const QString& subtitle, QWidget* content, QWidget* parent = nullptr);
  QString title() const;

 private:
  QLabel* title_;
};

}  // namespace app::ui
