// Opening a fork of a file on a volume and moving its bytes through the fork cache.
#include "volume/VolumeFileReader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "volume/SpecialFileIO.h"

namespace {

constexpr uint32_t kForkBlockSize = 512;

}  // namespace

StatusCode VolumeFileReader::SetUnicodeName(const HFSUniStr255* name) {
  if (name == nullptr || name->length > hfskey::kMaxHFSPlusNameLength) return kParamErr;
  mUnicodeName = *name;
  mIsHFSPlus = true;
  return kNoErr;
}

StatusCode VolumeFileReader::SetPascalName(const char* name) {
  if (name == nullptr) return kParamErr;
  const size_t length = std::min<size_t>(std::strlen(name), 255);
  mPascalName[0] = uint8_t(length);
  std::memcpy(mPascalName + 1, name, length);
  mIsHFSPlus = false;
  return kNoErr;
}

StatusCode VolumeFileReader::OpenByUnicodeName(const HFSUniStr255* name, uint32_t parentID, const char* bsdName,
                                               uint32_t cacheBytes, BTreeAbstractClass* catalog,
                                               BTreeAbstractClass* extents, VolumeInfoBlock* header,
                                               uint32_t embeddedOffset, uint8_t forkKind) {
  Close();
  StatusCode err = SetUnicodeName(name);
  if (err != kNoErr) return err;
  return Open(parentID, bsdName, cacheBytes, catalog, extents, header, embeddedOffset, forkKind);
}

StatusCode VolumeFileReader::OpenByName(const char* name, uint32_t parentID, const char* bsdName, uint32_t cacheBytes,
                                        BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                                        VolumeInfoBlock* header, uint32_t embeddedOffset, uint8_t forkKind) {
  Close();
  StatusCode err = SetPascalName(name);
  if (err != kNoErr) return err;
  return Open(parentID, bsdName, cacheBytes, catalog, extents, header, embeddedOffset, forkKind);
}

StatusCode VolumeFileReader::ReopenByUnicodeName(const HFSUniStr255* name, uint32_t parentID, uint32_t cacheBytes,
                                                 uint8_t forkKind) {
  if (!IsForkOpen()) return kNoForkOpenErr;
  if (name == nullptr) return kParamErr;
  StatusCode err = CloseFork();
  if (err == kNoErr) err = SetUnicodeName(name);
  if (err == kNoErr) err = Reopen(parentID, cacheBytes, forkKind);
  return err;
}

StatusCode VolumeFileReader::ReopenByName(const char* name, uint32_t parentID, uint32_t cacheBytes, uint8_t forkKind) {
  if (!IsForkOpen()) return kNoForkOpenErr;
  if (name == nullptr) return kParamErr;
  StatusCode err = CloseFork();
  if (err == kNoErr) err = SetPascalName(name);
  if (err == kNoErr) err = Reopen(parentID, cacheBytes, forkKind);
  return err;
}

StatusCode VolumeFileReader::Open(uint32_t parentID, const char* bsdName, uint32_t cacheBytes,
                                  BTreeAbstractClass* catalog, BTreeAbstractClass* extents, VolumeInfoBlock* header,
                                  uint32_t embeddedOffset, uint8_t forkKind) {
  StatusCode err = OpenVolume(bsdName, catalog, extents, header, embeddedOffset);
  if (err == kNoErr) err = OpenFork(parentID, cacheBytes, forkKind);
  if (err != kNoErr) Close();
  return err;
}

StatusCode VolumeFileReader::Reopen(uint32_t parentID, uint32_t cacheBytes, uint8_t forkKind) {
  return OpenFork(parentID, cacheBytes, forkKind);
}

