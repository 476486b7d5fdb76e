// The drive-list build: classification of media, the records and their volume facts.
#include "DriveListBuild.h"

#include <cstring>
#include <utility>
#include <vector>

#include "BootRamDisk.h"
#include "DiskQueries.h"
#include "DriveList.h"
#include "FolderDescriptors.h"
#include "MediaProbe.h"
#include "PartitionMapRepair.h"
#include "PlixServerComm.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ServerDiskDevice.h"
#include "VolumeFacts.h"
#include "WholeDiskDetails.h"
#include "core/Log.h"
#include "host/MediaRegistry.h"
#include "host/MountTable.h"
#include "host/RegistryProperties.h"
#include "io/DiskDevice.h"
#include "volume/JournalAccess.h"
#include "volume/PartitionContent.h"

namespace {

constexpr char kAPFSContainerName[] = "Apple File System Container";
constexpr uint32_t kRestrictedReadTicks = 7200;
// Blocks read at each end of a whole disk to learn whether it can be read at all.
constexpr uint64_t kUnreadableProbeBlocks = 64;

// File systems of other systems that a whole disk may hold without a partition table.
constexpr const char* kForeignFileSystems[] = {"ext2", "ext3", "ext4", "vfat", "ntfs", "crypto_LUKS",
                                               "LVM2_member", "linux_raid_member", "swap"};

// The comparison is exact and respects case, so the names in the table must be spelled as the
// probe reports them.
bool IsForeignFileSystem(const std::string& type) {
  for (const char* name : kForeignFileSystems)
    if (type == name) return true;
  return false;
}

// Restores the link's block I/O option when the build ends, however it ends.
class BlockIOOptionOff {
 public:
  // The exchange hands back the old value while it stores 0, so the destructor can put back what
  // was there. With a null link both ends do nothing.
  explicit BlockIOOptionOff(PlixServerComm* link) : mLink(link) {
    if (mLink) mSaved = mLink->blockIOOption.exchange(0);
  }
  ~BlockIOOptionOff() {
    if (mLink) mLink->blockIOOption = mSaved;
  }
  // A copy would write the saved value back a second time, at the end of its own life, so copying
  // is barred.
  BlockIOOptionOff(const BlockIOOptionOff&) = delete;
  BlockIOOptionOff& operator=(const BlockIOOptionOff&) = delete;

