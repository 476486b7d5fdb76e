/*
 * Builds an owner key as raw bytes and moves from such a key to a record near it in the map's
 * owner tree. The caller's key is replaced by the one found, so repeated steps walk through one
 * owner's extents.
 */
#include "volume/ExtentOwnerSteps.h"

#include <cstring>

#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"

void MakeOwnerKey(uint32_t fileID, uint8_t forkType, uint32_t startBlock, uint8_t* key) {
  if (!key) return;
  // Clearing the whole key first sets the pad byte beside the fork type to zero.
  std::memset(key, 0, ExtentOwnerMap::kOwnerKeySize);
  StoreU16(key, ExtentOwnerMap::kOwnerKeyLength);
  key[ExtentOwnerMap::kOwnerKeyFork] = forkType;
  std::memcpy(key + ExtentOwnerMap::kOwnerKeyID, &fileID, sizeof fileID);
  std::memcpy(key + ExtentOwnerMap::kOwnerKeyStart, &startBlock, sizeof startBlock);
}

StatusCode StepOwnerRecord(ExtentOwnerMap& map, int16_t position, uint32_t fileID, uint8_t* key, uint8_t* forkType,
                           uint32_t* startBlock) {
  if (!key) return kParamErr;
  if (map.OwnersNotIndexed() && fileID != 0) return kExtentMapInconsistentErr;
  RAMBTreeClass& tree = map.OwnerTree();
  // The search is made for the position it leaves in the tree: GetRecord below reads relative to
  // it.
  StatusCode status = tree.SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  // Not finding the key still leaves the position where it would go; steps go on from there.
  if (status != kNoErr && !(status == kBTRecordNotFoundErr && position != 0))
    return ExtentOwnerMap::TranslateTreeStatus(status);
  alignas(4) uint8_t found[ExtentOwnerMap::kOwnerKeySize] = {};
  alignas(4) uint8_t data[ExtentOwnerMap::kOwnerDataSize] = {};
  uint16_t size = 0;
  // From the insertion place, the record there is the first one after the key.
  const int16_t move = status == kBTRecordNotFoundErr && position > 0 ? int16_t(position - 1) : position;
  // After a missed search, position 1 becomes move 0 and 2 becomes 1, while -1 stays -1.
  status = tree.GetRecord(move, found, data, sizeof data, &size, nullptr, nullptr);
  if (status != kNoErr) return ExtentOwnerMap::TranslateTreeStatus(status);
  uint32_t owner = 0;
  std::memcpy(&owner, found + ExtentOwnerMap::kOwnerKeyID, sizeof owner);
  // The check comes before key is written, so a step that leaves the owner keeps the caller's key
  // unchanged.
  if (owner != fileID) return kExtentMapNotFoundErr;
  std::memcpy(key, found, sizeof found);
  if (forkType) *forkType = found[ExtentOwnerMap::kOwnerKeyFork];
  if (startBlock) std::memcpy(startBlock, found + ExtentOwnerMap::kOwnerKeyStart, sizeof *startBlock);
  return kNoErr;
}
