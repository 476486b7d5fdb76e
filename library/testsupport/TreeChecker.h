// Checks every structural rule of a B-tree against its node file, independently of the path
// the engine took: key order inside and across nodes, sibling chains both ways at every level,
// index keys equal to their children's first keys, the allocation map equal to the nodes in
// use, and the header's counts. Also returns the leaf records in order.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MemoryTree.h"

namespace bwtest {

struct TreeRecord {
  std::string key;   // with its length field
  std::string data;
};

struct TreeReport {
  std::vector<std::string> problems;
  std::vector<TreeRecord> records;
  std::vector<std::vector<uint32_t>> levels;  // node numbers left to right, root level first
  uint32_t mapNodes = 0;
  bool ok() const { return problems.empty(); }
  std::string Describe() const;
};

// A copy of node n in host order (empty when it cannot be converted).
using HostNodeReader = std::function<std::vector<uint8_t>(uint32_t n)>;

// The tree must be open and flushed (the header node is compared with the control block).
TreeReport CheckTree(MemoryTree& tree);
TreeReport CheckTree(BTreeAbstractClass& tree, const HostNodeReader& hostNode);

}  // namespace bwtest
