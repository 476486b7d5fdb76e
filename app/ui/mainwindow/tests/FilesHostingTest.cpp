// The Files view hosted by the main window: swapped in and back out, its popup picking the drive
// the disk tools act on.
#include <QTimer>
#include <QToolBar>

#include "FileTestsOperationClass.h"
#include "FileTestsViewController.h"
#include "LoopDriveWindowSuite.h"
#include "ProgressToolbarController.h"
#include "RunLoop.h"
#include "RunLoopClock.h"

static void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// The application's part of a file test that has no link to the file tests server: the run
// fails at once, and its operation is deleted once the run has returned, as the application
// controller does.
class NoLinkApplication final : public FileTestsHost {
 public:
  FileTestsViewController* view = nullptr;
  bool operationDeleted = false;

  PlixFileTestsComm* FileTestsLink() override { return nullptr; }
  bool FileTestsServerRunning() override { return false; }
  void ProgressPrimaryDescription(const std::string&) override {}
  void ProgressSecondaryDescription(const std::string&) override {}
  void PercentComplete(uint32_t) override {}
  void ProgressIndeterminate(bool) override {}
  void SetCancelToolEnabled(bool) override {}
  void SetSkipToolEnabled(bool) override {}
  void FileTestsReportFinished() override {}
  void FileTestsFinished(DriveInfoClass*) override {}
  void ReportAppError(int32_t, int32_t) override {}
  void PostShowReportWindow(FileTestsOperationClass*) override {}
  void PostKillOperation(FileTestsOperationClass* operation) override {
    QMetaObject::invokeMethod(qApp, [this, operation] { DeleteWhenRunReturned(operation); }, Qt::QueuedConnection);
  }
  int32_t ShowReportWindow(const FileTestsReportContents&) override { return 0; }
  bool BootedFromDiscOrRecovery() override { return false; }
  int32_t OpenPreviewBrowser(const std::string&) override { return 0; }
  int32_t QuitPreviewBrowser() override { return 0; }
  int32_t ProcessPriority() override { return 0; }
  void SetProcessPriority(int32_t) override {}
  void MountIfNotMounted(DriveInfoClass*) override {}

 private:
  void DeleteWhenRunReturned(FileTestsOperationClass* operation) {
    if (view != nullptr && view->RunInProgress()) {
      QTimer::singleShot(10, qApp, [this, operation] { DeleteWhenRunReturned(operation); });
      return;
    }
    PlixAppController* app = PlixAppController::SharedAppController();
    if (app->fileTestingObject() == operation) app->setFileTestingObject(nullptr);
    delete operation;
    operationDeleted = true;
  }
};

class MainWindowFilesHosting : public bwtest::LoopDriveWindowSuite {
 protected:
  // The window with the Files view beside a placeholder Directory view.
  void OpenWindow() {
    MakeWindow();
    FilesViewServices services;
    services.application = &mApplicationHost;
    services.tellServerBusy = [](bool) {};
    services.stopIdleProcessing = [] {};
    services.resetDisksCheckTimer = [] {};
    services.suspendDOI = [](bool) {};
    mFiles = std::make_unique<FileTestsViewController>(mWindow.get(), services);
    mApplicationHost.view = mFiles.get();
    LoopDriveWindowSuite::OpenWindow(nullptr, MakeFilesTool(mFiles.get()));
  }
  void ForgetViews() override { mFiles.reset(); }

  // Shows bar in the window's toolbar area.
  bool WindowShows(QToolBar* bar) {
    return bar != nullptr && bar->parent() == mWindow.get() && mWindow->toolBarArea(bar) != Qt::NoToolBarArea &&
           !bar->isHidden();
  }

  NoLinkApplication mApplicationHost;
  std::unique_ptr<FileTestsViewController> mFiles;
};

TEST_F(MainWindowFilesHosting, TheFilesViewIsSwappedInAndOut) {
  // The Files view lists HFS volumes mounted read-write; an HFS Plus volume mounts read-only
  // here, so a read-write ext4 volume stands in for one.
  const std::string image = Image("files.img", 16 << 20);
  Run({"mkfs.ext4", "-q", "-F", "-L", "Data", image});
  mLoops.push_back(std::make_unique<bwtest::LoopDevice>(image));
  const std::string name = mLoops.back()->Name();
  mNames.push_back(name);
  const std::string mountPoint = *dir / "files-mnt";
  Run({"mkdir", "-p", mountPoint});
  Run({"mount", "-t", "ext4", mLoops.back()->Path(), mountPoint});
  if (HasFailure()) return;
  bwtest::RebuildDriveList();
  DriveInfoClass* record = FindDriveByBSDName(name.c_str());
  ASSERT_NE(record, nullptr);
  record->mFlags &= ~kDriveUnsupportedFS;
  OpenWindow();
  const QString qname = QString::fromStdString(name);
  QWidget* directoryView = mWindow->Tool(MainTool::kDirectory)->View();
  ASSERT_EQ(mWindow->CurrentView(), directoryView);

  Item(kFilesToolIdentifier)->trigger();
  EXPECT_TRUE(mWindow->IsFileTestsViewCurrent());
  EXPECT_EQ(mWindow->CurrentView(), mFiles->view());
  EXPECT_TRUE(mFiles->view()->isVisible());
  EXPECT_FALSE(directoryView->isVisible());
  EXPECT_TRUE(mWindow->MainToolbar()->isVisible());
  // The Files view's popup picks the drive the disk tools act on.
  ASSERT_TRUE(mWindow->SelectDriveWithBSDName(qname));
  EXPECT_EQ(mFiles->SelectedBSDName(), std::optional<std::string>(name));
  EXPECT_TRUE(Item(kInfoToolIdentifier)->isEnabled());
  EXPECT_EQ(Item(kUnmountToolIdentifier)->text(), QStringLiteral("Unmount"));

  // A file test puts its progress toolbar in the main toolbar's place; its end (here at once:
  // there is no server) brings the main toolbar back.
  mFiles->StartAction();
  ASSERT_NE(mFiles->ProgressToolbar(), nullptr);
  QToolBar* progress = mFiles->ProgressToolbar()->toolbar();
  EXPECT_TRUE(WindowShows(progress));
  EXPECT_FALSE(WindowShows(mWindow->MainToolbar()));
  const double deadline = MonotonicSeconds() + 60;
  while (!mApplicationHost.operationDeleted && MonotonicSeconds() < deadline)
    RunLoopRunInMode(kRunLoopDefaultMode, 0.02, true);
  ASSERT_TRUE(mApplicationHost.operationDeleted);
  EXPECT_TRUE(WindowShows(mWindow->MainToolbar()));
  EXPECT_FALSE(WindowShows(progress));
  EXPECT_EQ(mFiles->toolbar(), nullptr);

  Item(kDirectoryToolIdentifier)->trigger();
  EXPECT_TRUE(mWindow->IsDirectoryViewCurrent());
  EXPECT_EQ(mWindow->CurrentView(), directoryView);
  EXPECT_TRUE(directoryView->isVisible());
  EXPECT_FALSE(mFiles->view()->isVisible());
  EXPECT_TRUE(mWindow->MainToolbar()->isVisible());
}

}  // namespace
