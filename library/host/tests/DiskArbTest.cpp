// Mounting and unmounting through the disk arbitration session on real loop devices: an
// ext2 volume, HFS volumes through the FUSE mount program (this kernel has no HFS Plus
// driver), refusals, busy volumes, volumes mounted twice, whole disks, and raw writes to
// mounted devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/DiskArbClass.h"
#include "DiskArbitration.h"
#include "io/DiskDevice.h"
#include "DiskTestSupport.h"
#include "LoopDevice.h"
#include "SkipReasons.h"
#include "host/MountTable.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// Takes an image file or a device node: -F makes mkfs accept a target that is no block device.
// Failures throw, which ends the calling test, since nothing after this could work without a
// volume.
void MakeExt2(const std::string& pathOrDevice, const std::string& label = "BWEXT") {
  if (!HaveProgram("mkfs.ext2")) throw std::runtime_error("mkfs.ext2 is missing");
  CommandResult r = RunCommand({"mkfs.ext2", "-q", "-F", "-L", label, pathOrDevice});
  if (r.exitCode != 0) throw std::runtime_error("mkfs.ext2 failed: " + r.err);
}

// The image is sparse, so its 16 MiB take up disk space only where mkfs and the tests write.
std::string MakeExt2Image(const TempDir& dir, const std::string& label = "BWEXT") {
  const std::string image = dir / "ext2.img";
  CreateSparseFile(image, 16ull << 20);
  MakeExt2(image, label);
  return image;
}

// One session serves all tests that call this. Both statics are set up on the first call, session
// before status, so Init runs once; a failed Init is reported again in each test that asks for the
// session.
DiskArbClass& Session() {
  static DiskArbClass session;
  static StatusCode status = session.Init();
  EXPECT_EQ(status, 0);
  return session;
}

// lstat looks at the name itself, so even a dangling link counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The run loop of these tests: no waiting, and a hook that runs after a given number of turns.
int gTurns = 0;
// Turns are counted from 1 when compared with this, so -1 means that the hook closes nothing.
int gReleaseAfter = -1;
// The open file that keeps a volume busy, or -1. Whoever closes it, the hook or the scope's
// destructor, sets -1 so that it is not closed twice.
int gBusyFD = -1;
// The turn is counted before the comparison: with gReleaseAfter at 3 the file is closed during the
// third call. The argument is ignored, so retries cost no time.
void CountingRunLoop(double) {
  ++gTurns;
  if (gTurns == gReleaseAfter && gBusyFD >= 0) {
    close(gBusyFD);
    gBusyFD = -1;
  }
}

// Installs the counting run loop for one block and takes over busyFD, closing it at the end if the
// hook did not. The state is global, so two of these must not be alive at once.
class RunLoopScope {
 public:
  explicit RunLoopScope(int releaseAfter, int busyFD) {
    gTurns = 0;
    gReleaseAfter = releaseAfter;
    gBusyFD = busyFD;
    SetDiskArbRunLoop(CountingRunLoop);
  }
  ~RunLoopScope() {
    SetDiskArbRunLoop(nullptr);
    if (gBusyFD >= 0) close(gBusyFD);
    gBusyFD = -1;
  }
};

