// The mount table, file and volume attributes, and the HFS wrapper repair on real loop
// devices: an ext2 volume mounted through the disk arbitration session for the mounted
// side (this kernel has no HFS Plus driver), wrapped volumes made by mkfs.hfsplus for the
// repair, judged by fsck.hfsplus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/AttributeLists.h"
#include "core/ByteOrder.h"
#include "host/DiskArbClass.h"
#include "DiskTestSupport.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "host/MountTable.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "volume/VolumeHandle.h"
#include "volume/WrapperRestore.h"

namespace bwtest {
namespace {

// Each test that needs a live volume builds a MountedExt2, which formats an image, attaches it to
// a loop device, mounts it, and undoes that when the test's scope ends. The calls under test then
// get the device name or a path below the mount point, and their answers are compared with stat,
// fixed values or an outside tool. The session is one static object shared by these fixtures,
// while the run loop hook is installed and removed by each of them. The wrapper repair works on
// unmounted images instead: both master directory blocks are altered, the device is repaired, and
// the image file is read again.
void NoRunLoopWait(double) {}

// An ext2 volume labelled "BWEXT" mounted through the session for the test's lifetime.
class MountedExt2 {
 public:
  // The run loop hook goes in before the session is initialised or asked to mount. The session is
  // a function-local static, so a second fixture in the same process finds it ready and skips
  // Init. The device has to exist before MountDisk, because the mount is requested by the loop
  // device's name. A failure throws, which ends the test before it can work on a path that is not
  // mounted.
  MountedExt2() {
    SetDiskArbRunLoop(NoRunLoopWait);
    static DiskArbClass session;
    if (!session.HasSession()) session.Init();
    const std::string image = mDir / "ext2.img";
    CreateSparseFile(image, 16ull << 20);
    CommandResult r = RunCommand({"mkfs.ext2", "-q", "-F", "-L", "BWEXT", image});
    if (r.exitCode != 0) throw std::runtime_error("mkfs.ext2 failed: " + r.err);
    mLoop = std::make_unique<LoopDevice>(image);
    if (MountDisk(Name().c_str(), 10) != 0) throw std::runtime_error("mount failed");
    char mountPoint[1024] = {};
    GetMountPoint(Name().c_str(), mountPoint, sizeof mountPoint);
    mMountPoint = mountPoint;
  }
  // The unmount comes first, while the loop device still exists; the members are destroyed after
  // this body has run. The result is not looked at, so a test may already have unmounted the
  // volume itself.
  ~MountedExt2() {
    UnmountDisk(Name().c_str(), 10, true, false);
    SetDiskArbRunLoop(nullptr);
  }
  std::string Name() const { return mLoop->Name(); }
  const std::string& MountPoint() const { return mMountPoint; }

