// The volume model and the file-system probes: the listing rule, the re-rooting of paths,
// attribute records read off a real HFS Plus mount, and mount events of real loop volumes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BrowserVolumes.h"
#include "FileProbes.h"
#include "FileUtils.h"
#include "MountWatch.h"
#include "VolumeInfo.h"

using namespace bwtest;

namespace {

// Tests the listing and path rules on tables that need no disk, then the probes on a mounted HFS
// Plus volume and on loop devices set up here. The probes return a status and put their answers in
// output arguments, so many outputs start at the opposite of the expected value to show that they
// were written. The fixture adds nothing to its base, whose source volume the tests share.
// Bare-name probes depend on the working folder, which is put back to "/" afterwards.
class ProbesOnVolumes : public BrowserVolumesTest {};

}  // namespace

TEST(VolumeListingRule, HidesWhatTheBrowserMustNotList) {
  struct Case {
    const char* what;
    VolumeRuleFacts facts;
    bool hidden;
  };
  // Takes a copy and adds the mount entry and the HFS family, so the RAM disk cases differ only in
  // their RAM disk facts.
  auto hfs = [](VolumeRuleFacts f) {
    f.hasMountEntry = true;
    f.family = VolumeFamily::kHFS;
    return f;
  };
  // The limit is 6 x 1,048,576 = 6,291,456 bytes and is itself hidden; one byte more passes on to
  // the family rule, which lists HFS.
  VolumeRuleFacts smallRAM{true, true, 6291456};
  VolumeRuleFacts largerRAM{true, true, 6291457};
  // The size is at the limit, but the first fact says it could not be read, so it does not count.
  VolumeRuleFacts unreadableRAM{false, true, 6291456};
  VolumeRuleFacts marked = hfs({});
  marked.markerExists = true;
  VolumeRuleFacts apfsOld{};
  apfsOld.hasMountEntry = true;
  apfsOld.family = VolumeFamily::kAPFS;
  apfsOld.systemOlderThan10_13_4 = true;
  VolumeRuleFacts apfsNew = apfsOld;
  apfsNew.systemOlderThan10_13_4 = false;
  VolumeRuleFacts root{};
  root.hasMountEntry = true;
  root.family = VolumeFamily::kRoot;
  // The family stays at its default. With a mount entry that means hidden, while facts with no
  // mount entry at all mean not hidden.
  VolumeRuleFacts other{};
  other.hasMountEntry = true;
  const Case cases[] = {
      {"RAM disk of exactly 6 MiB", hfs(smallRAM), true},
      {"RAM disk one byte larger, HFS without marker", hfs(largerRAM), false},
      {"RAM disk whose size cannot be read goes by its type", hfs(unreadableRAM), false},
      {"no mount entry", VolumeRuleFacts{}, false},
      {"HFS with the marker file", marked, true},
      {"APFS on an older system", apfsOld, true},
      {"APFS on a newer system", apfsNew, false},
      {"the root's own family", root, false},
      {"vfat, exfat, network or virtual", other, true},
  };
  // The loop goes on after a mismatch, and the message names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(VolumeHiddenByRule(c.facts), c.hidden) << c.what;
}

