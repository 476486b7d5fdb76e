// The HFS wrapper's check (its catalog, System and Finder files and root folder name) and its
// rebuild around the untouched embedded volume: bitmap, extents overflow tree, catalog with the
// root folder and the two system files, and the master directory blocks.
#include "btree/HFSNodeCheck.h"
#include "HFSWrapper.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "FileAccess.h"
#include "BuilderReportSink.h"
#include "protocol/ServerStatusCodes.h"
#include "protocol/ValidatorStatusCodes.h"
#include "VolumeInfoValidatorClass.h"
#include "hfs/BTreeStatus.h"
#include "volume/DiskFileBTreeClass.h"
#include "core/ByteOrder.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/BitmapBits.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeSignatures.h"
#include "host/FileSystemHelpers.h"
#include "io/DiskDevice.h"
#include "volume/DiskFileIOClass.h"
#include "names/KeyOrder.h"
#include "names/PascalStrings.h"
#include "volume/SpecialFileIO.h"
#include "volume/VolumeFileReader.h"
#include "volume/VolumeHandle.h"
#include "volume/WrapperRestore.h"

namespace {

constexpr uint32_t kWrapperTicks = 7200;
constexpr uint32_t kProgressStrings = 2001;
constexpr uint32_t kCheckString = 8;
constexpr uint32_t kRebuildString = 9;
// RewriteHeaders replaces this value in the embedded signature field with the HFS Plus signature.
constexpr uint16_t kEmbeddedSignatureRL = 0x524C;  // 'RL'
constexpr uint32_t kSystemFileID = 16;
constexpr uint32_t kFinderFileID = 17;
// Five 512-byte sectors, the same floor at which RebuildCore stops shrinking the catalog.
constexpr uint32_t kCatalogMinimumBytes = 2560;
constexpr size_t kMaxResourcePath = 1024;
constexpr const char* kSystemDataResource = "WrapperSystemData";

uint32_t Code(const char (&s)[5]) { return FourCC(s); }

// Without a volume or a sink the report is silently dropped. The sub code and disk belong between
// the start and the end call.
void SendReport(const VolumeHandle* volume, uint32_t messageCode, uint32_t subCode) {
  BuilderReportSink* sink = volume ? volume->ReportSink() : nullptr;
  if (!sink) return;
  sink->SendReportStart(messageCode, 0);
  sink->SendReportSubCode(subCode);
  sink->SendReportDisk();
  sink->SendReportEnd();
}

// An HFS catalog key (host order) for a parent and a Pascal name.
void MakeCatalogKey(uint8_t* key, uint32_t parentID, const uint8_t* name) {
  // The buffer must hold kHFSCatKeyMaxLength + 1 bytes; clearing it leaves no stale bytes behind a
  // short name. The length byte does not count itself: 6 covers the reserved byte, the parent ID
  // and the name's length byte, so "System" gives 12.
  memset(key, 0, hfskey::kHFSCatKeyMaxLength + 1);
  const uint8_t length = std::min<uint8_t>(name[0], hfskey::kMaxHFSNameLength);
  key[hfskey::kHFSCatKeyLength] = uint8_t(length + 6);
  StoreU32(key + hfskey::kHFSCatParentID, parentID);
  CopyPString(name, key + hfskey::kHFSCatName, hfskey::kMaxHFSNameLength);
}

// For C string names, whose length must fit the one-byte Pascal length. An empty uint8_t array
// selects the other overload, which is how keys without a name are made.
void MakeCatalogKey(uint8_t* key, uint32_t parentID, const char* name) {
  uint8_t pascal[256] = {};
  pascal[0] = uint8_t(strlen(name));
  memcpy(pascal + 1, name, pascal[0]);
  MakeCatalogKey(key, parentID, pascal);
}

// The three extents of an HFS record from the block at offset.
uint32_t RecordBlocks(const uint8_t* block, size_t offset) { return SumHFSExtentBlocks(LoadHFSExtentRecord(block + offset)); }

}  // namespace

WrapperClass::WrapperClass() = default;

// Needs the volume that Validate stores; Label, by contrast, also works before that.
DiskDevice& WrapperClass::Device() { return mVolumePtr->Device(); }

const char* WrapperClass::Label() const { return mVolumePtr ? mVolumePtr->Label() : ""; }

void WrapperClass::ReportDamage(uint32_t messageCode, uint32_t subCode) { SendReport(mVolumePtr, messageCode, subCode); }