 private:
  RuntimeDirScope mRuntime;
  TempDir mDir;
  // Declared after mDir, so it is destroyed before it: the loop device goes away while its backing
  // image is still there.
  std::unique_ptr<LoopDevice> mLoop;
  std::string mMountPoint;
};

// Both lookups must agree on the status for each source. A bare name such as "loop3" counts as its
// own last component, while a source ending in a slash has an empty one and is an error.
TEST(MountTable, TheBSDNameOfAMountSourceIsItsLastComponent) {
  struct Case {
    const char* source;
    StatusCode status;
    const char* name;
  };
  // 130 letters cannot fit the 128-byte name buffer used below. The string is a named variable
  // because the case table keeps a pointer into it.
  const std::string tooLong = "/dev/" + std::string(130, 'd');
  const Case cases[] = {
      {"/dev/disk0s2", 0, "disk0s2"}, {"/dev/loop3p1", 0, "loop3p1"}, {"loop3", 0, "loop3"},
      {"/dev/", kInvalidArgumentErr, ""},              {"", kInvalidArgumentErr, ""},                   {tooLong.c_str(), kInvalidArgumentErr, ""},
  };
  for (const auto& c : cases) {
    // Starts as "x" so that a rejected source must actively clear the buffer: the expected name
    // for those cases is the empty string, not the old contents.
    char name[128] = "x";
    EXPECT_EQ(GetBSDNameFromMountSource(c.source, name), c.status) << c.source;
    EXPECT_STREQ(name, c.name) << c.source;
    EXPECT_EQ(GetMountSourceBasename(c.source, name), c.status) << c.source;
  }
  char name[128];
  EXPECT_EQ(GetBSDNameFromMountSource(nullptr, name), kInvalidArgumentErr);
}

TEST(MountTable, OwnershipIsAlwaysHonouredOnLinux) {
  BW_REQUIRE_LOOP_DEVICES();
  SharedLogCapture log;
  MountedExt2 volume;
  EXPECT_FALSE(IsOwnershipIgnored(volume.Name().c_str()));
  EXPECT_EQ(RemountWithOwnership(volume.MountPoint().c_str(), true), 0);
  // Asking for ownership to be honoured succeeds, as that is already the state; asking for it to
  // be ignored is refused with EOPNOTSUPP.
  EXPECT_EQ(RemountWithOwnership(volume.MountPoint().c_str(), false), EOPNOTSUPP);
  EXPECT_EQ(RemountWithOwnership("/nonexistent-bw-mount", true), kNoSuchEntryErr);
  EXPECT_TRUE(LogHas(log, "couldn't look up mount status for '/nonexistent-bw-mount'")) << log.Text();

  // The outputs start at values opposite to the expected ones, so the zero and false results show
  // that the call wrote them for a volume that is not HFS.
  uint32_t signature = 99;
  bool isHFS = true, isHFSPlus = true, caseSensitive = true;
  EXPECT_EQ(GetMountedVolumeFormat(volume.Name().c_str(), &signature, &isHFS, &isHFSPlus, &caseSensitive), 0);
  EXPECT_EQ(signature, 0u);
  EXPECT_FALSE(isHFS);
  EXPECT_FALSE(isHFSPlus);
  EXPECT_FALSE(caseSensitive);
}

TEST(AttributeLists, FilesFoldersAndLinksOfAMountedVolume) {
  BW_REQUIRE_LOOP_DEVICES();
  MountedExt2 volume;
  const std::string root = volume.MountPoint();
  const std::string file = root + "/file.txt", folder = root + "/folder", link = root + "/link";
  WriteFileBytes(file, std::string(1000, 'a'));
  // Set explicitly so that the 0640 expected below does not depend on the umask of the test run.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  for (const char* entry : {"/one", "/two", "/three"}) WriteFileBytes(folder + entry, "x");
  ASSERT_EQ(symlink("file.txt", link.c_str()), 0);
  // The file is measured with stat and the link with lstat, so the two inode numbers differ and
  // show whether a lookup followed the link. The file's times are captured here too, before
  // SetFileTimes changes them further down.
  struct stat fileStat {}, linkStat {}, rootStat {};
  ASSERT_EQ(stat(file.c_str(), &fileStat), 0);
  ASSERT_EQ(lstat(link.c_str(), &linkStat), 0);
  ASSERT_EQ(stat(root.c_str(), &rootStat), 0);

  uint32_t id = 0;
  EXPECT_EQ(GetFileID(file.c_str(), &id), 0);
  EXPECT_EQ(id, fileStat.st_ino);
  EXPECT_EQ(GetObjectID(link.c_str(), &id), 0);
  EXPECT_EQ(id, linkStat.st_ino);  // the link itself
  // The two ID lookups report a null output with different codes, and both codes are fixed here.
  EXPECT_EQ(GetFileID(file.c_str(), nullptr), kInvalidArgumentErr);
  EXPECT_EQ(GetObjectID(file.c_str(), nullptr), kParamErr);
  EXPECT_EQ(GetFileID((root + "/missing").c_str(), &id), kNoSuchEntryErr);

  FileAttributesRecord fa;
  ASSERT_EQ(GetFileAttributes(file.c_str(), &fa), 0);
  EXPECT_EQ(fa.name, "file.txt");
  EXPECT_EQ(fa.objectType, 1u);
  EXPECT_EQ(fa.objectID[0], fileStat.st_ino);
  EXPECT_EQ(fa.parentID[0], rootStat.st_ino);
  // Permission bits alone: a raw st_mode of a regular file would also carry the file type and not
  // equal 0640.
  EXPECT_EQ(fa.accessMask, 0640u);
  EXPECT_EQ(fa.linkCount, 1u);
  EXPECT_EQ(fa.dataLength, 1000);
  EXPECT_EQ(fa.resourceLength, 0);
  // The sum of both forks: 1000 data bytes plus 0 resource bytes.
  EXPECT_EQ(fa.totalSize, 1000);
  EXPECT_EQ(fa.userAccess & 6u, 6u);  // readable and writable here
  EXPECT_EQ(GetFileAttributes(link.c_str(), &fa), 0);
  EXPECT_EQ(fa.objectType, 5u);
  EXPECT_EQ(GetFileAttributes(folder.c_str(), &fa), kInvalidArgumentErr);

  DirectoryAttributesRecord da;
  ASSERT_EQ(GetDirectoryAttributes(folder.c_str(), &da), 0);
  EXPECT_EQ(da.objectType, 2u);
  EXPECT_EQ(da.entryCount, 3u);
  EXPECT_EQ(da.mountStatus, 0u);
  EXPECT_EQ(da.parentID[0], rootStat.st_ino);
  // A trailing slash must not yield an empty name or make the folder its own parent.
  ASSERT_EQ(GetDirectoryAttributes((folder + "/").c_str(), &da), 0);
  EXPECT_EQ(da.name, "folder");
  EXPECT_EQ(da.parentID[0], rootStat.st_ino);
  ASSERT_EQ(GetDirectoryAttributes(root.c_str(), &da), 0);
  EXPECT_EQ(da.mountStatus, 1u);
  // The root of a mount reports the fixed parent ID 1 rather than the inode of the directory that
  // holds the mount point.
  EXPECT_EQ(da.parentID[0], 1u);
  EXPECT_EQ(GetDirectoryAttributes(file.c_str(), &da), kInvalidArgumentErr);

  DirectoryCountsRecord counts;
  ASSERT_EQ(GetDirectoryCounts(folder.c_str(), &counts), 0);
  EXPECT_EQ(counts.entryCount, 3u);
  // A folder without subfolders has two links: its name in the parent and its own "." entry. The
  // three files inside add none.
  EXPECT_EQ(counts.linkCount, 2u);
  EXPECT_EQ(GetDirectoryCounts(file.c_str(), &counts), kInvalidArgumentErr);
  EXPECT_EQ(GetDirectoryCounts(link.c_str(), &counts), kInvalidArgumentErr);  // not followed to a folder either

  // ext2 keeps no Finder information: it reads as zeros and cannot be written.
  uint8_t info[32];
  // Filled with a non-zero pattern first, so the zeros compared below must come from the call. All
  // 32 bytes are compared, since a C string comparison would stop at the first zero.
  memset(info, 0x5A, sizeof info);
  EXPECT_EQ(GetFinderInfo(file.c_str(), info), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info), 32), std::string(32, '\0'));
  EXPECT_EQ(GetFinderInfoAttribute(file.c_str(), nullptr), kParamErr);
  FinderInfoDatesRecord dates;
  EXPECT_EQ(GetFinderInfoAndDates(file.c_str(), &dates), 0);
  EXPECT_EQ(dates.modificationTime.tv_sec, fileStat.st_mtim.tv_sec);
  // Writing back the very values just read is still refused, so the error does not depend on the
  // contents of the record.
  EXPECT_EQ(SetFinderInfoAndDates(file.c_str(), &dates), EOPNOTSUPP);

