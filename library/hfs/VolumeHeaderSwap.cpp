// Byte-order conversion of the HFS master directory block, the HFS Plus volume header and the
// entries of a resource fork's map.
#include <initializer_list>

#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeHeaderSwap.h"
#include "hfs/HFSSwap.h"
#include "hfs/SwapFields.h"

using namespace swapfields;

namespace {

// Both valid directions do the same work in this file, since a swap is its own inverse and no
// field here is a length that must be read first. The direction is tested before any byte changes,
// so a refused call leaves the structure as it was.
bool BadDirection(int32_t direction) {
  return direction != kSwapDiskToHost && direction != kSwapHostToDisk;
}

}  // namespace

StatusCode SwapMasterDirectoryBlock(void* block, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  for (size_t offset : {mdb::kSigWord, mdb::kAtrb, mdb::kNmFls, mdb::kVBMSt, mdb::kAllocPtr,
                        mdb::kNmAlBlks, mdb::kAlBlSt, mdb::kFreeBks, mdb::kVSeqNum, mdb::kNmRtDirs,
                        mdb::kEmbedSigWord})
    SwapInPlace16(At(block, offset));
  // The offset of the Finder info stands for its first 32-bit word; the 28 bytes after it keep
  // their disk order.
  for (size_t offset : {mdb::kCrDate, mdb::kLsMod, mdb::kAlBlkSiz, mdb::kClpSiz, mdb::kNxtCNID,
                        mdb::kVolBkUp, mdb::kWrCnt, mdb::kXTClpSiz, mdb::kCTClpSiz, mdb::kFilCnt,
                        mdb::kDirCnt, mdb::kFndrInfo, mdb::kXTFlSize, mdb::kCTFlSize})
    SwapInPlace32(At(block, offset));
  Swap16s(block, mdb::kEmbedExtent, 2);
  // An HFS extent is a 16-bit start and a 16-bit count, so three extents make six words.
  Swap16s(block, mdb::kXTExtRec, 2 * hfsext::kExtentsPerRecord);
  Swap16s(block, mdb::kCTExtRec, 2 * hfsext::kExtentsPerRecord);
  return kNoErr;
}

StatusCode SwapVolumeHeader(void* header, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  SwapInPlace16(At(header, vhdr::kSignature));
  SwapInPlace16(At(header, vhdr::kVersion));
  // The fields from the attributes through the write count are consecutive 32-bit words. The + 1
  // takes in the write count itself: (68 - 4) / 4 + 1 = 17 words.
  Swap32s(header, vhdr::kAttributes, (vhdr::kWriteCount - vhdr::kAttributes) / 4 + 1);
  SwapInPlace64(At(header, vhdr::kEncodingsBitmap));
  SwapInPlace32(At(header, vhdr::kFinderInfo));
  for (size_t fork : {vhdr::kAllocationFile, vhdr::kExtentsFile, vhdr::kCatalogFile,
                      vhdr::kAttributesFile, vhdr::kStartupFile}) {
    SwapInPlace64(At(header, fork + hfsplusfork::kLogicalSize));
    SwapInPlace32(At(header, fork + hfsplusfork::kClumpSize));
    SwapInPlace32(At(header, fork + hfsplusfork::kTotalBlocks));
    // Eight extents of a 32-bit start and count give 16 words.
    Swap32s(header, fork + hfsplusfork::kExtents, 2 * hfsplusext::kExtentsPerRecord);
  }
  return kNoErr;
}

StatusCode SwapResourceHeader(void* header, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  Swap32s(header, 0, 4);
  return kNoErr;
}

StatusCode SwapResourceTypeEntry(void* entry, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  SwapInPlace32(At(entry, 0));
  Swap16s(entry, 4, 2);
  return kNoErr;
}

StatusCode SwapResourceRefEntry(void* entry, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  // The last four bytes of the 12-byte entry are not touched.
  SwapInPlace16(At(entry, rsrc::kRefEntryIDOffset));
  SwapInPlace16(At(entry, rsrc::kRefEntryNameOffset));
  SwapInPlace32(At(entry, rsrc::kRefEntryAttributesAndData));
  return kNoErr;
}
