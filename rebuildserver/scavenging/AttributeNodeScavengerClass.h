// AttributeNodeScavengerClass: the node scavenger of the attributes file (file ID 8) of HFS
// Plus and HFSX volumes. Inline-data and fork-data records go to its primary list, extents
// records to its secondary list; salvaged records are split the same way between its two
// salvage lists.
#pragma once
#include <cstdint>
#include <vector>

#include "AttributeRecordRules.h"
#include "BTreeNodeScavengerClass.h"

class AttributeNodeScavengerClass : public BTreeNodeScavengerClass {
 public:
  AttributeNodeScavengerClass() = default;
  ~AttributeNodeScavengerClass() override = default;

  StatusCode Init(uint32_t volumeBlockCount, uint32_t allocationBlockSize, uint64_t cacheBudget,
                  DiskFileIOClass* attributesFile, uint64_t fileSize);

  // Reported by the stage; no rule of this scavenger sets it.
  bool HoldsAllocation() const { return mAllocationFlag != 0; }

  // Slots.
  bool CheckNodeRecords(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount) override;
  KeyCompareProc GetKeyCompare() override;
  void NodesLoaded() override {}
  void LeafChainWalked() override {}
  void HarvestRecords(bool chainIntact, bool chainAndCountIntact) override;
  bool SalvageLeafRecords(const uint8_t* node, bool descriptorValid, uint32_t startIndex, QFList* salvage,
                          QFList* secondarySalvage, QFList* primary, QFList* secondary,
                          uint32_t* recovered) override;
  uint32_t MinIndexKeySize() override { return 16; }
  uint32_t MinLeafKeySize() override { return 16; }
  uint32_t MaxKeySize() override { return 268; }
  uint32_t MinDataSize() override { return 16; }
  StatusCode CheckIndexRecord(const uint8_t* node, uint32_t index, uint32_t* child) override;
  StatusCode CheckLeafRecord(const uint8_t* node, uint32_t index, const uint8_t** data,
                             uint32_t* dataLength) override;
  bool ClassifyRecord(const uint8_t* record, uint32_t length, QFList* listA, QFList* listB, QFList* listC,
                      QFList* listD, uint16_t level, int32_t* listChoice) override;
  StatusCode RepairNode(uint8_t* node, uint32_t nodeCount, uint32_t heightLimit, uint32_t nodeSize,
                        bool validate, bool asHeader, bool asIndex, bool asLeaf) override;

  // The rules with this volume's geometry and the node size in force.
  AttributeRuleVolume RuleVolume() const;

 protected:
  bool SalvageRecordAt(const uint8_t* bytes, uint32_t lengthGuess, uint32_t room, bool withLists,
                       SalvagedRecord* record) override;
  int32_t ChooseSalvageList(const SalvagedRecord& record, QFList* salvage, QFList* secondarySalvage,
                            QFList* primary, QFList* secondary) override;

 private:
  uint8_t mAllocationFlag = 0;
  // One node of scratch for the per-record salvage; empty when it could not be had.
  std::vector<uint8_t> mScratch;
};
