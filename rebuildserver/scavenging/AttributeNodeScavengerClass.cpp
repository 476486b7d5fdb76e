// The attributes file's node scavenger: its geometry, key order and record rules on top of the
// shared scan, harvest and salvage walk.
#include "AttributeNodeScavengerClass.h"

#include <new>

#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "names/KeyOrder.h"

namespace {
// Fits the attributes file into the shared node scavenger: the base class drives the scan, and the
// methods here answer its questions about keys, records and lists. The verdicts come from the
// attribute record rules, which each caller hands a fresh RuleVolume. Init must run first, since
// it passes the volume geometry and file to the base. Records found whole and records salvaged
// from damage are both sorted by ListOfType, so the two routes agree on which list a kind belongs
// to. Salvage also shares one scratch buffer, kept from call to call.
constexpr uint32_t kAttributesLogIdentifier = hfsid::kAttributesFileID;

// 1 for the data kinds (inline and fork data), 2 for extents, 0 for anything else.
int32_t ListOfType(uint32_t type) {
  if (type == hfsplusattr::kInlineDataRecord || type == hfsplusattr::kForkDataRecord) return 1;
  if (type == hfsplusattr::kExtentsRecord) return 2;
  return 0;
}
}  // namespace

StatusCode AttributeNodeScavengerClass::Init(uint32_t volumeBlockCount, uint32_t allocationBlockSize,
                                             uint64_t cacheBudget, DiskFileIOClass* attributesFile,
                                             uint64_t fileSize) {
  // Clears what an earlier run may have left, so that one object can be initialised again for
  // another file.
  mAllocationFlag = 0;
  mScratch.clear();
  return BTreeNodeScavengerClass::Init(volumeBlockCount, allocationBlockSize, cacheBudget, attributesFile, fileSize,
                                       8192, 4096, false, 6, kAttributesLogIdentifier);
}

// The node size matters through the inline limit: 8192-byte nodes allow 3802 bytes of inline data,
// 4096-byte nodes only 1754.
AttributeRuleVolume AttributeNodeScavengerClass::RuleVolume() const {
  // Worked out from the node size in force each time: probing changes it.
  return {mVolumeBlockCount, mAllocationBlockSize, MaxInlineAttributeSize(mNodeSize)};
}

// Accepts every node as a whole; records are judged one at a time by CheckIndexRecord and
// CheckLeafRecord.
bool AttributeNodeScavengerClass::CheckNodeRecords(const uint8_t*, uint32_t, uint32_t) { return true; }

KeyCompareProc AttributeNodeScavengerClass::GetKeyCompare() { return CompareAttributeKeys; }

void AttributeNodeScavengerClass::HarvestRecords(bool chainIntact, bool chainAndCountIntact) {
  HarvestTaggedRecords(chainIntact, chainAndCountIntact);
}

bool AttributeNodeScavengerClass::SalvageLeafRecords(const uint8_t* node, bool descriptorValid,
                                                     uint32_t startIndex, QFList* salvage, QFList* secondarySalvage,
                                                     QFList* primary, QFList* secondary, uint32_t* recovered) {
  return SalvageWalk(node, descriptorValid, startIndex, salvage, secondarySalvage, primary, secondary, recovered);
}

// An index record is a key followed by exactly one 4-byte child node number, in host order. A
// three-unit name gives a 20-byte key, so the record must span 24 bytes.
StatusCode AttributeNodeScavengerClass::CheckIndexRecord(const uint8_t* node, uint32_t index, uint32_t* child) {
  uint32_t start = 0, end = 0;
  StatusCode err = GetRecordBounds(node, index, IndexRecordSize(), &start, &end);
  if (err != kNoErr) return err;
  uint16_t keySize = 0;
  err = CheckAttrKey(RuleVolume(), node + start, end - start, &keySize);
  if (err != kNoErr) return err;
  if (end - start != uint32_t(keySize) + 4) return kScavRecordOffsets;
  *child = LoadU32(node + start + keySize);
  // Node 0 is the B-tree's header node and can't be a child. The number is already stored in
  // *child when this fails, so a caller must go by the status.
  if (*child == 0 || *child >= mTotalNodeCount) return kScavBadChildPointer;
  return kNoErr;
}

// On success *data points into the node itself, so it lasts no longer than the node's buffer.
StatusCode AttributeNodeScavengerClass::CheckLeafRecord(const uint8_t* node, uint32_t index, const uint8_t** data,
                                                        uint32_t* dataLength) {
  uint32_t start = 0, end = 0;
  StatusCode err = GetRecordBounds(node, index, MinLeafRecordSize(), &start, &end);
  if (err != kNoErr) return err;
  return CheckAttrRecord(RuleVolume(), node + start, end - start, data, dataLength);
}

// Runs the full record check again before choosing; on false *listChoice is left as it was.
bool AttributeNodeScavengerClass::ClassifyRecord(const uint8_t* record, uint32_t length, QFList*, QFList*, QFList*,
                                                 QFList*, uint16_t, int32_t* listChoice) {
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  if (CheckAttrRecord(RuleVolume(), record, length, &data, &dataLength) != kNoErr) return false;
  const int32_t list = ListOfType(AttrRecordType(data, dataLength));
  if (list == 0) return false;
  *listChoice = list;
  return true;
}

StatusCode AttributeNodeScavengerClass::RepairNode(uint8_t* node, uint32_t nodeCount, uint32_t heightLimit,
                                                   uint32_t nodeSize, bool validate, bool asHeader, bool asIndex,
                                                   bool asLeaf) {
  return SwapBTreeNode(node, true, kAttributesLogIdentifier, nodeCount, heightLimit, nodeSize, validate, false,
                       asHeader, asIndex, asLeaf, false);
}

bool AttributeNodeScavengerClass::SalvageRecordAt(const uint8_t* bytes, uint32_t lengthGuess, uint32_t room, bool,
                                                  SalvagedRecord* record) {
  // The salvage works on a scratch copy of up to one node; without one it recovers nothing.
  if (mScratch.size() < mNodeSize) {
    try {
      mScratch.assign(mNodeSize, 0);
    } catch (const std::bad_alloc&) {
      mScratch.clear();
      return false;
    }
  }
  SalvagedAttrRecord found;
  if (!SalvageAttrRecord(RuleVolume(), bytes, lengthGuess, room, &mScratch, &found)) return false;
  // The sizes must be added up before the moves below empty the two vectors. A 20-byte key with 30
  // bytes of data consumes 50.
  record->consumed = uint32_t(found.key.size() + found.data.size());
  record->key = std::move(found.key);
  record->data = std::move(found.data);
  record->repairFlags = found.repairFlags;
  return true;
}

// Salvaged data is already in host order, so its type word can be read directly; the lists passed
// in play no part.
int32_t AttributeNodeScavengerClass::ChooseSalvageList(const SalvagedRecord& record, QFList*, QFList*, QFList*,
                                                       QFList*) {
  return ListOfType(AttrRecordType(record.data.data(), uint32_t(record.data.size())));
}
