// A walk over every leaf record of a B-tree from the first, bounded for damaged trees: a leaf
// chain that leads back to a node already passed would otherwise be walked for ever. The walk
// counts the moves from one leaf node to another; an intact chain makes fewer than the tree
// has nodes (plus one for each time the walk is resumed after a change), so more end the walk
// with kBTInvalidNodeErr. It also counts the records it hands out, which cannot be more than
// the tree's nodes can hold; and the iteration beneath it refuses a record whose key is not
// above the last one.
#pragma once
#include <cstdint>

#include "btree/BTreeAbstractClass.h"
#include "btree/BTreeTypes.h"

class LeafRecordWalk {
 public:
  // Room for any key a tree hands out, with its length field.
  static constexpr uint32_t kKeyBufferSize = kBTreeMaxKeyBufferSize;

  explicit LeafRecordWalk(BTreeAbstractClass* tree) : mTreePtr(tree) {}

  // The first record of the tree, then the one after each. key receives the record's key
  // (kKeyBufferSize bytes), data up to bufferSize bytes of its data, *dataSize its full size.
  // kBTRecordNotFoundErr past the last record (or in an empty tree); kBTInvalidNodeErr when the
  // chain loops, a key is out of order or more records come than the tree can hold; the tree's
  // status.
  StatusCode First(void* key, void* data, uint16_t bufferSize, uint16_t* dataSize);
  StatusCode Next(void* key, void* data, uint16_t bufferSize, uint16_t* dataSize);
  // After the tree was changed: makes the record with this key the position, so that Next
  // delivers the record after it. The search's status.
  StatusCode ResumeAfter(const void* key);
  // Starts a walk at a key, with the bounds of a walk from the first record: Next delivers the
  // first record above the key (the record with the key itself when it is not in the tree is
  // none, so the first one after where it would be). 0 when the key was found,
  // kBTRecordNotFoundErr when not (the walk may still go on), the tree's other statuses.
  StatusCode StartAfter(const void* key);

 private:
  // A new walk may take as many moves as the tree has nodes and as many records as they hold.
  void ResetLimits();
  StatusCode Deliver(StatusCode status, uint32_t node);

  BTreeAbstractClass* mTreePtr;
  uint32_t mNode = 0;
  uint64_t mMoves = 0;
  uint64_t mMoveLimit = 0;
  uint64_t mRecords = 0;
  uint64_t mRecordLimit = 0;
};