TEST(DiskArb, MountsAndUnmountsAVolumeAtItsMountPoint) {
  BW_REQUIRE_LOOP_DEVICES();
  RuntimeDirScope runtime;
  TempDir dir;
  LoopDevice loop(MakeExt2Image(dir));
  const std::string name = loop.Name();
  Session();
  // MountDisk and its companions are given no session; the session made here has to be the
  // process's own for them to work on.
  ASSERT_EQ(gDiskArb, &Session());
  RunLoopScope quick(-1, -1);

  EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  ASSERT_EQ(MountDisk(name.c_str(), 10), 0);
  EXPECT_TRUE(IsDeviceMounted(name.c_str()));
  EXPECT_EQ(IsVolumeMounted(name.c_str()), 1);
  char mountPoint[1024] = {};
  ASSERT_EQ(GetMountPoint(name.c_str(), mountPoint, sizeof mountPoint), 0);
  EXPECT_EQ(std::string(mountPoint), runtime.Path() + "/volumes/" + name);
  // "/volumes/" alone has nine characters, so the path cannot fit in 8 bytes; the call must refuse
  // instead of handing out a shortened path.
  char small[8] = {};
  EXPECT_EQ(GetMountPoint(name.c_str(), small, sizeof small), kInvalidArgumentErr);
  char parent[1024] = {};
  EXPECT_EQ(GetMountPointParent(name.c_str(), parent), 0);
  EXPECT_EQ(std::string(parent), runtime.Path() + "/volumes/");
  // Read back after the second mount below, to show that the data reached the volume and not just
  // the folder under it.
  WriteFileBytes(std::string(mountPoint) + "/note.txt", "kept");

  // Mounted with nosuid and nodev, whatever the volume holds.
  std::vector<MountTableEntry> mounts;
  ASSERT_EQ(FindDeviceMounts(name.c_str(), &mounts), 0);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(mounts[0].noSuid);
  EXPECT_TRUE(mounts[0].noDev);
  // A mounted device is left as it is: the table must still hold one entry, not a second mount on
  // top.
  EXPECT_EQ(MountIfNotMounted(name.c_str(), 600), 0);
  ASSERT_EQ(FindDeviceMounts(name.c_str(), &mounts), 0);
  EXPECT_EQ(mounts.size(), 1u);

  EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), 0);
  EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  // Unmounting also removes the folder that served as mount point.
  EXPECT_FALSE(Exists(mountPoint));
  EXPECT_EQ(GetMountPoint(name.c_str(), mountPoint, sizeof mountPoint), kNoSuchEntryErr);
  EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), 0);  // nothing left to unmount

  // An empty name is accepted as nothing to do.
  EXPECT_EQ(MountIfNotMounted("", 600), 0);
  EXPECT_EQ(MountIfNotMounted(name.c_str(), 600), 0);
  EXPECT_TRUE(IsDeviceMounted(name.c_str()));
  ASSERT_EQ(GetMountPoint(name.c_str(), mountPoint, sizeof mountPoint), 0);
  EXPECT_EQ(ReadFileBytes(std::string(mountPoint) + "/note.txt"), "kept");
  EXPECT_EQ(UnmountDisk(name.c_str(), 10, true, false), 0);
  EXPECT_FALSE(IsDeviceMounted(name.c_str()));
}

TEST(DiskArb, MountWithArgumentsKeepsTheOptionOrderAndMountsReadOnly) {
  struct Case {
    bool ignoreJournal, noBrowse, readOnly, noAccessTimes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, true, true, true, {"rdonly", "nobrowse", "noatime", "-j"}},
      {true, false, false, true, {"noatime", "-j"}},
      {false, true, false, false, {"nobrowse"}},
      {false, false, false, false, {}},
  };
  // The list has a fixed order, rdonly, nobrowse, noatime, -j, which differs from the order of the
  // flags. The second case sets the first and last flag and gets "noatime" before "-j". This part
  // needs no device, so it runs ahead of the loop device requirement.
  for (const Case& c : cases) {
    EXPECT_EQ(MountArgumentList(c.ignoreJournal, c.noBrowse, c.readOnly, c.noAccessTimes), c.expected);
  }

  BW_REQUIRE_LOOP_DEVICES();
  RuntimeDirScope runtime;
  TempDir dir;
  LoopDevice loop(MakeExt2Image(dir));
  const std::string name = loop.Name();
  Session();
  RunLoopScope quick(-1, -1);
  ASSERT_EQ(MountDiskWithArguments(name.c_str(), true, true, true, true, 10), 0);
  std::vector<MountTableEntry> mounts;
  ASSERT_EQ(FindDeviceMounts(name.c_str(), &mounts), 0);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(mounts[0].readOnly);
  EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), 0);
  // The same volume with only the second flag set must come up writable, so read-only is a matter
  // of the arguments and not of the image.
  ASSERT_EQ(MountDiskWithArguments(name.c_str(), false, true, false, false, 10), 0);
  ASSERT_EQ(FindDeviceMounts(name.c_str(), &mounts), 0);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_FALSE(mounts[0].readOnly);
  EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), 0);
}

TEST(DiskArb, ADisposedSessionIsNoLongerTheProcesssOwn) {
  // The outcome depends on whether an earlier test in this process already opened the shared
  // session, so both situations are handled. With one open, local is never initialized and
  // disposing it must change nothing; with none, local becomes the process's session and disposing
  // it must clear the pointer.
  DiskArbClass* before = gDiskArb;
  {
    DiskArbClass local;
    if (!before) {
      ASSERT_EQ(local.Init(), 0);
      EXPECT_EQ(gDiskArb, &local);
    }
    local.Dispose();
    EXPECT_FALSE(local.HasSession());
    EXPECT_EQ(gDiskArb, before) << "disposing another session leaves the process's own";
  }
  // The rest holds only without a shared session, which would otherwise still be in gDiskArb.
  if (before) return;
  EXPECT_EQ(gDiskArb, nullptr);
  // Without a session the call fails with kParamErr, whether or not a loop0 exists.
  EXPECT_EQ(MountDiskWithArguments("loop0", false, false, true, false, 1), kParamErr);
}

