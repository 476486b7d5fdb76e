// The drive list's ownership of its records, and the record operations that look beyond the
// record: icon file, interconnect and mount state.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "DriveList.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "core/StatusCodes.h"

namespace {

// The drive list outlives a single test, so TearDown empties it after each one. It also runs when
// an ASSERT ends a test early, which keeps records appended by one test out of the next.
class DriveListTest : public ::testing::Test {
 protected:
  void TearDown() override { DisposeDriveList(); }
};

TEST_F(DriveListTest, RecordsAreFoundByNameAndLeaveTheListReset) {
  // InitAndAppend hands back a borrowed pointer: the list owns the record until RemoveAndRelease
  // passes it on.
  DriveInfoClass* first = DriveInfoClass::InitAndAppend("First");
  ASSERT_TRUE(first->SetBSDName("loop90p1"));
  // An empty name is accepted and later read back as "Unknown Disk".
  DriveInfoClass* second = DriveInfoClass::InitAndAppend("");
  ASSERT_TRUE(second->SetBSDName("loop90p2"));
  EXPECT_EQ(first->mListRefCount, 1);
  std::string name;
  second->CopyDisplayName(&name);
  EXPECT_EQ(name, "Unknown Disk");
  EXPECT_EQ(GetDriveList().size(), 2u);
  EXPECT_EQ(FindDriveByBSDName("loop90p2"), second);
  // Empty and null names match no record, and "loop90" shows that the whole name must match, not
  // just a prefix of "loop90p1".
  EXPECT_EQ(FindDriveByBSDName(""), nullptr);
  EXPECT_EQ(FindDriveByBSDName(nullptr), nullptr);
  EXPECT_EQ(FindDriveByBSDName("loop90"), nullptr);

  first->mFlags = kDriveMounted;
  first->mIconPath = "/nowhere/icon.icns";
  // Ownership moves to the caller here, so first stays valid only as long as removed holds the
  // record.
  std::unique_ptr<DriveInfoClass> removed = first->RemoveAndRelease();
  ASSERT_EQ(removed.get(), first);
  EXPECT_EQ(removed->mFlags, 0u);
  EXPECT_EQ(removed->BSDName(), "");
  EXPECT_FALSE(removed->mIconPath);
  EXPECT_EQ(removed->mListRefCount, -1);  // reset, then lowered
  // A reset record reads "[unknown]", which differs from the "Unknown Disk" of a record created
  // with an empty name.
  removed->CopyDisplayName(&name);
  EXPECT_EQ(name, "[unknown]");
  EXPECT_EQ(FindDriveByBSDName("loop90p1"), nullptr);
  // A record no longer in the list is not taken out twice.
  EXPECT_EQ(removed->RemoveAndRelease(), nullptr);

  // TearDown calls this again on the emptied list, so disposing twice has to work.
  DisposeDriveList();
  EXPECT_TRUE(GetDriveList().empty());
}

TEST_F(DriveListTest, TheIconFileIsHandedOutResolvedOnlyWhenItExists) {
  bwtest::TempDir dir;
  bwtest::WriteFileBytes(dir / "icon.icns", "icns");
  // The icon path below runs through this link, so the result equals the canonical path only if
  // the link was resolved.
  std::filesystem::create_directory_symlink(dir.Path(), dir / "link");
  DriveInfoClass record;
  EXPECT_FALSE(record.CopyIconURL());
  record.mIconPath = dir / "link/icon.icns";
  ASSERT_TRUE(record.CopyIconURL());
  EXPECT_EQ(*record.CopyIconURL(), std::filesystem::canonical(dir / "icon.icns").string());
  // A path that is set but names no file gives the same empty result as no path at all.
  record.mIconPath = dir / "missing.icns";
  EXPECT_FALSE(record.CopyIconURL());
}

TEST_F(DriveListTest, MountStateFollowsTheMountTableAndTheFlags) {
  uint8_t mounted, unmountable, hasVolume, unlockable;
  DriveInfoClass record;
  // A null output pointer is an error, while a record that has no device name yet returns 1 with
  // valid pointers.
  EXPECT_EQ(record.GetMountState(nullptr, &unmountable, &hasVolume, &unlockable), kInvalidArgumentErr);
  EXPECT_EQ(record.GetMountState(&mounted, &unmountable, &hasVolume, &unlockable), 1);

  // Not mounted: the flags decide whether there is a volume; Core Storage is never unlockable.
  ASSERT_TRUE(record.SetBSDName("loop-not-a-device"));
  // Each row sets one flag value and the hasVolume it must give. For example, kDriveDamagedMap
  // gives 0, whereas kDriveNotWritable leaves it at 1.
  const struct {
    uint64_t flags;
    uint8_t hasVolume;
  } unmountedCases[] = {
      {0, 1}, {kDriveCoreStorageOffline, 0}, {kDriveDamagedMap, 0}, {kDriveAPFSContainer, 0}, {kDriveNotWritable, 1}};
  for (const auto& c : unmountedCases) {
    record.mFlags = c.flags;
    // The four outputs start uninitialised, so the test must stop here if the call fails rather
    // than read them.
    ASSERT_EQ(record.GetMountState(&mounted, &unmountable, &hasVolume, &unlockable), 0);
    EXPECT_EQ(mounted, 0) << c.flags;
    EXPECT_EQ(unmountable, 0) << c.flags;
    EXPECT_EQ(hasVolume, c.hasVolume) << c.flags;
    EXPECT_EQ(unlockable, 0) << c.flags;
  }
  std::string interconnect, location;
  // The two errors differ: a name without a matching device is kNoSuchEntryErr, a record without a
  // name is kInvalidArgumentErr.
  EXPECT_EQ(record.CopyInterconnect(&interconnect, &location), kNoSuchEntryErr);
  DriveInfoClass unnamed;
  EXPECT_EQ(unnamed.CopyInterconnect(&interconnect, &location), kInvalidArgumentErr);
}

TEST_F(DriveListTest, AMountedLoopVolumeIsMountedAndUnmountableUnlessBusy) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.ext4")) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": mkfs.ext4";
  bwtest::TempDir dir;
  const std::string image = dir / "ext4.img";
  // mkfs.ext4 takes its size from the file, so the image is first filled with 4 MiB of zeros.
  bwtest::WriteFileBytes(image, std::string(4 << 20, '\0'));
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext4", "-q", "-F", image}).exitCode, 0);
  bwtest::LoopDevice loop(image);
  ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
  ASSERT_EQ(bwtest::RunCommand({"mount", "-t", "ext4", loop.Path(), dir / "mnt"}).exitCode, 0);
  // Locals are destroyed in reverse order, so declaring this after loop and dir unmounts the
  // volume before either of them goes away, also when an ASSERT fails.
  struct Unmount {
    std::string path;
    ~Unmount() { bwtest::RunCommand({"umount", path}); }
  } unmount{dir / "mnt"};

  DriveInfoClass record;
  ASSERT_TRUE(record.SetBSDName(loop.Name()));
  uint8_t mounted, unmountable, hasVolume, unlockable;
  // Both turns see the same mounted volume. Flags of 0 make it unmountable, and kDriveStartup
  // turns only that answer to 0.
  for (uint64_t flags : {uint64_t{0}, uint64_t{kDriveStartup}}) {
    record.mFlags = flags;
    ASSERT_EQ(record.GetMountState(&mounted, &unmountable, &hasVolume, &unlockable), 0);
    EXPECT_EQ(mounted, 1);
    EXPECT_EQ(hasVolume, 1);
    EXPECT_EQ(unmountable, flags == 0 ? 1 : 0);
    EXPECT_EQ(unlockable, 0);
  }
  std::string interconnect, location;
  ASSERT_EQ(record.CopyInterconnect(&interconnect, &location), 0);
  EXPECT_EQ(interconnect, "Virtual Interface");
  // For a loop device the location is the backing image's resolved path, not the device path.
  EXPECT_EQ(location, std::filesystem::canonical(image).string());
}

}  // namespace