 private:
  PlixServerComm* mLink;
  uint8_t mSaved = 0;
};

std::string WholeDiskName(const char* bsdName) {
  std::string disk;
  std::vector<std::string> partitions;
  // When the disk cannot be worked out, the medium's own name stands in, so WarmUpMedia still has
  // a key to compare.
  if (WholeDiskAndPartitions(bsdName, &disk, &partitions) != 0) return bsdName;
  return disk;
}

// The device's Disk Arbitration name, or empty when it has none.
std::string DiskArbName(const char* bsdName) {
  std::string name;
  if (CopyDiskArbName(bsdName, &name) != 0) return {};
  return name;
}

// Set through SetDriveListBuildHooks and read by IsHiddenMedium and BuildDriveList. Both test a
// hook before they call it, since either may be empty.
DriveListBuildHooks gHooks;

// A medium is hidden when it is a boot RAM disk or when its mounted volume holds
// /private/.DVDHideMe. An error from the RAM disk test is passed over and the marker test still
// runs. BuildDriveList leaves the medium out when skip is set and also when this returns an error.
StatusCode IsHiddenMedium(const char* bsdName, bool* skip) {
  *skip = false;
  bool bootRamDisk = false;
  if (IsBootRamDisk(bsdName, gHooks.bootedFromDiscOrRHD && gHooks.bootedFromDiscOrRHD(), &bootRamDisk) == kNoErr &&
      bootRamDisk) {
    *skip = true;
    return kNoErr;
  }
  char mountPoint[2048] = {};
  const StatusCode status = GetMountPointForBSDName(bsdName, mountPoint, sizeof mountPoint);
  // Without a mount point there is no volume to look for the marker on, so the medium stays
  // visible.
  if (status == kNoSuchEntryErr) return kNoErr;
  if (status != kNoErr) {
    WriteLogMessage("2 Filter error %ld, %s\n", static_cast<long>(status), EscapeLogText(mountPoint).c_str());
    return status;
  }
  ItemFacts facts;
  *skip = ItemFactsAt(-1, (std::string(mountPoint) + "/private/.DVDHideMe").c_str(), true, &facts) == 0;
  return kNoErr;
}

// Reads the first block through the server and takes the result 1 as the system refusing access.
// Any other failure leaves the flag alone, because it does not show a restriction.
void TestRestrictedAccess(DriveInfoClass* record) {
  PlixServerComm* link = GlobalServerComm();
  if (!link) return;
  const uint32_t size = record->mBlockSize == 0 ? 512 : record->mBlockSize;
  if (size > 65536) return;
  std::vector<uint8_t> block(size);
  if (ServerCommReadBlocks(link, record->BSDName().c_str(), 0, size, block.data(), 0, kRestrictedReadTicks) == 1) {
    record->mFlags |= kDriveRestrictedAccess;
    WriteLogMessage("%s has restricted access enforced by macOS.\n", EscapeLogText(record->BSDName().c_str()).c_str());
  }
}

// Whether the first and the last 64 blocks of the device cannot be read.
bool IsDeviceUnreadable(const char* bsdName, uint32_t* blockSize, uint64_t* blockCount) {
  DiskDevice device = ServerDiskDevice(GlobalServerComm(), bsdName, nullptr);
  uint64_t size = 0, count = 0;
  // Unusable geometry counts as unreadable. Past this line the size is a multiple of 512 between
  // 512 and 65536, which ExamineWholeDisk relies on for its block buffer.
  if (device.GetBlockInfo(&count, &size) != 0 || size < 512 || size % 512 != 0 || size > 65536) return true;
  *blockSize = static_cast<uint32_t>(size);
  *blockCount = count;
  const uint64_t perBlock = size / 512;
  // Checked by division, because the product on the next line could wrap to a small sector count.
  if (count > UINT64_MAX / perBlock) return true;
  const uint64_t sectors = count * perBlock;
  if (sectors <= kUnreadableProbeBlocks / perBlock) return false;
  // ReadSectors works in 512-byte sectors. With 4096-byte blocks perBlock is 8, so the probe is
  // 512 sectors and the buffer 256 KiB; a disk with fewer sectors is probed whole.
  const uint64_t probe = std::min<uint64_t>(kUnreadableProbeBlocks * perBlock, sectors);
  std::vector<uint8_t> buffer(probe * 512);
  if (device.ReadSectors(buffer.data(), 0, probe, nullptr, false) != 0) return true;
  // The second read leaves out the last two sectors: with 1000 sectors and a probe of 64 it starts
  // at 934 and ends at 997. A disk too small for that is read from 0, which keeps the subtraction
  // from wrapping.
  const uint64_t endFirst = sectors >= probe + 2 ? sectors - 2 - probe : 0;
  return device.ReadSectors(buffer.data(), endFirst, probe, nullptr, false) != 0;
}

void SetWholeDiskDefaults(DriveInfoClass* record, const RegistryEntryRef& medium, const char* bsdName) {
  record->mPartitionID = 0;
  record->mFileCount = -1;
  record->mFolderCount = -1;
  record->mFreeBytes = 0;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  // When the query fails the record keeps the block size and count it already had.
  if (GetDeviceBlockSizeAndCount(bsdName, medium, &blockSize, &blockCount) == 0) {
    record->mBlockSize = blockSize;
    record->mBlockCount = blockCount;
  }
  if (IsEjectableOrExternal(medium, bsdName)) record->mAttributes |= kDriveAttributeEjectable;
  else record->mAttributes &= ~kDriveAttributeEjectable;
}

// A record's display name, or empty when it has none of its own.
std::string DisplayName(const DriveInfoClass* record) {
  std::string name;
  record->CopyDisplayName(&name);
  return name;
}

}  // namespace

bool IsDOSBootBlock(const uint8_t* block) {
  // The two signature bytes alone would also match other boot sectors, so the block must start
  // with a jump opcode and carry eight printable ASCII characters at offsets 3 to 10. EB 3C 90
  // followed by "MSDOS5.0" passes; a name field of zero bytes does not.
  if (block[510] != 0x55 || block[511] != 0xAA || (block[0] != 0xE9 && block[0] != 0xEB)) return false;
  for (int i = 3; i < 11; ++i)
    if (block[i] < 0x20 || block[i] > 0x7E) return false;
  return true;
}