TEST(DiskArb, AVolumeWithoutADriverIsNotMounted) {
  BW_REQUIRE_LOOP_DEVICES();
  RuntimeDirScope runtime;
  SharedLogCapture log;
  TempDir dir;
  // A sparse file reads as zeros, so there is no file system to recognize.
  CreateSparseFile(dir / "blank.img", 8ull << 20);
  LoopDevice loop(dir / "blank.img");
  Session();
  RunLoopScope quick(-1, -1);
  // No file system that any driver or the FUSE mount program takes: the mount is refused, with
  // the refusal's reason.
  EXPECT_EQ(MountDisk(loop.Name().c_str(), 1), kNoDeviceErrno);
  EXPECT_FALSE(IsDeviceMounted(loop.Name().c_str()));
  EXPECT_TRUE(LogHas(log, "Mount was prevented. (0x")) << log.Text();
  // A refused mount must not leave its mount point folder behind.
  EXPECT_FALSE(Exists(runtime.Path() + "/volumes/" + loop.Name()));
  // Names that are no kernel block device get no disk object.
  EXPECT_EQ(MountDisk("../loop0", 1), kDiskArbNoDisk);
  EXPECT_EQ(UnmountDisk("loop0/..", 1, false, false), kDiskArbNoDisk);
  // Never initialized, so both calls must be turned down even though the device name is a real
  // one.
  DiskArbClass unopened;
  EXPECT_EQ(unopened.Mount(loop.Name().c_str(), 1), kParamErr);
  EXPECT_EQ(unopened.Unmount(loop.Name().c_str(), 1, false, false), kParamErr);
}

// The process serving the FUSE mount at mountPoint (0 when there is none).
int FuseServerOf(const std::string& mountPoint) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    // Process folders in /proc are named by number; the other entries, such as "self", are passed
    // over.
    if (pid.empty() || pid[0] < '1' || pid[0] > '9') continue;
    std::string cmdline;
    // A process may end between the listing and this read, which only means that it is not the one
    // looked for.
    try {
      cmdline = ReadFileBytes(e.path() / "cmdline");
    } catch (...) {
      continue;
    }
    std::vector<std::string> args;
    // The arguments in cmdline are each ended by a NUL: "a\0bc\0" gives "a" at 0, then at moves to
    // 2 and gives "bc". The last one is taken to the end of the text if its NUL is missing.
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    // Only the last ten characters of the program path are compared, so the folder it was started
    // from does not matter. The mount point must equal the third argument, which keeps servers of
    // other mounts apart.
    if (args.size() >= 3 && args[0].size() >= 10 && args[0].compare(args[0].size() - 10, 10, "bwhfsmount") == 0 &&
        args[2] == mountPoint)
      return std::stoi(pid);
  }
  return 0;
}

bool KernelHasHFSPlus() {
  const std::string filesystems = ReadFileBytes("/proc/filesystems");
  // The tab before and the newline after the name make it match as a whole, so a longer name that
  // contains it does not count.
  return filesystems.find("\thfsplus\n") != std::string::npos;
}

// Waits until the process has ended (a zombie nobody reaped yet counts as ended).
bool WaitUntilGone(int pid) {
  // At most 200 rounds of 25 ms, about five seconds.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 is not delivered; the call only tells whether the process can be signalled.
    if (kill(pid, 0) != 0) return true;
    std::string stat;
    try {
      stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return true;
    }
    // The line reads like "812 (name) Z 1". The name may itself hold blanks and parentheses, so
    // the search starts from the last ')', and the state letter stands two places after it.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    usleep(25 * 1000);
  }
  return false;
}

