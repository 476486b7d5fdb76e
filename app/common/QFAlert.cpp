// The application's own alert window.
#include "common/QFAlert.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

// Builds a modal dialog from two plain-text labels and three push buttons, and reports which
// button ended it. Each button's click calls done() with its own code; that code becomes the
// result of exec(), which the static call hands back to its caller. A null string picks a fallback
// or hides a button, whereas an empty string counts as a given text. Since the class overrides
// reject() to do nothing, a button is the user's way out.
QFAlert::QFAlert(const QString& message, const QString& infoText, const QString& defaultTitle,
                 const QString& alternateTitle, const QString& otherTitle, QWidget* parent)
    : QDialog(parent) {
  setWindowModality(Qt::ApplicationModal);
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
  icon->setAlignment(Qt::AlignTop);

  mMessageField = new QLabel(message.isNull() ? tr("Alert") : message, this);
  mMessageField->setWordWrap(true);
  // Without this QLabel guesses the format, and a message holding something like <b> would lose it
  // as markup instead of showing it.
  mMessageField->setTextFormat(Qt::PlainText);
  QFont bold = mMessageField->font();
  bold.setBold(true);
  mMessageField->setFont(bold);
  mInfoTextField = new QLabel(infoText.isNull() ? QString() : infoText, this);
  mInfoTextField->setWordWrap(true);
  mInfoTextField->setTextFormat(Qt::PlainText);
  for (QLabel* label : {mMessageField, mInfoTextField}) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(360);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  }

  mDefaultButton = new QPushButton(defaultTitle.isNull() ? tr("OK") : defaultTitle, this);
  // Created even when the title is null, so the accessors have a button to return; visibility is
  // decided separately below.
  mAlternateButton = new QPushButton(alternateTitle, this);
  mOtherButton = new QPushButton(otherTitle, this);
  mDefaultButton->setDefault(true);
  mAlternateButton->setVisible(!alternateTitle.isNull());
  mOtherButton->setVisible(!otherTitle.isNull());
  connect(mDefaultButton, &QPushButton::clicked, this, [this] { done(kAlertDefaultReturn); });
  connect(mAlternateButton, &QPushButton::clicked, this, [this] { done(kAlertAlternateReturn); });
  connect(mOtherButton, &QPushButton::clicked, this, [this] { done(kAlertOtherReturn); });

  auto* texts = new QVBoxLayout;
  texts->addWidget(mMessageField);
  texts->addWidget(mInfoTextField);
  texts->addStretch();
  auto* top = new QHBoxLayout;
  top->addWidget(icon);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  // The stretch pushes the other button to the left edge and keeps the alternate and default
  // buttons together at the right.
  buttons->addWidget(mOtherButton);
  buttons->addStretch();
  buttons->addWidget(mAlternateButton);
  buttons->addWidget(mDefaultButton);
  auto* whole = new QVBoxLayout(this);
  whole->addLayout(top);
  whole->addLayout(buttons);
  // The window grows with its texts; it never cuts them.
  whole->setSizeConstraint(QLayout::SetMinimumSize);
}

int QFAlert::DisplayQFAlertMessage(const QString& message, const QString& infoText, const QString& defaultTitle,
                                   const QString& alternateTitle, const QString& otherTitle) {
  QFAlert panel(message, infoText, defaultTitle, alternateTitle, otherTitle);
  return panel.exec();
}