// A whole disk with empty content is judged by probing its file system, anything else by the rule
// number its content string gets. The result may have no kind set at all, and BuildDriveList then
// hands a leaf to ExamineWholeDisk.
StatusCode ClassifyMedium(const RegistryEntryRef& medium, const char* bsdName, MediumClass* out) {
  *out = MediumClass{};
  GetLeafAndPartitionID(medium, &out->leaf, &out->partitionID);
  char content[256] = {};
  StatusCode status = GetMediaContent(medium, content, sizeof content);
  if (status != kNoErr) return status;
  bool whole = false;
  // The result of the lookup is not checked: if it leaves whole false, a medium with empty content
  // goes through the partition rules below.
  GetRegistryBoolean(medium, 0, "Whole", &whole);
  if (content[0] == '\0' && whole) {
    // No partition table: what the disk holds is its file system.
    MediaProbeResult probe;
    status = ProbeMediaPreferringDatabase(bsdName, &probe);
    if (status != 0) {
      WriteLogMessage("Medium %s cannot be probed (%ld); it is left out of the list.\n",
                      EscapeLogText(bsdName).c_str(), static_cast<long>(status));
      // Returned as an error and not as a class with no kind set, since BuildDriveList would pass
      // such a leaf on to ExamineWholeDisk and read the disk again.
      return kNoDeviceErrno;
    }
    if (probe.fileSystemType == "hfsplus" || probe.fileSystemType == "hfs") out->canHoldHFS = true;
    else if (IsForeignFileSystem(probe.fileSystemType)) out->foreign = true;
    else if (out->leaf) out->canHoldHFS = IsUnpartitionedHFSDevice(medium, bsdName);
    return kNoErr;
  }
  bool apfsByGUID = false;
  const int rule = ClassifyPartitionContent(content, true);
  switch (rule) {
    case 1:
      out->canHoldHFS = true;
      GetRegistryBoolean(medium, 0, "CoreStorage", &out->coreStorageLogicalVolume);
      break;
    case 2:
    case 3:
      out->canHoldHFS = true;
      break;
    // This rule sets two marks: foreign makes a leaf a candidate for a record, and apfsVolume
    // makes BuildDriveList compare its name with those of the system volumes.
    case 4:
      out->foreign = true;
      apfsByGUID = true;
      break;
    case 5:
    case 6:
      out->apfsStorage = true;
      break;
    case 9:
    case 10:
    case 11:
      out->foreign = true;
      break;
    case 14:
    case 15:
      out->externalJournal = true;
      break;
    case 16:
      out->coreStoragePartition = true;
      break;
    // No kind is set, which is still a success: the caller decides from leaf what becomes of the
    // medium.
    default:
      break;
  }
  out->apfsVolume = apfsByGUID;
  return kNoErr;
}

namespace {

// The warm-up over media already listed: the build lists them once, and what the warm-up
// learns of each medium (its probed content) serves the build too. One read wakes each disk;
// the second for them to spin up is waited once, after the last disk's read, so that every disk
// has had at least that second before the build reads it.
void WarmUpMedia(const std::vector<RegistryEntryRef>& entries) {
  PlixServerComm* link = GlobalServerComm();
  if (!link) return;
  std::string lastDisk;
  bool woken = false;
  for (const RegistryEntryRef& medium : entries) {
    char bsdName[kBSDNameSize] = {};
    if (GetBSDName(medium, bsdName) != 0 || bsdName[0] == '\0') continue;
    MediumClass kind;
    // A disk is woken only for a leaf that can hold HFS, so one with nothing but foreign media is
    // left asleep here.
    if (ClassifyMedium(medium, bsdName, &kind) != 0 || !kind.leaf || !kind.canHoldHFS) continue;
    const std::string disk = WholeDiskName(bsdName);
    // Only the last disk read is remembered. When disk2s1 and disk2s2 follow each other the second
    // is passed over, but media of one disk that stand apart in the list would each cause a read.
    if (disk == lastDisk) continue;
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    if (GetDeviceBlockSizeAndCount(bsdName, medium, &blockSize, &blockCount) != 0 || blockSize == 0 ||
        blockSize > 65536 || blockSize % 512 != 0) {
      // With no usable geometry the read still has to go somewhere: these values make it one
      // 512-byte read at sector 1.
      blockSize = 512;
      blockCount = 2;
    }
    std::vector<uint8_t> block(blockSize);
    // The position is given in 512-byte sectors, hence the factor: 1000 blocks of 4096 bytes give
    // 500 * 8 = sector 4000. The result is ignored, since the read serves only to wake the disk.
    ServerCommReadBlocks(link, bsdName, (blockCount / 2) * (blockSize / 512), blockSize, block.data(), 0, 0);
    lastDisk = disk;
    woken = true;
  }
  // A second of the wall clock for the disks to spin up.
  if (woken) RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(1.0), false);
}

}  // namespace