void WrapperClass::ReportWriteError() {
  mIOErrorSeen = 1;
  SendReport(mVolumePtr, kReportIOError, kWrapperWriteIOErrorSubCode);
}

// Keeps its own copy of the master directory block, which Rebuild later edits and writes. Bad
// arguments return 0 but leave kParamErr in mStatus, which makes Rebuild refuse. Damage found by
// the check shows in mNeedsRebuild, not in the return value.
StatusCode WrapperClass::Validate(const VolumeInfoBlock* mdbBlock, VolumeHandle& volume, bool checkSystemFiles) {
  if (!mdbBlock || volume.Label()[0] == '\0') {
    mStatus = kParamErr;
    return 0;
  }
  memcpy(mMDB.bytes, mdbBlock->bytes, sizeof mMDB.bytes);
  mVolumePtr = &volume;
  mCheckSystemFiles = checkSystemFiles ? 1 : 0;
  FlushFileSystems();
  // A wrapper is an HFS volume whose embedded signature field names HFS Plus or HFSX; anything
  // else is turned away before it is examined.
  if (VolumeInfoSignature(mMDB) != kSignatureHFS ||
      !IsHFSPlusFamilySignature(LoadU16(mMDB.bytes + mdb::kEmbedSigWord)))
    return kNotAWrapperErr;
  StatusCode result = 0;
  try {
    ProgressBeginPhase(6, kProgressStrings, kCheckString);
    if (mCheckSystemFiles) result = CheckSystemFiles();
    ProgressCompletePhase(0);
  } catch (const CExceptionCodes& e) {
    // The wrapper is unmounted and restored on this path as well as on the normal one, so an
    // exception during the check does not skip that step.
    UnmountAndRestoreWrapper(Device(), kWrapperTicks, false);
    return e.mPrivateErrCode;
  }
  if (result != 0) mNeedsRebuild = 1;
  const StatusCode unmount = UnmountAndRestoreWrapper(Device(), kWrapperTicks, false);
  return result != 0 ? result : unmount;
}

