// The Directory view as a hosted tool: its popup's selection, its drive-list spinner and the
// Rebuild button's title under Alt.
#include <QComboBox>
#include <QPointer>

#include "DirectoryViewController.h"
#include "HostedViews.h"
#include "MainWindowRules.h"

namespace {

class DirectoryTool : public MainWindowTool {
 public:
  explicit DirectoryTool(DirectoryViewController* controller) : mController(controller) {}
  QWidget* View() override { return mController ? mController->view() : nullptr; }
  QString SelectedBSDName() const override {
    if (!mController) return {};
    const std::optional<std::string> name = mController->SelectedBSDName();
    return name ? QString::fromStdString(*name) : QString();
  }
  bool SelectDriveWithBSDName(const QString& bsdName) override {
    return mController && mController->SelectDriveWithBSDName(bsdName.toStdString());
  }
  void DrivePopupAction() override {
    if (mController) mController->UpdateOverview();
  }
  void SetSelectionObserver(std::function<void()> observer) override {
    if (!mController) return;
    QObject::connect(mController->drivePopup(), &QComboBox::currentIndexChanged, mController,
                     [observer] { observer(); });
  }
  void SetRebuildButtonTitle(const QString& title) override {
    if (mController) mController->SetOptionKeyHeld(title == kCustomRebuildTitle);
  }
  void StartDriveListSpinner() override {
    if (mController) mController->StartDriveListSpinner();
  }
  void StopDriveListSpinner() override {
    if (mController) mController->StopDriveListSpinner();
  }

 private:
  QPointer<DirectoryViewController> mController;
};

}  // namespace

std::unique_ptr<MainWindowTool> MakeDirectoryTool(DirectoryViewController* controller) {
  return std::make_unique<DirectoryTool>(controller);
}