void WarmUpDisks() {
  std::vector<RegistryEntryRef> entries;
  if (CopyMediaEntries(&entries) != 0) return;
  WarmUpMedia(entries);
}

StatusCode ExamineWholeDisk(const char* bsdName, const RegistryEntryRef& medium, const std::string& unknownName,
                            DriveInfoClass** record) {
  *record = nullptr;
  uint32_t blockSize = 512;
  uint64_t blockCount = 0;
  // This comes first because it also fills in blockSize, which sizes the buffer for block 0 below.
  if (IsDeviceUnreadable(bsdName, &blockSize, &blockCount)) return kNoErr;
  bool whole = false;
  if (GetRegistryBoolean(medium, 0, "Whole", &whole) != 0 || !whole) return kNoErr;

  // The size is at least 512 here, so IsDOSBootBlock can look at bytes 510 and 511.
  std::vector<uint8_t> block0(blockSize);
  PlixServerComm* link = GlobalServerComm();
  const bool dos = link && ServerCommReadBlocks(link, bsdName, 0, blockSize, block0.data(), 0, kRestrictedReadTicks) == 0 &&
                   IsDOSBootBlock(block0.data());
  if (dos) {
    DriveInfoClass* r = DriveInfoClass::InitAndAppend(unknownName);
    r->SetBSDName(bsdName);
    const std::string arbName = DiskArbName(bsdName);
    r->SetDisplayName(arbName.empty() ? "DOS" : arbName);
    r->mFlags |= kDriveUnsupportedFS;
    r->mPartitionScheme = kSchemeNone;
    r->SetFileSystemName("DOS");
    SetWholeDiskDefaults(r, medium, bsdName);
    *record = r;
    return kNoErr;
  }
  // A mounted device has a format the system understands, so it must not be listed as
  // unrecognizable.
  if (IsDeviceMounted(bsdName)) return kNoErr;
  DriveInfoClass* r = DriveInfoClass::InitAndAppend("[Unrecognizable Format]");
  r->SetBSDName(bsdName);
  r->mFlags |= kDriveDamagedMap;
  r->mPartitionScheme = kSchemeNone;
  r->SetFileSystemName(bsdName);
  // This has to run before the GPT check, which takes the block size and count from the record.
  SetWholeDiskDefaults(r, medium, bsdName);
  StatusCode status = kNoErr;
  // A true answer counts only together with a clean status. An I/O error during the check is noted
  // on the record, which stays in the list either way.
  if (IsMainGPTDamagedBackupValid(bsdName, r->mBlockSize, r->mBlockCount, &status) && status == kNoErr) {
    r->mFlags |= kDriveGPTBackupValid;
    r->SetDisplayName("[Damaged GUID Partition Map]");
  } else if (status == kIOErr || status == kIOErrno) {
    RecordExamineError(r, kIOErrno, kDriveLineMapSectors);
  }
  *record = r;
  return kNoErr;
}

