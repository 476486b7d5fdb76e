// The drive-list build over loop devices, every sector read through the real server: the
// records of a GUID disk's partitions, of unpartitioned disks and of mounted volumes (flags,
// names, volume facts); the volume facts of damaged volumes (zeroed headers, a lost main
// header, a directory larger than half its device, a catalog extent record that adds
// nothing); the signature probe; names by catalog node ID.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "DiskQueries.h"
#include "DriveList.h"
#include "DriveListBuild.h"
#include "FaultyDisk.h"
#include "DiskArbitration.h"
#include "RealServerSuite.h"
#include "RunLoopClock.h"
#include "ServerMountService.h"
#include "ServerDiskDevice.h"
#include "VolumeFacts.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

// Partition type GUIDs in the text form that sfdisk reads in a layout; the HFS Plus one is also
// compared with the record's content GUID.
constexpr char kHFSPlusType[] = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr char kWindowsDataType[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr char kLinuxDataType[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr char kCoreStorageType[] = "53746F72-6167-11AA-AA11-00306543ECAC";
constexpr char kAPFSContainerType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";
// The name handed to each build; a record for which the build finds no better name still carries
// it afterwards.
constexpr char kUnknownDisk[] = "Unknown Disk";

// HFS Plus keeps its numbers big-endian, so images are patched high byte first: 0x1234 is stored
// as 0x12, 0x34. The string must already reach past at + 1.
void PutBE16(std::string& bytes, size_t at, uint16_t v) {
  bytes[at] = static_cast<char>(v >> 8);
  bytes[at + 1] = static_cast<char>(v);
}
void PutBE32(std::string& bytes, size_t at, uint32_t v) {
  PutBE16(bytes, at, static_cast<uint16_t>(v >> 16));
  PutBE16(bytes, at + 2, static_cast<uint16_t>(v));
}
uint16_t GetBE16(const std::string& bytes, size_t at) { return LoadBE16(bytes.data() + at); }
uint32_t GetBE32(const std::string& bytes, size_t at) { return LoadBE32(bytes.data() + at); }

std::string DisplayName(const DriveInfoClass* record) {
  std::string name;
  record->CopyDisplayName(&name);
  return name;
}
std::string FileSystemName(const DriveInfoClass* record) {
  char name[64] = {};
  record->CopyFileSystemName(name);
  return name;
}

// What the list took the medium to be, for a failure's message.
std::string Classification(const std::string& bsdName) {
  MediumClass kind;
  const StatusCode status = ClassifyMedium(FindMediaForBSDName(bsdName.c_str()), bsdName.c_str(), &kind);
  return "status " + std::to_string(status) + " leaf " + std::to_string(kind.leaf) + " hfs " +
         std::to_string(kind.canHoldHFS) + " foreign " + std::to_string(kind.foreign);
}

class DriveListBuildTest : public bwtest::RealServerSuite {
 protected:
  // Records stay in the shared list until it is disposed of, so it is emptied here to keep one
  // test's devices out of the next. Record pointers must not be used after this.
  void TearDown() override { DisposeDriveList(); }

  // A record for the device: the drive list's numbers, as the build sets them first.
  static DriveInfoClass* DeviceRecord(const std::string& bsdName, int32_t partitionID = 0) {
    DriveInfoClass* record = DriveInfoClass::InitAndAppend(kUnknownDisk);
    // The checks here are EXPECT and not ASSERT, because an ASSERT can only return from a function
    // without a result.
    EXPECT_TRUE(record->SetBSDName(bsdName));
    record->mPartitionID = partitionID;
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    EXPECT_EQ(GetDeviceBlockSizeAndCount(bsdName.c_str(), FindMediaForBSDName(bsdName.c_str()), &blockSize,
                                         &blockCount),
              0);
    record->mBlockSize = blockSize;
    record->mBlockCount = blockCount;
    return record;
  }
};

// The partition's type decides whether there is a record at all: the ext4 volume gets none
// although it is properly formatted, while the Windows partition gets one although nothing was
// written into it.
TEST_F(DriveListBuildTest, AGUIDDisksPartitionsGetRecordsByTheirTypes) {
  // The five sized partitions take 48 MiB of the 64; the last has no size and takes what is left.
  const std::string image = Image("gpt.img", 64 << 20);
  const std::string layout = std::string("label: gpt\n") + "size=12M, type=" + kHFSPlusType + ", name=\"First\"\n" +
                             "size=12M, type=" + kHFSPlusType + ", name=\"Second\"\n" +
                             "size=8M, type=" + kWindowsDataType + ", name=\"Windows\"\n" +
                             "size=8M, type=" + kLinuxDataType + ", name=\"Linux\"\n" +
                             "size=8M, type=" + kCoreStorageType + ", name=\"Storage\"\n" +
                             "type=" + kAPFSContainerType + ", name=\"Container\"\n";
  Run({"sfdisk", "-q", image}, layout);
  // The partition table has to be on the image before it is attached, since the volumes below are
  // made through the partitions' own device nodes.
  bwtest::LoopDevice loop(image, {.partitions = true});
  std::vector<std::string> parts;
  for (int n = 1; n <= 6; ++n) parts.push_back(loop.PartitionName(n));
  Run({"mkfs.hfsplus", "-v", "Mac HD", "/dev/" + parts[0]});
  Run({"mkfs.hfsplus", "-J", "-v", "Journal", "/dev/" + parts[1]});
  Run({"mkfs.ext4", "-q", "-F", "-L", "Linux", "/dev/" + parts[3]});

  // The build reads without verification and leaves the link's option as it found it.
  link->blockIOOption = 1;
  BuildDriveList(kUnknownDisk);
  // The option was set to 1 beforehand so that a build that merely reset it to 0 would be noticed.
  EXPECT_EQ(link->blockIOOption, 1);
  link->blockIOOption = 0;

  const struct {
    std::string device;
    bool listed;
    uint64_t flags;     // set
    uint64_t notFlags;  // clear
    const char* name;
    const char* fileSystem;
    int64_t files;  // counts and directory size read from the volume; -1: none
  } cases[] = {
      {parts[0], true, kDriveNotMounted | kDriveHFSPlus | kDriveHFSPlusStandalone, kDriveJournaled | kDriveExamineError,
       "Mac HD", "hfs", 0},
      {parts[1], true, kDriveHFSPlus | kDriveHFSPlusStandalone | kDriveJournaled, kDriveExamineError, "Journal", "hfs",
       2},  // the journal's two files
      // An unmounted foreign volume keeps the first name.
      {parts[2], true, kDriveUnsupportedFS, kDriveHFSPlus, kUnknownDisk, "Windows/PC", -1},
      // A Linux data partition is no type the list knows: no record.
      {parts[3], false, 0, 0, "", "", -1},
      {parts[4], true, kDriveCoreStoragePV | kDriveCoreStorageOffline, kDriveHFSPlus, "Storage", "", -1},
      {parts[5], true, kDriveAPFSContainer | kDriveNeedsNewerOS, kDriveHFSPlus, "Container",
       "Apple File System Container", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    DriveInfoClass* record = FindDriveByBSDName(c.device.c_str());
    // The one unlisted partition must give null here; there is then nothing more to check for it.
    ASSERT_EQ(record != nullptr, c.listed);
    if (!record) continue;
    // The wanted bits must all be set and the unwanted ones all clear; bits named in neither mask
    // are not judged.
    EXPECT_EQ(record->mFlags & c.flags, c.flags);
    EXPECT_EQ(record->mFlags & c.notFlags, 0u);
    EXPECT_EQ(DisplayName(record), c.name);
    EXPECT_EQ(FileSystemName(record), c.fileSystem);
    EXPECT_EQ(record->mPartitionScheme, kSchemeGUID);
    EXPECT_EQ(record->mBlockSize, 512u);
    // The row's place in the table gives the partition number: the third row has index 2 and so
    // number 3. This needs the loop variable to be a reference, and the rows to stay in partition
    // order.
    EXPECT_EQ(record->mPartitionID, &c - cases + 1);
    EXPECT_GT(record->mBlockCount, 0u);
    if (c.files >= 0) {
      EXPECT_EQ(record->mFileCount, c.files);
      EXPECT_EQ(record->mFolderCount, 0);
      EXPECT_GT(record->mFreeBytes, 0);
      EXPECT_GT(record->mTotalBlocks, 0);
      EXPECT_GT(record->mDirectoryTotalBytes, 0);
      EXPECT_GT(record->mDirectoryUsedBytes, 0);
      EXPECT_LE(record->mDirectoryUsedBytes, record->mDirectoryTotalBytes);
      EXPECT_STREQ(record->mContentGUID, kHFSPlusType);
    }
  }
  EXPECT_EQ(FindDriveByBSDName(loop.Name().c_str()), nullptr);  // the disk itself is no record
}

// The whole device is the medium here, so nothing but its content can tell the build what to list.
// Even a blank disk and one with a damaged map get a record.
TEST_F(DriveListBuildTest, UnpartitionedDisksAreListedByWhatTheyHold) {
  // Each disk on its own: one loop device at a time.
  std::string dosSector(512, '\0');
  // The sector carries a jump instruction in bytes 0 to 2, a printable name in bytes 3 to 10 and
  // the signature 0x55 0xAA in its last two bytes. The rest stays zero.
  dosSector[0] = '\xEB';
  dosSector[1] = '\x3C';
  dosSector[2] = '\x90';
  dosSector.replace(3, 8, "MSWIN4.1");
  dosSector[510] = '\x55';
  dosSector[511] = '\xAA';
  const struct {
    const char* what;
    std::function<void(const std::string& image)> make;  // on the image, before it is attached
    uint64_t flags;
    uint64_t notFlags;
    const char* name;     // null: the device's name
    const char* fileSystem;  // null: the device's name
  } cases[] = {
      {"HFS Plus", [](const std::string& image) { Run({"mkfs.hfsplus", "-v", "Mac HD", image}); },
       kDriveNotMounted | kDriveHFSPlus | kDriveHFSPlusStandalone, kDriveDamagedMap | kDriveUnsupportedFS, "Mac HD",
       "hfs"},
      {"HFS standard",
       [](const std::string& image) {
         // The hfsutils keep their state in the home directory, so each run gets a temporary one
         // of its own.
         bwtest::TempDir home;
         const bwtest::CommandResult r = bwtest::RunHfsutils(home.Path(), {"hformat", "-l", "Old Disk", image});
         ASSERT_EQ(r.exitCode, 0) << r.err;
       },
       kDriveNotMounted | kDriveHFSStandard, kDriveHFSPlus | kDriveDamagedMap | kDriveUnsupportedFS, "Old Disk", ""},
      {"DOS boot sector",
       [&dosSector](const std::string& image) {
         std::string bytes = bwtest::ReadFileBytes(image);
         // 512 bytes replace 512 bytes, so the image keeps its size.
         bytes.replace(0, 512, dosSector);
         bwtest::WriteFileBytes(image, bytes);
       },
       kDriveUnsupportedFS, kDriveDamagedMap | kDriveHFSPlus, "DOS", "DOS"},
      {"ext4", [](const std::string& image) { Run({"mkfs.ext4", "-q", "-F", "-L", "Linux", image}); },
       kDriveUnsupportedFS, kDriveDamagedMap | kDriveHFSPlus, kUnknownDisk, ""},
      {"blank", [](const std::string&) {}, kDriveDamagedMap, kDriveGPTBackupValid | kDriveHFSPlus,
       "[Unrecognizable Format]", nullptr},
      {"zeroed main GUID map",
       [](const std::string& image) {
         Run({"sfdisk", "-q", image}, std::string("label: gpt\nsize=4M, type=") + kHFSPlusType + ", name=\"Mac HD\"\n");
         std::string bytes = bwtest::ReadFileBytes(image);
         // The first 34 sectors are the protective boot record, the GUID header and 32 sectors of
         // entries (128 entries of 128 bytes). The backup at the disk's end survives, which is why
         // this row expects the backup flag and the blank disk's row forbids it.
         bytes.replace(0, 34 * 512, std::string(34 * 512, '\0'));
         bwtest::WriteFileBytes(image, bytes);
       },
       kDriveDamagedMap | kDriveGPTBackupValid, kDriveHFSPlus, "[Damaged GUID Partition Map]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Image("disk.img", 16 << 20);
    c.make(image);
    // A failed ASSERT inside a case's function only leaves that function, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    bwtest::LoopDevice loop(image);
      BuildDriveList(kUnknownDisk);
    DriveInfoClass* record = FindDriveByBSDName(loop.Name().c_str());
    ASSERT_NE(record, nullptr) << Classification(loop.Name());
    EXPECT_EQ(record->mFlags & c.flags, c.flags);
    EXPECT_EQ(record->mFlags & c.notFlags, 0u);
    // A null in the table stands for the device's name, which is known only once the image is
    // attached.
    EXPECT_EQ(DisplayName(record), c.name ? c.name : loop.Name());
    EXPECT_EQ(FileSystemName(record), c.fileSystem ? c.fileSystem : loop.Name());
    // Count times size must give the full 16 MiB: 32768 blocks if they are of 512 bytes.
    EXPECT_EQ(record->mBlockCount * record->mBlockSize, 16u << 20);
    EXPECT_EQ(record->mErrorCode, 0);
    // For an HFS standard volume the file count is known, but the directory size stays at -1.
    if (record->mFlags & kDriveHFSStandard) {
      EXPECT_EQ(record->mFileCount, 0);
      EXPECT_EQ(record->mDirectoryTotalBytes, -1);  // no HFS Plus volume inside
    }
    // Emptied in every round, so that the next case cannot find this one's record.
    DisposeDriveList();
  }
}

// A mounted ext4 volume shows its own label and file system, whereas the unmounted one in the test
// above keeps the first name.
TEST_F(DriveListBuildTest, MountedVolumesAreListedWithTheirMountAndTheirHeadersFacts) {
  const struct {
    const char* what;
    std::vector<std::string> format;
    uint64_t flags;
    uint64_t notFlags;
    const char* name;
  } cases[] = {
      {"ext4", {"mkfs.ext4", "-q", "-F", "-L", "Linux"}, kDriveMounted | kDriveUnsupportedFS,
       kDriveNotMounted | kDriveHFSPlus | kDriveExamineError, "Linux"},
      {"journaled HFS Plus", {"mkfs.hfsplus", "-J", "-v", "Mac HD"},
       kDriveMounted | kDriveHFSPlus | kDriveHFSPlusStandalone | kDriveJournaled,
       kDriveNotMounted | kDriveUnsupportedFS | kDriveExamineError, "Mac HD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Image("mounted.img", 16 << 20);
    std::vector<std::string> format = c.format;
    // The format command takes the image as its last argument, so the path is added to a copy of
    // the row's words.
    format.push_back(image);
    Run(format);
    if (HasFatalFailure()) return;
    bwtest::LoopDevice loop(image);
    const std::string name = loop.Name();
    std::string mountPoint;
    ASSERT_EQ(RequestVolumeMount(link, name.c_str(), true, &mountPoint), 0);
    // The destructor unmounts even when an ASSERT ends the test early. It is declared after the
    // loop device and so runs before that is detached, which must not happen under a mounted
    // volume.
    struct Unmount {
      std::string path;
      ~Unmount() { UnmountMountPoint(path, true); }
    } cleanup{mountPoint};

    BuildDriveList(kUnknownDisk);
    DriveInfoClass* record = FindDriveByBSDName(name.c_str());
    ASSERT_NE(record, nullptr) << Classification(name);
    EXPECT_EQ(record->mFlags & c.flags, c.flags);
    EXPECT_EQ(record->mFlags & c.notFlags, 0u);
    EXPECT_EQ(DisplayName(record), c.name);
    EXPECT_EQ(record->MountPath(), mountPoint);
    // The table holds one HFS Plus volume and one foreign one; their facts have different sources,
    // so each gets its own checks.
    if (record->mFlags & kDriveHFSPlus) {
      EXPECT_EQ(record->mFileCount, 2);  // the journal's two files
      EXPECT_GT(record->mDirectoryTotalBytes, 0);
      EXPECT_NE(record->mCreationDate, 0u);
    } else {
      EXPECT_EQ(FileSystemName(record), "ext4");
      EXPECT_GT(record->mTotalBlocks, 0);
      EXPECT_GT(record->mFreeBytes, 0);
      EXPECT_GT(record->mFileCount, 0);
      EXPECT_EQ(record->mBlockCount * record->mBlockSize, 16u << 20);  // the device's geometry
    }

    // Names by catalog node ID, from their thread records; only an HFS Plus volume has them.
    char itemName[256];
    if (record->mFlags & kDriveHFSPlus) {
      // ID 2 is the root folder, whose name is the volume's. A buffer of 4 takes three characters
      // and the null, so "Mac HD" becomes "Mac" with status 0. ID 16 is the first one given to
      // ordinary items, here the journal's file. The unknown ID must also empty the buffer, which
      // still holds ".journal" from the row before.
      const struct {
        uint32_t id;
        size_t size;
        StatusCode status;
        std::string name;
      } ids[] = {{2, sizeof itemName, 0, "Mac HD"}, {2, 4, 0, "Mac"}, {16, sizeof itemName, 0, ".journal"},
                 {9999, sizeof itemName, kNoSuchEntryErr, ""}};
      for (const auto& i : ids) {
        EXPECT_EQ(FindNameByCatalogID(mountPoint.c_str(), i.id, itemName, i.size), i.status) << i.id;
        EXPECT_EQ(itemName, i.name) << i.id;
      }
    } else {
      // Without a catalog even the root's ID has no name, and the answer is the same as for an
      // unknown ID.
      EXPECT_EQ(FindNameByCatalogID(mountPoint.c_str(), 2, itemName, sizeof itemName), kNoSuchEntryErr);
    }
    // A missing buffer is refused on both kinds of volume, so on the ext4 one this error comes
    // before the one for a missing entry.
    EXPECT_EQ(FindNameByCatalogID(mountPoint.c_str(), 2, nullptr, 0), kInvalidArgumentErr);

    // Examined again, the record keeps what it had and finds the same.
    const uint64_t flags = record->mFlags;
    EXPECT_EQ(record->Refresh(), 0);
    EXPECT_EQ(record->mFlags, flags);
    DisposeDriveList();
  }
}

// The missing medium is reported in the record and not by the return value: Refresh gives 0, so a
// caller has to look at the error flag and code.
TEST_F(DriveListBuildTest, ARefreshedRecordWhoseMediumIsGoneGetsOneError) {
  DriveInfoClass* record = DriveInfoClass::InitAndAppend(kUnknownDisk);
  // No device of this name is attached, so looking up its medium finds nothing.
  ASSERT_TRUE(record->SetBSDName("loop-gone"));
  EXPECT_EQ(record->Refresh(), 0);
  EXPECT_TRUE(record->mFlags & kDriveExamineError);
  EXPECT_EQ(record->mErrorCode, kNoMediumErr);
  EXPECT_EQ(record->mErrorLine, kDriveLineRefreshNoMedium);
  // The first error stays.
  RecordExamineError(record, kIOErrno, kDriveLineNoHeader);
  EXPECT_EQ(record->mErrorCode, kNoMediumErr);
  EXPECT_EQ(record->mErrorLine, kDriveLineRefreshNoMedium);
}

TEST_F(DriveListBuildTest, ZeroedHeadersTakeTheGUIDNameAndAreTreatedAsHFSPlus) {
  // A GUID partition entry has room for exactly 36 UTF-16 units. A name of that length fills the
  // field with no null after it, so the reader must stop at the field's end.
  const std::string longName = "Thirty-six characters of a long name";  // 36
  ASSERT_EQ(longName.size(), 36u);
  const std::string image = Image("named.img", 24 << 20);
  Run({"sfdisk", "-q", image}, std::string("label: gpt\nsize=8M, type=") + kHFSPlusType + ", name=\"" + longName +
                                   "\"\nsize=8M, type=" + kHFSPlusType + ", name=\"Zeroed\"\n");
  bwtest::LoopDevice loop(image, {.partitions = true});
  const std::string named = loop.PartitionName(1), zeroed = loop.PartitionName(2);

  // Neither partition holds a volume: both headers read as zeros.
  for (const auto& [device, id, name] : {std::tuple{named, 1, longName}, std::tuple{zeroed, 2, std::string("Zeroed")}}) {
    SCOPED_TRACE(device);
    DriveInfoClass* record = DeviceRecord(device, id);
    // Headers that read as zeros are no error: the call returns 0 and the HFS Plus flags are set
    // all the same.
    ASSERT_EQ(ReadUnmountedVolumeFacts(record, record->mBlockCount, record->mBlockSize), 0);
    EXPECT_EQ(record->mFlags & (kDriveHFSPlus | kDriveHFSPlusStandalone), kDriveHFSPlus | kDriveHFSPlusStandalone);
    EXPECT_EQ(record->mFlags & kDriveExamineError, 0u);
    EXPECT_EQ(DisplayName(record), name);
    // With no usable header there are no trees to measure, so the size stays unread.
    EXPECT_EQ(record->mDirectoryTotalBytes, -1);
  }
}

TEST_F(DriveListBuildTest, AVolumeWhoseMainHeaderIsGoneIsReadThroughItsAlternate) {
  const std::string image = Image("alternate.img", 8 << 20);
  Run({"mkfs.hfsplus", "-v", "Mac HD", image});
  std::string bytes = bwtest::ReadFileBytes(image);
  // The main header is the 512 bytes at offset 1024. Its alternate lies 1024 bytes before the
  // volume's end, here at 8387584, and is left as it was.
  bytes.replace(1024, 512, std::string(512, '\0'));
  bwtest::WriteFileBytes(image, bytes);
  bwtest::LoopDevice loop(image);
  DriveInfoClass* record = DeviceRecord(loop.Name());

  ASSERT_EQ(ReadUnmountedVolumeFacts(record, record->mBlockCount, record->mBlockSize), 0);
  EXPECT_EQ(DisplayName(record), "Mac HD");
  EXPECT_EQ(record->mFlags & (kDriveHFSPlus | kDriveHFSPlusStandalone), kDriveHFSPlus | kDriveHFSPlusStandalone);
  EXPECT_EQ(record->mFlags & kDriveExamineError, 0u);
  EXPECT_EQ(record->mFolderCount, 0);
  EXPECT_GT(record->mFreeBytes, 0);
  // The trees are read from the volume's start, not from the alternate header's place.
  EXPECT_GT(record->mDirectoryTotalBytes, 0);
  EXPECT_GT(record->mDirectoryUsedBytes, 0);
  EXPECT_LT(record->mDirectoryUsedBytes, record->mDirectoryTotalBytes);
}

// The probe is called directly, without a build, and its flags are compared as a whole: a bit too
// many fails as surely as a missing one.
TEST_F(DriveListBuildTest, TheSignatureProbeFindsHeadersAndAVolumeEndingBeforeTheDevice) {
  const struct {
    const char* what;
    std::function<void(const std::string& image)> make;
    uint64_t flags;  // exactly these
  } cases[] = {
      {"HFS Plus", [](const std::string& image) { Run({"mkfs.hfsplus", "-v", "Plus", image}); },
       kDriveHFSPlus | kDriveHFSPlusStandalone},
      {"HFSX", [](const std::string& image) { Run({"mkfs.hfsplus", "-s", "-v", "Cased", image}); },
       kDriveHFSPlus | kDriveHFSPlusStandalone | kDriveHFSX},
      {"HFS standard",
       [](const std::string& image) {
         bwtest::TempDir home;
         const bwtest::CommandResult r = bwtest::RunHfsutils(home.Path(), {"hformat", "-l", "Old Disk", image});
         ASSERT_EQ(r.exitCode, 0) << r.err;
       },
       kDriveHFSStandard},
      // No main header, and the volume ends eight sectors before the device: its alternate
      // header is found among the final sectors.
      {"HFS Plus shorter than its device",
       [](const std::string& image) {
         Run({"mkfs.hfsplus", "-v", "Short", image});
         std::string bytes = bwtest::ReadFileBytes(image);
         // With the main header gone, only the alternate can identify the volume.
         bytes.replace(1024, 512, std::string(512, '\0'));
         // The 4 MiB volume has its alternate at 4193280. The 4096 added bytes make the device
         // 4198400 long, so the usual place, 1024 before the end, is 4197376 and holds zeros. The
         // real one lies ten sectors before the end.
         bytes.append(4096, '\0');
         bwtest::WriteFileBytes(image, bytes);
       },
       kDriveHFSPlus | kDriveHFSPlusStandalone},
      {"blank", [](const std::string&) {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Image("probe.img", 4 << 20);
    c.make(image);
    if (HasFatalFailure()) return;
    bwtest::LoopDevice loop(image);
    DriveInfoClass* record = DeviceRecord(loop.Name());
    // Cleared so that the comparison below sees only what the probe itself sets.
    record->mFlags = 0;
    ASSERT_EQ(ProbeVolumeSignature(FindMediaForBSDName(loop.Name().c_str()), record, loop.Name().c_str()), 0);
    EXPECT_EQ(record->mFlags, c.flags);
    // These facts come from whichever header was found, so they must also be there for the volume
    // that has only its alternate.
    if (c.flags & kDriveHFSPlusStandalone) {
      EXPECT_EQ(record->mFileCount, 0);
      EXPECT_EQ(record->mFolderCount, 0);
      EXPECT_GT(record->mFreeBytes, 0);
    }
    DisposeDriveList();
  }
}

// Unreadable headers differ from zeroed ones: the call itself returns the I/O error, and the
// record notes for each header that it could not be read, which spares a failing disk further
// attempts.
TEST_F(DriveListBuildTest, HeadersThatGiveIOErrorsAreRecordedOnceAndNotReadAgain) {
  std::string why;
  if (!bwtest::FaultyDisk::Available(&why)) GTEST_SKIP() << bwtest::kSkipNeedsLoopDevices << ": " << why;
  const size_t size = 4 << 20;
  const std::string image = Image("faulty.img", size);
  Run({"mkfs.hfsplus", "-v", "Mac HD", image});
  bwtest::FaultyDisk disk(image);
  // Both copies have to fail, the main header at 1024 and the alternate at size - 1024; with one
  // of them readable the volume could still be identified.
  disk.FailReads(1024, 512, -1);
  disk.FailReads(size - 1024, 512, -1);
  DriveInfoClass* record = DeviceRecord(disk.Name());

  EXPECT_EQ(ReadUnmountedVolumeFacts(record, record->mBlockCount, record->mBlockSize), kIOErrno);
  EXPECT_TRUE(record->mFlags & kDriveExamineError);
  EXPECT_EQ(record->mErrorCode, kIOErrno);
  EXPECT_EQ(record->mErrorLine, kDriveLineNoHeader);
  EXPECT_EQ(record->mMainHeaderUnreadable, 1);
  EXPECT_EQ(record->mAltHeaderUnreadable, 1);

  // Examined again, the headers are not asked for and the first error stays.
  disk.ResetTransfers();
  // A different line is put in as a marker: if the refresh recorded its error anew, the marker
  // would be overwritten.
  record->mErrorLine = kDriveLineRefreshFacts;
  // The error is returned again although neither header is read this time.
  EXPECT_EQ(record->Refresh(), kIOErrno);
  EXPECT_EQ(record->mErrorLine, kDriveLineRefreshFacts);
  // The counts were reset just before the refresh, so any transfer seen at either header's offset
  // would come from it.
  for (char kind : {'R', 'r'}) {
    EXPECT_EQ(disk.CountTransfers(kind, 1024, 512), 0) << kind;
    EXPECT_EQ(disk.CountTransfers(kind, size - 1024, 512), 0) << kind;
  }
}

// Two partitions on one disk show that the warm-up counts disks, not partitions: the middle of the
// first is read and that of the second is not.
TEST_F(DriveListBuildTest, TheWarmUpReadsOnceFromEachDisk) {
  std::string why;
  if (!bwtest::FaultyDisk::Available(&why)) GTEST_SKIP() << bwtest::kSkipNeedsLoopDevices << ": " << why;
  const std::string image = Image("warm.img", 16 << 20);
  Run({"sfdisk", "-q", image}, std::string("label: gpt\nsize=4M, type=") + kHFSPlusType + ", name=\"One\"\n" +
                                   "size=4M, type=" + kHFSPlusType + ", name=\"Two\"\n");
  bwtest::FaultyDisk disk(image, {.partitions = true});
  // Both partitions start on whole MiBs (1 and 5) and hold 4 MiB: their middles are 2 MiB in.
  const uint64_t firstMiddle = (1 << 20) + (2 << 20), secondMiddle = (5 << 20) + (2 << 20);
  // Attaching the disk and scanning its partitions also read from it; those transfers are dropped
  // so that only the warm-up's remain.
  disk.ResetTransfers();
  WarmUpDisks();
  // The warm-up's read is one sector; the registry's look at the media reads whole pages.
  auto sectorReads = [&disk](uint64_t offset) {
    // Offset, length and kind must all match, so a larger read that happens to cover the sector is
    // not counted.
    int count = 0;
    for (const bwtest::DiskTransfer& t : disk.Transfers())
      if (t.kind == 'R' && t.offset == offset && t.length == 512) ++count;
    return count;
  };
  // (The server may try a read again that it found slow.)
  EXPECT_GE(sectorReads(firstMiddle), 1);
  // The second middle is at 7 MiB, the first at 3 MiB, so the two reads cannot be mistaken for one
  // another.
  EXPECT_EQ(sectorReads(secondMiddle), 0);
}

// The hurried clock, counting the run-loop turns asked for in wall seconds.
class TurnCountingClock final : public RunLoopClock {
 public:
  // The inner clock is not owned and must outlive this one.
  explicit TurnCountingClock(RunLoopClock* inner) : mInner(inner) {}
  double Now() override { return mInner->Now(); }
  double PaceSeconds() override { return mInner->PaceSeconds(); }
  int64_t WallSeconds() override { return mInner->WallSeconds(); }
  int64_t CalendarSeconds() override { return mInner->CalendarSeconds(); }
  double WallTurnSeconds(double seconds) override {
    // Comparing doubles exactly is sound here because 1.0 has an exact representation; turns of
    // other lengths are passed on uncounted.
    if (seconds == 1.0) ++secondTurns;
    return mInner->WallTurnSeconds(seconds);
  }
  int Wait(pollfd* fds, nfds_t count, double seconds) override { return mInner->Wait(fds, count, seconds); }
  int secondTurns = 0;

 private:
  RunLoopClock* mInner;
};

// If the warm-up waited after each disk, three disks would cost three seconds. The wait is
// therefore counted, while the reads are checked disk by disk.
TEST_F(DriveListBuildTest, TheWarmUpWakesEveryDiskBeforeItsOneSecond) {
  std::string why;
  if (!bwtest::FaultyDisk::Available(&why)) GTEST_SKIP() << bwtest::kSkipNeedsLoopDevices << ": " << why;
  // Holding the disks here keeps all three attached until the test ends, so the warm-up finds them
  // together.
  std::vector<std::unique_ptr<bwtest::FaultyDisk>> disks;
  for (const char* name : {"first.img", "second.img", "third.img"}) {
    const std::string image = Image(name, 8 << 20);
    Run({"sfdisk", "-q", image}, std::string("label: gpt\nsize=4M, type=") + kHFSPlusType + ", name=\"One\"\n");
    disks.push_back(std::make_unique<bwtest::FaultyDisk>(image, bwtest::LoopOptions{.partitions = true}));
  }
  for (auto& disk : disks) disk->ResetTransfers();
  TurnCountingClock counting(clock);
  // The clock is shared by the whole process and is set by pointer. The suite's own must be put
  // back before the counting one goes out of scope, so nothing that could leave the test early
  // stands between the two calls.
  SetRunLoopClock(&counting);
  WarmUpDisks();
  SetRunLoopClock(clock);
  // The partition starts 1 MiB in and holds 4 MiB: its middle is 3 MiB in.
  for (auto& disk : disks) {
    int reads = 0;
    for (const bwtest::DiskTransfer& t : disk->Transfers())
      if (t.kind == 'R' && t.offset == (3 << 20) && t.length == 512) ++reads;
    EXPECT_GE(reads, 1) << disk->Name();
  }
  // One second for all the disks (other loop devices of the machine among them), not one each.
  EXPECT_EQ(counting.secondTurns, 1);
}

// The same limit is checked twice: through the whole examination, which still succeeds and leaves
// the sizes at -1, and through the calculation alone, which returns an error and zeros.
TEST_F(DriveListBuildTest, ADirectoryLargerThanHalfTheDeviceHasNoSize) {
  const std::string image = Image("small.img", 4 << 20);
  Run({"mkfs.hfsplus", "-v", "Small", image});
  // The catalog's size on the disk as large as the device.
  std::string bytes = bwtest::ReadFileBytes(image);
  // The field's place on the image is the header's offset, plus that of the catalog's fork in the
  // header, plus that of the logical size in the fork.
  const size_t catalogSize = 1024 + vhdr::kCatalogFile + hfsplusfork::kLogicalSize;
  // Taken before the field is overwritten, for the row below that must succeed.
  const uint64_t realSize = LoadBE64(bytes.data() + catalogSize);
  // The size is a 64-bit big-endian number written as two halves: the upper one 0, the lower one 4
  // MiB, as large as the device.
  PutBE32(bytes, catalogSize, 0);
  PutBE32(bytes, catalogSize + 4, 4 << 20);
  bwtest::WriteFileBytes(image, bytes);
  bwtest::LoopDevice loop(image);
  DriveInfoClass* record = DeviceRecord(loop.Name());

  // An impossible directory size spoils only the size: the name and the HFS Plus flags are still
  // filled in.
  ASSERT_EQ(ReadUnmountedVolumeFacts(record, record->mBlockCount, record->mBlockSize), 0);
  EXPECT_EQ(DisplayName(record), "Small");
  EXPECT_EQ(record->mFlags & (kDriveHFSPlus | kDriveHFSPlusStandalone), kDriveHFSPlus | kDriveHFSPlusStandalone);
  EXPECT_EQ(record->mDirectoryTotalBytes, -1);
  EXPECT_EQ(record->mDirectoryUsedBytes, -1);

  VolumeInfoBlock header{};
  ReadPrimaryVolumeHeader(ServerDiskDevice(link, loop.Name().c_str(), record), &header, nullptr);
  // The read's own result is not looked at, so the signature shows that a header really arrived
  // before the cases change it.
  ASSERT_EQ(VolumeInfoSignature(header), vhdr::kHFSPlusSignature);
  // Half of the 4 MiB device is 2 MiB. A catalog of exactly 2 MiB is already refused, because the
  // total counts more than the catalog alone. The largest 64-bit value must not wrap round to a
  // small sum and pass.
  const struct {
    uint64_t catalogSize;
    StatusCode status;
  } cases[] = {{realSize, 0}, {4 << 20, kDirectoryTooLargeErr}, {2 << 20, kDirectoryTooLargeErr},
               {~uint64_t{0}, kDirectoryTooLargeErr}};
  for (const auto& c : cases) {
    // Only the copy in memory is changed, so one attached image serves all the cases.
    StoreU64(header.bytes + vhdr::kCatalogFile + hfsplusfork::kLogicalSize, c.catalogSize);
    // Starting at -1 shows that the zeros expected after a refusal were written by the call.
    int64_t total = -1, used = -1;
    EXPECT_EQ(ComputeDirectorySize(record, &header, 2, record->mBlockCount, record->mBlockSize, &total, &used),
              c.status)
        << c.catalogSize;
    if (c.status == 0) {
      // The total is greater than the catalog's own size, so something besides the catalog is
      // counted in it.
      EXPECT_GT(total, int64_t(realSize));
      EXPECT_GT(used, 0);
      EXPECT_LE(used, total);
    } else {
      EXPECT_EQ(total, 0);
      EXPECT_EQ(used, 0);
    }
  }
}

// The catalog claims more blocks than its header's extents give, and the extents tree holds one
// record for the rest that adds no blocks: the name is still read, and the look-up ends.
TEST_F(DriveListBuildTest, ACatalogExtentRecordThatAddsNothingEndsTheSearch) {
  const std::string image = Image("overflow.img", 8 << 20);
  Run({"mkfs.hfsplus", "-v", "Mac HD", image});
  std::string bytes = bwtest::ReadFileBytes(image);
  const size_t vh = 1024;
  // The offsets used below hold only for an HFS Plus header, so the test stops here if the image
  // has none.
  ASSERT_EQ(GetBE16(bytes, vh), vhdr::kHFSPlusSignature);
  const uint32_t blockSize = GetBE32(bytes, vh + vhdr::kBlockSize);
  const size_t catalogFork = vh + vhdr::kCatalogFile;
  const uint32_t catalogBlocks = GetBE32(bytes, catalogFork + hfsplusfork::kTotalBlocks);
  // Only the total is raised; the header's extents stay as they are. Blocks from catalogBlocks
  // onwards can therefore be found only through the extents tree.
  PutBE32(bytes, catalogFork + hfsplusfork::kTotalBlocks, catalogBlocks + 16);

  const size_t extentsFork = vh + vhdr::kExtentsFile;
  // The first field of the fork's first extent is its start block; times the block size it gives
  // the tree's byte offset. Block 2 with blocks of 4096 bytes would be 8192. The size_t keeps the
  // product from overflowing 32 bits.
  const size_t treeStart = size_t{GetBE32(bytes, extentsFork + hfsplusfork::kExtents)} * blockSize;
  const uint16_t nodeSize = GetBE16(bytes, treeStart + bthdr::kNodeSize);
  // Node 0 is the tree's header node, so there must be a second node to hold the leaf.
  ASSERT_GE(GetBE32(bytes, treeStart + bthdr::kTotalNodes), 2u);
  // Node 1: a leaf with the one record {fork 0, file 4, start catalogBlocks} and no extents.
  std::string leaf(nodeSize, '\0');
  leaf[btnode::kKind] = static_cast<char>(btnode::kLeafNode);
  leaf[btnode::kHeight] = 1;
  PutBE16(leaf, btnode::kNumRecords, 1);
  // The record starts at 14, right after the node descriptor. Its key length of 10 does not count
  // the length field itself: fork type, padding byte, file ID and start block make 1 + 1 + 4 + 4.
  PutBE16(leaf, 14, 10);
  // The length takes bytes 14 and 15, the fork type 16 and the padding 17, so the file ID is at 18
  // and the start block at 22. Fork type 0 is already there from the zero fill.
  PutBE32(leaf, 18, hfsid::kCatalogFileID);
  PutBE32(leaf, 22, catalogBlocks);
  // Record offsets are stored backwards from the node's end: the last two bytes point to the first
  // record at 14.
  PutBE16(leaf, nodeSize - 2, 14);
  // The next entry gives the start of the free space: 14 for the descriptor, 12 for the key with
  // its length and 64 for eight extents of 8 bytes, which is 90. The extents stay zero and so add
  // no blocks.
  PutBE16(leaf, nodeSize - 4, 14 + 12 + 64);
  bytes.replace(treeStart + nodeSize, nodeSize, leaf);
  // The header node must lead to the new leaf: one level, node 1 as the root and as both first and
  // last leaf, one record in all. Without this the tree would not reach the record.
  PutBE16(bytes, treeStart + bthdr::kTreeDepth, 1);
  PutBE32(bytes, treeStart + bthdr::kRootNode, 1);
  PutBE32(bytes, treeStart + bthdr::kLeafRecords, 1);
  PutBE32(bytes, treeStart + bthdr::kFirstLeafNode, 1);
  PutBE32(bytes, treeStart + bthdr::kLastLeafNode, 1);
  bwtest::WriteFileBytes(image, bytes);

  bwtest::LoopDevice loop(image);
  DriveInfoClass* record = DeviceRecord(loop.Name());
  // Returning at all is part of the check: a search that asked again for the same start block
  // would get the same empty record each time and never finish.
  ASSERT_EQ(ReadUnmountedVolumeFacts(record, record->mBlockCount, record->mBlockSize), 0);
  EXPECT_EQ(DisplayName(record), "Mac HD");
  EXPECT_EQ(record->mFlags & (kDriveHFSPlus | kDriveHFSPlusStandalone), kDriveHFSPlus | kDriveHFSPlusStandalone);
}

TEST(DriveListBuild, ADOSBootSectorNeedsItsSignatureAJumpAndAPrintableName) {
  std::string sector(512, '\0');
  sector[0] = '\xEB';
  sector.replace(3, 8, "MSDOS5.0");
  sector[510] = '\x55';
  sector[511] = '\xAA';
  // Each row changes one byte of a valid sector. 0xEB and 0xE9 are both accepted as the jump, and
  // each signature byte is needed by itself. Bytes 5 and 10 lie inside the name, 10 being its last
  // character; 0x01 and 0x7F are control characters and so not printable.
  const struct {
    size_t at;
    char value;
    bool dos;
  } cases[] = {{0, '\xEB', true}, {0, '\xE9', true}, {0, '\x00', false}, {510, '\x00', false},
               {511, '\x00', false}, {5, '\x01', false}, {10, '\x7F', false}};
  for (const auto& c : cases) {
    // A fresh copy for every row, so that changes do not add up.
    std::string s = sector;
    s[c.at] = c.value;
    EXPECT_EQ(IsDOSBootBlock(reinterpret_cast<const uint8_t*>(s.data())), c.dos) << c.at << " " << int(c.value);
  }
}

}  // namespace