StatusCode VolumeFileReader::OpenVolume(const char* bsdName, BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                                        VolumeInfoBlock* header, uint32_t embeddedOffset) {
  if (bsdName == nullptr || std::strlen(bsdName) >= sizeof mBSDName) return kParamErr;
  const int lent = (catalog != nullptr) + (extents != nullptr) + (header != nullptr);
  if (lent != 0 && lent != 3) return kParamErr;
  std::strcpy(mBSDName, bsdName);
  if (lent == 0) {
    mOwnVolumePtr.reset(new (std::nothrow) VolumeTrees);
    if (!mOwnVolumePtr) return kMemFullErr;
    mOwnsVolumeObjects = true;
    StatusCode err = mOwnVolumePtr->Open(mBSDName, mIsHFSPlus ? VolumeKindWanted::HFSPlus : VolumeKindWanted::HFS);
    if (err != kNoErr) return err;
    mCatalogTreePtr = mOwnVolumePtr->Catalog();
    mExtentsTreePtr = mOwnVolumePtr->Extents();
    mHeaderPtr = mOwnVolumePtr->Header();
    mEmbeddedOffset = mOwnVolumePtr->EmbeddedOffset();
    return kNoErr;
  }
  mCatalogTreePtr = catalog;
  mExtentsTreePtr = extents;
  mHeaderPtr = header;
  mEmbeddedOffset = embeddedOffset;
  mOwnsVolumeObjects = false;
  return kNoErr;
}

StatusCode VolumeFileReader::OpenFork(uint32_t parentID, uint32_t cacheBytes, uint8_t forkKind) {
  if (mCatalogTreePtr == nullptr || mHeaderPtr == nullptr) return kParamErr;
  // The name's kind must be the volume's: Unicode for HFS Plus, a Pascal string for HFS.
  VolumeGeometry geometry;
  StatusCode err = GetVolumeGeometry(mHeaderPtr, &geometry);
  if (err != kNoErr || geometry.isHFSPlus != mIsHFSPlus) return kParamErr;
  mParentID = parentID;
  mForkKind = forkKind;
  mResourceMapChecked = mResourceMapValid = false;
  mResourceMapStatus = kNoErr;
  const bool dataFork = forkKind < 2;

  // The file's catalog record.
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  if (mIsHFSPlus) {
    StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * mUnicodeName.length));
    StoreU32(key + hfskey::kPlusCatParentID, parentID);
    StoreU16(key + hfskey::kPlusCatNameLength, mUnicodeName.length);
    for (uint16_t i = 0; i < mUnicodeName.length; ++i) StoreU16(key + hfskey::kPlusCatName + 2 * i, mUnicodeName.unicode[i]);
  } else {
    const uint8_t length = std::min<uint8_t>(mPascalName[0], hfskey::kMaxHFSNameLength);
    key[hfskey::kHFSCatKeyLength] = uint8_t(6 + length);
    key[hfskey::kHFSCatReserved] = 0;
    StoreU32(key + hfskey::kHFSCatParentID, parentID);
    key[hfskey::kHFSCatName] = length;
    std::memcpy(key + hfskey::kHFSCatName + 1, mPascalName + 1, length);
  }
  alignas(4) uint8_t record[520] = {};
  uint16_t size = 0;
  err = mCatalogTreePtr->SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
  if (err != kNoErr) return err;

  // Only a file record is a file.
  ForkToMap fork;
  fork.forkType = dataFork ? hfskey::kDataForkType : hfskey::kResourceForkType;
  if (mIsHFSPlus) {
    if (size < hfspluscat::kFileRecordSize || int16_t(LoadU16(record)) != hfspluscat::kFileRecord) return kParamErr;
    const HFSPlusForkData data =
        LoadHFSPlusForkData(record + (dataFork ? hfspluscat::kDataFork : hfspluscat::kResourceFork));
    fork.fileID = LoadU32(record + hfspluscat::kFileID);
    fork.extents = data.extents;
    fork.totalBlocks = data.totalBlocks;
    mForkLength = data.logicalSize;
  } else {
    if (size < hfscat::kFileRecordSize || LoadU16(record) != hfscat::kFileRecord) return kParamErr;
    fork.fileID = LoadU32(record + hfscat::kFileNumber);
    fork.extents = HFSToHFSPlusExtentRecord(
        LoadHFSExtentRecord(record + (dataFork ? hfscat::kDataExtents : hfscat::kRsrcExtents)));
    fork.totalBlocks =
        LoadU32(record + (dataFork ? hfscat::kDataPhysicalLength : hfscat::kRsrcPhysicalLength)) / geometry.blockSize;
    mForkLength = LoadU32(record + (dataFork ? hfscat::kDataLogicalLength : hfscat::kRsrcLogicalLength));
  }

  // The fork's extents, then the cache over them.
  mForkIOPtr.reset(new (std::nothrow) DiskFileBlockIOClass);
  if (!mForkIOPtr) return kMemFullErr;
  err = MapForkExtents(
      mHeaderPtr, mEmbeddedOffset, fork, mExtentsTreePtr,
      [&](const DiskExtent& extent, bool first) {
        return first ? mForkIOPtr->Open(mBSDName, extent) : mForkIOPtr->AppendExtent(extent);
      },
      nullptr);
  if (err != kNoErr) {
    mForkIOPtr.reset();
    return err;
  }
  std::unique_ptr<BlockCache> cache(new (std::nothrow) BlockCache);
  if (!cache) {
    mForkIOPtr.reset();
    return kMemFullErr;
  }
  // At least one block, so that a cache of 0 bytes still moves data.
  const int64_t entries = std::max<int64_t>(1, (int64_t(cacheBytes) + kForkBlockSize - 1) / kForkBlockSize);
  err = cache->Setup(mForkIOPtr.get(), kForkBlockSize, entries, false, false, 0, false, false);
  if (err != kNoErr) {
    mForkIOPtr.reset();
    return err;
  }
  mForkCachePtr = std::move(cache);
  return kNoErr;
}