namespace {

// Fills a new record for a medium that gets one.
void FillRecord(DriveInfoClass* record, const RegistryEntryRef& medium, const char* bsdName, const MediumClass& kind,
                const std::string& unknownName) {
  record->SetBSDName(bsdName);
  record->mPartitionScheme = kSchemeNone;
  record->mPartitionID = kind.partitionID;
  record->mFlags |= kDriveNotMounted;
  if (kind.coreStorageLogicalVolume) {
    record->mFlags |= kDriveCoreStorageLV;
    record->mCoreStorageDiskCount = 0;
  }
  bool apfsVolume = false;
  // This asks the registry about the medium itself, while kind.apfsVolume comes from the content
  // string; the flags and names below follow the registry's answer.
  IsAPFSVolumeMedia(medium, &apfsVolume);
  const std::string arbName = DiskArbName(bsdName);
  if (apfsVolume) {
    record->mFlags |= kDriveAPFSVolume;
    if (!arbName.empty()) record->SetDisplayName(arbName);
  }
  bool csEncrypted = false;
  GetMediaCoreStorageEncrypted(medium, &csEncrypted);
  if (csEncrypted) {
    record->mFlags |= kDriveEncrypted;
    // An encrypted Core Storage volume that is not mounted is taken to be locked. The offline flag
    // also makes GetMountState report that it has no volume.
    if (!IsDeviceMounted(bsdName)) record->mFlags |= kDriveCoreStorageOffline;
  } else if (apfsVolume) {
    bool encrypted = false;
    GetMediaEncrypted(medium, &encrypted);
    if (encrypted) record->mFlags |= kDriveEncrypted;
  }
  // Core Storage and APFS storage are recognised by their partition type only: nothing here can
  // open them, so they are offline.
  if (kind.coreStoragePartition) {
    record->mFlags |= kDriveCoreStoragePV;
    // ClassifyMedium does not set canHoldHFS together with coreStoragePartition, so such a
    // partition ends up offline.
    if (!(kind.leaf && kind.canHoldHFS)) record->mFlags |= kDriveCoreStorageOffline;
    record->SetDisplayName(arbName.empty() ? bsdName : arbName);
  }
  if (kind.apfsStorage) {
    record->mFlags |= kDriveAPFSContainer | kDriveNeedsNewerOS;
    record->SetFileSystemName(kAPFSContainerName);
    record->SetDisplayName(arbName.empty() ? bsdName : arbName);
  }
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  StatusCode status = GetDeviceBlockSizeAndCount(bsdName, medium, &blockSize, &blockCount);
  if (status != kNoErr) {
    // The record is already in the list and stays there with its name, flags and this error; only
    // the steps that need the geometry are dropped.
    RecordExamineError(record, status, kDriveLineDeviceSize);
    return;
  }
  record->mBlockSize = blockSize;
  record->mBlockCount = blockCount;
  // The medium's headers and the first nodes of its trees lie close together: read in windows.
  if (blockSize != 0 && blockCount <= UINT64_MAX / blockSize) ServerCommReadAhead(bsdName, blockCount * blockSize);
  // Must follow the assignment of mBlockSize, or the test read would fall back to 512 bytes
  // whatever the device uses.
  TestRestrictedAccess(record);

  char content[512] = {};
  const bool haveContent = GetMediaContent(medium, content, sizeof content) == 0;
  if (kind.canHoldHFS) {
    bool mounted = false;
    status = ReadMountedVolumeFacts(medium, bsdName, record, &mounted);
    if (status != kNoErr) {
      RecordExamineError(record, status, kDriveLineMountedRead);
      return;
    }
    if (!mounted) {
      if (!arbName.empty()) record->SetDisplayName(arbName);
      // A GUID in text form has 36 characters, 32 hex digits and 4 hyphens, and 37 bytes take its
      // terminator along. A type name such as "Apple_HFS" is shorter and is not stored.
      if (haveContent && strlen(content) == 36) memcpy(record->mContentGUID, content, 37);
      if (!kind.apfsStorage && !kind.apfsVolume) {
        status = ReadUnmountedVolumeFacts(record, blockCount, blockSize);
        // I/O errors do not end the work here: the record can still get its file system name from
        // the partition type below. Other errors are recorded and end it.
        if (status != kNoErr && status != kIOErr && status != kIOErrno) {
          RecordExamineError(record, status, kDriveLineUnmountedRead);
          return;
        }
        char fileSystem[64] = {};
        record->CopyFileSystemName(fileSystem);
        // When reading the volume gave no file system name, the partition's declared type decides.
        // An encrypted Core Storage volume is then also marked as HFS Plus.
        if (fileSystem[0] == '\0' && haveContent && ContentSaysHFS(content)) {
          record->SetFileSystemName("hfs");
          if (csEncrypted) record->mFlags |= kDriveHFSPlus | kDriveHFSPlusStandalone;
        }
      }
    }
    // The name is still the one given at creation, so nothing above found a better one. This only
    // writes a log line.
    if (DisplayName(record) == unknownName) {
      char fileSystem[64] = {};
      record->CopyFileSystemName(fileSystem);
      WriteLogMessage("Unknown disk: '%s', sectors: %llu, size: %llu, type: '%s'\n", EscapeLogText(bsdName).c_str(),
                      static_cast<unsigned long long>(blockCount), static_cast<unsigned long long>(blockSize),
                      EscapeLogText(fileSystem).c_str());
    }
  } else if (kind.foreign) {
    if (kind.coreStoragePartition) {
      record->mFlags |= kDriveCoreStoragePV | kDriveCoreStorageOffline;
    } else if (apfsVolume) {
      record->mFlags |= kDriveNeedsNewerOS;
    } else if (kind.apfsStorage) {
      record->mFlags |= kDriveAPFSContainer;
      record->SetFileSystemName(kAPFSContainerName);
    } else {
      record->mFlags |= kDriveUnsupportedFS;
    }
    bool mounted = false;
    ReadForeignVolumeFacts(medium, bsdName, record, &mounted);
    // An encrypted volume that is not mounted may give no name of its own, so the Disk Arbitration
    // name or a plain label is used.
    if (!mounted && csEncrypted) record->SetDisplayName(arbName.empty() ? "Encrypted Disk" : arbName);
  }
}

}  // namespace

