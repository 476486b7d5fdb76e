// An unmounted HFS or HFS Plus volume opened for the repairs made after the write-back: its
// header (host order) and where it lies, its extents, catalog and attributes trees on the disk,
// its allocation bitmap read whole, free-space search over that bitmap, the extents of a fork
// with its overflow records, and the marks a repair sets on the volume header.
#pragma once
#include <cstdint>
#include <vector>

#include "BuildFindings.h"
#include "core/GrowableBuffer.h"
#include "core/StatusCodes.h"
#include "io/DiskDevice.h"
#include "volume/DiskFileBTreeClass.h"
#include "volume/DiskFileIOClass.h"
#include "volume/SpecialFileIO.h"
#include "volume/VolumeHeaderLocation.h"

// No room for a copy on the volume (the errno value of a full disk).
constexpr StatusCode kNoSpaceErrno = 28;

// One overflow extent record of a fork: the fork's block at which it starts, and its extents.
struct OverflowExtentRecord {
  uint32_t startBlock = 0;
  BuilderExtent extents[8] = {};
};

class OfflineVolumeClass {
 public:
  OfflineVolumeClass() = default;
  ~OfflineVolumeClass() { Close(); }
  OfflineVolumeClass(const OfflineVolumeClass&) = delete;
  OfflineVolumeClass& operator=(const OfflineVolumeClass&) = delete;

  // Reads the header (an HFS Plus volume inside a wrapper included), opens the trees and reads
  // the bitmap, all through copies of the device (a volume handle's). kVolumeMountedErr when
  // the volume is mounted; kNoHFSHeaderErr for another signature; the statuses of the reads and
  // of the trees.
  StatusCode Open(const DiskDevice& device);
  // Closes the trees (their changed nodes and headers written) and the files; the first failure.
  StatusCode Close();

  bool IsHFSPlus() const { return mGeometry.isHFSPlus; }
  uint32_t BlockSize() const { return mGeometry.blockSize; }
  uint32_t TotalBlocks() const { return mGeometry.totalBlocks; }
  size_t ExtentsPerRecord() const { return IsHFSPlus() ? 8 : 3; }
  DiskDevice& Device() { return mDevice; }
  VolumeInfoBlock& Header() { return mHeader; }
  BTreeAbstractClass* Catalog() { return &mCatalogTree; }
  BTreeAbstractClass* Extents() { return &mExtentsTree; }
  BTreeAbstractClass* Attributes() { return mHasAttributes ? &mAttributesTree : nullptr; }

  // The extents of a fork in file order, totalBlocks blocks in all: its record's extents up to
  // the first empty one, then its overflow records (their start blocks to *overflowStarts,
  // optional). Every extent must lie inside the volume and the extents must hold exactly
  // totalBlocks blocks (those past it are cut); kBTInvalidNodeErr otherwise.
  StatusCode ForkExtents(uint32_t fileID, uint8_t forkType, const BuilderExtent* firstRecord, uint64_t totalBlocks,
                         std::vector<BuilderExtent>* extents, std::vector<uint32_t>* overflowStarts);
  // Places wanted blocks in free runs of the bitmap held in memory (marked in use there): one
  // record's worth of extents where the free runs allow, more pieces otherwise. kNoSpaceErrno
  // when free space cannot hold them (the memory bitmap then as before).
  StatusCode FindSpace(uint64_t wanted, std::vector<BuilderExtent>* placed);
  // Free blocks of the bitmap held in memory.
  uint64_t CountFreeBlocks() const;
  // Writes the bitmap sectors that hold the extents' bits (set in memory by FindSpace) and
  // lowers the header's free count by their blocks, then writes the primary header.
  StatusCode CommitAllocation(const std::vector<BuilderExtent>& extents);
  // Clears the header's unmounted bit, as a mount does, and writes the primary header: a repair
  // that stops part way leaves a volume that is checked before it is used.
  StatusCode MarkInUse();
  // Whether MarkInUse was called since the volume was opened.
  bool MarkedInUse() const { return mMarkedInUse; }
  StatusCode WritePrimaryHeader();

  // The key of an overflow extent record of the volume's kind.
  void MakeExtentKey(uint32_t fileID, uint8_t forkType, uint32_t startBlock, uint8_t* key) const;
  // An extent as 512-byte sectors of the device.
  void ToSectors(const BuilderExtent& extent, uint64_t* firstSector, uint64_t* sectorCount) const;

 private:
  DiskDevice mDevice;
  VolumeInfoBlock mHeader{};
  uint64_t mPrimarySector = 0;
  uint64_t mBaseSector = 0;
  VolumeGeometry mGeometry;
  DiskFileIOClass mExtentsFile, mCatalogFile, mAttributesFile, mAllocationFile;
  DiskFileBTreeClass mExtentsTree, mCatalogTree, mAttributesTree;
  bool mHasAttributes = false;
  bool mOpen = false;
  bool mMarkedInUse = false;
  GrowableBuffer mBitmap;
  uint64_t mBitmapSectors = 0;
};

// The header's attribute bits a clean, unmounted volume has: HFS drAtrb (& 0xF6FF) | 0x0100,
// HFS Plus (& ~0x4900) | 0x0100. On the unmounted volume: the released extents are cleared in
// the bitmap, then every owner's blocks set again (a file's forks emptied first when fileCNID is
// not 0), and the primary header is written when its free count or attributes changed.
// kVolumeMountedErr for a mounted volume, kNoHFSHeaderErr for another signature, the statuses of the
// repair and the writes.
StatusCode MarkVolumeClean(const DiskDevice& device, uint32_t fileCNID, const std::vector<BuilderExtent>& released);

// Sets in the bitmap every block that a catalog fork, an overflow record, an attribute or a
// special file uses (none is cleared) and writes the primary header when its free count changed;
// the header's attribute bits are left alone. For an unmounted volume.
StatusCode MarkEveryOwnersBlocks(const DiskDevice& device);

// Closes a volume the catalog edits were made on and, when they marked it in use, marks it clean
// again (on the volume's device), clearing the released extents in the bitmap only when
// everything before went well. err is the edits' status; the first failure is returned.
StatusCode CloseEditedVolume(OfflineVolumeClass& volume, StatusCode err, const std::vector<BuilderExtent>& released);
