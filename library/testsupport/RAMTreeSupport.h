// Helpers of the tests on in-memory trees and their maintenance: keys of the ID layout as
// byte strings, record operations through the class interface, a whole-tree walk, the
// structural check over a tree's storage, and a progress updater that counts and cancels.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "btree/BTreeControlBlock.h"
#include "MemoryTree.h"
#include "core/ProgressUpdater.h"
#include "btree/RAMBTreeClass.h"
#include "TreeChecker.h"

namespace bwtest {

// A key of the ID layout (see MemoryTree.h) with its length field, ready for the class interface.
std::string IDKeyBytes(bool bigKeys, uint32_t id, uint32_t filler = 0);
// Data of a record derived from the ID and a version: size bytes rounded down to even (the
// format keeps every record at an even size).
std::string RecordData(uint32_t id, uint32_t version, uint32_t size);

// An in-memory tree of ID keys (big keys, maximum key length 40, variable index keys).
struct StorageOptions {
  uint64_t initialSize = 0;
  uint64_t growSize = 0;
  bool separateBlocks = false;
  bool vmPages = false;
  bool truncateWhileDeleting = false;
  uint32_t minNodes = 0;
};
StatusCode CreateIDTree(RAMBTreeClass& tree, uint32_t nodeSize, uint32_t initialNodes,
                        const StorageOptions& options, NodeCheckProc nodeCheck = NodeCheckWithoutRecords);

// Through the class interface of any tree of ID keys (big keys).
StatusCode InsertID(BTreeAbstractClass& tree, uint32_t id, const std::string& data, uint32_t filler = 0);
StatusCode ReplaceID(BTreeAbstractClass& tree, uint32_t id, const std::string& data, uint32_t filler = 0);
StatusCode DeleteID(BTreeAbstractClass& tree, uint32_t id, uint32_t filler = 0);

// Every record from the first to the last through GetRecord; the walk must end with kBTRecordNotFoundErr.
std::vector<TreeRecord> WalkForward(BTreeAbstractClass& tree);
std::vector<TreeRecord> WalkBackward(BTreeAbstractClass& tree);

// Node n of the tree's storage, converted to host order when stored in disk order.
std::vector<uint8_t> HostNodeOf(RAMBTreeClass& tree, uint32_t n);
// The node file as stored (fcbEOF bytes).
std::string StoredBytes(RAMBTreeClass& tree);
TreeReport CheckRAMTree(RAMBTreeClass& tree);

// A progress updater that counts steps and polls and can cancel after a number of polls.
class CountingProgress : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t count) override { steps += count; }
  void SetDeterminate(uint8_t) override {}
  void Idle() override { ++idles; }
  bool IsCancelRequested() override {
    ++polls;
    return cancelAfterPolls >= 0 && polls > cancelAfterPolls;
  }
  uint64_t steps = 0;
  int idles = 0;
  int polls = 0;
  int cancelAfterPolls = -1;  // -1: never
};

}  // namespace bwtest
