// The small facts of an open tree and of its keys that walks and look-ups rest on.
#pragma once
#include <cstdint>

#include "btree/BTreeAbstractClass.h"

// The key's length field plus 2 (big keys) or plus 1.
uint32_t GetKeySize(const void* key, bool bigKeys);
// nodeSize and totalNodes of an open tree; 0 when there is none.
void GetBTreeNodeSize(BTreeAbstractClass* tree, uint32_t* nodeSize);
void GetBTreeTotalNodes(BTreeAbstractClass* tree, uint32_t* totalNodes);