// Looks for an openable catalog, a usable System file, a Finder and a root folder name equal to
// the volume name. Findings go to mNeedsRebuild and the report sink, and the return value is 0
// even for a damaged wrapper.
StatusCode WrapperClass::CheckSystemFiles() {
  DiskFileIOClass extentsFile, catalogFile;
  DiskFileBTreeClass extentsTree, catalogTree;
  // The order matters: the extents tree must be open before the catalog file, which is opened with
  // it. The chain stops at the first failure.
  if (OpenExtentsFileIO(&mMDB, 0, Device(), &extentsFile) != 0 ||
      OpenSpecialFileTree(&extentsFile, &extentsTree, hfsid::kExtentsFileID, false) != 0 ||
      OpenCatalogFileIO(&mMDB, 0, Device(), &extentsTree, &catalogFile) != 0 ||
      OpenSpecialFileTree(&catalogFile, &catalogTree, hfsid::kCatalogFileID, false) != 0) {
    WriteLogMessage("WV: %s wrapper catalog cannot be opened.\n", Label());
    mNeedsRebuild = 1;
    ReportDamage(kReportWrapperDamaged, kWrapperCatalogSubCode);
    catalogTree.Close();
    extentsTree.Close();
    return 0;
  }
  // The first long of the Finder information holds the blessed folder's ID, and RebuildCore writes
  // the root folder there. With another folder blessed neither file is looked up, and the system
  // files count as unusable.
  const bool blessedRoot = LoadU32(mMDB.bytes + mdb::kFndrInfo) == hfsid::kRootFolderID;
  bool error = false, systemGood = false, finderGood = false;
  uint8_t key[hfskey::kHFSCatKeyMaxLength + 1];
  uint8_t record[hfscat::kFileRecordSize];
  uint16_t size = 0;
  if (blessedRoot) {
    MakeCatalogKey(key, hfsid::kRootFolderID, "System");
    memset(record, 0, sizeof record);
    // Any failed search for System, not found included, counts as a catalog error, unlike the
    // Finder search below.
    if (catalogTree.SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr) != 0) {
      error = true;
    } else if (LoadU16(record + hfscat::kRecordType) == hfscat::kFileRecord &&
               LoadU32(record + hfscat::kRsrcLogicalLength) != 0 &&
               HFSExtentRecordHasBlocks(LoadHFSExtentRecord(record + hfscat::kRsrcExtents))) {
      VolumeFileReader reader;
      VolumeInfoBlock header = mMDB;
      bool usable = reader.OpenByName("System", hfsid::kRootFolderID, Device(), 2048, &catalogTree, &extentsTree,
                                      &header, 0, hfskey::kResourceForkType) == 0 &&
                    reader.CheckResourceMap(false) == 0;
      // The System file is usable only if its resource map checks out and all of these resources
      // are present.
      const struct {
        uint32_t type;
        int16_t id;
      } kNeeded[] = {{Code("boot"), 2}, {Code("itlb"), 0}, {Code("itlc"), 0}, {Code("KCHR"), 0}, {Code("vers"), 1}};
      for (const auto& r : kNeeded) usable = usable && reader.HasResource(r.type, r.id);
      if (usable) {
        std::vector<uint8_t> vers;
        uint32_t length = 0;
        // A 'vers' resource starts with the version in BCD, so 0x0900 to 0x090F covers 9.0 to
        // 9.0.15 in that field: 0x0904 (9.0.4) calls for a rebuild and 0x0910 (9.1) does not. A
        // resource that cannot be read or is too short leaves the file accepted.
        if (reader.GetResource(Code("vers"), 1, &vers, &length) == 0 && vers.size() >= 2 &&
            LoadBE16(vers.data()) >= 0x0900 && LoadBE16(vers.data()) <= 0x090F) {
          mNeedsRebuild = 1;
          ReportDamage(kReportWrapperSystemNine, kWrapperSystemFilesSubCode);
        } else {
          systemGood = true;
        }
      }
      reader.Close();
    }
    ProgressAddSteps(1);
  }
  if (blessedRoot && !error) {
    MakeCatalogKey(key, hfsid::kRootFolderID, "Finder");
    // A Finder that is not there makes the system files unusable; a search that fails
    // otherwise means the catalog cannot be searched.
    const StatusCode found = catalogTree.SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
    if (found == 0) {
      finderGood = true;
    } else if (found != kBTRecordNotFoundErr) {
      error = true;
    }
    ProgressAddSteps(1);
  }
  if (error || mStatus != 0) {
    // mNeedsRebuild may already be set by the System version test. Testing it first keeps one
    // wrapper from being reported twice.
    if (!mNeedsRebuild) {
      mNeedsRebuild = 1;
      ReportDamage(kReportWrapperDamaged, kWrapperCatalogSubCode);
    }
  } else if (systemGood && finderGood) {
    // An empty name sorts before any other under the same parent, so this search stops just ahead
    // of the root folder's record and not found is the expected answer. Stepping one record
    // forward then yields the key whose name must equal the volume name.
    const uint8_t empty[1] = {0};
    MakeCatalogKey(key, hfsid::kRootParentID, empty);
    const StatusCode found = catalogTree.SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    uint8_t nextKey[hfskey::kHFSCatKeyMaxLength + 1] = {};
    bool nameMatches = false;
    if ((found == 0 || found == kBTRecordNotFoundErr) &&
        catalogTree.GetRecord(1, nextKey, nullptr, 0, nullptr, nullptr, nullptr) == 0) {
      const uint8_t* name = nextKey + hfskey::kHFSCatName;
      nameMatches = EqualPStrings(name, mMDB.bytes + mdb::kVN);
    }
    if (!nameMatches) {
      mNeedsRebuild = 1;
      ReportDamage(kReportWrapperDamaged, kWrapperCatalogSubCode);
    }
  } else if (!mNeedsRebuild) {
    mNeedsRebuild = 1;
    ReportDamage(kReportWrapperDamaged, kWrapperSystemFilesSubCode);
  }
  catalogTree.Close();
  extentsTree.Close();
  return 0;
}

StatusCode WrapperClass::LoadSystemData(const WrapperResourcePathProc& resourcePath, std::vector<uint8_t>* data,
                                        uint64_t* size) {
  // A missing callback and a missing localized string both come back as kNoSuchEntryErr, and a
  // path that is too long gets its own wrapper error. Other statuses pass through unchanged.
  if (!resourcePath) return kNoSuchEntryErr;
  char path[kMaxResourcePath] = {};
  StatusCode status = resourcePath(kSystemDataResource, path, sizeof path);
  if (status == kLocalizedStringErr) return kNoSuchEntryErr;
  if (status == kResourcePathTooLongErr) return kWrapperResourcePathErr;
  if (status != 0) return status;
  return LoadWholeFile(path, data, size);
}

