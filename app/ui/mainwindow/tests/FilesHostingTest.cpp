// The Files view hosted by the main window: swapped in and back out, its popup picking the drive
// the disk tools act on.
#include <QToolBar>

#include "FileTestsViewController.h"
#include "LoopDriveWindowSuite.h"

static void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

class MainWindowFilesHosting : public bwtest::LoopDriveWindowSuite {
 protected:
  // The window with the Files view beside a placeholder Directory view.
  void OpenWindow() {
    MakeWindow();
    FilesViewServices services;
    services.tellServerBusy = [](bool) {};
    services.stopIdleProcessing = [] {};
    services.resetDisksCheckTimer = [] {};
    services.suspendDOI = [](bool) {};
    mFiles = std::make_unique<FileTestsViewController>(mWindow.get(), services);
    LoopDriveWindowSuite::OpenWindow(nullptr, MakeFilesTool(mFiles.get()));
  }
  void ForgetViews() override { mFiles.reset(); }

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

  Item(kDirectoryToolIdentifier)->trigger();
  EXPECT_TRUE(mWindow->IsDirectoryViewCurrent());
  EXPECT_EQ(mWindow->CurrentView(), directoryView);
  EXPECT_TRUE(directoryView->isVisible());
  EXPECT_FALSE(mFiles->view()->isVisible());
  EXPECT_TRUE(mWindow->MainToolbar()->isVisible());
}

}  // namespace
