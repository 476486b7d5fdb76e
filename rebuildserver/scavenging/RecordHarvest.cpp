// Part of BTreeNodeScavengerClass: the harvest.
// The harvest: leaf nodes graded by their evidence give their records to the record lists with
// a confidence level (the strictest level each node earns), and nodes that fail the strict
// tests are handed to the file kind's salvage for level-0 records.
#include "BTreeNodeScavengerClass.h"
#include "SalvagedRecords.h"
#include "ScavengerStatusCodes.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "core/CExceptionCodes.h"

namespace {
// Evidence masks of the six harvest passes; pass p gives level 7 - p. Each mask holds the one
// before it, so a node satisfies the masks up to the strictest it earns.
constexpr int32_t kPassMasks[6] = {0x001, 0x031, 0x1B1, 0x1B7, 0x1F7, 0x1FF};
}  // namespace

void BTreeNodeScavengerClass::HarvestTaggedRecords(bool chainIntact, bool chainAndCountIntact) {
  const bool intact = chainIntact && chainAndCountIntact;
  if (intact) {
    DropUntaggedNodes();
  } else {
    ClearNodeTags();
    TagNodes(true);
    TagNodes(false);
  }
  DropHeaderAndIndexNodes();
  HarvestByConfidence(!chainAndCountIntact);
  if (!intact) {
    SalvageRemainingNodes(false, true);
    SalvageRemainingNodes(true, false);
  }
}

void BTreeNodeScavengerClass::HarvestByConfidence(bool salvageFreeSpace) {
  const uint32_t firstLeaf = HeaderFirstLeaf();
  auto harvest = [&](uint8_t* node, uint16_t level) {
    HarvestNodeRecords(mPrimaryList, mSecondaryList, node, level, 0);
    if (salvageFreeSpace) {
      uint32_t recovered = 0;
      SalvageLeafRecords(node, true, btnode::NumRecords(node), mSalvageList, mSecondarySalvageList, mPrimaryList,
                         mSecondaryList, &recovered);
    }
    DiscardNode(node);
  };
  for (int pass = 1; pass <= 6; ++pass) {
    const int32_t mask = kPassMasks[pass - 1];
    const int32_t stricter = pass < 6 ? kPassMasks[pass] : 0;
    const uint16_t level = uint16_t(7 - pass);
    uint8_t* heldBack = nullptr;
    int64_t cursor = 0;
    CachedNode cached;
    while (NextCachedNode(&cursor, &cached)) {
      const bool earns = cached.kind == kNodeTagLeaf && (cached.flags & kNodeDescriptorValid) &&
                         (cached.flags & mask) == mask && (stricter == 0 || (cached.flags & stricter) != stricter);
      if (!earns) {
        UnpinNode(cached.node);
        continue;
      }
      if (cached.number == firstLeaf && heldBack == nullptr) {
        heldBack = cached.node;  // stays pinned until the end of the pass
        continue;
      }
      harvest(cached.node, level);
      IdleAndCheckCancel();
    }
    if (heldBack != nullptr) {
      harvest(heldBack, level);
      IdleAndCheckCancel();
    }
  }
  mHarvestDone = true;
}

void BTreeNodeScavengerClass::HarvestNodeRecords(QFList* primary, QFList* secondary, const uint8_t* node,
                                                 uint16_t level, uint16_t repairFlags) {
  const uint32_t count = btnode::NumRecords(node);
  for (uint32_t i = count; i-- > 0;) {
    uint32_t start = 0, end = 0;
    if (GetRecordBounds(node, i, MinLeafRecordSize(), &start, &end) != kNoErr) continue;
    int32_t choice = 0;
    if (!ClassifyRecord(node + start, end - start, primary, secondary, nullptr, nullptr, level, &choice)) continue;
    QFList* list = choice == 1 ? primary : secondary;
    if (list != nullptr) AppendRecordEntry(list, node + start, end - start, level, repairFlags);
  }
}

void BTreeNodeScavengerClass::SalvageRemainingNodes(bool weakLeaves, bool untaggedNodes) {
  std::vector<uint8_t> diskOrder;
  int64_t cursor = 0;
  CachedNode cached;
  while (NextCachedNode(&cursor, &cached)) {
    const bool weak = weakLeaves && cached.kind == kNodeTagLeaf && (cached.flags & kNodeValidated) == 0;
    const bool untagged = untaggedNodes && cached.kind == kNodeTagNone;
    if (!weak && !untagged) {
      UnpinNode(cached.node);
      IdleAndCheckCancel();
      continue;
    }
    uint32_t recovered = 0;
    if (cached.flags & kNodeDescriptorValid) {
      // The cached copy was swapped to host order; the salvage reads the node as it lies on
      // the disk, so that its records are still recovered at level 0.
      if (ReadDiskOrderNode(cached.number, &diskOrder))
        SalvageLeafRecords(diskOrder.data(), false, 0, mSalvageList, mSecondarySalvageList, mPrimaryList,
                           mSecondaryList, &recovered);
    } else {
      SalvageLeafRecords(cached.node, false, 0, mSalvageList, mSecondarySalvageList, mPrimaryList, mSecondaryList,
                         &recovered);
    }
    DiscardNode(cached.node);
    IdleAndCheckCancel();
  }
}

void BTreeNodeScavengerClass::AppendRecordEntry(QFList* list, const uint8_t* record, uint32_t recordLength,
                                                uint16_t level, uint16_t repairFlags) {
  const uint32_t width = BigKeys() ? 2 : 1;
  if (recordLength < width) return;
  const uint32_t keyField = BigKeys() ? LoadU16(record) : record[0];
  const uint32_t keyBytes = keyField + width;
  const uint32_t keySize = (keyBytes + 1) & ~1u;
  if (keySize > recordLength) return;
  AppendSalvagedEntry(list, record, record + keySize, keyBytes, recordLength - keySize, level, repairFlags);
}

void BTreeNodeScavengerClass::AppendSalvagedEntry(QFList* list, const void* key, const void* data, uint32_t keyLength,
                                                  uint32_t dataLength, uint16_t level, uint16_t repairFlags) {
  if (MakeScavengedEntry(list, key, keyLength, data, dataLength, level, repairFlags) != kNoErr)
    THROW_EXCEPTION_CODE(kScavEntryMemoryErr, kMemFullErr);
  ++mHarvestedRecordCount;
}
