// CNIDSet: a set of 32-bit IDs (catalog node IDs or inode numbers) kept in an in-memory B-tree,
// for the directory comparison and the file walks that must visit each folder once.
#pragma once
#include <cstdint>

#include "btree/RAMBTreeClass.h"
#include "core/StatusCodes.h"

class CNIDSet {
 public:
  CNIDSet() = default;
  // Closes the tree and frees its storage.
  ~CNIDSet();
  CNIDSet(const CNIDSet&) = delete;
  CNIDSet& operator=(const CNIDSet&) = delete;

  // Creates the tree (an existing content is dropped); the set is open on success.
  StatusCode Create();
  // An ID already present counts as success; kParamErr when the set is not open.
  StatusCode Add(uint32_t id);
  // *present tells whether the ID is in the set (an absent ID is not an error). Any other tree
  // failure is logged and returned with *present false; kParamErr when not open or without output.
  StatusCode Contains(uint32_t id, bool* present);

 private:
  RAMBTreeClass mTree;
  bool mOpen = false;
};
