// The repair of overlapped files after the write-back: the progress total, the walk over the
// overlap map's pairs, one file's duplication on the unmounted volume with the bitmap repair and
// clean mark after it, and the removal of a temporary file an earlier run left behind.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DirectoryBuilderClass.h"
#include "FileDuplication.h"
#include "OfflineVolume.h"
#include "OverlappedFilePath.h"
#include "RootItemEdits.h"
#include "VerifiedCopyIO.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"

namespace {

constexpr uint32_t kFirstUserCNID = 16;
constexpr StatusCode kPermissionDeniedErrno = 13;
constexpr StatusCode kNoPathErrno = 2;
constexpr StatusCode kNoNameErrno = 63;
constexpr uint64_t kCopyUnit = 512;
constexpr char kUnknownPath[] = "<Unknown path>";
constexpr char kTempFileName[] = "~~DupRTempFile~~";

uint64_t StepsFor(uint64_t size) { return (size + 511) / 512; }

}  // namespace

StatusCode DirectoryBuilderClass::CountOverlappedFileBlocks(uint64_t* largest) {
  uint64_t total = 0, most = 0;
  if (mOverlapMapPtr && mOverlapMapPtr->created) {
    OverlapPair pair;
    // One visit per pair of the map.
    uint64_t visits = 0;
    for (StatusCode s = GetPairAt(-0x7FFF, &pair); s == kNoErr && visits <= mOverlapMapPtr->pairCount;
         s = GetPairAt(1, &pair), ++visits) {
      if (pair.duplicateCNID < kFirstUserCNID) continue;
      const uint64_t n = StepsFor(pair.duplicateSize);
      total += n;
      if (n > most) most = n;
    }
  }
  ProgressResetStepCount(uint32_t(total > UINT32_MAX ? UINT32_MAX : total));
  if (largest) *largest = most;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::OverlapDuplicationBlocks(uint32_t blockSize, uint64_t* blocks) {
  *blocks = 0;
  if (blockSize == 0) return kParamErr;
  std::vector<OverlapPair> pairs;
  StatusCode status = ListOverlapPairs(UINT64_MAX, &pairs);
  if (status != kNoErr) return status;
  std::map<uint32_t, uint64_t> sizes;
  for (const OverlapPair& pair : pairs) {
    if (pair.duplicateCNID < kFirstUserCNID) continue;
    uint64_t& size = sizes[pair.duplicateCNID];
    size = std::max(size, pair.duplicateSize);
  }
  for (const auto& [cnid, size] : sizes) *blocks += size / blockSize + (size % blockSize != 0 ? 1 : 0);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::ListOverlapPairs(uint64_t limit, std::vector<OverlapPair>* pairs) {
  pairs->clear();
  if (!mOverlapMapPtr || !mOverlapMapPtr->created) return kNoErr;
  OverlapPair pair;
  // One visit per pair of the map.
  uint64_t visits = 0;
  for (StatusCode s = GetPairAt(-0x7FFF, &pair); s == kNoErr && visits <= mOverlapMapPtr->pairCount &&
                                                 pairs->size() < limit;
       s = GetPairAt(1, &pair), ++visits)
    pairs->push_back(pair);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::OverlappedFilePaths(VolumeHandle& volumeHandle, const std::vector<uint32_t>& cnids,
                                                      uint32_t fileLinkFolderID, uint32_t dirLinkFolderID,
                                                      std::vector<std::string>* paths) {
  paths->assign(cnids.size(), std::string());
  OfflineVolumeClass volume;
  StatusCode err = volume.Open(volumeHandle.Device());
  if (err != kNoErr) return err;
  const bool plus = volume.IsHFSPlus();
  for (size_t i = 0; i < cnids.size(); ++i) {
    std::string path;
    if (GetOverlappedFilePath(volume.Catalog(), volume.Attributes(), plus, cnids[i], fileLinkFolderID,
                              plus ? dirLinkFolderID : 0, &path) == kNoErr)
      (*paths)[i] = path;
  }
  return volume.Close();
}

StatusCode DirectoryBuilderClass::DuplicateOverlappedFiles(VolumeHandle& volume, uint64_t largestTransfer,
                                                           uint32_t fileLinkFolderID, uint32_t dirLinkFolderID,
                                                           std::vector<uint32_t>* duplicated) {
  const DiskDevice& device = volume.Device();
  StatusCode result = kNoErr;
  if (mOverlapMapPtr && mOverlapMapPtr->created) {
    result = RemoveStaleTempFile(device);
    bool skipped = false;
    bool ownersMarked = false;
    // Every round removes at least one pair.
    const uint64_t rounds = mOverlapMapPtr->pairCount;
    for (uint64_t round = 0; result == kNoErr && round <= rounds; ++round) {
      OverlapPair pair;
      StatusCode status = GetPairAt(-0x7FFF, &pair);
      if (status == kBTRecordNotFoundErr) break;
      if (status != kNoErr) {
        result = status;
        break;
      }
      const uint32_t d = pair.duplicateCNID;
      if (d < kFirstUserCNID) {
        result = RemovePair(pair);
        continue;
      }
      if (ProgressIsCancelRequested()) {
        result = kUserCanceledErr;
        break;
      }
      // Free runs are taken from the bitmap: first every block in use is marked there.
      if (!ownersMarked) {
        if (result = MarkEveryOwnersBlocks(device); result != kNoErr) break;
        ownersMarked = true;
      }
      status = DuplicateOverlappedFile(device, d, largestTransfer, fileLinkFolderID, dirLinkFolderID);
      if (status == kNoErr) {
        if (duplicated) duplicated->push_back(d);
        // Every pair that names the file is done with it.
        bool removedAny = true;
        for (uint64_t scan = 0; removedAny && scan <= rounds; ++scan) {
          removedAny = false;
          OverlapPair other;
          uint64_t visits = 0;
          for (StatusCode s = GetPairAt(-0x7FFF, &other); s == kNoErr && visits <= rounds;
               s = GetPairAt(1, &other), ++visits) {
            if (other.duplicateCNID != d && other.keptCNID != d) continue;
            if (StatusCode removed = RemovePair(other); removed != kNoErr) return removed;
            ProgressAddSteps(uint32_t(StepsFor(other.duplicateSize)));
            removedAny = true;
            break;
          }
        }
      } else if (status == kPermissionDeniedErrno) {
        skipped = true;
        result = RemovePair(pair);
      } else {
        RemovePair(pair);
        result = status;
      }
    }
    if (result == kNoErr && skipped) result = kPermissionDeniedErrno;
  }
  ProgressCompletePhase(0);
  return result;
}

StatusCode DirectoryBuilderClass::DuplicateOverlappedFile(const DiskDevice& device, uint32_t cnid, uint64_t largestTransfer,
                                                          uint32_t fileLinkFolderID, uint32_t dirLinkFolderID) {
  CopyBuffers buffers;
  StatusCode err = AllocateCopyBuffers(kCopyUnit, largestTransfer, &buffers);
  if (err != kNoErr) return err;
  OfflineVolumeClass volume;
  if (err = volume.Open(device); err != kNoErr) return err;
  std::string path;
  const bool plus = volume.IsHFSPlus();
  if (GetOverlappedFilePath(volume.Catalog(), volume.Attributes(), plus, cnid, fileLinkFolderID,
                            plus ? dirLinkFolderID : 0, &path) != kNoErr ||
      path.empty()) {
    WriteLogMessage("Error moving file %s in %s, with ID %lu - symlink(%d), error (%d)\n", "", kUnknownPath,
                    static_cast<unsigned long>(cnid), 0, kNoPathErrno);
    return kNoPathErrno;
  }
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  FileDuplicationResult result;
  if (name.empty()) {
    err = kNoNameErrno;
  } else {
    err = DuplicateFileOffline(volume, cnid, buffers, &result);
  }
  const bool marked = volume.MarkedInUse();
  const StatusCode closed = volume.Close();
  if (err == kNoErr) err = closed;
  // The volume is marked clean again after any attempt that wrote to it; the blocks the attempt
  // touched are set again for whatever record owns them now.
  if (marked) {
    const StatusCode clean = MarkVolumeClean(device, 0, result.released);
    if (err == kNoErr) err = clean;
  }
  if (err != kNoErr) {
    if (result.isSymlink && err == kVerifyMismatchErr)
      WriteLogMessage("An overlapped sym link file could not be repaired. (%d). %s in %s\n", err, name.c_str(),
                      folder.empty() ? kUnknownPath : folder.c_str());
    WriteLogMessage("Error moving file %s in %s, with ID %lu - symlink(%d), error (%d)\n", name.c_str(),
                    folder.empty() ? kUnknownPath : folder.c_str(), static_cast<unsigned long>(cnid),
                    result.isSymlink ? 1 : 0, err);
  }
  return err;
}

StatusCode DirectoryBuilderClass::RemoveStaleTempFile(const DiskDevice& device) {
  OfflineVolumeClass volume;
  StatusCode err = volume.Open(device);
  if (err != kNoErr || !volume.IsHFSPlus()) return err;
  uint16_t name[sizeof kTempFileName] = {};
  name[0] = uint16_t(sizeof kTempFileName - 1);
  for (size_t i = 0; i + 1 < sizeof kTempFileName; ++i) name[1 + i] = uint16_t(kTempFileName[i]);
  bool removed = false;
  std::vector<BuilderExtent> released;
  err = RemoveRootMarkerFile(volume, name, &removed, &released);
  return CloseEditedVolume(volume, err, released);
}
