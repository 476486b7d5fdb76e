// Opening a fork of a file on a volume and moving its bytes through the fork cache, and the
// fork's resource map: its check, and single resources looked up by type and ID. Every
// multi-byte field of a resource fork is big-endian.
#include "volume/VolumeFileReader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSSwap.h"
#include "core/ProgressUpdater.h"
#include "volume/SpecialFileIO.h"

namespace {

// Unit in which fork bytes are cached and moved: TransferForkBytes splits each request at
// multiples of 512, and OpenFork sizes the cache in entries of this size.
constexpr uint32_t kForkBlockSize = 512;

}  // namespace

// Storing the name also sets mIsHFSPlus, which decides the key layout and record format OpenFork
// uses. A refused name leaves the previous one in place.
StatusCode VolumeFileReader::SetUnicodeName(const HFSUniStr255* name) {
  if (name == nullptr || name->length > hfskey::kMaxHFSPlusNameLength) return kParamErr;
  mUnicodeName = *name;
  mIsHFSPlus = true;
  return kNoErr;
}

StatusCode VolumeFileReader::SetPascalName(const char* name) {
  if (name == nullptr) return kParamErr;
  // The length has to fit the single leading byte, so a longer string is cut to 255 bytes.
  // OpenFork shortens it further to what an HFS key can hold.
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
  // Whatever was open is closed before the arguments are looked at, so a refused call also ends
  // the previous session.
  Close();
  // The name must leave room for its terminating zero within kBSDNameSize, hence >= and not >.
  if (bsdName == nullptr || std::strlen(bsdName) >= kBSDNameSize) return kParamErr;
  return OpenByUnicodeName(name, parentID, DiskDevice(bsdName), cacheBytes, catalog, extents, header, embeddedOffset,
                           forkKind);
}

StatusCode VolumeFileReader::OpenByUnicodeName(const HFSUniStr255* name, uint32_t parentID, const DiskDevice& device,
                                               uint32_t cacheBytes, BTreeAbstractClass* catalog,
                                               BTreeAbstractClass* extents, VolumeInfoBlock* header,
                                               uint32_t embeddedOffset, uint8_t forkKind) {
  Close();
  // The name goes in before Open, because OpenVolume reads mIsHFSPlus to choose which kind of
  // volume to ask for when it opens its own.
  StatusCode err = SetUnicodeName(name);
  if (err != kNoErr) return err;
  mDevice = device;
  return Open(parentID, cacheBytes, catalog, extents, header, embeddedOffset, forkKind);
}

StatusCode VolumeFileReader::OpenByName(const char* name, uint32_t parentID, const char* bsdName, uint32_t cacheBytes,
                                        BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                                        VolumeInfoBlock* header, uint32_t embeddedOffset, uint8_t forkKind) {
  Close();
  if (bsdName == nullptr || std::strlen(bsdName) >= kBSDNameSize) return kParamErr;
  return OpenByName(name, parentID, DiskDevice(bsdName), cacheBytes, catalog, extents, header, embeddedOffset,
                    forkKind);
}

// Same steps as the Unicode variant, but the Pascal name clears mIsHFSPlus, so an HFS volume is
// looked for and an HFS catalog key is built.
StatusCode VolumeFileReader::OpenByName(const char* name, uint32_t parentID, const DiskDevice& device,
                                        uint32_t cacheBytes, BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                                        VolumeInfoBlock* header, uint32_t embeddedOffset, uint8_t forkKind) {
  Close();
  StatusCode err = SetPascalName(name);
  if (err != kNoErr) return err;
  mDevice = device;
  return Open(parentID, cacheBytes, catalog, extents, header, embeddedOffset, forkKind);
}

