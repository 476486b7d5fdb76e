// What a finished build learned that the steps after it need, handed over with the rebuilt
// directory when the build ends: the extents trimmed from the special files, the files whose
// extents spill into overflow records, the pairs of files that share blocks, the trash and the
// System-file candidates, the directory links whose aliases are rewritten, the index of claimed
// extents and the few facts of the build the repairs after the write go by. The record is
// read-only once handed over; the builder is gone by then.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "BuilderExtents.h"
#include "ClaimedExtentIndex.h"
#include "SystemFileCandidateList.h"
#include "core/GrowableBuffer.h"
#include "core/StatusCodes.h"

// Pairs of files whose extents overlap.
struct OverlapPair {
  uint64_t duplicateSize = 0;  // size of the file to duplicate
  uint32_t keptCNID = 0;
  uint32_t duplicateCNID = 0;
  uint64_t keptSize = 0;       // the record's data
};

// The special names the repairs after the write use (the indexing markers and folders).
namespace findingsname {
constexpr uint32_t kFirst = 22;
constexpr uint32_t kLast = 26;
}  // namespace findingsname

class BuildFindings {
 public:
  // What the record holds; the builder fills it when it hands the record over (tests may make
  // one of their own).
  struct Contents {
    bool isHFSPlus = false;
    bool scavengeIOErrors = false;  // scavenging met read errors: no file was read during the build
    uint32_t volumeOffset = 0;      // the volume's start on the device, in sectors
    std::vector<BuilderExtent> trimmedExtents;
    std::unique_ptr<GrowableBuffer> overflowCNIDBits;
    bool hasOverlapMap = false;
    std::vector<OverlapPair> overlapPairs;  // in the map's order
    std::vector<uint32_t> overlapCNIDs;     // every CNID of a pair of two files with data
    uint32_t trashesID = 0;
    bool collectedSystemFiles = false;
    std::vector<SystemFileCandidate> systemFileCandidates;
    std::vector<uint32_t> dirLinkCNIDs;
    std::unique_ptr<ClaimedExtentIndex> claimedExtents;
    uint16_t specialNames[findingsname::kLast - findingsname::kFirst + 1][256] = {};
  };

  explicit BuildFindings(Contents contents);
  BuildFindings(const BuildFindings&) = delete;
  BuildFindings& operator=(const BuildFindings&) = delete;

  bool IsHFSPlus() const { return mContents.isHFSPlus; }
  bool ScavengeIOErrors() const { return mContents.scavengeIOErrors; }
  uint32_t VolumeOffset() const { return mContents.volumeOffset; }

  // The extents trimmed from the special files' forks; they stay off limits while free space
  // is planned, since the old trees still lie there until the new directory is written.
  const std::vector<BuilderExtent>& TrimmedExtents() const { return mContents.trimmedExtents; }
  // One bit per CNID whose forks need overflow records (null when none was made).
  const GrowableBuffer* OverflowCNIDBits() const { return mContents.overflowCNIDBits.get(); }

  // Whether the build made an overlap map, its pairs in the order the repair works them off (by
  // duplicate size, then kept CNID, then duplicate CNID), and whether a CNID took part in a pair
  // of two files with data.
  bool HasOverlapMap() const { return mContents.hasOverlapMap; }
  const std::vector<OverlapPair>& OverlapPairs() const { return mContents.overlapPairs; }
  bool InOverlapPair(uint32_t cnid) const;
  // The blocks of blockSize bytes the duplication of the overlapped files takes at most: every
  // file the map may duplicate (CNIDs of 16 and up) once, at the largest size a pair gives it.
  StatusCode OverlapDuplicationBlocks(uint32_t blockSize, uint64_t* blocks) const;

  // The trash folder's CNID (0: none).
  uint32_t TrashesID() const { return mContents.trashesID; }
  // Whether System-file candidates were collected, and those the build met.
  bool CollectedSystemFiles() const { return mContents.collectedSystemFiles; }
  const std::vector<SystemFileCandidate>& SystemFileCandidates() const { return mContents.systemFileCandidates; }
  // The directory hard links whose aliases the rewrite after the write visits.
  const std::vector<uint32_t>& DirLinkCNIDs() const { return mContents.dirLinkCNIDs; }
  // Which files hold which blocks (null when the build kept no index).
  const ClaimedExtentIndex* ClaimedExtents() const { return mContents.claimedExtents.get(); }
  // A special name (UTF-16, count first) of findingsname::kFirst..kLast; an empty name else.
  const uint16_t* SpecialName(uint32_t index) const;

 private:
  Contents mContents;
};