  FileTimesRecord times;
  // The two times are far apart, so a mix-up of modification and access time would show. The
  // comparison after reading back covers whole seconds only.
  times.modificationTime = {1000000000, 0};
  times.accessTime = {1200000000, 500};
  EXPECT_EQ(SetFileTimes(file.c_str(), &times), 0);
  FileTimesRecord back;
  EXPECT_EQ(GetFileTimes(file.c_str(), &back), 0);
  EXPECT_EQ(back.modificationTime.tv_sec, 1000000000);
  EXPECT_EQ(back.accessTime.tv_sec, 1200000000);
  EXPECT_EQ(GetFileTimes(file.c_str(), nullptr), kParamErr);
  EXPECT_EQ(SetFileTimes(nullptr, &times), kParamErr);
}

TEST(AttributeLists, TheVolumeOfAPath) {
  BW_REQUIRE_LOOP_DEVICES();
  MountedExt2 volume;
  const std::string file = volume.MountPoint() + "/inside.txt";
  WriteFileBytes(file, "inside");

  char name[64] = {};
  EXPECT_EQ(GetVolumeName(file.c_str(), name, sizeof name), 0);
  EXPECT_STREQ(name, "BWEXT");
  // Four bytes hold three letters and the terminator. A name that does not fit is therefore an
  // error, yet the buffer still receives a terminated prefix.
  char cut[4] = {};
  EXPECT_EQ(GetVolumeName(file.c_str(), cut, sizeof cut), kInvalidArgumentErr);
  EXPECT_STREQ(cut, "BWE");

  VolumeInfoRecord info;
  ASSERT_EQ(GetVolumeInfo(file.c_str(), &info), 0);
  EXPECT_EQ(info.name, "BWEXT");
  EXPECT_EQ(info.signature, 0u);
  // Comparing with the full mask requires all three flags at once; a plain non-zero test would
  // pass with just one of them set.
  EXPECT_EQ(info.mountFlags & (kMountNoSuid | kMountNoDev | kMountLocal), kMountNoSuid | kMountNoDev | kMountLocal);
  EXPECT_EQ(info.mountFlags & kMountReadOnly, 0u);
  EXPECT_EQ(GetVolumeInfo(nullptr, &info), kParamErr);

  VolumeAttributesRecord attributes;
  ASSERT_EQ(FillVolumeAttributes(file.c_str(), &attributes), 0);
  EXPECT_EQ(attributes.mountPoint, volume.MountPoint());
  EXPECT_EQ(attributes.mountedDevice, "/dev/" + volume.Name());
  EXPECT_GT(attributes.spaceFree, 0);
  // ext2 can hold back blocks for the superuser, so the free space may exceed what ordinary users
  // can get, but not the reverse.
  EXPECT_GE(attributes.spaceFree, attributes.spaceAvailable);
  EXPECT_GT(attributes.fileCount, 0u);
}

