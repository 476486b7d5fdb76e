// The repair of overlapped files after the write-back: the progress total, the walk over the
// overlap map's pairs, one file's duplication on the unmounted volume with the bitmap repair and
// clean mark after it, and the removal of a temporary file an earlier run left behind.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AfterWriteRepairs.h"
#include "FileDuplication.h"
#include "OfflineVolume.h"
#include "OverlappedFilePath.h"
#include "RootItemEdits.h"
#include "VerifiedCopyIO.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"

namespace {

// Works through the list of overlap pairs and gives each duplicate file blocks of its own, opening
// and closing the volume once per file. DuplicateOverlappedFiles removes a leftover temporary
// file, has the blocks in use marked once, and then takes pairs from the front of mPairsLeft until
// it is empty or an error stops it. That list shrinks as the work goes on, so the progress total
// has to be counted beforehand. Progress is measured in 512-byte steps.
constexpr uint32_t kFirstUserCNID = 16;
constexpr StatusCode kPermissionDeniedErrno = 13;
constexpr StatusCode kNoPathErrno = 2;
constexpr StatusCode kNoNameErrno = 63;
constexpr uint64_t kCopyUnit = 512;
constexpr char kUnknownPath[] = "<Unknown path>";
constexpr char kTempFileName[] = "~~DupRTempFile~~";

// Rounds up, so 513 bytes are 2 steps and an empty file is none.
uint64_t StepsFor(uint64_t size) { return (size + 511) / 512; }

}  // namespace

// Counts per pair, not per file: a file that is the duplicate in two pairs is added twice, and
// RemovePairsNaming likewise reports its steps once for each pair.
StatusCode AfterWriteRepairs::CountOverlappedFileBlocks(uint64_t* largest) {
  uint64_t total = 0, most = 0;
  for (const OverlapPair& pair : mPairsLeft) {
    if (pair.duplicateCNID < kFirstUserCNID) continue;
    const uint64_t n = StepsFor(pair.duplicateSize);
    total += n;
    if (n > most) most = n;
  }
  ProgressResetStepCount(uint32_t(total > UINT32_MAX ? UINT32_MAX : total));
  if (largest) *largest = most;
  return kNoErr;
}

StatusCode AfterWriteRepairs::ListOverlapPairs(uint64_t limit, std::vector<OverlapPair>* pairs) const {
  pairs->clear();
  for (const OverlapPair& pair : mPairsLeft) {
    if (pairs->size() >= limit) break;
    pairs->push_back(pair);
  }
  return kNoErr;
}

// The paths keep the order and number of the IDs given. A file whose path cannot be found leaves
// an empty string and does not stop the others.
StatusCode AfterWriteRepairs::OverlappedFilePaths(const std::vector<uint32_t>& cnids, std::vector<std::string>* paths) {
  paths->assign(cnids.size(), std::string());
  OfflineVolumeClass volume;
  StatusCode err = volume.Open(mVolume.Device());
  if (err != kNoErr) return err;
  const bool plus = volume.IsHFSPlus();
  for (size_t i = 0; i < cnids.size(); ++i) {
    std::string path;
    if (GetOverlappedFilePath(volume.Catalog(), volume.Attributes(), plus, cnids[i], mRebuilt.FileLinkFolderID(),
                              plus ? mRebuilt.DirLinkFolderID() : 0, &path) == kNoErr)
      (*paths)[i] = path;
  }
  return volume.Close();
}

// A file that has its own copy no longer shares blocks with anyone, whichever side of a pair it
// was on. After file 30 is copied, the pairs 30/20 and 41/30 both go, while 41/20 stays.
void AfterWriteRepairs::RemovePairsNaming(uint32_t cnid) {
  // Every pair that names the file is done with it.
  const auto names = [cnid](const OverlapPair& pair) { return pair.duplicateCNID == cnid || pair.keptCNID == cnid; };
  for (const OverlapPair& pair : mPairsLeft)
    if (names(pair)) ProgressAddSteps(uint32_t(StepsFor(pair.duplicateSize)));
  mPairsLeft.erase(std::remove_if(mPairsLeft.begin(), mPairsLeft.end(), names), mPairsLeft.end());
}