TEST(VolumeListingRule, MapsMountTypesToFamilies) {
  struct Case {
    const char* type;
    const char* root;
    VolumeFamily family;
  };
  // HFS and APFS are known by their own type; other types are compared with the root's. "xfs" is
  // the root's family on an xfs root and none on ext4, "ext2" goes with an ext4 root, and "tmpfs"
  // has no family even when the root is tmpfs too.
  const Case cases[] = {
      {"hfs", "ext4", VolumeFamily::kHFS},        {"hfsplus", "ext4", VolumeFamily::kHFS},
      {"fuseblk.hfsplus", "ext4", VolumeFamily::kHFS}, {"apfs", "ext4", VolumeFamily::kAPFS},
      {"fuse.fsapfsmount", "xfs", VolumeFamily::kAPFS}, {"ext2", "ext4", VolumeFamily::kRoot},
      {"ext4", "ext4", VolumeFamily::kRoot},      {"xfs", "xfs", VolumeFamily::kRoot},
      {"btrfs", "btrfs", VolumeFamily::kRoot},    {"xfs", "ext4", VolumeFamily::kNone},
      {"vfat", "ext4", VolumeFamily::kNone},      {"exfat", "ext4", VolumeFamily::kNone},
      {"nfs4", "ext4", VolumeFamily::kNone},      {"tmpfs", "tmpfs", VolumeFamily::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeFamilyOf(c.type, c.root), c.family) << c.type << " on " << c.root;
}

TEST(PathRerooting, ReplacesTheVolumeAndFoldsDoubledSeparators) {
  struct Case {
    const char *path, *oldMount, *newMount, *want;
  };
  // Moving "/Volumes/A/docs" onto "/" first gives "//docs", which folds to "/docs". Moving "/"
  // itself keeps its separator, hence the trailing one in "/Volumes/P/".
  const Case cases[] = {
      {"/", "/", "/Volumes/P", "/Volumes/P/"},
      {"/Users/x", "/", "/Volumes/P", "/Volumes/P/Users/x"},
      {"/Volumes/A/docs", "/Volumes/A", "/Volumes/B", "/Volumes/B/docs"},
      {"/Volumes/A/docs", "/Volumes/A", "/", "/docs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileUtils::ReplaceVolumeInPath(c.path, c.oldMount, c.newMount), c.want);
}

TEST(Probes, RefuseMissingArguments) {
  FileSizeAttrs sizes;
  // Two conventions live side by side: the size and source-name probes answer kProbeParamErr, the
  // attribute and flag probes EINVAL, so a caller must test for the right one.
  EXPECT_EQ(getFileSizes(nullptr, &sizes), kProbeParamErr);
  EXPECT_EQ(getFileSizes("/", nullptr), kProbeParamErr);
  EXPECT_EQ(getFullFileAttrs(nullptr, nullptr), EINVAL);
  EXPECT_EQ(getFileFlags("/", nullptr), EINVAL);
  EXPECT_EQ(setFileFlags(nullptr, 0), EINVAL);
  char name[128];
  // Nothing follows the last separator, so there is no name to give.
  EXPECT_EQ(mountSourceBasename("/dev/", name), kProbeParamErr);
  EXPECT_EQ(mountSourceBasename("/dev/loop3", name), 0);
  EXPECT_STREQ(name, "loop3");
  bool hidden = true;
  EXPECT_EQ(volumeHiddenFromBrowser(nullptr, &hidden), EINVAL);
  // Starts false because a failed query must still set it: an unknown device answers -1 and reads
  // as writable.
  bool writable = false;
  EXPECT_EQ(mediaIsWritable("no-such-device", &writable), -1);
  EXPECT_TRUE(writable);
  EXPECT_EQ(mediaIsWritable("../sda", &writable), -1);
}

TEST_F(ProbesOnVolumes, ReadsRecordsOffTheHFSMount) {
  FullFileAttrs file;
  ASSERT_EQ(getFullFileAttrs((*sSource / "forked").c_str(), &file), 0);
  EXPECT_EQ(file.name, "forked");
  EXPECT_EQ(file.dataLength, 1000);
  EXPECT_EQ(file.resourceLength, 300);
  // The total is both forks together, 1000 + 300.
  EXPECT_EQ(file.totalSize, 1300);
  // The type "TEXT" is held as a four-byte number in host order, so on a little-endian machine its
  // bytes lie in memory as "TXET".
  EXPECT_EQ(memcmp(file.finderInfo, "TXET", 4), 0) << "type turned to host order";
  EXPECT_EQ(FinderFlagsOf(file.finderInfo), 0x0100);
  FileSizeAttrs sizes;
  ASSERT_EQ(getFileSizes((*sSource / "forked").c_str(), &sizes), 0);
  EXPECT_EQ(sizes.length, kFileSizeAttrsSize);
  EXPECT_EQ(sizes.resourceLength, 300);

  FullDirectoryAttrs folder;
  ASSERT_EQ(getFullDirectoryAttrs((*sSource / "Library").c_str(), &folder), 0);
  EXPECT_EQ(folder.objectType, kObjectTypeDirectoryValue);
  EXPECT_TRUE(FinderFlagsOf(folder.finderInfo) & kFinderInvisibleBit);
  EXPECT_FALSE(isDirectoryHardLink((*sSource / "docs").c_str(), &folder));

  // Room for three letters and the terminator, one short of "docs".
  char name[4] = {};
  bool isFolder = false;
  ItemIdentityAttrs identity;
  ASSERT_EQ(getItemNameAndType((*sSource / "docs").c_str(), name, sizeof name, &isFolder, &identity, false), 0);
  EXPECT_STREQ(name, "doc") << "cut to the buffer, terminated";
  EXPECT_TRUE(isFolder);
  // The outputs may be null when only the status is wanted.
  EXPECT_EQ(getItemNameAndType((*sSource / "none").c_str(), nullptr, 0, nullptr, nullptr, false), ENOENT);
}

TEST_F(ProbesOnVolumes, TellsHiddenItemsAndVolumes) {
  // isHiddenItem is given bare names here, so the working folder has to be the one that holds
  // them.
  ASSERT_EQ(chdir(sSource->Point().c_str()), 0);
  int status = -1;
  EXPECT_TRUE(isHiddenItem("Library", false, &status));
  EXPECT_TRUE(isHiddenItem(".profile", true, &status));
  EXPECT_FALSE(isHiddenItem("docs", false, &status));
  EXPECT_EQ(status, 0);
  // The checks that follow use absolute paths, and a working folder inside the mount would keep it
  // busy.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(FileUtils::isHiddenAtPath(*sSource / ".profile"));
  EXPECT_FALSE(FileUtils::isHiddenAtPath(*sSource / "Library")) << "the panes ignore the Finder flag";

  EXPECT_EQ(FileUtils::volumeSubstringOfPath(*sSource / "docs/note 0"), sSource->Point());
  EXPECT_EQ(FileUtils::bsdNameFromPath(*sSource / "docs"), sSource->Mount().Loop().Name());
  // The second path only picks the volume: its "docs" part does not reach the result.
  EXPECT_EQ(FileUtils::pathByReplacingVolume("/", sSource->Point() + "/docs"), sSource->Point() + "/");
  EXPECT_TRUE(FileUtils::isReadOnlyFileSystem(sSource->Point(), nullptr));
  bool writable = true;
  EXPECT_EQ(mediaIsWritable(sSource->Mount().Loop().Name().c_str(), &writable), 0);
  EXPECT_FALSE(writable) << "the loop device is attached read-only";

  bool hidden = true;
  ASSERT_EQ(volumeHiddenFromBrowser(sSource->Mount().Loop().Name().c_str(), &hidden), 0);
  EXPECT_FALSE(hidden) << "an HFS Plus volume on bwhfsmount is listed";
  EXPECT_TRUE(IsListedVolume(sSource->Point()));
  auto info = VolumeInfo::volumeInfoForPath(sSource->Point());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bsdName(), sSource->Mount().Loop().Name());
  EXPECT_FALSE(info->writable());
  // A folder inside the volume finds nothing; only the mount point itself names a volume here.
  EXPECT_EQ(VolumeInfo::volumeInfoForPath(*sSource / "docs"), nullptr) << "not a mount point";
  VolumeInfoList list;
  list.add(info);
  EXPECT_EQ(list.indexUsingBSDName(info->bsdName()), 0u);
  EXPECT_EQ(list.indexUsingPath("/nowhere"), kVolumeNotFound);
  // The list hands back the very object that was added.
  EXPECT_EQ(list.findUsingPath(sSource->Point()), info);
}

TEST_F(ProbesOnVolumes, SmallRAMDiskIsHiddenAndLockFlagsRoundTrip) {
  // A loop device over a file in tmpfs keeps its data in memory.
  const std::string shm = "/dev/shm/bw-ramdisk-" + std::to_string(getpid());
  {
    TempDir host;
    // Exactly the RAM disk limit, so only the kind of backing store can keep this volume from
    // being hidden.
    Ext4Volume ram(host, "ram", 6291456);
    // The image is not in tmpfs here: an ordinary loop volume is no RAM disk.
    ASSERT_TRUE(ram.Ready()) << ram.Why();
    bool isRAM = true;
    uint64_t size = 0;
    EXPECT_EQ(ramDiskInfo(ram.Loop().Name().c_str(), &isRAM, &size), 0);
    EXPECT_FALSE(isRAM);
    bool hidden = true;
    EXPECT_EQ(volumeHiddenFromBrowser(ram.Loop().Name().c_str(), &hidden), 0);
    EXPECT_FALSE(hidden) << "ext4 like the root's file system is listed";

    const std::string locked = ram / "locked";
    WriteFileBytes(locked, "x");
    ASSERT_EQ(setFileFlags(locked.c_str(), kLockFlags), 0);
    uint32_t flags = 0;
    ASSERT_EQ(getFileFlags(locked.c_str(), &flags), 0);
    // Masked, because the file system may set other flags of its own.
    EXPECT_EQ(flags & kLockFlags, kLockFlags);
    EXPECT_NE(unlink(locked.c_str()), 0) << "immutable on the disk";
    // Without this the file could not be removed, not even by root.
    ASSERT_EQ(setFileFlags(locked.c_str(), 0), 0);
    EXPECT_EQ(unlink(locked.c_str()), 0);
  }
  struct stat st {};
  // Checked only here, so the ordinary loop volume above is tested in any case.
  if (stat("/dev/shm", &st) != 0) GTEST_SKIP() << "no /dev/shm";
  CreateSparseFile(shm, 6291456);
  {
    // The inner block detaches the device before its backing file is unlinked.
    LoopDevice loop(shm);
    bool isRAM = false;
    uint64_t size = 0;
    EXPECT_EQ(ramDiskInfo(loop.Name().c_str(), &isRAM, &size), 0);
    EXPECT_TRUE(isRAM);
    EXPECT_EQ(size, 6291456u);
    bool hidden = false;
    EXPECT_EQ(volumeHiddenFromBrowser(loop.Name().c_str(), &hidden), 0);
    // Nothing is mounted from this device, yet it is hidden: the RAM disk rule comes before the
    // question of a mount entry.
    EXPECT_TRUE(hidden);
  }
  unlink(shm.c_str());
}

TEST_F(ProbesOnVolumes, MountWatchSeesALoopVolumeComeAndGo) {
  MountWatch watch;
  // Started before the volume is made, so that its mount counts as a change.
  ASSERT_EQ(watch.Start(), 0);
  EXPECT_GE(watch.Descriptor(), 0);
  TempDir host;
  auto volume = std::make_unique<Ext4Volume>(host, "watched", 8ull << 20);
  ASSERT_TRUE(volume->Ready()) << volume->Why();
  // Copied, since the name is still needed after the unmount.
  const std::string point = volume->Point();
  int lastError = 0;
  auto seen = [&](bool mounted) {
    // Other tests' mounts come and go too: wait for ours, within a bound. A failed read of the
    // table is remembered and the wait goes on; the next change reads it again.
    for (int round = 0; round < 150; ++round) {
      std::vector<MountEvent> events;
      // Each round waits up to 200 ms, so 150 quiet rounds make about 30 seconds. Running out of
      // time is normal here and is not kept as an error.
      int status = watch.WaitAndCollect(200, &events);
      if (status != 0 && status != ETIMEDOUT) lastError = status;
      for (const auto& e : events)
        if (e.mounted == mounted && e.entry.target == point) return true;
    }
    return false;
  };
  EXPECT_TRUE(seen(true)) << "last error " << lastError;
  // Unmounted by hand while the watch is still alive, so the second wait has an event to find.
  ASSERT_TRUE(volume->Unmount());
  EXPECT_TRUE(seen(false)) << "last error " << lastError;
}
