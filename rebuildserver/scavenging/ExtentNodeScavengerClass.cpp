// The extents overflow file's node scavenger: its geometry, key order and record rules on top
// of the shared scan, harvest and salvage walk.
#include "ExtentNodeScavengerClass.h"

#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "names/KeyOrder.h"

namespace {
// Adapts the generic B-tree node scavenger to extents records by answering its virtual slots. Init
// must come first, since it fixes the volume kind that selects key sizes, key order and record
// rules. Nodes pass through RepairNode, then index and leaf records are checked in host order
// against the extent rules; harvesting is handed back to the base class. Salvage takes the other
// path: SalvageRecordAt works on bytes still in disk order and returns a converted copy with its
// repair flags.
constexpr uint32_t kExtentsLogIdentifier = hfsid::kExtentsFileID;
}  // namespace

StatusCode ExtentNodeScavengerClass::Init(uint32_t volumeBlockCount, uint32_t allocationBlockSize,
                                          uint64_t cacheBudget, DiskFileIOClass* extentsFile, uint64_t fileSize,
                                          bool isHFSPlus) {
  // Set before the base Init, so that a slot called from there already answers for the right
  // volume kind.
  mHFSPlus = isHFSPlus;
  const StatusCode err = BTreeNodeScavengerClass::Init(volumeBlockCount, allocationBlockSize, cacheBudget,
                                                       extentsFile, fileSize, isHFSPlus ? 4096 : 512, 512,
                                                       !isHFSPlus, isHFSPlus ? 2 : 0, kExtentsLogIdentifier);
  // Runs even when the base Init failed; the caller still gets that earlier status.
  SetProbeAllSizes(isHFSPlus);
  return err;
}

// Sets no rule for the node as a whole: records are judged one at a time by CheckIndexRecord and
// CheckLeafRecord.
bool ExtentNodeScavengerClass::CheckNodeRecords(const uint8_t*, uint32_t, uint32_t) { return true; }

KeyCompareProc ExtentNodeScavengerClass::GetKeyCompare() {
  return mHFSPlus ? CompareHFSPlusExtentKeys : CompareHFSExtentKeys;
}

void ExtentNodeScavengerClass::HarvestRecords(bool chainIntact, bool chainAndCountIntact) {
  HarvestTaggedRecords(chainIntact, chainAndCountIntact);
}

bool ExtentNodeScavengerClass::SalvageLeafRecords(const uint8_t* node, bool descriptorValid, uint32_t startIndex,
                                                  QFList* salvage, QFList* secondarySalvage, QFList* primary,
                                                  QFList* secondary, uint32_t* recovered) {
  return SalvageWalk(node, descriptorValid, startIndex, salvage, secondarySalvage, primary, secondary, recovered);
}

StatusCode ExtentNodeScavengerClass::CheckIndexRecord(const uint8_t* node, uint32_t index, uint32_t* child) {
  uint32_t start = 0, end = 0;
  StatusCode err = GetRecordBounds(node, index, IndexRecordSize(), &start, &end);
  if (err != kNoErr) return err;
  uint16_t keySize = 0;
  err = CheckExtentKey(RuleVolume(), node + start, end - start, &keySize);
  if (err != kNoErr) return err;
  // An index record is exactly a key and a 4-byte child number: 12 + 4 = 16 bytes on HFS Plus, 8 +
  // 4 = 12 on HFS.
  if (end - start != uint32_t(keySize) + 4) return kScavRecordOffsets;
  *child = LoadU32(node + start + keySize);
  // Node 0 is the tree's header node, so it can be no child. child has already been written when
  // this fails, so callers must go by the status.
  if (*child == 0 || *child >= mTotalNodeCount) return kScavBadChildPointer;
  return kNoErr;
}

StatusCode ExtentNodeScavengerClass::CheckLeafRecord(const uint8_t* node, uint32_t index, const uint8_t** data,
                                                     uint32_t* dataLength) {
  uint32_t start = 0, end = 0;
  StatusCode err = GetRecordBounds(node, index, MinLeafRecordSize(), &start, &end);
  if (err != kNoErr) return err;
  const uint8_t* recordData = nullptr;
  err = CheckExtentRecord(RuleVolume(), node + start, end - start, &recordData);
  if (err != kNoErr) return err;
  if (data) *data = recordData;
  // The fixed size is exact here, because CheckExtentRecord refuses data of any other length. Both
  // outputs are optional and stay untouched on failure.
  if (dataLength) *dataLength = ExtentDataSize(mHFSPlus);
  return kNoErr;
}

bool ExtentNodeScavengerClass::ClassifyRecord(const uint8_t*, uint32_t, QFList*, QFList*, QFList*, QFList*,
                                              uint16_t, int32_t* listChoice) {
  *listChoice = 1;
  return true;
}

StatusCode ExtentNodeScavengerClass::RepairNode(uint8_t* node, uint32_t nodeCount, uint32_t heightLimit,
                                                uint32_t nodeSize, bool validate, bool asHeader, bool asIndex,
                                                bool asLeaf) {
  return SwapBTreeNode(node, mHFSPlus, kExtentsLogIdentifier, nodeCount, heightLimit, nodeSize, validate, false,
                       asHeader, asIndex, asLeaf, false);
}

bool ExtentNodeScavengerClass::SalvageRecordAt(const uint8_t* bytes, uint32_t lengthGuess, uint32_t room, bool,
                                               SalvagedRecord* record) {
  SalvagedExtentRecord found;
  if (!SalvageExtentRecord(RuleVolume(), bytes, lengthGuess, room, &found)) return false;
  record->key.assign(found.key, found.key + found.keyLength);
  record->data.assign(found.data, found.data + found.dataLength);
  // Counts the standard record size, whatever lengthGuess was: 12 + 64 = 76 bytes on HFS Plus, 8 +
  // 12 = 20 on HFS.
  record->consumed = uint32_t(found.keyLength) + found.dataLength;
  record->repairFlags = found.repairFlags;
  return true;
}

// Trimmed and key-mended records share the list with whole ones; only their repairFlags tell them
// apart.
int32_t ExtentNodeScavengerClass::ChooseSalvageList(const SalvagedRecord&, QFList*, QFList*, QFList*, QFList*) {
  return 1;
}
