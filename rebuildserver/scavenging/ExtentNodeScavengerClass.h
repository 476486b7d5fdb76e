// ExtentNodeScavengerClass: the node scavenger of the extents overflow file (file ID 3) of
// HFS, HFS Plus and HFSX volumes. Every record it harvests goes to its primary list, every
// record it salvages to its salvage list.
#pragma once
#include <cstdint>

#include "BTreeNodeScavengerClass.h"
#include "ExtentRecordRules.h"

class ExtentNodeScavengerClass : public BTreeNodeScavengerClass {
 public:
  ExtentNodeScavengerClass() = default;
  ~ExtentNodeScavengerClass() override = default;

  // HFS Plus: 4096-byte nodes by default, every size from 512 probed when the header's size
  // is unusable; HFS: 512-byte nodes, never probed.
  StatusCode Init(uint32_t volumeBlockCount, uint32_t allocationBlockSize, uint64_t cacheBudget,
                  DiskFileIOClass* extentsFile, uint64_t fileSize, bool isHFSPlus);

  bool IsHFSPlus() const { return mHFSPlus; }

  // Slots.
  bool CheckNodeRecords(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount) override;
  KeyCompareProc GetKeyCompare() override;
  void NodesLoaded() override {}
  void LeafChainWalked() override {}
  void HarvestRecords(bool chainIntact, bool chainAndCountIntact) override;
  bool SalvageLeafRecords(const uint8_t* node, bool descriptorValid, uint32_t startIndex, QFList* salvage,
                          QFList* secondarySalvage, QFList* primary, QFList* secondary,
                          uint32_t* recovered) override;
  uint32_t MinIndexKeySize() override { return ExtentKeySize(mHFSPlus); }
  uint32_t MinLeafKeySize() override { return ExtentKeySize(mHFSPlus); }
  uint32_t MaxKeySize() override { return ExtentKeySize(mHFSPlus); }
  uint32_t MinDataSize() override { return ExtentDataSize(mHFSPlus); }
  StatusCode CheckIndexRecord(const uint8_t* node, uint32_t index, uint32_t* child) override;
  StatusCode CheckLeafRecord(const uint8_t* node, uint32_t index, const uint8_t** data,
                             uint32_t* dataLength) override;
  bool ClassifyRecord(const uint8_t* record, uint32_t length, QFList* listA, QFList* listB, QFList* listC,
                      QFList* listD, uint16_t level, int32_t* listChoice) override;
  StatusCode RepairNode(uint8_t* node, uint32_t nodeCount, uint32_t heightLimit, uint32_t nodeSize,
                        bool validate, bool asHeader, bool asIndex, bool asLeaf) override;

  // The rules with this volume's geometry.
  ExtentRuleVolume RuleVolume() const { return {mHFSPlus, mVolumeBlockCount, mAllocationBlockSize}; }

 protected:
  bool SalvageRecordAt(const uint8_t* bytes, uint32_t lengthGuess, uint32_t room, bool withLists,
                       SalvagedRecord* record) override;
  int32_t ChooseSalvageList(const SalvagedRecord& record, QFList* salvage, QFList* secondarySalvage,
                            QFList* primary, QFList* secondary) override;

 private:
  bool mHFSPlus = true;
};
