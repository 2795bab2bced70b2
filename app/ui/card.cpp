/*
 * Builds a framed panel from a title, an optional subtitle and an optional content widget, which
 * the layout makes a child of the card and gives the spare height. Without content the title is
 * centred instead.
 */
#include "app/ui/card.h"

#include <QLabel>
#include <QVBoxLayout>

namespace app::ui {

Card::Card(const QString& title, const QString& subtitle, QWidget* content, QWidget* parent)
    : QFrame(parent) {
  setObjectName("card");
  setFrameShape(QFrame::StyledPanel);
  // The #card selector keeps the border and background off the child widgets.
  setStyleSheet("#card { background: white; border: 1px solid #d9d9d9; border-radius: 6px; }");
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel(title, this);
  QFont f = title_->font();
  f.setPointSizeF(f.pointSizeF() * 1.5);
  f.setBold(true);
  title_->setFont(f);
  layout->addWidget(title_);
  if (!subtitle.isEmpty()) {
    auto* sub = new QLabel(subtitle, this);
    QFont sf = sub->font();
    sf.setPointSizeF(sf.pointSizeF() * 1.1);
    sub->setFont(sf);
    layout->addWidget(sub);
  }
  if (content) {
    layout->addWidget(content, 1);
  } else {
    title_->setAlignment(Qt::AlignCenter);
  }
}

QString Card::title() const { return title_->text(); }

}  // namespace app::ui
