// The progress toolbar's Skip tool during a rebuild of a mounted volume: the real (hurried)
// rebuild server compares the rebuilt directory with the old one, and Skip, clicked on the
// toolbar the moment the comparison offers it, ends only the comparison: the tool says
// "Skipping", the operation takes the skip and clears it, and the rebuild goes on to its report
// and ends with the volume mounted again and whole. Without Skip the same run offers it once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QToolBar>
#include <QToolButton>
#include <memory>
#include <string>

#include "AppTestSupport.h"
#include "ProgramServerTest.h"
#include "DriveInfoClass.h"
#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "PlixServerComm.h"
#include "ProgramRebuildHost.h"
#include "RebuildSessionRecords.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "app/core/PlixAppController.h"
#include "common/NotificationCenter.h"
#include "DirectoryViewRules.h"
#include "drives/DriveList.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "reportwindow/ReportWindow.h"
#include "windows/ProgressToolbarController.h"

namespace {

using programtest::TurnUntil;

constexpr uint64_t kSkipVolumeBytes = 8ull << 20;

class SkipToolAloneTest : public programtest::ProgramServerTest<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ASSERT_NO_FATAL_FAILURE(StartProgramWithServer(true));
  }
  void TearDown() override {
    EndRunningRebuild();
    if (mLinkMade) ServerCommDispose(&mLink);
    mApp.reset();
    DisposeDriveList();
    // The volume is mounted again at the end of a rebuild: it goes before its loop device.
    if (mLoop) {
      char point[1024] = {};
      if (GetMountPoint(mLoop->Name().c_str(), point, sizeof point) == 0)
        (void)UnmountDisk(mLoop->Name().c_str(), 30, false, false);
    }
    mLoop.reset();
    SetRunLoopClock(nullptr);
  }

  ProgramRebuildHost& Host() { return *static_cast<ProgramRebuildHost*>(mApp->RebuildServerController()); }

  std::unique_ptr<bwtest::LoopDevice> mLoop;
};

TEST_P(SkipToolAloneTest, SkipEndsOnlyTheComparison) {
  const bool pressSkip = GetParam();
  const std::string tree = mDir / "tree";
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/Docs").c_str(), 0755);
  bwtest::MakeVolume(mImage, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = kSkipVolumeBytes, .name = "Mounted"});
  ASSERT_EQ(bwtest::RunHfsFixture({"populate", mImage, tree}).exitCode, 0);
  mLoop = std::make_unique<bwtest::LoopDevice>(mImage);
  ASSERT_EQ(MountDisk(mLoop->Name().c_str(), 30), 0);
  ASSERT_EQ(mApp->BuildDriveList(), 0);
  ASSERT_NE(FindDriveByBSDName(mLoop->Name().c_str()), nullptr);

  // A Skip left over from before is forgotten when the rebuild starts.
  mApp->setSkipRequested(true);
  apptest::AlertAnswerer answerer;
  NotificationCenter::Default().PostNotification(
      {kRebuildDiskNotification, nullptr, {{kRebuildBSDNameKey, QString::fromStdString(mLoop->Name())}}});
  ASSERT_NE(mApp->rebuilderObject(), nullptr);
  EXPECT_FALSE(mApp->skipRequested());

  // The Skip tool is clicked on the toolbar as soon as the comparison enables it: the click is
  // queued behind the enabling, before the comparison is sent to the server.
  ProgressToolbarController* progress = nullptr;
  ASSERT_TRUE(TurnUntil([&] { return (progress = Host().progressToolbar()) != nullptr; }, 30));
  QAction* skip = progress->ToolWithIdentifier(kToolbarSkipItem);
  ASSERT_NE(skip, nullptr);
  EXPECT_FALSE(skip->isEnabled());
  int offered = 0;
  QString labelAfterClick;
  bool enabledAfterClick = true;
  QObject::connect(skip, &QAction::changed, skip, [&] {
    if (!skip->isEnabled() || !skip->isVisible()) return;
    ++offered;
    if (!pressSkip) return;
    QMetaObject::invokeMethod(skip, [&] {
      auto* button = qobject_cast<QToolButton*>(progress->toolbar()->widgetForAction(skip));
      ASSERT_NE(button, nullptr);
      button->click();
      labelAfterClick = skip->text();
      enabledAfterClick = skip->isEnabled();
    }, Qt::QueuedConnection);
  });

  ASSERT_TRUE(TurnUntil([&] { return Host().reportWindow() != nullptr && Host().reportWindow()->isVisible(); }));
  EXPECT_EQ(offered, 1);
  if (pressSkip) {
    EXPECT_EQ(labelAfterClick, QStringLiteral("Skipping"));
    EXPECT_FALSE(enabledAfterClick);
  }
  // The operation has taken the skip (only it and a rebuild's start clear the flag) and gone on
  // to the report: no cancel.
  EXPECT_FALSE(mApp->skipRequested());
  EXPECT_FALSE(mApp->cancelRequested());
  Host().reportWindow()->CancelButton()->click();
  ASSERT_TRUE(TurnUntil([&] { return mApp->rebuilderObject() == nullptr && !mApp->RebuildThreadRunning(); }));
  for (const apptest::SeenAlert& alert : answerer.seen)
    ADD_FAILURE() << "alert: " << alert.message.toStdString() << " / " << alert.info.toStdString();
  char point[1024] = {};
  EXPECT_EQ(GetMountPoint(mLoop->Name().c_str(), point, sizeof point), 0) << "not mounted again";
  EXPECT_EQ(UnmountDisk(mLoop->Name().c_str(), 30, false, false), 0);
  mLoop.reset();
  const bwtest::FsckVerdict fsck = bwtest::Fsck(mImage);
  EXPECT_TRUE(fsck.ok) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(PressedOrNot, SkipToolAloneTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SkipPressed") : std::string("NotPressed");
                         });

}  // namespace
