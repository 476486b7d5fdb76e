// A B-tree node as its bytes lie on disk (big-endian): the descriptor, the records its offset
// table gives when that table holds together, the key sizes of HFS and HFS Plus records, the
// child of an index record, and what a leaf record of each special file is about.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VolumeLayout.h"

namespace hfsfixture {

struct NodeRecord {
  uint32_t start = 0;  // first byte in the node
  uint32_t end = 0;    // one past the last byte (the next record's start or the free space)
};

struct ParsedNode {
  uint32_t fLink = 0, bLink = 0;
  int8_t kind = 0;
  uint8_t height = 0;
  std::vector<NodeRecord> records;
};

// The node when its kind is one of the four, its offset table lies inside the node with the
// first record at 14, every record after the one before it and the free space after the last;
// nothing otherwise. Keys are not looked at.
std::optional<ParsedNode> ParseNode(const std::vector<uint8_t>& node);

// The bytes a record's key takes (its length field included): HFS Plus 2 + key length, HFS
// 1 + key length rounded up to even.
uint32_t KeySize(const uint8_t* record, bool isHFSPlus);

// The child node of an index record whose key fits (0 when it does not).
uint32_t IndexChild(const std::vector<uint8_t>& node, const NodeRecord& record, bool isHFSPlus);

// What a leaf record of a tree file is, as the damage report names it: "cnid 34 file",
// "cnid 16 folder-thread", "extents cnid 21 fork data start 8", "attribute cnid 22"; an
// unreadable record as "record of node N at byte B".
std::string DescribeLeafRecord(TreeFile file, const std::vector<uint8_t>& node, const NodeRecord& record,
                               bool isHFSPlus, uint32_t nodeNumber);

// The header node's fields (node 0's header record).
struct TreeHeader {
  uint16_t depth = 0;
  uint32_t rootNode = 0, leafRecords = 0, firstLeaf = 0, lastLeaf = 0;
  uint16_t nodeSize = 0;
  uint32_t totalNodes = 0;
};
TreeHeader ReadTreeHeader(const std::vector<uint8_t>& headerNode);

}  // namespace hfsfixture
