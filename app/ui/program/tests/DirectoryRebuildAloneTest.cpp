// A rebuild as a user starts it: the program's main window with its real Directory view, the
// damaged volume on a loop device picked in the view's drive popup, the Rebuild button clicked,
// the real (hurried) rebuild server doing the work and the report window answered through its
// own Cancel button. The volume is judged by its bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <memory>
#include <string>

#include "AppTestSupport.h"
#include "ProgramServerTest.h"
#include "DOIManager.h"
#include "DirectoryViewController.h"
#include "DirectoryViewHost.h"
#include "DirectoryViewRules.h"
#include "HostedViews.h"
#include "DriveInfoClass.h"
#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "MainWindowController.h"
#include "PlixServerComm.h"
#include "ProgramRebuildHost.h"
#include "RebuildSessionRecords.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "app/core/PlixAppController.h"
#include "common/NotificationCenter.h"
#include "drives/DriveList.h"
#include "reportwindow/ReportWindow.h"

namespace {

using programtest::TurnUntil;

constexpr uint64_t kDirectoryVolumeBytes = 8ull << 20;

class DirectoryRebuildAloneTest : public programtest::ProgramServerTest<::testing::Test> {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ASSERT_NO_FATAL_FAILURE(StartProgramWithServer(false));

    MainWindowController::SetAnimationMilliseconds(0);
    MainWindowEnvironment env;
    env.isActive = [] { return true; };
    env.initializationComplete = [] { return true; };
    env.isBusy = [this] { return mApp->IsBusy(); };
    env.frameSettingsFile = QString::fromStdString(mDir / "frame.ini");
    mWindow = std::make_unique<MainWindowController>(env);
    // The window hosts the application's own Directory view (the Hardware view, which needs the
    // daemon, is left out).
    mDirectoryHost = std::make_unique<AppDirectoryViewHost>();
    mDirectory = std::make_unique<DirectoryViewController>(mDirectoryHost.get());
    mWindow->InitViews(MakeDirectoryTool(mDirectory.get()), nullptr, nullptr);
    mApp->SetMainWindowController(mWindow.get());
    mWindow->show();
    mWindow->SelectTool(0);
  }
  void TearDown() override {
    EndRunningRebuild();
    if (mApp) mApp->SetMainWindowController(nullptr);
    mWindow.reset();
    mDirectory.reset();
    mDirectoryHost.reset();
    if (mLinkMade) ServerCommDispose(&mLink);
    mApp.reset();
    DisposeDriveList();
    mLoop.reset();
    SetRunLoopClock(nullptr);
  }

  ProgramRebuildHost& Host() { return *static_cast<ProgramRebuildHost*>(mApp->RebuildServerController()); }
  QPushButton* RebuildButton() { return mWindow->findChild<QPushButton*>(QStringLiteral("rebuildButton")); }

  std::unique_ptr<AppDirectoryViewHost> mDirectoryHost;
  std::unique_ptr<DirectoryViewController> mDirectory;
  std::unique_ptr<MainWindowController> mWindow;
  std::unique_ptr<bwtest::LoopDevice> mLoop;
};

TEST_F(DirectoryRebuildAloneTest, RebuildClickedInTheViewRunsOnThePickedDriveAndCancelLeavesItAlone) {
  bwtest::MakeVolume(mImage, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = kDirectoryVolumeBytes, .name = "Picked"});
  ASSERT_EQ(bwtest::RunHfsFixture({"damage", mImage, "zero-header-node"}).exitCode, 0);
  const std::string damaged = bwtest::RunCommand({"sha256sum", mImage}).out.substr(0, 64);
  mLoop = std::make_unique<bwtest::LoopDevice>(mImage);
  // The drive list as the program builds it, which fills the view's popup.
  ASSERT_EQ(mApp->BuildDriveList(), 0);
  ASSERT_NE(FindDriveByBSDName(mLoop->Name().c_str()), nullptr);
  ASSERT_TRUE(mWindow->SelectDriveWithBSDName(QString::fromStdString(mLoop->Name())));
  EXPECT_EQ(mWindow->SelectedBSDName(), QString::fromStdString(mLoop->Name()));

  QPushButton* button = RebuildButton();
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isVisible());
  ASSERT_TRUE(button->isEnabled());
  apptest::AlertAnswerer answerer;
  button->click();

  // The click's request is queued: the rebuild starts as the loop turns, the view stays shut.
  ASSERT_TRUE(TurnUntil([&] { return mApp->rebuilderObject() != nullptr; }, 30));
  EXPECT_TRUE(mApp->isRebuilding());
  EXPECT_FALSE(button->isEnabled());
  ASSERT_TRUE(TurnUntil([&] { return Host().reportWindow() != nullptr && Host().reportWindow()->isVisible(); }));
  QPushButton* cancel = Host().reportWindow()->CancelButton();
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(TurnUntil([&] { return mApp->rebuilderObject() == nullptr && !mApp->RebuildThreadRunning(); }));

  for (const apptest::SeenAlert& alert : answerer.seen)
    ADD_FAILURE() << "alert: " << alert.message.toStdString() << " / " << alert.info.toStdString();
  ASSERT_EQ(mApp->RebuildResults().Entries().size(), 1u);
  EXPECT_EQ(mApp->RebuildResults().Entries()[0].bsdName, mLoop->Name());
  bool had = false;
  const int32_t code = mApp->ResultCodeOfDrive(FindDriveByBSDName(mLoop->Name().c_str()), &had);
  EXPECT_TRUE(had);
  EXPECT_TRUE(code == 2151 || code == -128) << code;
  // The view is open again once the rebuild has finished.
  EXPECT_TRUE(TurnUntil([&] { return mDirectory->drivePopup()->isEnabled(); }, 30));
  mLoop.reset();
  EXPECT_EQ(bwtest::RunCommand({"sha256sum", mImage}).out.substr(0, 64), damaged);
}

}  // namespace