// Moves to another file on the volume already open: the fork is closed, while the trees, the
// header and the device are kept. Failures up to the null check leave the old fork open; after
// CloseFork any failure leaves no fork open, with the volume still attached.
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
  // An error from closing the old fork stops the switch and is returned, so the caller learns of
  // it before another file is opened.
  StatusCode err = CloseFork();
  if (err == kNoErr) err = SetPascalName(name);
  if (err == kNoErr) err = Reopen(parentID, cacheBytes, forkKind);
  return err;
}

StatusCode VolumeFileReader::Open(uint32_t parentID, uint32_t cacheBytes, BTreeAbstractClass* catalog,
                                  BTreeAbstractClass* extents, VolumeInfoBlock* header, uint32_t embeddedOffset,
                                  uint8_t forkKind) {
  StatusCode err = OpenVolume(catalog, extents, header, embeddedOffset);
  if (err == kNoErr) err = OpenFork(parentID, cacheBytes, forkKind);
  // A half-opened state is torn down again. The status of Close is dropped so that the caller gets
  // the reason the open failed.
  if (err != kNoErr) Close();
  return err;
}

StatusCode VolumeFileReader::Reopen(uint32_t parentID, uint32_t cacheBytes, uint8_t forkKind) {
  return OpenFork(parentID, cacheBytes, forkKind);
}