// The alternate is attempted even when the primary fails, so that one good copy may still reach
// the device. Each failure is reported, and the primary's status is the one returned.
StatusCode WrapperClass::WriteBothHeaders() {
  uint8_t verify[kDiskSectorSize];
  StatusCode primary = WritePrimaryVolumeHeader(Device(), &mMDB, verify);
  if (primary != 0) ReportWriteError();
  StatusCode alternate = WriteAlternateVolumeHeader(Device(), &mMDB, verify);
  if (alternate != 0) ReportWriteError();
  return primary != 0 ? primary : alternate;
}

StatusCode WrapperClass::Rebuild(const WrapperResourcePathProc& resourcePath) {
  if (mStatus != 0) return mStatus;
  ProgressBeginPhase(6, kProgressStrings, kRebuildString);
  StatusCode result = RebuildCore(resourcePath);
  // Runs after a failed rebuild too, since the device may by then hold part of a new wrapper.
  // RewriteHeaders decides from mUnmounted and mWroteWrapper whether there is anything to do.
  result = RewriteHeaders(result);
  ProgressAddSteps(1);
  ProgressCompletePhase(0);
  return result;
}

// Lays the wrapper out from allocation block 0: x blocks of extents tree, c of catalog, h of
// System data, then the embedded volume from block e to the end at t. The trees and file data are
// written before the directory blocks that point to them.
StatusCode WrapperClass::RebuildCore(const WrapperResourcePathProc& resourcePath) {
  if (!mVolumePtr || mVolumePtr->Label()[0] == '\0') return mStatus = kParamErr;
  StatusCode status = UnmountAndRestoreWrapper(Device(), kWrapperTicks, false);
  if (status != 0) return mStatus = status;
  mUnmounted = 1;
  ProgressAddSteps(1);

  uint8_t* m = mMDB.bytes;
  // w is the allocation block size in bytes and s the same in sectors; t is the number of
  // allocation blocks.
  const uint32_t w = LoadU32(m + mdb::kAlBlkSiz);
  const uint32_t s = w / 512;
  const uint32_t alBlSt = LoadU16(m + mdb::kAlBlSt);
  const uint32_t vbmSt = LoadU16(m + mdb::kVBMSt);
  const uint32_t t = LoadU16(m + mdb::kNmAlBlks);
  const uint32_t e = LoadU16(m + mdb::kEmbedExtent + hfsext::kStartBlock);
  const uint32_t x = RecordBlocks(m, mdb::kXTExtRec);
  uint32_t c = RecordBlocks(m, mdb::kCTExtRec);
  // The bitmap is written from sector 3, so allocation blocks may not start earlier. The tests of
  // vbmSt and e also keep the unsigned subtractions below from wrapping.
  if (s == 0 || w % 512 != 0 || alBlSt < 3 || vbmSt > alBlSt || e > t || x == 0) return mStatus = kWrapperNoRoomErr;

  // Bitmap.
  size_t bitmapBytes = ((size_t(t) + 7) / 8 + 511) / 512 * 512;
  // One bit per block, rounded up to whole sectors: 5000 blocks need 625 bytes and get 1024. It is
  // then widened to the gap between the bitmap and the first allocation block, if that is larger.
  bitmapBytes = std::max<size_t>(bitmapBytes, size_t(alBlSt - vbmSt) * 512);
  std::vector<uint8_t> bitmap(bitmapBytes, 0);

  // A catalog of four sectors or fewer is raised to at least 2560 bytes. With 1024-byte blocks, c
  // = 2 is 4 sectors and becomes (2560 + 1023) / 1024 = 3 blocks. Both trees must still end before
  // the embedded volume.
  if (uint64_t(s) * c <= 4) c = (kCatalogMinimumBytes + w - 1) / w;
  if (e < x + c) return mStatus = kWrapperNoRoomErr;

  // The extents overflow tree records the embedded volume as the bad blocks of file 5. From
  // here on the device holds part of a new wrapper.
  mWroteWrapper = 1;
  {
    DiskFileBTreeClass tree;
    status = tree.OpenOnDevice(Device(), DiskExtent{alBlSt, uint64_t(x) * s});
    if (status == 0)
      status = tree.Create(512, hfskey::kHFSExtKeyLengthValue, 0, x * w, x * s, bthdr::kHFSBTreeType, 0,
                           CompareHFSExtentKeys, HFSNodeCheckExtentsHFS);
    if (status == 0) {
      uint8_t key[hfskey::kHFSExtKeySize] = {};
      key[hfskey::kHFSExtKeyLength] = hfskey::kHFSExtKeyLengthValue;
      key[hfskey::kHFSExtForkType] = hfskey::kDataForkType;
      StoreU32(key + hfskey::kHFSExtFileID, hfsid::kBadBlockFileID);
      HFSExtentRecord record{};
      // Listing the embedded volume's blocks as bad keeps HFS from allocating them to files. The
      // key's start block stays 0 from the initialization.
      record[0] = HFSExtentDescriptor{uint16_t(e), uint16_t(t - e)};
      uint8_t data[hfsext::kRecordSize];
      StoreHFSExtentRecord(data, record);
      status = tree.InsertRecord(key, data, sizeof data, nullptr);
    }
    // Closed after a failure as well. A close error counts only if nothing failed before it.
    const StatusCode closed = tree.Close();
    if (status == 0) status = closed;
    if (status != 0) return mStatus = status;
  }

  DiskDevice device(Device());
  // The limit keeps the bitmap write from running into the allocation blocks, where the extents
  // tree begins.
  const uint64_t bitmapSectors = std::min<uint64_t>(alBlSt - 3, bitmapBytes / 512);
  auto writeBitmap = [&]() {
    std::vector<uint8_t> scratch(bitmapSectors * 512);
    StatusCode s2 = bitmapSectors == 0 ? 0 : device.WriteSectors(bitmap.data(), 3, bitmapSectors, scratch.data(), true);
    if (s2 != 0) ReportWriteError();
    return s2;
  };
  // This first bitmap covers only the extents tree and the embedded volume. Blocks of the catalog
  // and System file are added once their contents are written.
  for (uint32_t b = 0; b < x; ++b) SetBit(bitmap.data(), b);
  for (uint32_t b = e; b < t; ++b) SetBit(bitmap.data(), b);
  status = writeBitmap();
  if (status != 0) return mStatus = status;

  std::vector<uint8_t> systemData;
  uint64_t systemSize = 0;
  status = LoadSystemData(resourcePath, &systemData, &systemSize);
  if (status != 0) return mStatus = status;
  // Rounded up to whole blocks: 10000 bytes at 4096 per block take 3.
  uint32_t h = uint32_t((systemSize + w - 1) / w);

  // Shrink the catalog until the system file fits before the embedded volume; give the system
  // files up when the catalog would fall below 5 sectors.
  uint32_t fitted = c;
  // With e = 100, x = 10, c = 60 and h = 40 the total of 110 is too much, so the catalog shrinks
  // to 50 blocks and everything ends exactly at 100. When the files are given up, the catalog gets
  // its full size back.
  while (e < x + fitted + h) {
    if (fitted == 0 || uint64_t(fitted - 1) * s < 5) {
      h = 0;
      fitted = c;
      break;
    }
    --fitted;
  }
  c = fitted;
  if (x + c > e) return mStatus = kWrapperNoRoomErr;

  const uint32_t created = LoadU32(m + mdb::kCrDate);
  const uint8_t* volumeName = m + mdb::kVN;
  bool systemAdded = false;
  {
    DiskFileBTreeClass tree;
    status = tree.OpenOnDevice(Device(), DiskExtent{alBlSt + uint64_t(x) * s, uint64_t(c) * s});
    if (status == 0)
      status = tree.Create(512, hfskey::kHFSCatKeyMaxLength, 0, c * w, c * s, bthdr::kHFSBTreeType, 0,
                           CompareHFSCatalogKeys, HFSNodeCheckCatalogHFS);
    uint8_t key[hfskey::kHFSCatKeyMaxLength + 1];
    if (status == 0) {
      uint8_t folder[hfscat::kFolderRecordSize] = {};
      StoreU16(folder + hfscat::kRecordType, hfscat::kFolderRecord);
      // The valence counts the System and Finder files added below. It is settled before they are
      // written, which holds because a failure there abandons the rebuild.
      StoreU16(folder + hfscat::kFolderValence, h > 0 ? 2 : 0);
      StoreU32(folder + hfscat::kFolderID, hfsid::kRootFolderID);
      StoreU32(folder + hfscat::kFolderCreateDate, created);
      StoreU32(folder + hfscat::kFolderCreateDate + 4, created);
      MakeCatalogKey(key, hfsid::kRootParentID, volumeName);
      status = tree.InsertRecord(key, folder, sizeof folder, nullptr);
    }
    if (status == 0) {
      // The thread record, keyed by the folder's own ID and an empty name, leads from the ID back
      // to the parent and name. The root folder needs it beside its folder record.
      uint8_t thread[hfscat::kThreadRecordSize] = {};
      StoreU16(thread + hfscat::kRecordType, hfscat::kFolderThreadRecord);
      StoreU32(thread + hfscat::kThreadParentID, hfsid::kRootParentID);
      CopyPString(volumeName, thread + hfscat::kThreadName, hfskey::kMaxHFSNameLength);
      const uint8_t empty[1] = {0};
      MakeCatalogKey(key, hfsid::kRootFolderID, empty);
      status = tree.InsertRecord(key, thread, sizeof thread, nullptr);
    }
    // The System file gets a resource fork in one extent right behind the catalog, with h * w as
    // its physical length; the Finder is an entry without data. The modification date follows the
    // creation date by four bytes and receives the same value.
    auto fileRecord = [&](const char* name, uint32_t type, uint32_t id, bool withResource) {
      uint8_t file[hfscat::kFileRecordSize] = {};
      StoreU16(file + hfscat::kRecordType, hfscat::kFileRecord);
      StoreU32(file + hfscat::kFileUserInfo + finderinfo::kFileType, type);
      StoreU32(file + hfscat::kFileUserInfo + finderinfo::kFileCreator, Code("MACS"));
      StoreU16(file + hfscat::kFileUserInfo + finderinfo::kFlags, 0x5100);
      StoreU32(file + hfscat::kFileNumber, id);
      if (withResource) {
        StoreU32(file + hfscat::kRsrcLogicalLength, uint32_t(systemSize));
        StoreU32(file + hfscat::kRsrcPhysicalLength, h * w);
        HFSExtentRecord extents{};
        extents[0] = HFSExtentDescriptor{uint16_t(x + c), uint16_t(h)};
        StoreHFSExtentRecord(file + hfscat::kRsrcExtents, extents);
      }
      StoreU32(file + hfscat::kFileCreateDate, created);
      StoreU32(file + hfscat::kFileCreateDate + 4, created);
      MakeCatalogKey(key, hfsid::kRootFolderID, name);
      return tree.InsertRecord(key, file, sizeof file, nullptr);
    };
    if (status == 0 && h > 0 && x + c + h <= e) {
      DiskFileIOClass data;
      // The data goes out before the catalog record, so a failed write does not leave a System
      // entry pointing at blocks that were not filled.
      status = data.Open(Device(), DiskExtent{alBlSt + uint64_t(x + c) * s, uint64_t(h) * s}, false);
      if (status == 0) {
        std::vector<uint8_t> scratch(systemData.size());
        status = data.WriteSectors(systemData.data(), scratch.data(), 0, (systemSize + 511) / 512, true);
        if (status != 0) ReportWriteError();
      }
      if (status == 0) status = fileRecord("System", Code("zsys"), kSystemFileID, true);
      if (status == 0) status = fileRecord("Finder", Code("FNDR"), kFinderFileID, false);
      systemAdded = status == 0;
    }
    const StatusCode closed = tree.Close();
    if (status == 0) status = closed;
    if (status != 0) return mStatus = status;
  }
  if (!systemAdded) h = 0;

  // The catalog and System blocks follow each other, so one run marks both. The bitmap is then
  // written again, and the free count is taken from it so that the two agree.
  for (uint32_t b = x; b < x + c + h; ++b) SetBit(bitmap.data(), b);
  status = writeBitmap();
  if (status != 0) return mStatus = status;
  uint32_t freeBlocks = 0;
  for (uint32_t b = 0; b < t; ++b) freeBlocks += !TestBit(bitmap.data(), b);

  StoreU16(m + mdb::kSigWord, kSignatureHFS);
  StoreU16(m + mdb::kAtrb, 0x0700);
  StoreU16(m + mdb::kNmFls, systemAdded ? 2 : 0);
  StoreU32(m + mdb::kFilCnt, systemAdded ? 2 : 0);
  StoreU16(m + mdb::kAllocPtr, 0);
  StoreU16(m + mdb::kNmAlBlks, uint16_t(t));
  // IDs 16 and 17 belong to System and Finder, so the next free one is 18 with them and 16
  // without.
  StoreU32(m + mdb::kNxtCNID, systemAdded ? 18 : 16);
  StoreU16(m + mdb::kFreeBks, uint16_t(freeBlocks));
  StoreU16(m + mdb::kNmRtDirs, 0);
  StoreU32(m + mdb::kDirCnt, 0);
  memset(m + mdb::kFndrInfo, 0, 32);
  // Blesses the root folder, the condition under which CheckSystemFiles looks for System and
  // Finder.
  StoreU32(m + mdb::kFndrInfo, hfsid::kRootFolderID);
  StoreU16(m + mdb::kEmbedSigWord, kSignatureHFSPlus);
  StoreU16(m + mdb::kEmbedExtent + hfsext::kStartBlock, uint16_t(e));
  // Restates the embedded volume as running from block e to the last allocation block, the same
  // range as the bad block record and the bitmap.
  StoreU16(m + mdb::kEmbedExtent + hfsext::kBlockCount, uint16_t(t - e));
  HFSExtentRecord extents{};
  extents[0] = HFSExtentDescriptor{0, uint16_t(x)};
  StoreU32(m + mdb::kXTFlSize, x * w);
  StoreHFSExtentRecord(m + mdb::kXTExtRec, extents);
  extents[0] = HFSExtentDescriptor{uint16_t(x), uint16_t(c)};
  StoreU32(m + mdb::kCTFlSize, c * w);
  StoreHFSExtentRecord(m + mdb::kCTExtRec, extents);
  uint64_t sectors = 0;
  status = device.GetSectorCount(&sectors);
  if (status != 0) {
    ReportWriteError();
    return mStatus = status;
  }
  // The directory blocks come last, when the trees, files and bitmap they describe are already on
  // the device.
  status = WriteBothHeaders();
  if (status != 0) return mStatus = status;
  FlushFileSystems();
  // This status means a complete wrapper without System and Finder, not an abandoned one; mStatus
  // stays 0.
  return systemAdded ? 0 : kWrapperWithoutSystemFilesErr;
}

