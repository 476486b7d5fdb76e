// The custom rebuild sheet: full scavenging, and forcing the rebuilt directory's case
// sensitivity with a choice of case-insensitive or case-sensitive (button id 2). A window-modal
// dialog on the Directory view's window; Rebuild ends it with 1, Cancel with 0.
#pragma once
#include <QObject>
#include <functional>
#include <memory>

namespace Ui {
class CustomRebuildSheet;
}
class QButtonGroup;
class QCheckBox;
class QDialog;
class QLabel;
class QPushButton;
class QRadioButton;
class QWidget;

class CustomRebuildSheetController : public QObject {
  Q_OBJECT
 public:
  explicit CustomRebuildSheetController(QWidget* parentWindow);
  ~CustomRebuildSheetController() override;

  // Shows the sheet window-modally; done is called with the return code once it ends.
  void BeginSheet(std::function<void(int)> done);

  bool scavenge() const;
  bool forceCase() const;
  int caseChoiceId() const;

  QDialog* window() const { return mDialog; }
  QCheckBox* scavengeCheckbox() const;
  QCheckBox* ensureCaseSensitivityCheckbox() const;
  QButtonGroup* caseSensitivityGroup() const { return mCaseGroup; }
  QLabel* caseInsensitiveDescriptionLabel() const;
  QLabel* caseSensitiveDescriptionLabel() const;
  QPushButton* rebuildButton() const;
  QPushButton* cancelButton() const;

 private:
  void EnsureCaseCheckboxClicked();

  QDialog* mDialog;  // owned (deleted with the controller)
  std::unique_ptr<Ui::CustomRebuildSheet> mUi;
  QButtonGroup* mCaseGroup;
};
