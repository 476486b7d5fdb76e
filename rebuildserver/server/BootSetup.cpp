// Boot blocks, the blessed folder and the System folders of a rebuilt volume. Nothing here runs
// another program: blessing writes the volume header's Finder information itself, and boot
// blocks come only from the bundle's "BootBlocksData" resource.
#include "BootSetup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "FileAccess.h"
#include "RebuildProcessHandler.h"
#include "RebuiltDirectory.h"
#include "ServerControl.h"
#include "protocol/ReportItemCatalog.h"
#include "SystemFileCandidateList.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSFormat.h"
#include "host/DiskArbClass.h"
#include "io/DiskDevice.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeFileReader.h"
#include "volume/VolumeHeaderLocation.h"
#include "volume/WrapperRestore.h"

namespace {

constexpr uint32_t kUnmountTicks = 3600;
constexpr size_t kSectorSize = 512;
// Two sectors, 0 and 1. It is both the least a boot-block file must hold and the exact amount
// InstallBootBlocks writes.
constexpr size_t kBootBlocksSize = 1024;
// A boot-block file longer than this is not read at all.
constexpr uint64_t kLargestBootBlockFile = 1 << 20;

constexpr uint32_t kTypeBootX = FourCC("tbxi");
constexpr uint32_t kTypeSystem = FourCC("zsys");
constexpr uint32_t kTypeFinder = FourCC("FNDR");
constexpr uint32_t kTypeVers = FourCC("vers");
constexpr uint16_t kInvisibleFlag = 0x4000;

// Words of the header's Finder information.
constexpr size_t kBlessedWord = 0;
constexpr size_t kClassicSystemWord = 3;
constexpr size_t kMacOSXSystemWord = 5;

// Report items.
constexpr uint32_t Item(uint32_t first) { return (first << 16) | (first + 1); }
// Item packs a number and its successor into one message code: 100 would give 0x00640065, 100 in
// the high half and 101 in the low half.
constexpr uint32_t kBootSectorIOError = Item(reportcatalog::kReadError);
constexpr uint32_t kBootSectorIOErrorSubCode = reportcatalog::kSubReadErrorBootSector;
constexpr uint32_t kBootBlocksNeeded = Item(reportcatalog::kBootBlocksNeeded);
constexpr uint32_t kSystemFolderChosen = Item(reportcatalog::kSystemFolderChosen);

// What FindSystemFolders returns in place of kUserCanceledErr when a pair check is cancelled.
// CheckBootSetup passes it on to its own caller.
constexpr uint32_t kPairCheckCancelled = 2151;

bool AllZero(const uint8_t* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// Every signature other than HFS gets the HFS Plus offset, so the caller must have ruled out
// unknown signatures first, as SetBlessedFolderID does.
size_t FinderInfoOffset(uint16_t signature) {
  return signature == mdb::kHFSSignature ? mdb::kFndrInfo : vhdr::kFinderInfo;
}

// Unmounts a mounted volume before its header or boot sectors are written. *wasMounted says
// whether it must be mounted again.
StatusCode UnmountForBootWrite(DiskDevice& device, bool* wasMounted) {
  *wasMounted = !device.IsImageFile() && IsMountedDevice(device);
  // An image file is not even asked about its mount state. It counts as not mounted, so it is
  // neither unmounted here nor mounted again later.
  if (!*wasMounted) return kNoErr;
  return UnmountAndRestoreWrapper(device, kUnmountTicks, false);
}

// A failing mount is only logged. The callers return the status of the write itself, which a
// failed remount must not hide.
void RemountAfterBootWrite(DiskDevice& device, bool wasMounted, const char* what) {
  if (!wasMounted) return;
  const StatusCode mounted = MountIfNotMounted(device.BSDName(), kUnmountTicks);
  if (mounted != kNoErr) WriteLogMessage("Could not mount disk after %s. Error: %ld\n", what, static_cast<long>(mounted));
}

// Unit 0 of the candidate's name is its length and the text starts at unit 1. The length is capped
// at 255, the most an HFSUniStr255 holds.
HFSUniStr255 CandidateName(const SystemFileCandidate& candidate) {
  HFSUniStr255 name;
  name.length = std::min<uint16_t>(candidate.unicodeName[0], 255);
  for (uint16_t i = 0; i < name.length; ++i) name.unicode[i] = candidate.unicodeName[i + 1];
  return name;
}

// Compares without regard to ASCII case: the count must be 8, and 'B' (0x42) becomes 'b' (0x62) by
// adding 32. Whole 16-bit units are compared, so a non-ASCII look-alike does not match.
bool NamedBootEFI(const SystemFileCandidate& candidate) {
  static const char kName[] = "boot.efi";
  if (candidate.unicodeName[0] != sizeof kName - 1) return false;
  for (size_t i = 0; i < sizeof kName - 1; ++i) {
    const uint16_t unit = candidate.unicodeName[i + 1];
    const uint16_t lower = unit >= 'A' && unit <= 'Z' ? uint16_t(unit + 32) : unit;
    if (lower != uint8_t(kName[i])) return false;
  }
  return true;
}

// The System and Finder pair of a classic System folder: outside the trash, both resource
// forks valid, both visible; the System file's 'vers' 1 gives the version.
StatusCode PairCheck(RebuildProcessHandlerClass& session, const SystemFileCandidate& system,
                     const SystemFileCandidate& finder, uint16_t* version) {
  // A kParamErr from here means only that these two files are no usable pair; FindSystemFolders
  // then tries the next Finder. Just kUserCanceledErr stops its search.
  RebuiltDirectory::WriteBackParts trees = session.mRebuiltPtr->ForWriteBack();
  const bool hfsPlus = session.mRebuiltPtr->IsHFSPlus();
  const uint32_t trash = session.mFindingsPtr ? session.mFindingsPtr->TrashesID() : 0;
  if (trash != 0 && IsAncestorOf(trash, system.parent, trees.catalog, hfsPlus, false)) return kParamErr;
  // The flags are joined first, so one invisible file of the two is enough to reject the pair.
  if ((system.finderFlags | finder.finderFlags) & kInvisibleFlag) return kParamErr;
  VolumeInfoBlock header{};
  memcpy(header.bytes, session.mVolumeHeaderPtr, kVolumeInfoBlockSize);
  const uint32_t embedded = static_cast<uint32_t>(session.mVolume.VolumeOffset());
  // The Finder goes first and the System file last, so *version is set only once the Finder has
  // passed and the System file's resource map has been checked.
  for (const SystemFileCandidate* file : {&finder, &system}) {
    VolumeFileReader reader;
    StatusCode status;
    if (hfsPlus) {
      const HFSUniStr255 name = CandidateName(*file);
      status = reader.OpenByUnicodeName(&name, file->parent, session.mVolume.Device(), 8192, trees.catalog,
                                        trees.extents, &header, embedded, kResourceForkKind);
    } else {
      // At most 31 characters are copied into 32 zeroed bytes, so the C string stays terminated
      // even when the Pascal length byte is larger.
      char name[32] = {};
      memcpy(name, file->pascalName + 1, std::min<size_t>(file->pascalName[0], 31));
      status = reader.OpenByName(name, file->parent, session.mVolume.Device(), 8192, trees.catalog, trees.extents,
                                 &header, embedded, kResourceForkKind);
    }
    if (status == kNoErr) status = reader.CheckResourceMap(true);
    if (status == kNoErr && file == &system) {
      std::vector<uint8_t> vers;
      uint32_t length = 0;
      // A System file whose 'vers' 1 cannot be read fails the pair, but one shorter than 4 bytes
      // passes and leaves the version at 0. The first two bytes are joined high byte first: 0x09
      // and 0x22 give 0x0922, which compares greater than 0x0861 for an older system.
      status = reader.GetResource(kTypeVers, 1, &vers, &length);
      if (status == kNoErr && length >= 4 && vers.size() >= 4) *version = uint16_t((vers[0] << 8) | vers[1]);
    }
    if (status != kNoErr) return status;
  }
  return kNoErr;
}

// An entry for a folder of the rebuilt catalog; false when its record or path cannot be had.
bool MakeEntry(RebuildProcessHandlerClass& session, uint32_t folderID, uint8_t kind, uint16_t version,
               SystemFolderEntry* entry) {
  RebuiltDirectory::WriteBackParts trees = session.mRebuiltPtr->ForWriteBack();
  const bool hfsPlus = session.mRebuiltPtr->IsHFSPlus();
  uint8_t key[kCatalogRecordBufferSize] = {};
  uint8_t record[kCatalogRecordBufferSize] = {};
  // On failure the entry may be partly filled, here or when the path look-up below fails, so
  // callers add it to the list only when true is returned.
  if (GetCatalogRecordByID(trees.catalog, hfsPlus, folderID, key, record, 0) != kNoErr) return false;
  entry->folderID = folderID;
  entry->kind = kind;
  entry->version = version;
  memcpy(entry->record, record, sizeof entry->record);
  return GetUnicodePathOfCNID(trees.catalog, trees.attributes, hfsPlus, folderID, session.mRebuiltPtr->DirLinkFolderID(),
                              &entry->path, nullptr) == kNoErr;
}

// The System folders among the candidates the build handed over.
StatusCode FindSystemFolders(RebuildProcessHandlerClass& session, BootState* state) {
  const BuildFindings* findings = session.mFindingsPtr.get();
  // Having no candidates is not an error: the list stays empty and CheckBootSetup still goes on to
  // the boot sectors.
  if (!findings || !findings->CollectedSystemFiles() || !session.mRebuiltPtr) return kNoErr;
  const std::vector<SystemFileCandidate>& candidates = findings->SystemFileCandidates();
  ProgressIdle();
  const bool hfsPlus = session.mRebuiltPtr->IsHFSPlus();
  // On a classic HFS volume this is 0, so no boot file is looked for. On HFS Plus only a boot file
  // inside this very folder counts, and a System file in it is not tried as a classic pair.
  const uint32_t expectedBoot = hfsPlus ? session.mBlessedFolderID : 0;
  for (const SystemFileCandidate& c : candidates) {
    if (hfsPlus && state->bootFolder == 0 && (c.fileType == kTypeBootX || NamedBootEFI(c)) && c.parent != 0 &&
        c.parent == expectedBoot) {
      SystemFolderEntry entry;
      // Set before the entry is made and kept even if that fails, so bootFolder can name a folder
      // that is missing from the folders list. PerformBootActions allows for this.
      state->bootFolder = c.parent;
      if (MakeEntry(session, c.parent, 1, 0, &entry)) state->folders.push_back(std::move(entry));
    } else if (c.fileType == kTypeSystem && c.parent != expectedBoot) {
      // Each System file is tried against the Finders of its own folder until one pair passes. A
      // second System file in the same folder may pair too, but the check on folderID keeps the
      // folder listed once.
      for (const SystemFileCandidate& f : candidates) {
        if (f.fileType != kTypeFinder || f.parent != c.parent) continue;
        uint16_t version = 0;
        const StatusCode paired = PairCheck(session, c, f, &version);
        if (paired == kUserCanceledErr) return kPairCheckCancelled;
        if (paired != kNoErr) continue;
        SystemFolderEntry entry;
        const bool listed = std::any_of(state->folders.begin(), state->folders.end(),
                                        [&](const SystemFolderEntry& e) { return e.folderID == c.parent; });
        if (!listed && MakeEntry(session, c.parent, 0, version, &entry)) state->folders.push_back(std::move(entry));
        break;
      }
    }
    ProgressIdle();
  }
  return kNoErr;
}

}  // namespace

// Reads in host order, so it suits a header already converted, not raw disk bytes. A null header
// or an unknown signature gives 0, which CheckBootSetup takes as no blessed folder.
uint32_t GetBlessedFolderID(const uint8_t* header) {
  if (!header) return 0;
  const uint16_t signature = LoadU16(header);
  if (signature == mdb::kHFSSignature) return LoadU32(header + mdb::kFndrInfo);
  if (signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature)
    return LoadU32(header + vhdr::kFinderInfo);
  return 0;
}

StatusCode CheckBootSector(DiskDevice& device, bool* hasBootBlocks, bool* hasMBR) {
  *hasBootBlocks = false;
  *hasMBR = false;
  uint8_t sector[kSectorSize];
  const StatusCode status = device.ReadSectors(sector, 0, 1, nullptr, false);
  if (status != kNoErr) return status;
  const auto nameLengthOK = [&](size_t at) { return sector[at] >= 1 && sector[at] <= 15; };
  if (sector[0] == 'L' && sector[1] == 'K' && nameLengthOK(10) && nameLengthOK(26) && nameLengthOK(90) &&
      sector[132] >= 1 && sector[132] <= 254) {
    *hasBootBlocks = true;
    return kNoErr;
  }
  // The two signature bytes are joined low byte first: 0x55 at 510 and 0xAA at 511 give 0xAA55.
  // Offset 450 is the type byte of the first partition entry, 4 bytes into the table that starts
  // at 446.
  const uint16_t mbrSignature = uint16_t(sector[510] | (sector[511] << 8));
  const uint8_t type = sector[450];
  // Counting a partition table as boot blocks keeps CheckBootSetup from asking for an
  // installation, which would overwrite the table in sector 0.
  if (mbrSignature == 0xAA55 && (type == 0x07 || type == 0x0B || type == 0x0C || type == 0xAF)) {
    *hasMBR = true;
    *hasBootBlocks = true;
    WriteLogMessage("%s appears to have an MBR in sector zero. Ignoring it.\n", device.BSDName());
  }
  return kNoErr;
}

// Stops at the first sector with a nonzero byte, so sector 1 is read only when sector 0 is all
// zeros.
StatusCode BootBlocksEmpty(DiskDevice& device, bool* empty) {
  *empty = true;
  uint8_t sector[kSectorSize];
  for (uint64_t at = 0; at < 2; ++at) {
    const StatusCode status = device.ReadSectors(sector, at, 1, nullptr, false);
    if (status != kNoErr) return status;
    if (!AllZero(sector, sizeof sector)) {
      *empty = false;
      return kNoErr;
    }
  }
  return kNoErr;
}

StatusCode SetBlessedFolderID(DiskDevice& device, uint32_t folderID, uint8_t kind) {
  bool wasMounted = false;
  // From here on every outcome must reach RemountAfterBootWrite. Only a failed unmount returns
  // early, before anything is read or written.
  const StatusCode unmounted = UnmountForBootWrite(device, &wasMounted);
  if (unmounted != kNoErr) return unmounted;
  VolumeInfoBlock header{};
  uint64_t primary = 0, alternate = 0;
  StatusCode status = ReadVolumeHeaderAndLocations(device, &header, nullptr, &primary, &alternate);
  if (status == kNoErr) {
    const uint16_t signature = VolumeInfoSignature(header);
    if (signature != mdb::kHFSSignature && signature != vhdr::kHFSPlusSignature &&
        signature != vhdr::kHFSXSignature) {
      status = kNoHFSHeaderErr;
    } else {
      uint8_t* finderInfo = header.bytes + FinderInfoOffset(signature);
      // A header read into host order has only its first Finder word swapped; the others stay
      // as on disk.
      StoreU32(finderInfo + 4 * kBlessedWord, folderID);
      // Kind 1 goes to byte 20 of the Finder information (word 5), kind 0 to byte 12 (word 3). The
      // word of the other kind keeps the value that was read.
      StoreBE32(finderInfo + 4 * (kind == 1 ? kMacOSXSystemWord : kClassicSystemWord), folderID);
      status = WritePrimaryHeaderFor(primary, device, &header, nullptr);
      // The alternate copy is written only after the primary succeeded, so a failed primary write
      // leaves the alternate as it was.
      if (status == kNoErr) status = WriteAlternateHeaderFor(alternate, device, &header, nullptr);
    }
  }
  RemountAfterBootWrite(device, wasMounted, "blessed id repair");
  return status;
}

StatusCode InstallBootBlocks(DiskDevice& device, const char* bootBlockPath) {
  bool wasMounted = false;
  const StatusCode unmounted = UnmountForBootWrite(device, &wasMounted);
  if (unmounted != kNoErr) return unmounted;
  StatusCode status = kNoErr;
  uint64_t length = 0;
  std::vector<uint8_t> bytes;
  if (!bootBlockPath || !*bootBlockPath || !PathExists(bootBlockPath)) {
    status = kNoSuchEntryErr;
  } else if (ReadFileRounded(bootBlockPath, 1, nullptr, &length) != 0) {
    status = kNoSuchEntryErr;
  } else if (length < kBootBlocksSize || length > kLargestBootBlockFile ||
             ReadFileRounded(bootBlockPath, 1, &bytes, &length) != 0 || bytes.size() < kBootBlocksSize) {
    status = kIOErrno;
  } else {
    // Writes 1024 / 512 = 2 sectors; whatever a longer file holds beyond that is ignored.
    status = device.WriteSectors(bytes.data(), 0, kBootBlocksSize / kSectorSize, nullptr, false);
  }
  RemountAfterBootWrite(device, wasMounted, "boot block repair");
  return status;
}

StatusCode CheckBootSetup(RebuildProcessHandlerClass& session) {
  BootState& state = session.mBootState;
  state = BootState{};
  // Any one of these flag bits skips the check. The state has just been cleared, so
  // PerformBootActions then finds flags of 0 and does nothing.
  if (session.mFlags & (0x02 | 0x04 | 0x08 | 0x10)) return kNoErr;
  if (!session.mRebuiltPtr || !session.HasVolume()) return kNoErr;
  const uint32_t blessed = GetBlessedFolderID(session.mRebuiltPtr->VolumeHeader());
  StatusCode status = FindSystemFolders(session, &state);
  if (status != kNoErr) {
    ProgressSetDeterminate(1);
    return status;
  }
  if (state.folders.size() == 1) state.key = state.folders[0].folderID;

  DiskDevice& device = session.mVolume.Device();
  bool empty = true, hasBootBlocks = false, hasMBR = false;
  StatusCode readStatus = BootBlocksEmpty(device, &empty);
  if (readStatus == kNoErr) readStatus = CheckBootSector(device, &hasBootBlocks, &hasMBR);

  if (!state.folders.empty() || readStatus != kNoErr) {
    // Only these two I/O errors end the check. After another read error the decisions go on with
    // hasBootBlocks still false.
    if (readStatus == kIOErr || readStatus == kIOErrno) {
      session.ReportMessage(kBootSectorIOError, kBootSectorIOErrorSubCode);
      ProgressSetDeterminate(1);
      return readStatus;
    }
    const bool blessedFound = std::any_of(state.folders.begin(), state.folders.end(),
                                          [&](const SystemFolderEntry& e) { return e.folderID == blessed; });
    if (blessedFound && blessed != 0) {
      // The right folder is already blessed, so only boot blocks can be lacking, and a folder
      // found by its Mac OS X boot file does not need them.
      if (!hasBootBlocks && blessed != state.bootFolder) {
        state.flags = kBootActionInstallBootBlocks;
        session.ReportMessage(kBootBlocksNeeded, 0);
      }
    } else if (state.folders.size() == 1) {
      // A single folder that is not the blessed one must be blessed. Boot blocks are added only
      // when sector 0 has none and no Mac OS X boot file was found.
      if (hasBootBlocks || state.bootFolder != 0) {
        state.flags = kBootActionBless;
      } else {
        state.flags = kBootActionBless | kBootActionInstallBootBlocks;
        session.ReportMessage(kBootBlocksNeeded, 0);
      }
    } else if (state.folders.size() > 1) {
      // Among several folders the one with the Mac OS X boot file wins, and no boot blocks are
      // asked for.
      if (state.bootFolder != 0) {
        state.key = state.bootFolder;
        state.flags = kBootActionBless;
      } else {
        // Picks the classic folder with the highest version: 0x0922 beats 0x0861. The comparison
        // is strict, so of equal versions the one found first stays.
        const SystemFolderEntry* best = nullptr;
        for (const SystemFolderEntry& e : state.folders)
          if (e.kind == 0 && (!best || e.version > best->version)) best = &e;
        if (best) state.key = best->folderID;
        if (hasBootBlocks) {
          state.flags = kBootActionBless;
        } else {
          state.flags = kBootActionBless | kBootActionInstallBootBlocks;
          session.ReportMessage(kBootBlocksNeeded, 0);
        }
      }
      // The folder ID and the end are sent only if the start returned 0, so no entry is continued
      // that was never opened.
      if (session.SendReportStart(kSystemFolderChosen, 0) == 0) {
        session.SendReportFolderID(state.key);
        session.SendReportEnd();
      }
    }
  } else if (blessed != 0) {
    WriteLogMessage("System folder with ID %lu not found.\n", static_cast<unsigned long>(blessed));
  }
  ProgressSetDeterminate(1);
  return kNoErr;
}

StatusCode PerformBootActions(RebuildProcessHandlerClass& session) {
  BootState& state = session.mBootState;
  if (state.flags == 0 || !session.HasVolume()) return kNoErr;
  DiskDevice& device = session.mVolume.Device();
  StatusCode result = kNoErr;
  if ((state.flags & kBootActionBless) && state.key != 0) {
    // The default of 1 covers a key taken from bootFolder whose entry could not be made: no list
    // item matches then, yet it is a Mac OS X folder.
    uint8_t kind = 1;
    for (const SystemFolderEntry& e : state.folders)
      if (e.folderID == state.key) kind = e.kind;
    result = SetBlessedFolderID(device, state.key, kind);
  }
  // Boot blocks follow only if blessing succeeded or was not asked for. Each of the two actions
  // unmounts and remounts the volume for itself.
  if ((state.flags & kBootActionInstallBootBlocks) && result == kNoErr) {
    char path[2048] = {};
    ServerControlClass* server = GetServerControl();
    const StatusCode found = server ? server->GetResourcePath("BootBlocksData", path, sizeof path) : kNoSuchEntryErr;
    if (found != kNoErr || !PathExists(path)) {
      WriteLogMessage("No boot blocks to install: the bundle has no BootBlocksData.\n");
      result = kNoSuchEntryErr;
    } else {
      result = InstallBootBlocks(device, path);
    }
  }
  return result;
}
