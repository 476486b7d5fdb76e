// The Directory view as a hosted tool: its popup's selection, its drive-list spinner and the
// Rebuild button's title under Alt.
#include <QComboBox>

#include "DirectoryViewController.h"
#include "HostedViews.h"
#include "PopupViewTool.h"
#include "MainWindowRules.h"

namespace {

// Passes the window's requests on to the view's controller. The calls here do nothing when there
// is no controller.
class DirectoryTool : public PopupViewTool<DirectoryViewController> {
 public:
  using PopupViewTool::PopupViewTool;
  void DrivePopupAction() override {
    if (mController) mController->UpdateOverview();
  }
  void SetSelectionObserver(std::function<void()> observer) override {
    if (!mController) return;
    // The controller is the context object, so the connection ends with it. Each call adds another
    // connection and does not replace an earlier observer.
    QObject::connect(mController->drivePopup(), &QComboBox::currentIndexChanged, mController,
                     [observer] { observer(); });
  }
  void SetRebuildButtonTitle(const QString& title) override {
    // The title itself carries the state of the Alt key: the custom title means held, any other
    // title means released.
    if (mController) mController->SetOptionKeyHeld(title == kCustomRebuildTitle);
  }
  void StartDriveListSpinner() override {
    if (mController) mController->StartDriveListSpinner();
  }
  void StopDriveListSpinner() override {
    if (mController) mController->StopDriveListSpinner();
  }
};

}  // namespace

std::unique_ptr<MainWindowTool> MakeDirectoryTool(DirectoryViewController* controller) {
  return std::make_unique<DirectoryTool>(controller);
}