StatusCode WrapperClass::RewriteHeaders(StatusCode result) {
  // Raw header writes are made only on a volume that was taken off line, and only when the
  // rebuild wrote something that they complete.
  if (!mUnmounted || !mWroteWrapper) return result;
  // Adds the bits of 0x8700 and clears the low five: the 0x0700 stored by RebuildCore becomes
  // 0x8700.
  uint16_t atrb = uint16_t((LoadU16(mMDB.bytes + mdb::kAtrb) | 0x8700) & ~0x1F);
  StoreU16(mMDB.bytes + mdb::kAtrb, atrb);
  const StatusCode first = WriteBothHeaders();
  uint8_t verify[kDiskSectorSize];
  // Replaces the copy in memory with what the device returned, so the corrections below start from
  // the stored state. They are skipped when the read fails or the block no longer carries the HFS
  // signature.
  const StatusCode readBack = ReadPrimaryVolumeHeader(Device(), &mMDB, verify);
  StatusCode primary = 0, alternate = 0;
  if (readBack == 0 && VolumeInfoSignature(mMDB) == kSignatureHFS) {
    const uint16_t embedded = LoadU16(mMDB.bytes + mdb::kEmbedSigWord);
    if (embedded == kSignatureHFS || embedded == kEmbeddedSignatureRL)
      StoreU16(mMDB.bytes + mdb::kEmbedSigWord, kSignatureHFSPlus);
    // Clears 0x0800 and sets the bits of 0x8700 again, in case the block read back differs from
    // the one written.
    atrb = uint16_t((LoadU16(mMDB.bytes + mdb::kAtrb) & ~0x0800) | 0x8700);
    StoreU16(mMDB.bytes + mdb::kAtrb, atrb);
    primary = WritePrimaryVolumeHeader(Device(), &mMDB, verify);
    if (primary != 0) ReportWriteError();
    alternate = WriteAlternateVolumeHeader(Device(), &mMDB, verify);
    if (alternate != 0) ReportWriteError();
  }
  // The rebuild's own status outranks header errors, so kWrapperWithoutSystemFilesErr still
  // reaches the caller. After it come the read-back, the first write and the corrected write, in
  // that order.
  if (result != 0) return result;
  if (readBack != 0) return readBack;
  if (first != 0) return first;
  return primary != 0 ? primary : alternate;
}
