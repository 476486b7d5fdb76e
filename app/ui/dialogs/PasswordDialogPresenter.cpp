// The password dialog's prompt and answers.
#include "PasswordDialogPresenter.h"

// Words the prompt from an optional item name and turns the dialog's closing code into the
// caller's answer.
PasswordDialogPresenter::PasswordDialogPresenter(std::optional<QString> itemName) : mItemName(std::move(itemName)) {}

QString PasswordDialogPresenter::Prompt() const {
  if (mItemName && !mItemName->isEmpty())
    return QStringLiteral("Enter a password to unlock the disk \u201C%1\u201D.").arg(*mItemName);
  return QStringLiteral("Enter password");
}

std::optional<QString> PasswordDialogPresenter::Result(int response, const QString& fieldText) {
  // Any code but OK gives nullopt, which differs from an empty string.
  if (response != kPasswordDialogOK) return std::nullopt;
  return QString(fieldText);
}
