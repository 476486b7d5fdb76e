// Part of CatNodeScavengerClass: where the root folder record lies.
// Where the root folder record's Finder flags lie on the disk: a descent from the catalog's
// root node to the root folder's record, visiting each node at most once.
#include "CatNodeScavengerClass.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"

// Walks down from the header's root node with a key of parent ID 1 and an empty name, which sorts
// ahead of the root folder's own record. Any failed check ends the search and leaves
// mRootFinderFlagsPosition as it was. Every node that was looked up successfully is unpinned on
// each way out.
void CatNodeScavengerClass::LocateRootFolderRecord() {
  uint8_t searchKey[8] = {};
  if (mHFSPlus) {
    // The length 6 covers the 4-byte parent ID and the 2-byte name length; in the HFS key below it
    // covers a reserved byte, the parent ID and a 1-byte name length.
    StoreU16(searchKey + hfskey::kPlusCatKeyLength, 6);
    StoreU32(searchKey + hfskey::kPlusCatParentID, hfsid::kRootParentID);
  } else {
    searchKey[hfskey::kHFSCatKeyLength] = 6;
    StoreU32(searchKey + hfskey::kHFSCatParentID, hfsid::kRootParentID);
  }
  uint32_t current = HeaderRootNode();
  while (current != 0 && current < mTotalNodeCount) {
    uint8_t* node = nullptr;
    bool partial = false;
    if (LookUpNode(current, &node, &partial) != kNoErr) return;
    const int32_t flags = mNodeCache.GetBlockTag(node);
    // The visited mark ends the descent if damaged child pointers lead back to a node already
    // passed.
    if (partial || (flags & kNodeDescriptorValid) == 0 || (flags & kNodeRootSearchVisited) != 0) {
      UnpinNode(node);
      return;
    }
    mNodeCache.SetBlockTag(node, flags | kNodeRootSearchVisited);
    uint32_t index = 0;
    bool searched = false;
    uint32_t next = 0;
    if (IsLeafNode(node, true)) {
      if (!SearchNode(node, searchKey, &index, &searched) && index > 0) --index;
      const uint8_t* data = nullptr;
      uint32_t dataLength = 0;
      uint32_t start = 0, end = 0;
      if (CheckLeafRecord(node, index, &data, &dataLength) == kNoErr &&
          GetRecordBounds(node, index, MinLeafRecordSize(), &start, &end) == kNoErr) {
        const uint8_t* key = node + start;
        // Measured up to the data, so it includes the key's length field and any padding.
        const uint32_t keySize = uint32_t(data - key);
        const bool folder = mHFSPlus ? int16_t(LoadU16(data)) == hfspluscat::kFolderRecord
                                     : LoadU16(data) == hfscat::kFolderRecord;
        const uint32_t folderID = LoadU32(data + (mHFSPlus ? hfspluscat::kFolderID : hfscat::kFolderID));
        const uint32_t parent = LoadU32(key + (mHFSPlus ? hfskey::kPlusCatParentID : hfskey::kHFSCatParentID));
        if (folder && folderID == hfsid::kRootFolderID && parent == hfsid::kRootParentID) {
          // The flags lie 56 bytes into an HFS Plus folder record and 30 into an HFS one. With the
          // node at sector 1000, the record at 14 and a 20-byte key, the position is 512000 + 14 +
          // 20 + 56 = 512090.
          const uint32_t flagsOffset = start + keySize + (mHFSPlus ? 56 : 30);
          const uint64_t sector = mNodeCache.DiskSectorOfBlock(current);
          if (sector != ~uint64_t{0}) mRootFinderFlagsPosition = sector * 512 + flagsOffset;
        }
      }
      UnpinNode(node);
      return;
    }
    if (IsIndexNode(node, true)) {
      // Without an exact match, the step back selects the child whose range would hold the key.
      if (!SearchNode(node, searchKey, &index, &searched) && index > 0) --index;
      uint32_t child = 0;
      if (CheckIndexRecord(node, index, &child) == kNoErr) next = child;
    }
    UnpinNode(node);
    // Still 0 if the node is neither leaf nor index or its child record fails the check, which
    // ends the loop.
    current = next;
  }
}
