// The repairs after the write-back, on the unmounted volume of the session: the overlapped
// files given blocks of their own ('FxOv'), the indexing suppression of the rebuilt directory
// lifted after them, the aliases of the directory hard links rewritten ('FxDA'), and the mark
// of the trimmed extents that keeps them off limits while free space is planned. They work from
// the volume handle, the rebuilt directory and the build's findings record, never from the
// builder. All three must outlive this object.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "BuildFindings.h"
#include "RebuiltDirectory.h"
#include "core/StatusCodes.h"
#include "volume/VolumeHandle.h"

class BTreeAbstractClass;
class DiskDevice;

class AfterWriteRepairs {
 public:
  AfterWriteRepairs(VolumeHandle& volume, RebuiltDirectory& rebuilt, const BuildFindings& findings);
  AfterWriteRepairs(const AfterWriteRepairs&) = delete;
  AfterWriteRepairs& operator=(const AfterWriteRepairs&) = delete;

  // Every extent trimmed from a special file set in the rebuilt bitmap (set) or cleared again;
  // the free-block count is left as it is.
  StatusCode MarkTrimmedExtents(bool set);

  // ---- Overlapped files ('FxOv') ----
  // The progress total of the files still to duplicate (CNIDs of 16 and up, ceil(size / 512)
  // steps each); *largest the largest of them.
  StatusCode CountOverlappedFileBlocks(uint64_t* largest);
  // The pairs still to work off, at most limit of them.
  StatusCode ListOverlapPairs(uint64_t limit, std::vector<OverlapPair>* pairs) const;
  // Works off the pairs: every file to duplicate gets blocks of its own, pair by pair; a pair
  // once worked off stays done for this object's life. 13 when a file was skipped for lack of
  // permission, else 0 or the first failure. duplicated (optional) gets the CNIDs of the files
  // that got blocks of their own.
  StatusCode DuplicateOverlappedFiles(uint64_t largestTransfer, std::vector<uint32_t>* duplicated = nullptr);
  // The paths on the volume of the files (as the repair names them; "" where none can be found).
  StatusCode OverlappedFilePaths(const std::vector<uint32_t>& cnids, std::vector<std::string>* paths);
  // After the repairs (HFS Plus): the marker files the build put in the root removed, then the
  // disabled indexing folders given their names back.
  StatusCode RemoveIndexingSuppression();
  StatusCode RestoreIndexingFolders();

  // ---- Directory-link aliases ('FxDA') ----
  // Rewrites the alias of every directory hard link the build listed, through the volume's
  // on-disk catalog and extents trees opened from the rebuilt header (HFS Plus, no scavenging
  // I/O errors, a non-empty list; else 0). ejectable: the alias names a removable volume. 0,
  // kVolumeMountedErr, kUserCanceledErr, kDiskFullErr (no free block for an alias whose blocks
  // another file shares), the statuses of the trees and the device.
  StatusCode RewriteDirHardLinkAliases(bool ejectable);

 private:
  StatusCode DuplicateOverlappedFile(const DiskDevice& device, uint32_t cnid, uint64_t largestTransfer);
  StatusCode RemoveStaleTempFile(const DiskDevice& device);
  void RemovePairsNaming(uint32_t cnid);
  // One link: the patched template written at the start of its resource fork and the fork's
  // logical size set in the on-disk catalog record. A fork whose blocks another file shares
  // gets a free block of its own first.
  StatusCode RewriteDirLinkAlias(BTreeAbstractClass* catalog, BTreeAbstractClass* extents, uint32_t linkCNID,
                                 bool ejectable);
  // Whether a block of the link's fork is shared with another file: the link is in an overlap
  // pair, or the index of claimed extents names another owner of one of its blocks.
  bool DirLinkForkShared(uint32_t linkCNID, const std::vector<BuilderExtent>& extents) const;
  // Finds a free block in the on-disk bitmap (and the rebuilt one), writes the alias block there
  // (verified), marks it in the on-disk bitmap, lowers the free count of the on-disk header (both
  // copies) and of the rebuilt header, and hands back the block.
  StatusCode PlaceDirLinkAliasBlock(BTreeAbstractClass* extents, const uint8_t* aliasBlock, uint32_t* block);

  // The rebuilt header's block fields.
  uint32_t TotalBlocks() const;
  uint32_t FreeBlocks() const;
  void SetFreeBlocks(uint32_t value);

  VolumeHandle& mVolume;
  RebuiltDirectory& mRebuilt;
  const BuildFindings& mFindings;
  // The overlap pairs not yet worked off, in the record's order.
  std::vector<OverlapPair> mPairsLeft;
};
