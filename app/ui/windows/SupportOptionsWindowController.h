// The Support options sheet: shows a challenge made at run time and takes the response support
// gives; a response naming an option puts the Support menu, holding that option, on the menu bar.
#pragma once
#include <QDialog>
#include <cstdint>
#include <memory>

#include "SupportMenu.h"
#include "SupportOptionsPresenter.h"

namespace Ui {
class SupportOptionsDialog;
}
class QLineEdit;
class QPushButton;

class SupportOptionsWindowController : public QDialog {
  Q_OBJECT
 public:
  // The sheet over parent, acting on menuBar; chosen receives the option chosen from the menu.
  // The challenge comes from the tick clock, the scrambling constant from the preferences.
  SupportOptionsWindowController(QMenuBar* menuBar, SupportMenu::OptionChosen chosen, QWidget* parent);
  // The same with a given challenge and constant (tests).
  SupportOptionsWindowController(QMenuBar* menuBar, SupportMenu::OptionChosen chosen, uint32_t challenge,
                                 uint32_t scrambleConstant, QWidget* parent);
  ~SupportOptionsWindowController() override;

  QLineEdit* CodeField() const;
  QLineEdit* PasswordField() const;
  QPushButton* ContinueButton() const;
  QPushButton* CancelButton() const;

 signals:
  // The sheet beeped: a response that names no option.
  void Beeped();

 public slots:
  void ContinueButtonPressed();
  void CancelButtonPressed();

 protected:
  // Escape answers as Cancel does.
  void reject() override { CancelButtonPressed(); }

 private:
  void TextFieldChanged();
  void Beep();

  std::unique_ptr<Ui::SupportOptionsDialog> mUi;
  QMenuBar* mMenuBar;
  SupportMenu::OptionChosen mChosen;
  SupportOptionsPresenter mPresenter;
};
