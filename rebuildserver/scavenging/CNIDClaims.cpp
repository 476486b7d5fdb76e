// Part of DirectoryBuilderClass: record lists, CNIDs and chains (CNID claims).
// Taking CNIDs for the new catalog (the in-use bitmap, the next-CNID field and the CNID limit)
// and noting files whose forks are marked later.
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "core/ByteOrder.h"

namespace {

// Claims catalog node IDs for a catalog being rebuilt and queues forks for later marking.
// ClaimCNID uses a bitmap as a quick filter, asks the exact lookup IsCNIDUsed only when a bit is
// already set, then moves the next ID past the claimed one. DeferForks creates its list on first
// use and also hands the new ID to AddDeferredID.
constexpr size_t kCNIDBitmapBytes = 131072;  // one bit per CNID modulo 2^20
constexpr uint32_t kCNIDBitmapMask = 0xFFFFF;
constexpr uint32_t kLoweredCNIDLimit = 0x74FFFFFF;
constexpr uint32_t kNextCNIDAboveLimit = 0x75000000;
constexpr uint32_t kFirstUserCNID = 16;
constexpr size_t kDeferredForkEntrySize = 16;
constexpr int32_t kDeferredForkPoolPages = 4;

}  // namespace

StatusCode DirectoryBuilderClass::ClaimCNID(uint32_t cnid) {
  if (!mCNIDBitmapH) {
    auto bitmap = std::make_unique<GrowableBuffer>();
    if (StatusCode status = bitmap->Allocate(kCNIDBitmapBytes); status != kNoErr) return status;
    mCNIDBitmapH = std::move(bitmap);
  }
  uint8_t* bits = mCNIDBitmapH->Data();
  uint32_t bit = cnid & kCNIDBitmapMask;
  uint8_t mask = uint8_t(0x80u >> (bit & 7));
  StatusCode result = kNoErr;
  // A set bit proves nothing alone, since IDs 0x100000 apart share it: 0x10 and 0x100010 both map
  // to byte 2, mask 0x80. A duplicate result still lets the next ID advance below.
  if (bits[bit >> 3] & mask) {
    bool used = false;
    if (StatusCode status = IsCNIDUsed(cnid, &used); status != kNoErr) return status;
    if (used) result = kBuilderDuplicateCNID;
  } else {
    bits[bit >> 3] |= mask;
  }

  uint32_t next = NextCatalogID();
  if (cnid < next) return result;
  if (cnid > mCNIDLimit) {
    mCNIDLimit = kLoweredCNIDLimit;
    if (next > kLoweredCNIDLimit) SetNextCatalogID(kNextCNIDAboveLimit);
  } else {
    uint32_t newNext = cnid + 1;
    if (mIsHFSPlus && newNext < kFirstUserCNID) newNext = kFirstUserCNID;
    SetNextCatalogID(newNext);
  }
  return result;
}

StatusCode DirectoryBuilderClass::DeferForks(uint32_t oldCNID, uint32_t newCNID, uint32_t dataBlocks,
                                             uint32_t resourceBlocks) {
  if (!mDeferredForkList) {
    auto list = std::make_unique<QFList>();
    list->EnablePool(true, true, kDeferredForkPoolPages);
    mDeferredForkList = std::move(list);
  }
  auto* entry = static_cast<uint8_t*>(mDeferredForkList->PoolAlloc(kDeferredForkEntrySize, true));
  if (!entry) return kMemFullErr;
  StoreU32(entry, oldCNID);
  StoreU32(entry + 4, newCNID);
  StoreU32(entry + 8, dataBlocks);
  StoreU32(entry + 12, resourceBlocks);
  // The list has charge of the pool entry once it is appended; on failure it must be freed here,
  // as nothing else points to it.
  if (StatusCode status = mDeferredForkList->Append(entry); status != kNoErr) {
    mDeferredForkList->PoolFree(entry);
    return status;
  }
  return AddDeferredID(newCNID);
}
