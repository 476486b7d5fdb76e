// The maker's main window: the three popups (application, destination, recovery source), the
// Create/Recreate button, the searching spinner and a creation's progress. Each popup item
// keeps the record it shows, so a selection always means that record, whatever the list's
// order after a rebuild or an admitted application.
#pragma once
#include <QMainWindow>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "MakerController.h"
#include "ToolProgress.h"

namespace Ui {
class MakerMainWindow;
}
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

class MakerMainWindowController : public QMainWindow, public MakerMainWindow, public ProgressView {
  Q_OBJECT
 public:
  explicit MakerMainWindowController(MakerController* controller);
  ~MakerMainWindowController() override;

  // Asks for an application bundle elsewhere: the chosen path, or nothing when cancelled.
  using ApplicationChooser = std::function<std::optional<std::string>()>;
  void SetApplicationChooser(ApplicationChooser chooser) { mChooser = std::move(chooser); }

  QComboBox* ApplicationPopup() const;
  QComboBox* DestinationPopup() const;
  QComboBox* SourcePopup() const;
  QPushButton* CopyButton() const;
  QLabel* ProgressText() const;
  QProgressBar* ProgressBar() const;
  QProgressBar* SearchingSpinner() const;

  // A list of the context was announced.
  void ListComplete(MakerList list);
  // The Create/Recreate button.
  void CopyButtonAction();
  // The application popup's choice (the last item asks for an application elsewhere).
  void ChooseApplicationPopupAction(int index);
  void DisableWindowElements();
  bool ShouldCreateButtonBeNamedRecreate() const;

  // MakerMainWindow
  void ShowWindow() override;
  void ShowAnimatedSpinner() override;
  void HideAnimatedSpinner() override;
  void EnableWindowElements() override;
  void ShowProgress() override;
  void HideProgress() override;
  ProgressView* Progress() override { return this; }
  void ShowSecureBootInstructions() override;

  // ProgressView (and MakerMainWindow's Pump)
  void SetProgressText(const std::string& key) override;
  void SetIndeterminate(bool indeterminate) override;
  void StartAnimation() override {}
  void StopAnimation() override {}
  void SetRange(double minimum, double maximum) override;
  void SetValue(double value) override;
  double Value() const override { return mValue; }
  void Redraw() override;
  void Pump(double seconds) override;

 private:
  void FillApplications();
  void FillDestinations();
  void FillSources();
  void RenewApplicationToolTip(bool afterPanel);
  void ShowBar();
  std::shared_ptr<ApplicationCandidate> SelectedApplication() const;
  std::shared_ptr<FlashDriveCandidate> SelectedDestination() const;
  std::shared_ptr<RecoverySourceCandidate> SelectedSource() const;
  void ReportCreationStatus(StatusCode status, const std::string& diskName);

  std::unique_ptr<Ui::MakerMainWindow> mUi;
  MakerController* mController;
  RecoveryContext* mContext;
  ApplicationChooser mChooser;
  // The records the popups show, at the items' indexes.
  std::vector<std::shared_ptr<ApplicationCandidate>> mApplications;
  std::vector<std::shared_ptr<FlashDriveCandidate>> mDestinations;
  std::vector<std::shared_ptr<RecoverySourceCandidate>> mSources;
  double mMinimum = 0;
  double mMaximum = 100;
  double mValue = 0;
  bool mIndeterminate = false;
  bool mFilling = false;
};
