// The Files view as a hosted tool: its popup's selection. The view swaps the window's toolbar
// for its progress toolbar itself while a file test runs.
#include <QComboBox>
#include <QWidget>

#include "FileTestsViewController.h"
#include "HostedViews.h"
#include "PopupViewTool.h"

namespace {

class FilesTool : public PopupViewTool<FileTestsViewController> {
 public:
  using PopupViewTool::PopupViewTool;
  void DrivePopupAction() override {
    if (mController) mController->DrivePopupAction();
  }
  void SetSelectionObserver(std::function<void()> observer) override {
    if (!mController || !mController->view()) return;
    if (auto* popup = mController->view()->findChild<QComboBox*>(QStringLiteral("drivePopup")))
      QObject::connect(popup, &QComboBox::currentIndexChanged, mController, [observer] { observer(); });
  }
};

}  // namespace

std::unique_ptr<MainWindowTool> MakeFilesTool(FileTestsViewController* controller) {
  return std::make_unique<FilesTool>(controller);
}