// Sets the embedded signature of the master directory block at byte offset to signature.
void SetEmbeddedSignature(const std::string& image, uint64_t offset, const char* signature) {
  // The embedded signature is the two-byte field at offset 124 of the block. For the primary block
  // at 1024 this writes bytes 1148 and 1149 of the image and leaves the rest alone.
  WriteRange(image, offset + 124, std::string(signature, 2));
}

// One starting state of the wrapper and whether the repair is expected to write to it.
struct WrapperCase {
  const char* what;
  const char* signature;  // written over the embedded 'H+' in both blocks; null keeps it
  bool changed;
};

TEST(UnmountAndRestoreWrapper, GivesAWrapperItsHFSPlusSignatureBack) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  const WrapperCase cases[] = {
      {"embedded signature 'RL'", "RL", true},
      {"embedded signature 'BD'", "BD", true},
      {"a sound wrapper", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = dir / "wrapped.img";
    VolumeSpec spec;
    spec.kind = VolumeKind::Wrapped;
    MakeVolume(image, spec);
    // The alternate master directory block occupies the second to last 512-byte sector, so it
    // starts 1024 bytes before the end of the volume.
    const uint64_t alternate = spec.sizeBytes - 1024;
    if (c.signature) {
      SetEmbeddedSignature(image, 1024, c.signature);
      SetEmbeddedSignature(image, alternate, c.signature);
    }
    const std::string before = ReadFileBytes(image);
    // The attributes word lies at offset 10 of the block. The signature edit does not touch it, so
    // this is the value the repair starts from.
    const uint16_t attributes = LoadBE16(before.data() + 1024 + 10);
    {
      // The inner scope closes the handle and then detaches the loop device, in reverse order of
      // declaration, before the image file is read again.
      LoopDevice loop(image);
      VolumeHandle volume;
      ASSERT_EQ(volume.OpenDevice(loop.Name().c_str()), kNoErr);
      EXPECT_EQ(UnmountAndRestoreWrapper(volume.Device(), 600, false), 0);
    }
    const std::string after = ReadFileBytes(image);
    for (uint64_t offset : {uint64_t(1024), alternate}) {
      EXPECT_EQ(after.substr(offset + 124, 2), "H+");
      // A repaired block also gains 0x8100, which in an HFS master directory block are bit 15, the
      // software lock, and bit 8, cleanly unmounted. Bits already set stay set: 0x0100 becomes
      // 0x8100. A wrapper that needed no repair keeps its word as it was.
      EXPECT_EQ(LoadBE16(after.data() + offset + 10), c.changed ? (attributes | 0x8100) : attributes);
    }
    if (!c.changed) {
      // Compared as a boolean so that a mismatch does not print two whole images.
      EXPECT_TRUE(after == before);
    }
    FsckVerdict verdict = Fsck(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
}

TEST(UnmountAndRestoreWrapper, UnmountsFirstAndLeavesOtherVolumesAlone) {
  BW_REQUIRE_LOOP_DEVICES();
  MountedExt2 volume;
  const std::string name = volume.Name();
  VolumeHandle handle;
  // Opened while the volume is still mounted, so the unmount has to come from the call under test.
  ASSERT_EQ(handle.OpenDevice(name.c_str()), kNoErr);
  EXPECT_EQ(UnmountAndRestoreWrapper(handle.Device(), 600, false), 0);
  EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  // Not a wrapper: the volume is left as its own file system left it.
  CommandResult check = RunCommand({"e2fsck", "-fn", "/dev/" + name});
  // With -f the check runs even if the volume is marked clean, and with -n it writes nothing, so
  // exit code 0 means that no errors were found in the volume as it was left.
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  // A name that is no plain kernel name is refused where it enters, before anything is done.
  VolumeHandle refused;
  // With a device called loop3 this passes "../loop3", which must be refused as a name instead of
  // being resolved as a path.
  EXPECT_EQ(refused.OpenDevice(("../" + name).c_str()), kInvalidArgumentErr);
}

}  // namespace
}  // namespace bwtest
