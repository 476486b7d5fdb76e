// VolumeFileReader: one fork of one file of an unmounted (or untrusted) HFS or HFS Plus volume,
// read and written straight on the raw device through a cache of 512-byte blocks, and the
// fork's classic Mac OS resource map (header, map, type list, reference lists) checked and
// searched for single resources.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "btree/BTreeAbstractClass.h"
#include "io/BlockCache.h"
#include "io/DiskDevice.h"
#include "volume/DiskFileBlockIOClass.h"
#include "core/StatusCodes.h"
#include "volume/VolumeHeaderLocation.h"
#include "volume/VolumeTrees.h"

constexpr StatusCode kForkPieceSizeErr = 9000;      // a transfer step computed an inconsistent piece size
constexpr StatusCode kNoForkOpenErr = 9001;         // no fork is open
constexpr StatusCode kResourceMapInvalidErr = 9002; // the resource map is not valid
constexpr StatusCode kResourceHeaderErr = 9003;     // header inconsistent, fork too short, map beyond the fork
constexpr StatusCode kResourceRefListErr = 9004;    // reference-list offset out of order or misaligned
constexpr StatusCode kResourceMapShortErr = 9005;   // map too short, or an entry or name outside it
constexpr StatusCode kResourceCountErr = 9006;      // the references do not fill the reference lists
constexpr StatusCode kResourceDataOffsetErr = 9007; // a data offset beyond the data area
constexpr StatusCode kResourceOverlapErr = 9008;    // two resources' data overlap

// Fork kinds: 1 the data fork, 255 the resource fork (any value below 2 opens the data fork).
constexpr uint8_t kDataForkKind = 1;
constexpr uint8_t kResourceForkKind = 255;

// An HFS Plus name: its length and up to 255 UTF-16 units (host order).
struct HFSUniStr255 {
  uint16_t length = 0;
  uint16_t unicode[255] = {};
};

// The largest resource GetResource hands out.
constexpr uint32_t kMaxResourceCopy = 131070;

class VolumeFileReader {
 public:
  VolumeFileReader() = default;
  ~VolumeFileReader() { Close(); }
  VolumeFileReader(const VolumeFileReader&) = delete;
  VolumeFileReader& operator=(const VolumeFileReader&) = delete;

  // Opens one fork of the file named name in folder parentID on the device. The catalog tree, the
  // extents tree and the volume header (host order) are lent all together (with the volume's
  // embedded offset in sectors), or none of them: the reader then reads the header (looking through
  // an HFS wrapper; HFS Plus must be 'H+' version 4 or 'HX' version 5, else kVolumeVersionErr) and
  // opens both trees itself. OpenByUnicodeName is for HFS Plus, OpenByName (a C string kept as a
  // Pascal string, 31 bytes of it used in the key) for HFS. The record found must be a file record
  // (kParamErr otherwise); its extents must lie inside the volume (kBTInvalidNodeErr). The cache
  // holds cacheBytes rounded up to 512-byte blocks. kParamErr for a missing name or device, or lent
  // objects that are not all given; the statuses of the header read, the trees and the device. A
  // reader that was open is closed first; on failure nothing stays open.
  StatusCode OpenByUnicodeName(const HFSUniStr255* name, uint32_t parentID, const char* bsdName, uint32_t cacheBytes,
                               BTreeAbstractClass* catalog, BTreeAbstractClass* extents, VolumeInfoBlock* header,
                               uint32_t embeddedOffset, uint8_t forkKind);
  StatusCode OpenByName(const char* name, uint32_t parentID, const char* bsdName, uint32_t cacheBytes,
                        BTreeAbstractClass* catalog, BTreeAbstractClass* extents, VolumeInfoBlock* header,
                        uint32_t embeddedOffset, uint8_t forkKind);
  // The same on a device given (a volume handle's): the fork and the trees the reader opens
  // itself read through copies of it, which count into its error counters.
  StatusCode OpenByUnicodeName(const HFSUniStr255* name, uint32_t parentID, const DiskDevice& device,
                               uint32_t cacheBytes, BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                               VolumeInfoBlock* header, uint32_t embeddedOffset, uint8_t forkKind);
  StatusCode OpenByName(const char* name, uint32_t parentID, const DiskDevice& device, uint32_t cacheBytes,
                        BTreeAbstractClass* catalog, BTreeAbstractClass* extents, VolumeInfoBlock* header,
                        uint32_t embeddedOffset, uint8_t forkKind);
  // Closes the open fork and opens another fork of the same volume; kNoForkOpenErr when no fork is open.
  StatusCode ReopenByUnicodeName(const HFSUniStr255* name, uint32_t parentID, uint32_t cacheBytes, uint8_t forkKind);
  StatusCode ReopenByName(const char* name, uint32_t parentID, uint32_t cacheBytes, uint8_t forkKind);