TEST(DiskArb, HFSVolumesMountThroughTheFuseProgramWhereTheKernelHasNoDriver) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  // With a driver in the kernel the mount would not go through the program, and the type and
  // process checks below would not hold.
  if (KernelHasHFSPlus()) GTEST_SKIP() << kSkipNeedsProgram << ": this kernel mounts HFS Plus itself";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << kSkipNeedsFuse << ": /dev/fuse cannot be opened";
  const VolumeKind kinds[] = {VolumeKind::Plain, VolumeKind::Wrapped, VolumeKind::ClassicHFS};
  for (VolumeKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Runtime folder, image and loop device are made anew for each kind, so that no round sees the
    // mounts of the one before.
    RuntimeDirScope runtime;
    TempDir dir;
    VolumeSpec spec;
    spec.kind = kind;
    spec.sizeBytes = 8ull << 20;
    MakeVolume(dir / "hfs.img", spec);
    LoopDevice loop(dir / "hfs.img");
    const std::string name = loop.Name();
    Session();
    RunLoopScope quick(-1, -1);

    ASSERT_EQ(MountDisk(name.c_str(), 30), 0);
    EXPECT_TRUE(IsDeviceMounted(name.c_str()));
    char mountPoint[1024] = {};
    ASSERT_EQ(GetMountPoint(name.c_str(), mountPoint, sizeof mountPoint), 0);
    EXPECT_EQ(std::string(mountPoint), runtime.Path() + "/volumes/" + name);
    std::vector<MountTableEntry> mounts;
    ASSERT_EQ(FindDeviceMounts(name.c_str(), &mounts), 0);
    ASSERT_EQ(mounts.size(), 1u);
    // All three kinds report the same type, the wrapped and the classic volume included.
    EXPECT_EQ(mounts[0].fileSystemType, "fuseblk.hfsplus");
    EXPECT_EQ(mounts[0].source, loop.Path());
    // Nothing asked for a read-only mount; volumes served by the program come up that way.
    EXPECT_TRUE(mounts[0].readOnly);
    EXPECT_TRUE(mounts[0].noSuid);
    EXPECT_TRUE(mounts[0].noDev);
    struct stat root {};
    ASSERT_EQ(stat(mountPoint, &root), 0);
    // The root folder of an HFS volume has the catalog ID 2, and it shows here as the inode
    // number.
    EXPECT_EQ(root.st_ino, 2u);

    // A second mount of the device is refused; the first stays.
    std::string again;
    EXPECT_EQ(MountDeviceVolume(name.c_str(), &again), EBUSY);
    EXPECT_TRUE(IsDeviceMounted(name.c_str()));

    // Unmounting ends the program.
    const int server = FuseServerOf(mountPoint);
    // Looked up while the mount exists, because the process is found by its mount point and its
    // number is needed after the unmount.
    ASSERT_NE(server, 0);
    EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), 0);
    EXPECT_FALSE(IsDeviceMounted(name.c_str()));
    EXPECT_FALSE(Exists(mountPoint));
    EXPECT_TRUE(WaitUntilGone(server));

    // A mount whose program was killed answers nothing; unmounting still removes it.
    ASSERT_EQ(MountDisk(name.c_str(), 30), 0);
    ASSERT_EQ(GetMountPoint(name.c_str(), mountPoint, sizeof mountPoint), 0);
    const int killed = FuseServerOf(mountPoint);
    ASSERT_NE(killed, 0);
    // SIGKILL leaves the program no chance to unmount, so the entry stays in the mount table with
    // nobody behind it.
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    EXPECT_TRUE(WaitUntilGone(killed));
    // The kernel answers ENOTCONN for a FUSE mount whose server is gone. The device must still
    // count as mounted, or the unmount below would find nothing to do.
    EXPECT_EQ(LookUpMountStatus(mountPoint), ENOTCONN);
    EXPECT_TRUE(IsDeviceMounted(name.c_str()));
    EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), 0);
    EXPECT_FALSE(IsDeviceMounted(name.c_str()));
    EXPECT_FALSE(Exists(mountPoint));
  }
}

TEST(DiskArb, ABusyVolumeIsUnmountedOnceItIsReleased) {
  BW_REQUIRE_LOOP_DEVICES();
  RuntimeDirScope runtime;
  SharedLogCapture log;
  TempDir dir;
  LoopDevice loop(MakeExt2Image(dir));
  const std::string name = loop.Name();
  Session();
  ASSERT_EQ(MountDisk(name.c_str(), 10), 0);
  char mountPoint[1024] = {};
  ASSERT_EQ(GetMountPoint(name.c_str(), mountPoint, sizeof mountPoint), 0);

  {
    // Refused three times; the open file is closed on the third turn of the run loop.
    int fd = open((std::string(mountPoint) + "/busy").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // From here the scope owns fd; the test must not close it itself.
    RunLoopScope runLoop(3, fd);
    EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), 0);
    // One turn of the run loop follows each refusal: three refusals, the file closed in the third
    // turn, then a fourth attempt that succeeds.
    EXPECT_EQ(gTurns, 3);
    EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  }
  EXPECT_TRUE(LogHas(log, "Unmount was prevented. (x")) << log.Text();

  ASSERT_EQ(MountDisk(name.c_str(), 10), 0);
  ASSERT_EQ(GetMountPoint(name.c_str(), mountPoint, sizeof mountPoint), 0);
  {
    // Never released: every one of the eight attempts is refused.
    int fd = open((std::string(mountPoint) + "/busy").c_str(), O_RDWR | O_CLOEXEC);
    // Opened without O_CREAT, so this also needs the file made before the unmount to be on the
    // volume again.
    ASSERT_GE(fd, 0);
    RunLoopScope runLoop(-1, fd);
    EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), kDiskArbUnmountFailed);
    // A turn follows the last refusal too, hence eight turns for eight attempts.
    EXPECT_EQ(gTurns, 8);
    EXPECT_TRUE(IsDeviceMounted(name.c_str()));
  }
  // The scope above has closed the file, so the same call now succeeds, and the loop device is
  // free before it is torn down.
  EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), 0);
}

