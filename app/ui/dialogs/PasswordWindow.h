// The password dialog: an icon, the prompt, a secure field and OK and Cancel, shown modally;
// what it shows and when OK is enabled come from its presenter.
#pragma once
#include <QDialog>
#include <QIcon>
#include <optional>

#include "PasswordDialogPresenter.h"

class QLabel;
class QLineEdit;
class QPushButton;

class PasswordWindow : public QDialog {
  Q_OBJECT
 public:
  PasswordWindow(std::optional<QString> itemName, const QIcon& icon, QWidget* parent = nullptr);

  // Asks for the password of itemName modally: the password for OK, nothing for Cancel.
  static std::optional<QString> GetPasswordForItemNamed(std::optional<QString> itemName, const QIcon& icon,
                                                        QWidget* parent = nullptr);

  QLabel* PromptLabel() const { return mPrompt; }
  QLineEdit* PasswordField() const { return mField; }
  QPushButton* OKButton() const { return mOK; }
  QPushButton* CancelButton() const { return mCancel; }

 protected:
  // Escape answers as Cancel does.
  void reject() override { done(kPasswordDialogCancel); }

 private:
  PasswordDialogPresenter mPresenter;
  QLabel* mIcon;
  QLabel* mPrompt;
  QLineEdit* mField;
  QPushButton* mOK;
  QPushButton* mCancel;
};
