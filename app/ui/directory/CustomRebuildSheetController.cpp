// The custom rebuild sheet (see CustomRebuildSheetController.h).
#include "CustomRebuildSheetController.h"

#include <QButtonGroup>
#include <QDialog>
#include <QPalette>

#include "DirectoryViewRules.h"
#include "ui_CustomRebuildSheet.h"

namespace {
// Shows the options for a custom rebuild in a window-modal dialog and reports 1 for Rebuild or 0
// for any other ending. The choices are kept only in the widgets, so a caller reads them through
// the getters after the sheet ends and before the controller is destroyed. The case checkbox
// governs whether the two case radio buttons can be used.
constexpr int kCaseInsensitiveChoiceId = 1;
}

CustomRebuildSheetController::CustomRebuildSheetController(QWidget* parentWindow)
    : mDialog(new QDialog(parentWindow)), mUi(std::make_unique<Ui::CustomRebuildSheet>()) {
  mUi->setupUi(mDialog);
  mDialog->setWindowModality(Qt::WindowModal);
  // The group is a child of the dialog and is deleted with it. Its ids are what caseChoiceId
  // returns.
  mCaseGroup = new QButtonGroup(mDialog);
  mCaseGroup->addButton(mUi->caseInsensitiveRadio, kCaseInsensitiveChoiceId);
  mCaseGroup->addButton(mUi->caseSensitiveRadio, kCaseSensitiveChoiceId);
  connect(mUi->ensureCaseSensitivityCheckbox, &QCheckBox::toggled, this, [this] { EnsureCaseCheckboxClicked(); });
  connect(mUi->rebuildButton, &QPushButton::clicked, mDialog, [this] { mDialog->done(1); });
  connect(mUi->cancelButton, &QPushButton::clicked, mDialog, [this] { mDialog->done(0); });
  // The toggled signal comes only on a change, so the radios and labels are matched to the
  // checkbox's initial state here.
  EnsureCaseCheckboxClicked();
}

CustomRebuildSheetController::~CustomRebuildSheetController() { delete mDialog; }

// Returns at once, as open() does not block; the outcome arrives through finished. The connection
// serves one ending only, so showing the sheet again does not call an earlier callback.
void CustomRebuildSheetController::BeginSheet(std::function<void(int)> done) {
  // The dialog's rejection (Escape, closing) ends it as Cancel does.
  connect(mDialog, &QDialog::finished, this, [done = std::move(done)](int code) { done(code == 1 ? 1 : 0); },
          Qt::SingleShotConnection);
  mDialog->open();
}

void CustomRebuildSheetController::EnsureCaseCheckboxClicked() {
  const bool on = mUi->ensureCaseSensitivityCheckbox->isChecked();
  mUi->caseInsensitiveRadio->setEnabled(on);
  mUi->caseSensitiveRadio->setEnabled(on);
  const QPalette::ColorGroup group = on ? QPalette::Active : QPalette::Disabled;
  for (QLabel* label : {mUi->caseInsensitiveDescriptionLabel, mUi->caseSensitiveDescriptionLabel}) {
    QPalette palette = label->palette();
    // The colour comes from the dialog's palette, not the label's, because the label's own entry
    // is overwritten here and could not give back the normal colour when the box is ticked again.
    palette.setColor(QPalette::WindowText, mDialog->palette().color(group, QPalette::WindowText));
    label->setPalette(palette);
  }
}

bool CustomRebuildSheetController::scavenge() const { return mUi->scavengeCheckbox->isChecked(); }
bool CustomRebuildSheetController::forceCase() const { return mUi->ensureCaseSensitivityCheckbox->isChecked(); }
// Gives -1 when neither radio button is checked, as QButtonGroup does.
int CustomRebuildSheetController::caseChoiceId() const { return mCaseGroup->checkedId(); }
QCheckBox* CustomRebuildSheetController::scavengeCheckbox() const { return mUi->scavengeCheckbox; }
QCheckBox* CustomRebuildSheetController::ensureCaseSensitivityCheckbox() const {
  return mUi->ensureCaseSensitivityCheckbox;
}
QLabel* CustomRebuildSheetController::caseInsensitiveDescriptionLabel() const {
  return mUi->caseInsensitiveDescriptionLabel;
}
QLabel* CustomRebuildSheetController::caseSensitiveDescriptionLabel() const {
  return mUi->caseSensitiveDescriptionLabel;
}
QPushButton* CustomRebuildSheetController::rebuildButton() const { return mUi->rebuildButton; }
QPushButton* CustomRebuildSheetController::cancelButton() const { return mUi->cancelButton; }
