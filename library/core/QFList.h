// QFList: the library's general container, a doubly linked list of untyped item pointers with
// a change counter that makes running iterations restart, a cursor through which the item an
// iteration just returned can be removed without disturbing it, and an optional memory pool
// for its nodes. The list owns its nodes, never its items.
#pragma once
#include <cstdint>

#include "core/MemoryPool.h"
#include "core/StatusCodes.h"

struct QFListNode {
  QFListNode* mNextPtr;
  QFListNode* mPrevPtr;
  void* mItemPtr;
};

// Orders two items: negative, zero or positive.
using QFListCompareProc = int64_t (*)(const void* item1, const void* item2);

class QFList {
 public:
  QFList() = default;
  // Releases the nodes (the pool and everything taken from it at once, or each heap node);
  // the items are left to their owner.
  virtual ~QFList();
  QFList(const QFList&) = delete;
  QFList& operator=(const QFList&) = delete;

  // Takes nodes (and PoolAlloc blocks) from a pool of its own from now on. Only while the list
  // is empty: otherwise it logs the refusal and keeps heap nodes. A list that already has a
  // pool keeps it.
  void EnablePool(bool searchFromLast, bool useVMPages, int32_t pagesPerChunk);

  // 0, or kMemFullErr when no node could be had (the list unchanged).
  StatusCode InsertFirst(void* item);
  StatusCode Append(void* item);
  // The head's item, unlinked; null for an empty list.
  void* RemoveFirst();
  // Unlinks the first node holding exactly this pointer (the cursor's node when it holds it):
  // 1 when one was removed, 0 otherwise. Removing the item that the running iteration has just
  // returned leaves that iteration running; any other change makes iterations restart. Only
  // the iteration that returned the item may still be walking the list when it is removed so.
  int32_t RemoveItem(void* item);
  // Orders the nodes by their items: 0, kParamErr (no comparator), kMemFullErr (no memory; order
  // kept).
  StatusCode Sort(QFListCompareProc comparator);

  // From now on InsertFirstNewItem carves each item with its node from the pool's packed chunks
  // (no block header: the node and the item are all the memory it takes) whenever the pair fits
  // the pool's packed limit; a packed chunk goes back once every item carved from it has been
  // given back. Nothing else changes: PoolFree answers for such an item as for a shared block.
  // Without a pool it does nothing.
  void PackNewItems() { mPackNewItems = mPoolPtr != nullptr; }

  // Inserts at the head a new item of size bytes (8-byte aligned, not cleared) that shares one
  // pool block with its node, and returns it; null when the list has no pool or no memory (the
  // list unchanged). Removing it (RemoveFirst, RemoveItem) only unlinks it: the item stays
  // valid until PoolFree gives the block back, or until the pool goes.
  void* InsertFirstNewItem(uint32_t size);

  // A block that lives and dies with the list's pool; null when the list has no pool.
  void* PoolAlloc(uint32_t size, bool zeroed);
  // Gives such a block back, or the block of an item made by InsertFirstNewItem once it has been
  // removed: the pool's status (14 for a block that is not one in use, which includes such an
  // item while it is still in the list); 0 and nothing done when the list has no pool.
  StatusCode PoolFree(void* block);

  // Makes the first node holding exactly this pointer the cursor: true; false when no node
  // holds it (the cursor stays).
  bool SeekToItem(void* item);

  // The first item from the head for which predicate(item, context) is true, made the cursor;
  // null (cursor unchanged) when there is none.
  void* FindItem(bool (*predicate)(void* item, void* context), void* context);
  // Makes the tail node the cursor and returns it (null for an empty list).
  QFListNode* CursorToTail();
  // Inserts the item right before (before set) or right after every node that holds anchor:
  // 0 (also when no node holds it) or kMemFullErr when a node could not be had (the insertions
  // made until then stay).
  StatusCode InsertRelative(void* item, void* anchor, bool before);

  uint32_t Count() const { return mCount; }
  QFListNode* Head() const { return mHeadPtr; }
  QFListNode* Tail() const { return mTailPtr; }
  QFListNode* Cursor() const { return mCursorPtr; }
  int32_t ChangeCount() const { return mChangeCount; }
  MemoryPool* Pool() const { return mPoolPtr; }

 protected:
  friend class QFListIterator;

  QFListNode* NewNode(QFListNode* next, QFListNode* prev, void* item);
  // Links a new node before (before set) or after node; false without memory.
  bool LinkBeside(QFListNode* node, void* item, bool before);
  void LinkFirst(QFListNode* node);
  // Whether the node shares its pool block with its item (made by InsertFirstNewItem).
  bool SharesBlock(const QFListNode* node) const;
  void ReleaseNode(QFListNode* node);
  void Unlink(QFListNode* node);

  QFListNode* mHeadPtr = nullptr;
  QFListNode* mTailPtr = nullptr;
  uint32_t mCount = 0;
  QFListNode* mCursorPtr = nullptr;  // the node of the item the latest iterator step returned
  int32_t mChangeCount = 2;
  MemoryPool* mPoolPtr = nullptr;
  bool mPackNewItems = false;
};

// A position in a list, kept by the caller. Any change to the list other than removing the
// item just returned sends the iteration back to the head at its next step.
class QFListIterator {
 public:
  QFListIterator() = default;
  explicit QFListIterator(QFList* list) { Init(list); }

  // Binds to the list (null: the iterator yields nothing) at its head and clears its cursor.
  void Init(QFList* list);
  // The head's item (null for an empty or missing list); the next step goes on after it.
  void* First();
  // The next item, or null at the end; restarts from the head when the list has changed.
  void* Next();
  // Back to the head.
  void Reset();

 private:
  QFList* mListPtr = nullptr;
  QFListNode* mNextNodePtr = nullptr;
  int32_t mChangeCount = 0;
};
