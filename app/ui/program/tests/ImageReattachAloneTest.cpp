// A raw image the user attached and mounted, rebuilt through the controller as the Rebuild Disk
// Image command does it: the image is detached and attached again before the rebuild (its
// volume not held by the user's mount), the rebuild runs on the new device with the volume
// taken as mounted, and the end detaches the image and leaves nothing of it mounted. The real
// (hurried) rebuild server does the attaching and the rebuild.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QPushButton>
#include <filesystem>
#include <memory>
#include <string>

#include "AppTestSupport.h"
#include "ProgramServerTest.h"
#include "ControllerRebuildState.h"
#include "DriveInfoClass.h"
#include "HurriedRunLoopClock.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "PlixServerComm.h"
#include "ProgramRebuildHost.h"
#include "RebuildSessionRecords.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "Subprocess.h"
#include "host/MediaRegistry.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "app/core/PlixAppController.h"
#include "drives/DiskImageAttach.h"
#include "drives/DriveList.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "reportwindow/ReportWindow.h"

namespace {

using programtest::TurnUntil;

constexpr uint64_t kImageVolumeBytes = 8ull << 20;

class ImageReattachAloneTest : public programtest::ProgramServerTest<::testing::Test> {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ASSERT_NO_FATAL_FAILURE(StartProgramWithServer(true));
  }
  void TearDown() override {
    EndRunningRebuild();
    // Whatever the test left attached goes, its volume unmounted first, while the server runs.
    if (mLinkMade && !mImagePath.empty()) (void)DetachDiskImage(mImagePath.c_str());
    if (mLinkMade) ServerCommDispose(&mLink);
    mApp.reset();
    DisposeDriveList();
    SetRunLoopClock(nullptr);
  }

  ProgramRebuildHost& Host() { return *static_cast<ProgramRebuildHost*>(mApp->RebuildServerController()); }

  std::string mImagePath;
};

// The loop devices that serve the image now.
std::string ImageLoops(const std::string& image) {
  return bwtest::RunCommand({"losetup", "-n", "-O", "NAME", "-j", image}).out;
}

TEST_F(ImageReattachAloneTest, AnImageAttachedAndMountedIsAttachedAgainRebuiltAndDetachedAtTheEnd) {
  const std::string image = mDir / "mounted.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = kImageVolumeBytes, .name = "Mounted"});
  mImagePath = std::filesystem::canonical(image).string();
  // The user's own attach and mount.
  char device[kBSDNameSize] = {};
  ASSERT_EQ(AttachDiskImage(mImagePath.c_str(), 0, device), 0);
  ASSERT_EQ(MountDisk(device, 30), 0);
  char userMount[1024] = {};
  ASSERT_EQ(GetMountPoint(device, userMount, sizeof userMount), 0);

  apptest::AlertAnswerer answerer;
  ASSERT_EQ(mApp->HandleRebuildDiskImage(QString::fromStdString(mImagePath)), 0);
  const RebuildDiskImageRequest* request = mApp->diskImageRebuildInfo();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->attachedBefore, 1);
  EXPECT_EQ(request->mountedBefore, 1);
  EXPECT_STREQ(request->imageName, "mounted.img");
  const std::string rebuilt = request->bsdName;
  ASSERT_FALSE(rebuilt.empty());
  // Attached once, on the device the request names, which the drive list holds.
  EXPECT_EQ(ImageLoops(mImagePath), "/dev/" + rebuilt + "\n");
  EXPECT_NE(FindDriveByBSDName(rebuilt.c_str()), nullptr);
  EXPECT_TRUE(mApp->isRebuildingDiskImage());

  // The queued request starts the rebuild of that device; its report is cancelled.
  ASSERT_TRUE(TurnUntil([&] { return mApp->rebuilderObject() != nullptr; }, 30));
  ASSERT_TRUE(TurnUntil([&] { return Host().reportWindow() != nullptr && Host().reportWindow()->isVisible(); }));
  Host().reportWindow()->CancelButton()->click();
  ASSERT_TRUE(TurnUntil([&] { return mApp->rebuilderObject() == nullptr && !mApp->RebuildThreadRunning(); }));

  for (const apptest::SeenAlert& alert : answerer.seen)
    ADD_FAILURE() << "alert: " << alert.message.toStdString() << " / " << alert.info.toStdString();
  ASSERT_EQ(mApp->RebuildResults().Entries().size(), 1u);
  EXPECT_EQ(mApp->RebuildResults().Entries()[0].bsdName, rebuilt);
  EXPECT_EQ(mApp->diskImageRebuildInfo(), nullptr);
  EXPECT_TRUE(mApp->diskImagePath().isEmpty());
  // Detached, nothing of it mounted, the volume whole.
  EXPECT_EQ(ImageLoops(mImagePath), "");
  char point[1024] = {};
  EXPECT_NE(GetMountPoint(rebuilt.c_str(), point, sizeof point), 0) << point;
  EXPECT_NE(GetMountPoint(device, point, sizeof point), 0) << point;
  const bwtest::FsckVerdict fsck = bwtest::Fsck(mImagePath);
  EXPECT_TRUE(fsck.ok) << fsck.output;
}

}  // namespace