  // Reads (read) or writes count bytes at a byte offset of the fork, one 512-byte block at a
  // time through the cache; written blocks reach the disk when the cache is flushed or closed.
  // kParamErr without a buffer, kNoForkOpenErr without a fork, 0 for a count of 0; the first failure.
  StatusCode TransferForkBytes(bool read, uint64_t offset, uint64_t count, void* buffer);

  // Checks the fork as a resource fork; the verdict (not a cancel, kUserCanceledErr) is remembered for the
  // fork. With cancellable, a cancel request through the progress object stops the check.
  StatusCode CheckResourceMap(bool cancellable);
  // The resource of a type and ID: a copy of its data in *data and its length (outputs
  // optional, emptied first). A resource longer than kMaxResourceCopy bytes, or one not in the
  // map, gives 0 and no data. kNoForkOpenErr without a fork; the map check's status, or kResourceMapInvalidErr for a map
  // checked before and found invalid.
  StatusCode GetResource(uint32_t type, int16_t id, std::vector<uint8_t>* data, uint32_t* length);
  // Where the data of the resource of a type and ID lies in the fork: *dataOffset the byte after
  // its length word, *length its length; the data lies inside the fork (kResourceDataOffsetErr
  // otherwise). kBTRecordNotFoundErr when the map has no such resource; kNoForkOpenErr without
  // a fork; the map check's status, or kResourceMapInvalidErr for a map found invalid before.
  StatusCode GetResourcePlace(uint32_t type, int16_t id, uint64_t* dataOffset, uint32_t* length);
  // True when the fork's valid map holds a resource of that type and ID.
  bool HasResource(uint32_t type, int16_t id);

  // Closes the fork (the cache writes back what was written through it) and the volume
  // objects the reader opened itself. The first failure of the write-back or of the trees.
  StatusCode Close();

  bool IsForkOpen() const { return mForkCachePtr != nullptr; }
  uint64_t ForkLength() const { return mForkLength; }

 private:
  struct ResourceMapView;

  StatusCode OpenVolume(BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                        VolumeInfoBlock* header, uint32_t embeddedOffset);
  StatusCode OpenFork(uint32_t parentID, uint32_t cacheBytes, uint8_t forkKind);
  StatusCode CloseFork();
  StatusCode CloseVolume();
  StatusCode SetUnicodeName(const HFSUniStr255* name);
  StatusCode SetPascalName(const char* name);
  // The device is set (mDevice) before.
  StatusCode Open(uint32_t parentID, uint32_t cacheBytes, BTreeAbstractClass* catalog,
                  BTreeAbstractClass* extents, VolumeInfoBlock* header, uint32_t embeddedOffset, uint8_t forkKind);
  StatusCode Reopen(uint32_t parentID, uint32_t cacheBytes, uint8_t forkKind);

  // The open fork's resource map, checked once: 0 when it is valid.
  StatusCode EnsureResourceMap();
  StatusCode ReadResourceMap(ResourceMapView* view);
  StatusCode FindResource(uint32_t type, int16_t id, bool* found, uint64_t* dataOffset);

  bool mIsHFSPlus = false;
  uint8_t mForkKind = 0;
  DiskDevice mDevice;  // the fork and the reader's own trees read through copies of it
  uint8_t mPascalName[256] = {};
  HFSUniStr255 mUnicodeName;
  uint32_t mParentID = 0;
  uint64_t mForkLength = 0;

  VolumeInfoBlock* mHeaderPtr = nullptr;
  uint32_t mEmbeddedOffset = 0;
  BTreeAbstractClass* mCatalogTreePtr = nullptr;
  BTreeAbstractClass* mExtentsTreePtr = nullptr;
  bool mOwnsVolumeObjects = false;
  std::unique_ptr<VolumeTrees> mOwnVolumePtr;  // the header and trees the reader opened itself

  std::unique_ptr<DiskFileBlockIOClass> mForkIOPtr;
  std::unique_ptr<BlockCache> mForkCachePtr;

  bool mResourceMapChecked = false;
  bool mResourceMapValid = false;
  StatusCode mResourceMapStatus = kNoErr;
};

// A range [start, end) of bytes recorded by AddRangeCheckOverlap.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// True when [start, start + length) overlaps a range of the list: it begins inside one, ends
// inside one, or contains one. The range is then appended while *count is below capacity.
bool AddRangeCheckOverlap(uint64_t start, uint64_t length, ByteRange* ranges, uint32_t* count, uint32_t capacity);
