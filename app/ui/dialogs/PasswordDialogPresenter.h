// What the password dialog shows and decides, without widgets: its prompt, when OK may be
// pressed and what the caller gets back. The password is never kept here: it is read from the
// dialog's secure field when OK ends it and handed to the caller only.
#pragma once
#include <QString>
#include <optional>

// The answers of the dialog's buttons.
inline constexpr int kPasswordDialogOK = 1000;
inline constexpr int kPasswordDialogCancel = 1001;

class PasswordDialogPresenter {
 public:
  // itemName: the disk, volume or disk image to unlock; none (or empty) for a prompt without one.
  explicit PasswordDialogPresenter(std::optional<QString> itemName = std::nullopt);

  // "Enter a password to unlock the disk “name”." or, without a name, "Enter password".
  QString Prompt() const;
  // OK may be pressed exactly when the field holds something.
  static bool OKEnabled(const QString& fieldText) { return !fieldText.isEmpty(); }
  // What the caller gets when the dialog ended with response: the field's text for OK, nothing
  // otherwise.
  static std::optional<QString> Result(int response, const QString& fieldText);

 private:
  std::optional<QString> mItemName;
};
