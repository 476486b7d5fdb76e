// The one interface through which every B-tree of the system is reached. This holds what the
// engine and the node checks rely on: the tree object hands out its FileControlBlock.
#pragma once
#include "BTreeTypes.h"

class BTreeAbstractClass {
 public:
  virtual ~BTreeAbstractClass() = default;

  // The tree's file state (its control block is null while no tree is open).
  virtual FileControlBlock* GetFCB() = 0;
};
