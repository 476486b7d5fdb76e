// The Files view as a hosted tool: its popup's selection. The view swaps the window's toolbar
// for its progress toolbar itself while a file test runs.
#include <QComboBox>
#include <QPointer>
#include <QWidget>

#include "FileTestsViewController.h"
#include "HostedViews.h"

namespace {

class FilesTool : public MainWindowTool {
 public:
  explicit FilesTool(FileTestsViewController* controller) : mController(controller) {}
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
    if (mController) mController->DrivePopupAction();
  }
  void SetSelectionObserver(std::function<void()> observer) override {
    if (!mController || !mController->view()) return;
    if (auto* popup = mController->view()->findChild<QComboBox*>(QStringLiteral("drivePopup")))
      QObject::connect(popup, &QComboBox::currentIndexChanged, mController, [observer] { observer(); });
  }

 private:
  QPointer<FileTestsViewController> mController;
};

}  // namespace

std::unique_ptr<MainWindowTool> MakeFilesTool(FileTestsViewController* controller) {
  return std::make_unique<FilesTool>(controller);
}