StatusCode AfterWriteRepairs::DuplicateOverlappedFiles(uint64_t largestTransfer, std::vector<uint32_t>* duplicated) {
  const DiskDevice& device = mVolume.Device();
  StatusCode result = kNoErr;
  if (mFindings.HasOverlapMap()) {
    result = RemoveStaleTempFile(device);
    bool skipped = false;
    bool ownersMarked = false;
    // Every round works off at least one pair.
    while (result == kNoErr && !mPairsLeft.empty()) {
      // Copied by value because the entry is erased from the list further down, which would leave
      // a reference dangling.
      const OverlapPair pair = mPairsLeft.front();
      const uint32_t d = pair.duplicateCNID;
      // IDs below 16 are reserved in HFS for the volume's own files and folders, which are not
      // copied; the pair is just dropped.
      if (d < kFirstUserCNID) {
        mPairsLeft.erase(mPairsLeft.begin());
        continue;
      }
      if (ProgressIsCancelRequested()) {
        result = kUserCanceledErr;
        break;
      }
      // Free runs are taken from the bitmap: first every block in use is marked there.
      if (!ownersMarked) {
        // Done once and just before the first copy, so a list without user files leaves the bitmap
        // untouched.
        if (result = MarkEveryOwnersBlocks(device); result != kNoErr) break;
        ownersMarked = true;
      }
      const StatusCode status = DuplicateOverlappedFile(device, d, largestTransfer);
      if (status == kNoErr) {
        if (duplicated) duplicated->push_back(d);
        RemovePairsNaming(d);
      } else {
        // Just this pair is dropped, so the file may be tried again through another pair. A
        // permission error is remembered and the walk goes on; any other status ends the loop
        // through result.
        mPairsLeft.erase(mPairsLeft.begin());
        if (status == kPermissionDeniedErrno) {
          skipped = true;
        } else {
          result = status;
        }
      }
    }
    if (result == kNoErr && skipped) result = kPermissionDeniedErrno;
  }
  // Reached on every path, also without an overlap map or after an error or a cancel, so the phase
  // does not stay open.
  ProgressCompletePhase(0);
  return result;
}

StatusCode AfterWriteRepairs::DuplicateOverlappedFile(const DiskDevice& device, uint32_t cnid,
                                                      uint64_t largestTransfer) {
  const uint32_t fileLinkFolderID = mRebuilt.FileLinkFolderID();
  const uint32_t dirLinkFolderID = mRebuilt.DirLinkFolderID();
  CopyBuffers buffers;
  // Allocated before the volume is opened, so running out of memory leaves the disk untouched.
  StatusCode err = AllocateCopyBuffers(kCopyUnit, largestTransfer, &buffers);
  if (err != kNoErr) return err;
  OfflineVolumeClass volume;
  if (err = volume.Open(device); err != kNoErr) return err;
  std::string path;
  const bool plus = volume.IsHFSPlus();
  // Nothing has been edited yet, so the early return needs no clean mark; the destructor closes
  // the volume.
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
    // The volume is already closed, so this reads what the trees wrote. The released extents are
    // passed even after a failure, unlike in CloseEditedVolume.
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

StatusCode AfterWriteRepairs::RemoveStaleTempFile(const DiskDevice& device) {
  OfflineVolumeClass volume;
  StatusCode err = volume.Open(device);
  // Plain HFS volumes are left alone with success; the destructor closes the volume on this
  // return.
  if (err != kNoErr || !volume.IsHFSPlus()) return err;
  // A counted string: the first unit is the length 16 and the 16 characters follow, so the 17
  // units match the literal's size with its terminating null.
  uint16_t name[sizeof kTempFileName] = {};
  name[0] = uint16_t(sizeof kTempFileName - 1);
  for (size_t i = 0; i + 1 < sizeof kTempFileName; ++i) name[1 + i] = uint16_t(kTempFileName[i]);
  bool removed = false;
  std::vector<BuilderExtent> released;
  err = RemoveRootMarkerFile(volume, name, &removed, &released);
  // Restores the clean mark just when the removal marked the volume in use, and frees the file's
  // blocks just when it succeeded.
  return CloseEditedVolume(volume, err, released);
}
