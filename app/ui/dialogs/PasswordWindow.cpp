// The password dialog's widgets.
#include "PasswordWindow.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Builds the dialog's widgets and runs it modally for one password. The presenter supplies the
// prompt and decides from the field's text whether OK is enabled. Both buttons end the dialog with
// the presenter's own codes, which GetPasswordForItemNamed passes back to it along with the text.
PasswordWindow::PasswordWindow(std::optional<QString> itemName, const QIcon& icon, QWidget* parent)
    : QDialog(parent),
      mPresenter(std::move(itemName)),
      mIcon(new QLabel(this)),
      mPrompt(new QLabel(this)),
      mField(new QLineEdit(this)),
      mOK(new QPushButton(QStringLiteral("OK"), this)),
      mCancel(new QPushButton(QStringLiteral("Cancel"), this)) {
  if (!icon.isNull()) mIcon->setPixmap(icon.pixmap(64, 64));
  else mIcon->hide();
  mPrompt->setText(mPresenter.Prompt());
  mPrompt->setWordWrap(true);
  mField->setEchoMode(QLineEdit::Password);
  mOK->setDefault(true);
  // textChanged fires only on a change, so the state for the empty field is set here.
  mOK->setEnabled(PasswordDialogPresenter::OKEnabled(mField->text()));
  auto* buttons = new QDialogButtonBox(this);
  // The roles let the button box order the buttons as the platform does.
  buttons->addButton(mCancel, QDialogButtonBox::RejectRole);
  buttons->addButton(mOK, QDialogButtonBox::AcceptRole);
  auto* right = new QVBoxLayout;
  right->addWidget(mPrompt);
  right->addWidget(mField);
  right->addWidget(buttons);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(mIcon, 0, Qt::AlignTop);
  layout->addLayout(right);
  connect(mField, &QLineEdit::textChanged, this,
          [this](const QString& text) { mOK->setEnabled(PasswordDialogPresenter::OKEnabled(text)); });
  // Uses done rather than accept, whose result of 1 Result would not take for OK.
  connect(mOK, &QPushButton::clicked, this, [this] { done(kPasswordDialogOK); });
  connect(mCancel, &QPushButton::clicked, this, [this] { done(kPasswordDialogCancel); });
}

std::optional<QString> PasswordWindow::GetPasswordForItemNamed(std::optional<QString> itemName, const QIcon& icon,
                                                               QWidget* parent) {
  PasswordWindow window(std::move(itemName), icon, parent);
  const int response = window.exec();
  // The text must be read before the field is cleared below.
  std::optional<QString> password = PasswordDialogPresenter::Result(response, window.mField->text());
  // The field's copy goes with the window.
  window.mField->clear();
  return password;
}