// The catalog, extents and header come either all from the caller or all from a VolumeTrees opened
// here on mDevice; one or two of the three give kParamErr. Lent objects are only pointed to, so
// they must stay alive until the reader is closed. With its own volume the reader takes the
// embedded offset from it and ignores the argument.
StatusCode VolumeFileReader::OpenVolume(BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                                        VolumeInfoBlock* header, uint32_t embeddedOffset) {
  const int lent = (catalog != nullptr) + (extents != nullptr) + (header != nullptr);
  if (lent != 0 && lent != 3) return kParamErr;
  if (lent == 0) {
    mOwnVolumePtr.reset(new (std::nothrow) VolumeTrees);
    if (!mOwnVolumePtr) return kMemFullErr;
    mOwnsVolumeObjects = true;
    StatusCode err = mOwnVolumePtr->Open(mDevice, mIsHFSPlus ? VolumeKindWanted::HFSPlus : VolumeKindWanted::HFS);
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

// Finds the file's catalog record by parent and name, takes the fork's length and first extents
// from it, maps all its extents into mForkIOPtr and puts a block cache over them. Needs OpenVolume
// and one of the name setters to have run. mForkCachePtr is set last, after every step has
// succeeded.
StatusCode VolumeFileReader::OpenFork(uint32_t parentID, uint32_t cacheBytes, uint8_t forkKind) {
  if (mCatalogTreePtr == nullptr || mHeaderPtr == nullptr) return kParamErr;
  // The name's kind must be the volume's: Unicode for HFS Plus, a Pascal string for HFS.
  VolumeGeometry geometry;
  StatusCode err = GetVolumeGeometry(mHeaderPtr, &geometry);
  // A name of the wrong kind would build a key in the other format's layout, so it is refused
  // before the tree is searched.
  if (err != kNoErr || geometry.isHFSPlus != mIsHFSPlus) return kParamErr;
  mParentID = parentID;
  mForkKind = forkKind;
  // The verdict on a resource map belongs to one fork, so a newly opened one starts unchecked.
  mResourceMapChecked = mResourceMapValid = false;
  mResourceMapStatus = kNoErr;
  // Kinds 0 and 1 select the data fork; every higher value selects the resource fork.
  const bool dataFork = forkKind < 2;

  // The file's catalog record.
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  if (mIsHFSPlus) {
    // The key length counts two bytes per UTF-16 unit on top of the fixed part, so a name of 5
    // units adds 10.
    StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * mUnicodeName.length));
    StoreU32(key + hfskey::kPlusCatParentID, parentID);
    StoreU16(key + hfskey::kPlusCatNameLength, mUnicodeName.length);
    for (uint16_t i = 0; i < mUnicodeName.length; ++i) StoreU16(key + hfskey::kPlusCatName + 2 * i, mUnicodeName.unicode[i]);
  } else {
    // SetPascalName allows up to 255 bytes, more than an HFS key has room for. A longer name is
    // looked up by its first kMaxHFSNameLength bytes.
    const uint8_t length = std::min<uint8_t>(mPascalName[0], hfskey::kMaxHFSNameLength);
    // The 6 covers the reserved byte, the four-byte parent ID and the name's length byte; the key
    // length byte does not count itself. A 5-byte name gives 11.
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
    // The size is tested first so that the fields read below lie within what the search returned.
    // Any other kind of record, such as a folder's, gives kParamErr.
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
    // HFS records hold the allocated size in bytes, while the extent mapping wants allocation
    // blocks: 12288 bytes with 4096-byte blocks are 3 blocks.
    fork.totalBlocks =
        LoadU32(record + (dataFork ? hfscat::kDataPhysicalLength : hfscat::kRsrcPhysicalLength)) / geometry.blockSize;
    mForkLength = LoadU32(record + (dataFork ? hfscat::kDataLogicalLength : hfscat::kRsrcLogicalLength));
  }

  // The fork's extents, then the cache over them.
  mForkIOPtr.reset(new (std::nothrow) DiskFileBlockIOClass);
  if (!mForkIOPtr) return kMemFullErr;
  // The callback gets the extents one by one: the first opens the file I/O object on the device,
  // and each later one is appended to it, so that the pieces read as one continuous fork.
  err = MapForkExtents(
      mHeaderPtr, mEmbeddedOffset, fork, mExtentsTreePtr,
      [&](const DiskExtent& extent, bool first) {
        return first ? mForkIOPtr->Open(mDevice, extent) : mForkIOPtr->AppendExtent(extent);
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

// Copies bytes between the buffer and the fork, in either direction, one cache block at a time.
// The range is not compared with mForkLength here, so callers that need that bound test it
// themselves. When a block fails, the pieces before it have already been moved.
StatusCode VolumeFileReader::TransferForkBytes(bool read, uint64_t offset, uint64_t count, void* buffer) {
  // The buffer is tested before the count, so a null buffer is refused even for 0 bytes.
  if (buffer == nullptr) return kParamErr;
  if (!IsForkOpen()) return kNoForkOpenErr;
  if (count == 0) return kNoErr;
  // An end that wraps past 64 bits shows up as a sum smaller than the offset.
  if (offset + count < offset) return kParamErr;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint64_t remaining = count;
  while (remaining > 0) {
    const uint64_t block = offset / kForkBlockSize;
    const uint64_t within = offset % kForkBlockSize;
    // The piece ends at the block boundary or at the end of the request, whichever comes first.
    // For offset 500 and count 600 the pieces are 12 bytes of block 0, 512 of block 1 and 76 of
    // block 2.
    const uint64_t piece = std::min<uint64_t>(kForkBlockSize - within, remaining);
    if (piece == 0 || piece > remaining || within + piece > kForkBlockSize) return kForkPieceSizeErr;
    void* data = nullptr;
    bool notFound = false, partial = false;
    StatusCode err = mForkCachePtr->GetBlock(int64_t(block), kForkBlockSize, 0, &data, &notFound, &partial);
    if (err != kNoErr) return err;
    auto* cached = static_cast<uint8_t*>(data);
    if (read) {
      std::memcpy(bytes, cached + within, piece);
      // The block is given back before the status is examined, so that no path leaves the loop
      // still holding one.
      err = mForkCachePtr->ReleaseBlock(data, 0);
    } else {
      std::memcpy(cached + within, bytes, piece);
      // Asks the cache to write the changed block later, so success here means that the bytes are
      // in the cache, not that they have reached the device.
      err = mForkCachePtr->ReleaseBlock(data, kReleaseBlockWriteLater);
    }
    if (err != kNoErr) return err;
    bytes += piece;
    offset += piece;
    remaining -= piece;
  }
  return kNoErr;
}

// Clears the fork's state even when disposing of the cache fails, and reports that failure. With
// no fork open it does nothing harmful and returns kNoErr, which lets the open methods call it
// freely.
StatusCode VolumeFileReader::CloseFork() {
  StatusCode err = kNoErr;
  // The cache was set up over the raw pointer in mForkIOPtr, so it has to go first.
  if (mForkCachePtr) err = mForkCachePtr->Dispose();
  mForkCachePtr.reset();
  mForkIOPtr.reset();
  mForkLength = 0;
  mResourceMapChecked = mResourceMapValid = false;
  mResourceMapStatus = kNoErr;
  return err;
}

// Closes and frees the volume objects only if this reader opened them. Lent ones are merely
// forgotten and remain the caller's.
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
  // Both closes run whatever the first one returns; when both fail, the fork's error is the one
  // reported.
  const StatusCode fork = CloseFork();
  const StatusCode volume = CloseVolume();
  return fork != kNoErr ? fork : volume;
}

// Tells whether the range meets one already in the list, then adds it if there is room, even when
// it overlaps. Ranges are half-open, so neighbours do not collide: 0 to 14 and 14 to 20 are
// separate. Once the list is full, new ranges are still tested but no longer remembered. Without a
// list the answer is false.
bool AddRangeCheckOverlap(uint64_t start, uint64_t length, ByteRange* ranges, uint32_t* count, uint32_t capacity) {
  if (count == nullptr) return false;
  const uint64_t end = start + length;
  bool overlap = false;
  for (uint32_t i = 0; ranges != nullptr && i < *count && !overlap; ++i) {
    // The three cases are a start inside r, an end inside r, and a range reaching beyond r on both
    // sides, which the first two would miss.
    const ByteRange& r = ranges[i];
    overlap = (start >= r.start && start < r.end) || (end > r.start && end <= r.end) ||
              (start < r.start && end > r.end);
  }
  if (ranges != nullptr && *count < capacity) ranges[(*count)++] = {start, end};
  return overlap;
}

// ---- the resource map ----

namespace {

// Offsets inside the map: its copy of the header, then the type list and name list offsets.
constexpr size_t kMapTypeListOffset = 24;
constexpr size_t kMapNameListOffset = 26;
// The 24 bytes before the type list offset plus the two 2-byte offsets. A shorter map has no list
// offsets to read.
constexpr size_t kMapFixedSize = 28;
constexpr uint64_t kMapFirstOffset = 256;  // where a map that comes before the data starts
// Name offset of a reference that has no name.
constexpr uint32_t kNoName = 0xFFFF;

// The four words of a resource header, in host order.
struct ResourceHeader {
  uint32_t dataOffset = 0;
  uint32_t mapOffset = 0;
  uint32_t dataLength = 0;
  uint32_t mapLength = 0;
};

// Works on an aligned copy, so the caller's bytes stay in disk order and may start at any address.
ResourceHeader HeaderFrom(const uint8_t* diskBytes) {
  alignas(4) uint8_t host[rsrc::kHeaderSize];
  std::memcpy(host, diskBytes, sizeof host);
  SwapResourceHeader(host, kSwapDiskToHost);
  return {LoadU32(host), LoadU32(host + 4), LoadU32(host + 8), LoadU32(host + 12)};
}

// A header against a fork of forkLength bytes: the data then the map, or the map first at
// offset 256 followed directly by the data (or with no data at all).
StatusCode CheckResourceHeader(const ResourceHeader& h, uint64_t forkLength) {
  const uint64_t d = h.dataOffset, m = h.mapOffset, dl = h.dataLength, ml = h.mapLength;
  // The first 256 bytes of the fork are kept apart from data and map, so both have to fit in what
  // follows. The sums are 64-bit and cannot wrap with 32-bit fields.
  if (forkLength < dl + ml + 256) return kResourceHeaderErr;
  // Data first: the map has to start exactly where the data ends. With data at 256, 1000 bytes
  // long, the map must be at 1256, and a 50-byte map needs a fork of at least 1306 bytes.
  if (d < m && d + dl == m) return m + ml > forkLength ? kResourceHeaderErr : kNoErr;
  if (d < m || m != kMapFirstOffset) return kResourceHeaderErr;
  // Map first: a 100-byte map at 256 needs its data at 356. The size test at the top already
  // ensures that this layout ends within the fork.
  if (m + ml == d) return kNoErr;
  return dl == 0 ? kNoErr : kResourceHeaderErr;
}

struct TypeEntry {
  uint32_t type = 0;
  uint32_t count = 0;       // references of the type
  uint32_t listOffset = 0;  // from the type list offset
};

TypeEntry TypeEntryAt(const uint8_t* map, size_t at) {
  alignas(4) uint8_t entry[rsrc::kTypeEntrySize];
  std::memcpy(entry, map + at, sizeof entry);
  SwapResourceTypeEntry(entry, kSwapDiskToHost);
  // The disk holds the count less one, so a stored 0 means one reference. Adding in 32 bits lets a
  // stored 0xFFFF become 65536 instead of 0.
  return {LoadU32(entry), uint32_t(LoadU16(entry + 4)) + 1, LoadU16(entry + 6)};
}

struct RefEntry {
  int16_t id = 0;
  uint32_t nameOffset = 0;
  uint32_t dataOffset = 0;  // from the data offset, 24 bits
};

RefEntry RefEntryAt(const uint8_t* map, size_t at) {
  alignas(4) uint8_t entry[rsrc::kRefEntrySize];
  std::memcpy(entry, map + at, sizeof entry);
  SwapResourceRefEntry(entry, kSwapDiskToHost);
  // The data offset shares its word with an attribute byte at the top, which the mask removes:
  // 0x20000100 gives 0x100.
  return {int16_t(LoadU16(entry + rsrc::kRefEntryIDOffset)), LoadU16(entry + rsrc::kRefEntryNameOffset),
          LoadU32(entry + rsrc::kRefEntryAttributesAndData) & 0x00FFFFFF};
}

// Yields to the run loop; kUserCanceledErr when cancellable and a cancel was asked for.
StatusCode IdleStep(bool cancellable) {
  ProgressIdle();
  return cancellable && ProgressIsCancelRequested() ? kUserCanceledErr : kNoErr;
}

}  // namespace

// One reading of the map, shared by the check and the lookups. Both list offsets count from the
// start of the map, not of the fork.
struct VolumeFileReader::ResourceMapView {
  ResourceHeader header;
  std::vector<uint8_t> map;
  uint64_t typeList = 0;  // T
  uint64_t nameList = 0;  // N
};

// Reads the header and then the whole map into memory. It bounds the map by the fork's length but
// does not judge its contents. For a map shorter than kMapFixedSize both list offsets stay 0, so
// callers test the size before using them.
StatusCode VolumeFileReader::ReadResourceMap(ResourceMapView* view) {
  uint8_t bytes[rsrc::kHeaderSize];
  StatusCode err = TransferForkBytes(true, 0, sizeof bytes, bytes);
  if (err != kNoErr) return err;
  view->header = HeaderFrom(bytes);
  const ResourceHeader& h = view->header;
  // Tested before the allocation, so a damaged length cannot ask for more memory than the fork is
  // long.
  if (uint64_t(h.mapOffset) + h.mapLength > mForkLength) return kResourceHeaderErr;
  try {
    view->map.assign(h.mapLength, 0);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  err = TransferForkBytes(true, h.mapOffset, h.mapLength, view->map.data());
  if (err != kNoErr) return err;
  if (view->map.size() >= kMapFixedSize) {
    view->typeList = LoadBE16(view->map.data() + kMapTypeListOffset);
    view->nameList = LoadBE16(view->map.data() + kMapNameListOffset);
  }
  return kNoErr;
}

// Walks the map from the outside in: header, list offsets, type list, reference lists, then each
// resource's data and name. The result is kept for EnsureResourceMap until the fork is closed or
// another is opened. An empty fork passes.
StatusCode VolumeFileReader::CheckResourceMap(bool cancellable) {
  if (!IsForkOpen()) return kNoForkOpenErr;
  ProgressIdle();
  auto check = [&]() -> StatusCode {
    if (mForkKind != kDataForkKind && mForkKind != kResourceForkKind) return kParamErr;
    const uint64_t forkLength = mForkLength;
    if (forkLength == 0) return kNoErr;  // an empty resource fork
    if (forkLength <= rsrc::kHeaderSize) return kResourceHeaderErr;

    uint8_t bytes[rsrc::kHeaderSize];
    StatusCode err = TransferForkBytes(true, 0, sizeof bytes, bytes);
    if (err != kNoErr) return err;
    err = CheckResourceHeader(HeaderFrom(bytes), forkLength);
    if (err != kNoErr) return err;
    ResourceMapView view;
    err = ReadResourceMap(&view);
    if (err != kNoErr) return err;
    const ResourceHeader& h = view.header;
    const uint8_t* map = view.map.data();
    const uint64_t ml = view.map.size();

    if (ml < rsrc::kHeaderSize) return kResourceMapShortErr;
    // The map's copy of the header may be all zeros.
    const ResourceHeader copy = HeaderFrom(map);
    if ((copy.dataOffset | copy.mapOffset | copy.dataLength | copy.mapLength) != 0) {
      err = CheckResourceHeader(copy, forkLength);
      if (err != kNoErr) return err;
    }
    // The two list offsets must be there before they are read.
    if (ml < kMapFixedSize) return kResourceMapShortErr;
    const uint64_t t = view.typeList, n = view.nameList;
    if (ml < t || ml < n || ml < t + 2) return kResourceMapShortErr;
    // The 16-bit cast is what turns a stored 0xFFFF into 0 types; without it the sum would be
    // 65536.
    const uint64_t types = uint16_t(LoadBE16(map + t) + 1);  // 0xFFFF: no types
    // Two bytes of count plus 8 per type. With 2 types this is 18, which is also the lowest offset
    // a reference list may have.
    const uint64_t s = 8 * types + 2;  // the type list's size
    if (ml < t + s) return kResourceMapShortErr;
    // The reference lists fill the gap between the type list and the name list, so the gap must be
    // a whole number of entries.
    if (n < t + s || (n - (t + s)) % rsrc::kRefEntrySize != 0) return kResourceRefListErr;
    const uint64_t r = n - (t + s);  // the reference lists' size
    if (ml < 8 * types + 30) return kResourceMapShortErr;

    uint64_t references = 0;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < types; ++i) {
      const uint64_t at = t + 2 + 8 * i;
      if (at + rsrc::kTypeEntrySize > ml) return kResourceMapShortErr;
      const TypeEntry entry = TypeEntryAt(map, at);
      const uint64_t offset = entry.listOffset;
      // List offsets must rise strictly from type to type, start after the type list and fall on
      // entry boundaries. With s = 18 and 12-byte entries, 18, 30 and 42 are possible while 24 is
      // not.
      if ((i > 0 && offset <= previous) || offset < s || offset + rsrc::kRefEntrySize > s + r ||
          (offset - s) % rsrc::kRefEntrySize != 0)
        return kResourceRefListErr;
      // A type's own list must end inside the map, where the lookups walk it.
      if (t + offset + rsrc::kRefEntrySize * entry.count > ml) return kResourceMapShortErr;
      previous = offset;
      references += entry.count;
      err = IdleStep(cancellable);
      if (err != kNoErr) return err;
    }
    // The counts of all types together must fill the gap exactly. As the name list offset is a
    // 16-bit value, this also keeps the number of references, and so the pairwise overlap test
    // below, small.
    if (references * rsrc::kRefEntrySize != r) return kResourceCountErr;

    std::vector<ByteRange> ranges;
    try {
      // One slot more than needed, so the list has storage even when there are no references.
      ranges.resize(references + 1);
    } catch (const std::bad_alloc&) {
      return kMemFullErr;
    }
    uint32_t rangeCount = 0;
    uint64_t expected = kMapFixedSize + s;
    for (uint64_t j = 0; j < references; ++j) {
      const uint64_t at = t + s + rsrc::kRefEntrySize * j;
      if (at + rsrc::kRefEntrySize > ml) return kResourceMapShortErr;
      const RefEntry ref = RefEntryAt(map, at);
      if (ref.dataOffset > h.dataLength) return kResourceDataOffsetErr;
      uint8_t lengthBytes[4];
      err = TransferForkBytes(true, uint64_t(h.dataOffset) + ref.dataOffset, sizeof lengthBytes, lengthBytes);
      if (err != kNoErr) return err;
      const uint64_t length = LoadBE32(lengthBytes);
      // Each resource takes its four length bytes as well as its data, so an empty one still
      // occupies 4 bytes. Two references to the same data count as an overlap.
      if (AddRangeCheckOverlap(ref.dataOffset, 4 + length, ranges.data(), &rangeCount, uint32_t(ranges.size())))
        return kResourceOverlapErr;
      if (ref.nameOffset != kNoName) {
        if (n + ref.nameOffset + 1 > ml) return kResourceMapShortErr;
        // A name is stored as a length byte followed by its characters, so a 5-character name adds
        // 6 bytes to the size the map must at least have.
        expected += uint64_t(map[n + ref.nameOffset]) + 1;
      }
      err = IdleStep(cancellable);
      if (err != kNoErr) return err;
    }
    return ml < expected ? kResourceMapShortErr : kNoErr;
  };
  const StatusCode status = check();
  // A cancelled check has decided nothing, so it is not remembered and the next lookup checks
  // again. Every other status is kept, including a read error.
  if (status != kUserCanceledErr) {
    mResourceMapChecked = true;
    mResourceMapValid = status == kNoErr;
    mResourceMapStatus = status;
  }
  return status;
}

// Reads the map afresh and walks to the reference with this type and ID. The offset returned
// counts from the start of the fork and points at the resource's length word, not its data. A
// missing resource is kNoErr with found false, and dataOffset is then left untouched.
StatusCode VolumeFileReader::FindResource(uint32_t type, int16_t id, bool* found, uint64_t* dataOffset) {
  *found = false;
  if (mForkLength == 0) return kNoErr;
  ResourceMapView view;
  StatusCode err = ReadResourceMap(&view);
  if (err != kNoErr) return err;
  const uint8_t* map = view.map.data();
  const uint64_t ml = view.map.size();
  const uint64_t t = view.typeList;
  if (ml < kMapFixedSize || t + 2 > ml) return kResourceMapShortErr;
  const uint64_t types = uint16_t(LoadBE16(map + t) + 1);  // 0xFFFF: no types
  for (uint64_t i = 0; i < types; ++i) {
    const uint64_t at = t + 2 + 8 * i;
    if (at + rsrc::kTypeEntrySize > ml) return kResourceMapShortErr;
    const TypeEntry entry = TypeEntryAt(map, at);
    if (entry.type != type) continue;
    for (uint64_t j = 0; j < entry.count; ++j) {
      // The list offset counts from the type list, so t is added to get a place in the map.
      const uint64_t refAt = t + entry.listOffset + rsrc::kRefEntrySize * j;
      if (refAt + rsrc::kRefEntrySize > ml) return kResourceMapShortErr;
      const RefEntry ref = RefEntryAt(map, refAt);
      if (ref.id != id) continue;
      *found = true;
      *dataOffset = uint64_t(view.header.dataOffset) + ref.dataOffset;
      return kNoErr;
    }
    // Only the first entry of a type is searched; once its list is exhausted the resource counts
    // as absent.
    return kNoErr;
  }
  return kNoErr;
}

// Checks the map at the first lookup only. That call returns the precise status of the check,
// while later ones on a rejected map return kResourceMapInvalidErr.
StatusCode VolumeFileReader::EnsureResourceMap() {
  if (!mResourceMapChecked) return CheckResourceMap(false);
  return mResourceMapValid ? kNoErr : kResourceMapInvalidErr;
}

// Copies a resource's data out. The outputs are emptied first and filled only at the end, so a
// failure leaves them empty. A resource that is absent or larger than kMaxResourceCopy also gives
// kNoErr with empty outputs.
StatusCode VolumeFileReader::GetResource(uint32_t type, int16_t id, std::vector<uint8_t>* data, uint32_t* length) {
  if (data) data->clear();
  if (length) *length = 0;
  if (!IsForkOpen()) return kNoForkOpenErr;
  if (StatusCode err = EnsureResourceMap(); err != kNoErr) return err;
  bool found = false;
  uint64_t at = 0;
  StatusCode err = FindResource(type, id, &found, &at);
  if (err != kNoErr || !found || (data == nullptr && length == nullptr)) return err;
  uint8_t lengthBytes[4];
  err = TransferForkBytes(true, at, sizeof lengthBytes, lengthBytes);
  if (err != kNoErr) return err;
  const uint32_t size = LoadBE32(lengthBytes);
  if (size > kMaxResourceCopy) return kNoErr;
  std::vector<uint8_t> copy;
  try {
    copy.resize(size);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  // An empty vector may have a null data pointer, which TransferForkBytes refuses whatever the
  // count.
  if (size > 0) {
    err = TransferForkBytes(true, at + 4, size, copy.data());
    if (err != kNoErr) return err;
  }
  if (data) *data = std::move(copy);
  if (length) *length = size;
  return kNoErr;
}

// Reports where a resource's data lies without copying it, so kMaxResourceCopy does not apply.
// Unlike GetResource, it returns an error when the resource is absent.
StatusCode VolumeFileReader::GetResourcePlace(uint32_t type, int16_t id, uint64_t* dataOffset, uint32_t* length) {
  if (dataOffset == nullptr || length == nullptr) return kParamErr;
  *dataOffset = 0;
  *length = 0;
  if (!IsForkOpen()) return kNoForkOpenErr;
  if (StatusCode err = EnsureResourceMap(); err != kNoErr) return err;
  bool found = false;
  uint64_t at = 0;
  StatusCode err = FindResource(type, id, &found, &at);
  if (err != kNoErr) return err;
  if (!found) return kBTRecordNotFoundErr;
  // The comparisons subtract from the fork's length in an order that cannot go below zero. In a
  // fork of 1000 bytes with the length word at 300, the data may be at most 1000 - 300 - 4 = 696
  // bytes.
  if (at > mForkLength || mForkLength - at < 4) return kResourceDataOffsetErr;
  uint8_t lengthBytes[4];
  err = TransferForkBytes(true, at, sizeof lengthBytes, lengthBytes);
  if (err != kNoErr) return err;
  const uint32_t size = LoadBE32(lengthBytes);
  if (size > mForkLength - at - 4) return kResourceDataOffsetErr;
  *dataOffset = at + 4;
  *length = size;
  return kNoErr;
}

// Any failure, from a closed fork to a rejected map or a read error, is answered with false, so
// false does not prove that the resource is absent.
bool VolumeFileReader::HasResource(uint32_t type, int16_t id) {
  if (!IsForkOpen()) return false;
  if (!mResourceMapChecked && CheckResourceMap(false) != kNoErr) return false;
  if (!mResourceMapValid) return false;
  bool found = false;
  uint64_t at = 0;
  return FindResource(type, id, &found, &at) == kNoErr && found;
}