TEST(DiskArb, AVolumeStillMountedElsewhereIsUnmountedThereToo) {
  BW_REQUIRE_LOOP_DEVICES();
  RuntimeDirScope runtime;
  TempDir dir;
  LoopDevice loop(MakeExt2Image(dir));
  const std::string name = loop.Name();
  Session();
  RunLoopScope quick(-1, -1);
  ASSERT_EQ(MountDisk(name.c_str(), 10), 0);
  char mountPoint[1024] = {};
  ASSERT_EQ(GetMountPoint(name.c_str(), mountPoint, sizeof mountPoint), 0);
  const std::string second = dir / "second";
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  // The bind mount gives the device a second entry in the mount table, at a place that the session
  // did not choose.
  ASSERT_EQ(mount(mountPoint, second.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(UnmountDisk(name.c_str(), 10, false, false), 0);
  EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  // Reached only when the expectation above failed: it takes the leftover mount away so that the
  // folder and the loop device can still be cleaned up.
  if (IsDeviceMounted(name.c_str())) umount2(second.c_str(), 0);
}

TEST(DiskArb, TheWholeDiskFlagUnmountsEveryVolumeOfTheDisk) {
  BW_REQUIRE_LOOP_DEVICES();
  RuntimeDirScope runtime;
  TempDir dir;
  const std::string image = dir / "disk.img";
  // Two partitions of 32768 sectors of 512 bytes are 16 MiB each; the remaining 16 MiB leave room
  // for the partition tables and alignment.
  CreateSparseFile(image, 48ull << 20);
  ASSERT_EQ(RunCommand({"sfdisk", "--quiet", image},
                       "label: gpt\nsize=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                       "size=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n")
                .exitCode,
            0);
  // Without this option the kernel would not be asked for the partition devices that are formatted
  // and mounted below.
  LoopOptions options;
  options.partitions = true;
  LoopDevice loop(image, options);
  const std::string first = loop.PartitionName(1), second = loop.PartitionName(2);
  MakeExt2("/dev/" + first, "ONE");
  MakeExt2("/dev/" + second, "TWO");
  Session();
  RunLoopScope quick(-1, -1);
  ASSERT_EQ(MountDisk(first.c_str(), 10), 0);
  ASSERT_EQ(MountDisk(second.c_str(), 10), 0);

  // While a partition is mounted, neither it nor its whole disk takes raw writes.
  DiskStateReset reset;
  const std::string data(512, 'x');
  EXPECT_EQ(DiskDevice(first.c_str()).WriteSectors(data.data(), 0, 1, nullptr, false), 16);
  // The whole disk is refused as well, because a write to it could reach the sectors of a mounted
  // partition.
  EXPECT_EQ(DiskDevice(loop.Name().c_str()).WriteSectors(data.data(), 0, 1, nullptr, false), 16);
  std::vector<char> buffer(512);
  // Reading stays allowed while mounted. Sector 2 is kept in buffer for the write at the end.
  EXPECT_EQ(DiskDevice(first.c_str()).ReadSectors(buffer.data(), 2, 1, nullptr, false), 0);

  // Only the second partition is named, but the last argument widens the request to the whole
  // disk, so the first must go too.
  EXPECT_EQ(UnmountDisk(second.c_str(), 10, false, true), 0);
  EXPECT_FALSE(IsDeviceMounted(first.c_str()));
  EXPECT_FALSE(IsDeviceMounted(second.c_str()));
  // With nothing mounted the write goes through. It puts back the bytes read from the same sector,
  // so the volume's content is not replaced by test data.
  EXPECT_EQ(DiskDevice(first.c_str()).WriteSectors(buffer.data(), 2, 1, nullptr, false), 0);
}

}  // namespace
}  // namespace bwtest