StatusCode BuildDriveList(const std::string& unknownName) {
  // Declared first and so destroyed last: the option stays off until both memos are gone, on each
  // way out of the function.
  BlockIOOptionOff verifyOff(GlobalServerComm());
  // The build asks several times what each medium holds; each is read once.
  MediaProbeMemo probeOnce;
  ServerReadMemo readOnce;
  std::vector<RegistryEntryRef> entries;
  StatusCode status = CopyMediaEntries(&entries);
  if (status == 0) WarmUpMedia(entries);
  // Disposal comes before the check of status, so a registry that cannot be read leaves an empty
  // list and not outdated records.
  DisposeDriveList();
  char journalUUID[1024] = {};
  if (!GetDriveList().empty()) return kParamErr;
  if (status != 0) return status;
  for (const RegistryEntryRef& medium : entries) {
    char bsdName[kBSDNameSize] = {};
    if (!medium || GetBSDName(medium, bsdName) != 0 || bsdName[0] == '\0') continue;
    MediumClass kind;
    if (ClassifyMedium(medium, bsdName, &kind) != kNoErr) continue;
    // Core Storage and APFS storage get a record even when they are not leaves, because other
    // media may lie on top of them; HFS and foreign media must be leaves.
    const bool candidate =
        (kind.leaf && (kind.canHoldHFS || kind.foreign)) || kind.coreStoragePartition || kind.apfsStorage;
    if (candidate) {
      // The hidden test looks at a mounted volume, and these two kinds are storage beneath
      // volumes, so they skip it.
      if (!kind.coreStoragePartition && !kind.apfsStorage) {
        bool skip = false;
        if (IsHiddenMedium(bsdName, &skip) != kNoErr || skip) continue;
      }
      if (kind.apfsVolume) {
        const std::string name = DiskArbName(bsdName);
        // These are the helper volumes macOS keeps in an APFS container, not ones the user works
        // with. The match is exact, so a volume called "Recovery 2" is listed.
        if (name == "VM" || name == "Recovery" || name == "Preboot") continue;
      }
      // Appended before it is filled, so a medium whose facts cannot be read still shows up, with
      // the error on its record.
      DriveInfoClass* record = DriveInfoClass::InitAndAppend(unknownName);
      FillRecord(record, medium, bsdName, kind, unknownName);
      if (DisplayName(record).empty()) record->SetDisplayName("[no name found]");
    } else if (kind.externalJournal) {
      // The buffer is shared by all journals of the build. Clearing it keeps the tail of a longer,
      // earlier UUID out, and since at most 1023 bytes are copied the last one stays as
      // terminator.
      memset(journalUUID, 0, sizeof journalUUID);
      std::string uuid;
      if (GetRegistryString(medium, 0, "UUID", &uuid) == 0)
        memcpy(journalUUID, uuid.data(), std::min(uuid.size(), sizeof journalUUID - 1));
      const StatusCode registered = RegisterExternalJournal(bsdName, journalUUID, nullptr);
      // A journal that cannot be registered is only logged; the rest of the list is still built.
      if (registered != kNoErr)
        WriteLogMessage("DI-External journal list error: (%ld) (%s) (%s).\n", static_cast<long>(registered),
                        EscapeLogText(bsdName).c_str(), EscapeLogText(journalUUID).c_str());
    } else if (kind.leaf && !kind.canHoldHFS && !kind.foreign) {
      DriveInfoClass* record = nullptr;
      // ExamineWholeDisk appends the record itself when it makes one, so the pointer it hands back
      // is not needed here.
      ExamineWholeDisk(bsdName, medium, unknownName, &record);
    }
  }
  // Runs after the loop because it needs the finished list. Its status becomes the result of the
  // build, and the hook below runs only when it succeeded.
  status = ReadWholeDiskDetails();
  if (status == kNoErr && gHooks.linkSmartStatus) gHooks.linkSmartStatus(GetDriveList());
  return status;
}

void SetDriveListBuildHooks(DriveListBuildHooks hooks) { gHooks = std::move(hooks); }
