// The banner line: filled by its type, edged in black, its text coloured to match.
#include "BannerView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

BannerView::BannerView(QWidget* parent) : QFrame(parent), mText(new QLabel(this)) {
  setObjectName(QStringLiteral("bannerView"));
  mText->setObjectName(QStringLiteral("bannerTextField"));
  // Messages may carry names from disks: never read as markup.
  mText->setTextFormat(Qt::PlainText);
  mText->setAlignment(Qt::AlignCenter);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 3, 6, 3);
  layout->addWidget(mText);
  setFixedHeight(24);
  // Goes through the setter although the member already starts as critical: only the setter gives
  // the label its white text. It has to come after the label exists.
  SetBannerType(kBannerCritical);
}

void BannerView::SetBannerType(int type) {
  mBannerType = type;
  QPalette palette = mText->palette();
  palette.setColor(QPalette::WindowText, TextColor(type));
  mText->setPalette(palette);
  // The fill is drawn in paintEvent, so a new type shows there only after a repaint is requested.
  update();
}

QColor BannerView::FillColor(int type) {
  if (type == kBannerCritical) return QColor::fromRgbF(0.666f, 0.0f, 0.0f, 1.0f);
  if (type == kBannerWarning) return QColor::fromRgbF(0.89f, 0.77f, 0.25f, 1.0f);
  // Any other type leaves the background as it is, so only the black edge and the text show.
  return QColor(Qt::transparent);
}

QColor BannerView::TextColor(int type) { return type == kBannerCritical ? QColor(Qt::white) : QColor(Qt::black); }

void BannerView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect bounds = rect();
  painter.fillRect(bounds, FillColor(mBannerType));
  painter.setPen(QPen(Qt::black, 1));
  painter.setBrush(Qt::NoBrush);
  // A one-pixel pen draws one pixel beyond the rectangle's width and height. For a height of 24
  // the rectangle is cut to 23, which keeps the bottom edge inside the widget.
  painter.drawRect(bounds.adjusted(0, 0, -1, -1));
}
