// Part of DirectoryBuilderClass: fork space and the final trees (compaction).
// The working trees compacted into the final trees: densely packed, in disk byte order, with
// storage sized for the volume, and a progress phase that lasts at least two seconds.
#include <algorithm>

#include "DirectoryBuilderClass.h"
#include "btree/BTreeControlBlock.h"
#include "btree/BTreeMaintenance.h"
#include "core/ProgressUpdater.h"
#include "RunLoop.h"
#include "RunLoopClock.h"

namespace {

constexpr uint32_t kCompactionStringList = 2001;
constexpr uint32_t kCompactionPhaseString = 4;
constexpr uint32_t kCompactionOperationString = 12;
// The phase lasts at least this long, turning the run loop in slices meanwhile.
constexpr double kMinimumCompactionSeconds = 2.0;
constexpr double kCompactionWaitSlice = 0.1;
// A catalog or attributes tree with more leaf records than this gets a large fixed reserve
// when the build was asked for one.
constexpr uint64_t kLargeTreeRecords = 9999999;
constexpr uint64_t kLargeTreeReserveNodes = 512;
constexpr uint64_t kReserveDivisor = 500;
constexpr uint64_t kMinimumTreeNodes = 16;
constexpr uint64_t kHFSGrowthDivisor = 100;

}  // namespace

StatusCode DirectoryBuilderClass::FinalTreeSizes(RAMBTreeClass& tree, bool largeReserve, FinalTreeSize* out) {
  const BTreeControlBlock* control = nullptr;
  if (StatusCode status = GetTreeControlBlock(tree, &control); status != kNoErr) return status;
  const uint64_t z = control->nodeSize;
  const uint64_t b = BlockSize();
  if (z == 0 || b == 0) return kParamErr;
  const uint64_t perBlock = (b + z - 1) / z;
  if (perBlock > UINT32_MAX) return kParamErr;
  const uint64_t g = perBlock * z;
  // Node counts are u32, so every product below stays far inside 64 bits.
  const uint64_t inUse = control->totalNodes > control->freeNodes ? control->totalNodes - control->freeNodes : 0;
  const uint64_t nodes = uint64_t(control->treeDepth) + inUse + 2;
  out->minimumNodes = uint32_t(perBlock);
  if (mIsHFSPlus) {
    const uint64_t reserve = largeReserve && mLargeTreeReserve && control->leafRecords > kLargeTreeRecords
                                 ? z * kLargeTreeReserveNodes
                                 : z * (nodes / kReserveDivisor);
    out->initialSize = std::max({reserve, kMinimumTreeNodes * z, g});
    out->growSize = out->initialSize;
    out->separateBlocks = true;
    out->vmPages = true;
  } else {
    out->initialSize = std::max(z * nodes, g);
    out->growSize = out->initialSize / kHFSGrowthDivisor / (z * z);
    out->separateBlocks = false;
    out->vmPages = false;
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::CompactIntoFinalTrees() {
  struct Pair {
    RAMBTreeClass* working;
    RAMBTreeClass* target;
    bool largeReserve;
  };
  Pair pairs[3] = {{&mExtentsTree, &mFinalExtentsTree, false},
                   {&mCatalogTree, &mFinalCatalogTree, true},
                   {&mAttributesTree, &mFinalAttributesTree, true}};
  const size_t treeCount = mHasAttributesTree ? 3 : 2;

  // Every leaf record counts twice (renumbering and copying) and once more for the conversion of
  // a tree kept in host order.
  uint64_t steps = 0;
  for (size_t i = 0; i < treeCount; ++i) {
    const BTreeControlBlock* control = nullptr;
    if (GetTreeControlBlock(*pairs[i].working, &control) != kNoErr) continue;
    const uint64_t records = control->leafRecords;
    steps += 2 * records;
    if (pairs[i].working->GetNodeByteOrder() == kNodeByteOrderHost) steps += records;
  }
  RunLoopClock& clock = CurrentRunLoopClock();
  const double start = clock.PaceSeconds();
  ProgressSetDeterminate(1);
  ProgressBeginPhase(uint32_t(std::min<uint64_t>(steps, UINT32_MAX)), kCompactionStringList, kCompactionPhaseString);
  ProgressSetOperationString(kCompactionStringList, kCompactionOperationString);

  StatusCode status = kNoErr;
  for (size_t i = 0; i < treeCount && status == kNoErr; ++i) {
    FinalTreeSize size;
    status = FinalTreeSizes(*pairs[i].working, pairs[i].largeReserve, &size);
    if (status == kNoErr)
      status = CompactBTreeInto(pairs[i].working, pairs[i].target, size.minimumNodes, size.initialSize, size.growSize,
                                size.separateBlocks, size.vmPages, kNodeByteOrderDisk);
  }

  // The phase takes at least its minimum time, whatever its result.
  while (clock.PaceSeconds() - start < kMinimumCompactionSeconds)
    RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(kCompactionWaitSlice), true);
  ProgressCompletePhase(0);
  return status;
}