StatusCode VolumeFileReader::TransferForkBytes(bool read, uint64_t offset, uint64_t count, void* buffer) {
  if (buffer == nullptr) return kParamErr;
  if (!IsForkOpen()) return kNoForkOpenErr;
  if (count == 0) return kNoErr;
  if (offset + count < offset) return kParamErr;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint64_t remaining = count;
  while (remaining > 0) {
    const uint64_t block = offset / kForkBlockSize;
    const uint64_t within = offset % kForkBlockSize;
    const uint64_t piece = std::min<uint64_t>(kForkBlockSize - within, remaining);
    if (piece == 0 || piece > remaining || within + piece > kForkBlockSize) return kForkPieceSizeErr;
    void* data = nullptr;
    bool notFound = false, partial = false;
    StatusCode err = mForkCachePtr->GetBlock(int64_t(block), kForkBlockSize, 0, &data, &notFound, &partial);
    if (err != kNoErr) return err;
    auto* cached = static_cast<uint8_t*>(data);
    if (read) {
      std::memcpy(bytes, cached + within, piece);
      err = mForkCachePtr->ReleaseBlock(data, 0);
    } else {
      std::memcpy(cached + within, bytes, piece);
      err = mForkCachePtr->ReleaseBlock(data, kReleaseBlockWriteLater);
    }
    if (err != kNoErr) return err;
    bytes += piece;
    offset += piece;
    remaining -= piece;
  }
  return kNoErr;
}

StatusCode VolumeFileReader::CloseFork() {
  StatusCode err = kNoErr;
  if (mForkCachePtr) err = mForkCachePtr->Dispose();
  mForkCachePtr.reset();
  mForkIOPtr.reset();
  mForkLength = 0;
  mResourceMapChecked = mResourceMapValid = false;
  mResourceMapStatus = kNoErr;
  return err;
}

StatusCode VolumeFileReader::CloseVolume() {
  StatusCode err = kNoErr;
  if (mOwnVolumePtr) err = mOwnVolumePtr->Close();
  mOwnVolumePtr.reset();
  mCatalogTreePtr = mExtentsTreePtr = nullptr;
  mHeaderPtr = nullptr;
  mEmbeddedOffset = 0;
  mOwnsVolumeObjects = false;
  return err;
}

StatusCode VolumeFileReader::Close() {
  const StatusCode fork = CloseFork();
  const StatusCode volume = CloseVolume();
  return fork != kNoErr ? fork : volume;
}

bool AddRangeCheckOverlap(uint64_t start, uint64_t length, ByteRange* ranges, uint32_t* count, uint32_t capacity) {
  if (count == nullptr) return false;
  const uint64_t end = start + length;
  bool overlap = false;
  for (uint32_t i = 0; ranges != nullptr && i < *count && !overlap; ++i) {
    const ByteRange& r = ranges[i];
    overlap = (start >= r.start && start < r.end) || (end > r.start && end <= r.end) ||
              (start < r.start && end > r.end);
  }
  if (ranges != nullptr && *count < capacity) ranges[(*count)++] = {start, end};
  return overlap;
}
