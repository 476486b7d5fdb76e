// Part of DirectoryBuilderClass: checks inside files.
// Checks that look inside files: whether a custom-icon file holds an icon, and whether a
// directory link's alias resource is the one the system writes. Both read the file as the
// rebuilt directory presents it, through the working catalog and extents trees; the first I/O
// error switches all such reading off for the rest of the build.
#include <algorithm>
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "core/ByteOrder.h"
#include "core/StatusCodes.h"
#include "hfs/HFSFormat.h"
#include "volume/VolumeFileReader.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

constexpr uint32_t kReaderCacheBytes = 10240;
// A fork this large is presumed to hold an icon when it cannot be looked into.
constexpr uint64_t kPresumedIconSize = 1300;
constexpr int16_t kCustomIconID = -16455;
constexpr uint32_t kIconTypes[] = {FourCC("icns"), FourCC("icl8"), FourCC("icl4"), FourCC("ICN#"),
                                   FourCC("il32"), FourCC("ics8"), FourCC("ics4"), FourCC("ics#"),
                                   FourCC("is32"), FourCC("icm8"), FourCC("icm4"), FourCC("icm#")};
constexpr size_t kAliasReadSize = 512;

bool IsIOError(StatusCode status) { return status == kIOErr || status == kIOErrno; }

}  // namespace

void DirectoryBuilderClass::StopFileReading() {
  mScavengeIOErrors = true;
  mBuildIOErrors = true;
}

StatusCode DirectoryBuilderClass::OpenCheckedFork(const uint8_t* catalogKey, uint8_t forkKind,
                                                  std::unique_ptr<VolumeFileReader>* reader, bool* opened) {
  if (!*reader) {
    reader->reset(new (std::nothrow) VolumeFileReader);
    if (!*reader) return kMemFullErr;
  }
  VolumeFileReader& r = **reader;
  const uint32_t parent = KeyParent(catalogKey);
  if (mIsHFSPlus) {
    HFSUniStr255 name;
    name.length = std::min<uint16_t>(LoadU16(catalogKey + 6), 255);
    std::memcpy(name.unicode, catalogKey + 8, 2 * size_t(name.length));
    // A reader whose last switch failed has no fork open and is opened again.
    if (*opened && r.IsForkOpen()) return r.ReopenByUnicodeName(&name, parent, kReaderCacheBytes, forkKind);
    StatusCode status = r.OpenByUnicodeName(&name, parent, Volume().Device(), kReaderCacheBytes, &mCatalogTree,
                                            &mExtentsTree, static_cast<VolumeInfoBlock*>(mVolumeHeaderPtr),
                                            mVolumeOffset, forkKind);
    if (status == kNoErr) *opened = true;
    return status;
  }
  char name[32] = {};
  std::memcpy(name, catalogKey + 7, std::min<uint8_t>(catalogKey[6], 31));
  if (*opened && r.IsForkOpen()) return r.ReopenByName(name, parent, kReaderCacheBytes, forkKind);
  StatusCode status = r.OpenByName(name, parent, Volume().Device(), kReaderCacheBytes, &mCatalogTree, &mExtentsTree,
                                   static_cast<VolumeInfoBlock*>(mVolumeHeaderPtr), mVolumeOffset, forkKind);
  if (status == kNoErr) *opened = true;
  return status;
}

bool DirectoryBuilderClass::CheckCustomIconFile(const uint8_t* catalogKey, const uint8_t* fileRecord,
                                                std::unique_ptr<VolumeFileReader>* reader, bool* opened,
                                                bool* damaged) {
  if (mScavengeIOErrors) return true;
  uint8_t forkKind = kResourceForkKind;
  uint64_t size = 0;
  if (mIsHFSPlus) {
    size = LoadU64(fileRecord + hfspluscat::kResourceFork + hfsplusfork::kLogicalSize);
    if (size == 0) {
      // A resource file kept in the data fork.
      size = LoadU64(fileRecord + hfspluscat::kDataFork + hfsplusfork::kLogicalSize);
      forkKind = kDataForkKind;
    }
  } else {
    size = LoadU32(fileRecord + hfscat::kRsrcLogicalLength);
  }
  if (size == 0) return false;
  const bool large = size > kPresumedIconSize;

  StatusCode status = OpenCheckedFork(catalogKey, forkKind, reader, opened);
  if (status != kNoErr) {
    if (IsIOError(status)) {
      StopFileReading();
      return true;
    }
    return large;
  }
  VolumeFileReader& r = **reader;
  status = r.CheckResourceMap(false);
  if (status == kNoErr)
    return std::any_of(std::begin(kIconTypes), std::end(kIconTypes),
                       [&](uint32_t type) { return r.HasResource(type, kCustomIconID); });
  if (IsIOError(status)) {
    StopFileReading();
    return true;
  }
  if (status == kMemFullErr) return large;
  *damaged = true;
  return false;
}

bool DirectoryBuilderClass::CheckDirLinkAlias(const uint8_t* catalogKey, const uint8_t* fileRecord,
                                              uint32_t* targetCNID, std::unique_ptr<VolumeFileReader>* reader,
                                              bool* opened) {
  if (!mIsHFSPlus || mScavengeIOErrors) return true;
  const uint8_t* resourceFork = fileRecord + hfspluscat::kResourceFork;
  if (LoadU32(resourceFork + hfsplusfork::kTotalBlocks) == 0) return true;

  StatusCode status = OpenCheckedFork(catalogKey, kResourceForkKind, reader, opened);
  if (status != kNoErr) {
    if (IsIOError(status)) {
      StopFileReading();
      return true;
    }
    return false;
  }

  const bool targetKnown = *targetCNID != 0;
  uint8_t expected[kDirLinkAliasSize];
  if (targetKnown) {
    const uint32_t createDate = LoadU32(static_cast<const uint8_t*>(mVolumeHeaderPtr) + vhdr::kCreateDate);
    MakeDirLinkAlias(createDate, 0, mDirLinkFolderID, *targetCNID, expected);
  } else {
    MakeDirLinkAlias(0, 0, 0, 0, expected);
  }

  // A fork of any size with blocks has at least one 512-byte block to read.
  uint8_t bytes[kAliasReadSize] = {};
  status = (*reader)->TransferForkBytes(true, 0, sizeof bytes, bytes);
  if (status != kNoErr) {
    if (IsIOError(status)) {
      StopFileReading();
      return true;
    }
    return false;
  }
  StoreBE16(bytes + kDirLinkAliasVolumeType, 0);
  if (!targetKnown) {
    StoreBE32(bytes + kDirLinkAliasCreateDate, 0);
    StoreBE32(bytes + kDirLinkAliasFolder, 0);
    *targetCNID = LoadBE32(bytes + kDirLinkAliasTarget);
    StoreBE32(bytes + kDirLinkAliasTarget, 0);
  }
  return LoadU64(resourceFork + hfsplusfork::kLogicalSize) == kDirLinkAliasSize &&
         std::memcmp(bytes, expected, kDirLinkAliasSize) == 0;
}
