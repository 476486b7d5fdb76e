// The B-tree engine: one kind of B+ tree for every ordered index, on disk and in memory, with
// the node format of HFS and HFS Plus special files. Tree objects (BTreeAbstractClass) own a
// FileControlBlock and supply the storage procedures; the engine holds no node between calls.
// Every operation returns a status (BTreeStatus.h) and never throws. This header gathers the
// engine's public operations, each declared beside its source: files (BTreeFile.h), search and
// iteration (BTreeSearch.h), insert and replace (BTreeInsert.h), delete (BTreeDelete.h) and the
// highest used node (BTreeAllocation.h).
#pragma once

#include "btree/BTreeAllocation.h"
#include "btree/BTreeDelete.h"
#include "btree/BTreeFile.h"
#include "btree/BTreeInsert.h"
#include "btree/BTreeSearch.h"
