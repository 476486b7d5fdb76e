// The drive icon cache over a real loop volume mounted and unmounted through the server: dimmed
// while unmounted, undimmed when mounted again; whole-drive and FileVault entries kept apart
// from the drive-list entries.
#include <gtest/gtest.h>

#include "DiskArbitration.h"
#include "DriveIconDB.h"
#include "DriveList.h"
#include "FileVaultInfoClass.h"
#include "common/FoundationAdditions.h"
#include "GuiTestSupport.h"
#include "RealServerSuite.h"
#include "ServerMountService.h"
#include "VolumeImages.h"

namespace {

// The image as the cache dims an icon of a volume that is not mounted.
QImage Dimmed(QImage image) {
  // Scaling comes before dimming. The other order would smooth pixels that are already dimmed, and
  // the exact image comparisons in the tests could then fail.
  image = image.scaled(kDriveIconSize, kDriveIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  DimWithGrayscale(image, 1.0, 0.33, 0.66);
  return image;
}

void PutLE(std::string& out, uint64_t value, int bytes) {
  // The low byte goes first: 1 in four bytes becomes 01 00 00 00. A value holds 8 bytes at most,
  // which keeps the shift below 64.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A 'BlFV' reply listing one image of that identifier.
std::string OneImage(const std::string& identifier) {
  std::string out;
  PutLE(out, 1, 4);
  PutLE(out, 0, 4);
  PutLE(out, 0, 4);
  PutLE(out, 0, 8);
  PutLE(out, kFileVaultSparseImage, 2);
  // A string is written as its length in four bytes and then its characters without a terminator,
  // so "bo" becomes 02 00 00 00 62 6F. The identifier goes last.
  for (const std::string& t : {std::string("bo"), std::string("bo.sparseimage"), std::string("HD"), std::string("/Users/bo"),
                               std::string("/Users/bo/bo.sparseimage"), identifier}) {
    PutLE(out, t.size(), 4);
    out += t;
  }
  return out;
}

class DriveIconDBTest : public bwtest::RealServerSuite {
 protected:
  void SetUp() override {
    RealServerSuite::SetUp();
    // The suite's own SetUp runs first because it may skip the test, and a skipped test needs no
    // GUI application.
    if (!IsSkipped()) guitest::EnsureApplication();
  }
  // The drive list, the FileVault list and the drive source outlive a single test, so they are
  // reset here. The source may also hold a lambda that refers to a local variable of the test
  // body, which is gone by now.
  void TearDown() override {
    DisposeDriveList();
    ParseFileVaultList(nullptr, 0);
    DriveIconDB::SetWholeDriveSource(nullptr);
  }
};

TEST_F(DriveIconDBTest, AnUnmountedVolumeIsDimmedAndMountedAgainIsNot) {
  const std::string image = *dir / "icons.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "Icons"});
  bwtest::LoopDevice loop(image);
  std::string mountPoint;
  ASSERT_EQ(RequestVolumeMount(link, loop.Name().c_str(), true, &mountPoint), 0);
  // Reads the path through a pointer when the test ends, so it follows what happened: the path is
  // cleared after the explicit unmount, which leaves nothing to do, and filled again by the second
  // mount.
  struct Unmount {
    std::string* path;
    ~Unmount() {
      if (!path->empty()) UnmountMountPoint(*path, true);
    }
  } cleanup{&mountPoint};
  DriveInfoClass* drive = DriveInfoClass::InitAndAppend("Icons");
  ASSERT_TRUE(drive->SetBSDName(loop.Name()));
  // The test sets the mounted flag here once and does not touch it after the unmount, yet the
  // entry's own flag has to follow the real state of the volume.
  drive->mFlags = kDriveHFSPlus | kDriveMounted;
  drive->mInterface = kInterfaceUSB;
  const QString name = QString::fromStdString(loop.Name());

  DriveIconDB icons;
  icons.Build();
  const auto mounted = icons.EntryFor(name);
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->flags, kDriveIconMounted);

  ASSERT_EQ(UnmountMountPoint(mountPoint, true), 0);
  mountPoint.clear();
  icons.Update();
  const auto unmounted = icons.EntryFor(name);
  ASSERT_TRUE(unmounted);
  EXPECT_EQ(unmounted->flags, 0u);
  EXPECT_NE(unmounted->image, mounted->image);
  EXPECT_EQ(unmounted->image, Dimmed(mounted->image));
  EXPECT_EQ(unmounted->image.size(), QSize(kDriveIconSize, kDriveIconSize));

  ASSERT_EQ(RequestVolumeMount(link, loop.Name().c_str(), true, &mountPoint), 0);
  icons.Update();
  const auto again = icons.EntryFor(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->flags, kDriveIconMounted);
  EXPECT_EQ(again->image, mounted->image);
}

TEST_F(DriveIconDBTest, WholeDriveAndFileVaultEntriesLeaveOnlyWithTheirOwnLists) {
  std::vector<WholeDriveIconSource> devices = {{"loopwhole9", "", "drive-harddisk"}};
  // The lambda refers to the vector itself, so clearing the vector further down changes what the
  // source reports at the next update.
  DriveIconDB::SetWholeDriveSource([&] { return devices; });
  const std::string reply = OneImage("File Vault 4");
  ASSERT_EQ(ParseFileVaultList(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), 0);
  DriveInfoClass* drive = DriveInfoClass::InitAndAppend("Gone soon");
  ASSERT_TRUE(drive->SetBSDName("loopnone77"));

  DriveIconDB icons;
  icons.Build();
  ASSERT_TRUE(icons.EntryFor("loopwhole9"));
  EXPECT_EQ(icons.EntryFor("loopwhole9")->flags, kDriveIconWholeDrive);
  ASSERT_TRUE(icons.EntryFor("File Vault 4"));
  EXPECT_EQ(icons.EntryFor("File Vault 4")->flags, kDriveIconFileVault);
  EXPECT_EQ(icons.EntryFor("File Vault 4")->image, DriveIconDB::GetFileVaultIconImage());
  ASSERT_TRUE(icons.EntryFor("loopnone77"));
  EXPECT_EQ(icons.EntryFor("loopnone77")->flags, 0u);

  // Only the drive-list entry goes with its record; the whole drive stays until its list drops it.
  DisposeDriveList();
  icons.UpdateDriveInfoDrives(true);
  EXPECT_FALSE(icons.EntryFor("loopnone77"));
  EXPECT_TRUE(icons.EntryFor("loopwhole9"));
  EXPECT_TRUE(icons.EntryFor("File Vault 4"));
  // Both lists are emptied before a single Update, which now has to drop the two entries that the
  // drive-list update left in place.
  devices.clear();
  ParseFileVaultList(nullptr, 0);
  icons.Update();
  EXPECT_FALSE(icons.EntryFor("loopwhole9"));
  EXPECT_FALSE(icons.EntryFor("File Vault 4"));

  // Not cached: computed each time, dimmed as no volume of that name is mounted.
  const QImage fileVault = icons.GetIconForBSDName("File Vault 8");
  EXPECT_FALSE(fileVault.isNull());
  EXPECT_EQ(fileVault, Dimmed(DriveIconDB::GetFileVaultIconImage()));
  EXPECT_FALSE(icons.EntryFor("File Vault 8"));
}

}  // namespace
