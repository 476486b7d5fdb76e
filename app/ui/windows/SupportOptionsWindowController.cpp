// The Support options sheet's widgets.
#include "SupportOptionsWindowController.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "PlixPreferences.h"
#include "PreferenceDomain.h"
#include "SupportOptionsCodes.h"
#include "core/TickCount.h"
#include "ui_SupportOptionsDialog.h"

namespace {

// Connects the sheet's fields and buttons to the presenter and carries its decision out on the
// menu bar. Each edit of the response updates the Continue button; pressing it removes the present
// Support menu, asks the presenter for an outcome and, for an option, builds the menu anew. Both
// buttons end the sheet through done() with their own codes.
uint32_t ConfiguredScrambleConstant() {
  PreferenceDomain domain(kApplicationPreferenceDomain);
  domain.Load();
  return SupportScrambleConstant(domain);
}

}  // namespace

SupportOptionsWindowController::SupportOptionsWindowController(QMenuBar* menuBar, SupportMenu::OptionChosen chosen,
                                                               QWidget* parent)
    : SupportOptionsWindowController(menuBar, std::move(chosen), SupportChallengeFromTicks(TickCount()),
                                     ConfiguredScrambleConstant(), parent) {}

SupportOptionsWindowController::SupportOptionsWindowController(QMenuBar* menuBar, SupportMenu::OptionChosen chosen,
                                                               uint32_t challenge, uint32_t scrambleConstant,
                                                               QWidget* parent)
    : QDialog(parent),
      mUi(std::make_unique<Ui::SupportOptionsDialog>()),
      mMenuBar(menuBar),
      mChosen(std::move(chosen)),
      mPresenter(challenge, scrambleConstant) {
  mUi->setupUi(this);
  setWindowModality(Qt::WindowModal);
  mUi->codeField->setText(mPresenter.ChallengeText());
  connect(mUi->passwordField, &QLineEdit::textChanged, this, &SupportOptionsWindowController::TextFieldChanged);
  connect(mUi->continueButton, &QPushButton::clicked, this, &SupportOptionsWindowController::ContinueButtonPressed);
  connect(mUi->cancelButton, &QPushButton::clicked, this, &SupportOptionsWindowController::CancelButtonPressed);
  // Setting up the fields emits no change of the response yet, so the button's first state is set
  // by hand: an empty response disables it.
  TextFieldChanged();
}

SupportOptionsWindowController::~SupportOptionsWindowController() = default;

QLineEdit* SupportOptionsWindowController::CodeField() const { return mUi->codeField; }
QLineEdit* SupportOptionsWindowController::PasswordField() const { return mUi->passwordField; }
QPushButton* SupportOptionsWindowController::ContinueButton() const { return mUi->continueButton; }
QPushButton* SupportOptionsWindowController::CancelButton() const { return mUi->cancelButton; }

void SupportOptionsWindowController::TextFieldChanged() {
  mUi->continueButton->setEnabled(SupportOptionsPresenter::ContinueEnabled(mUi->passwordField->text()));
}

void SupportOptionsWindowController::Beep() {
  QApplication::beep();
  // Lets a listener notice the beep, which otherwise leaves no trace in the program.
  emit Beeped();
}

void SupportOptionsWindowController::ContinueButtonPressed() {
  // The Return key reaches here through the default button only while it is enabled; a direct
  // call with other text does nothing more than end the sheet.
  SupportMenu::DeleteSupportMenu(mMenuBar);
  const SupportOptionsPresenter::Outcome outcome = mPresenter.Continue(mUi->passwordField->text());
  if (outcome.kind == SupportOptionsPresenter::Outcome::kOption) {
    // The item was just removed, so it must be added again before it can take a submenu. With a
    // null menu bar there is no item, AddSupportMenuItem returns false and the sheet beeps.
    SupportMenu::AddSupportMenu(mMenuBar);
    if (!SupportMenu::AddSupportMenuItem(mMenuBar, outcome.tag, mChosen)) Beep();
  } else if (outcome.kind == SupportOptionsPresenter::Outcome::kRefused) {
    Beep();
  }
  // The code is the same for an accepted, a refused and an unusable response, so the caller cannot
  // tell them apart by it.
  done(kSupportSheetContinued);
}

void SupportOptionsWindowController::CancelButtonPressed() {
  // Cancelling also takes away a Support menu left by an earlier response.
  SupportMenu::DeleteSupportMenu(mMenuBar);
  // reject() leads here, so the sheet must end through done(); calling reject() would recurse
  // without end.
  done(kSupportSheetCancelled);
}
