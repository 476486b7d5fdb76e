// The list, its iterator and its sort.
#include "core/QFList.h"

#include <cstdlib>
#include <new>

#include "core/Log.h"

QFList::~QFList() {
  mChangeCount = 0;
  mCursorPtr = nullptr;
  if (mPoolPtr) {
    delete mPoolPtr;  // every node came from the pool: all go at once
    mPoolPtr = nullptr;
  } else {
    QFListNode* node = mHeadPtr;
    while (node) {
      QFListNode* next = node->mNextPtr;
      std::free(node);
      node = next;
    }
  }
  mHeadPtr = mTailPtr = nullptr;
  mCount = 0;
}

void QFList::EnablePool(bool searchFromLast, bool useVMPages, int32_t pagesPerChunk) {
  if (mCount != 0) {
    WriteLogMessage("Can't turn on pool use after list has been used.");
    return;
  }
  if (mPoolPtr) return;
  auto* pool = new (std::nothrow) MemoryPool;
  if (!pool) return;
  pool->Init(useVMPages, pagesPerChunk, searchFromLast);
  mPoolPtr = pool;
}

bool QFList::SeekToItem(void* item) {
  for (QFListNode* node = mHeadPtr; node; node = node->mNextPtr) {
    if (node->mItemPtr == item) {
      mCursorPtr = node;
      return true;
    }
  }
  return false;
}

void* QFList::FindItem(bool (*predicate)(void* item, void* context), void* context) {
  if (!predicate) return nullptr;
  for (QFListNode* node = mHeadPtr; node; node = node->mNextPtr) {
    if (predicate(node->mItemPtr, context)) {
      mCursorPtr = node;
      return node->mItemPtr;
    }
  }
  return nullptr;
}

QFListNode* QFList::CursorToTail() {
  mCursorPtr = mTailPtr;
  return mTailPtr;
}

bool QFList::LinkBeside(QFListNode* node, void* item, bool before) {
  QFListNode* added = before ? NewNode(node, node->mPrevPtr, item) : NewNode(node->mNextPtr, node, item);
  if (!added) return false;
  if (before) {
    if (node->mPrevPtr) {
      node->mPrevPtr->mNextPtr = added;
    } else {
      mHeadPtr = added;
    }
    node->mPrevPtr = added;
  } else {
    if (node->mNextPtr) {
      node->mNextPtr->mPrevPtr = added;
    } else {
      mTailPtr = added;
    }
    node->mNextPtr = added;
  }
  ++mCount;
  return true;
}

StatusCode QFList::InsertRelative(void* item, void* anchor, bool before) {
  StatusCode status = kNoErr;
  for (QFListNode* node = mHeadPtr; node; node = node->mNextPtr) {
    if (node->mItemPtr != anchor) continue;
    if (!LinkBeside(node, item, before)) {
      status = kMemFullErr;
      break;
    }
    // Step over the node just added after the anchor: it is not an anchor of its own even
    // when item and anchor are the same pointer.
    if (!before) node = node->mNextPtr;
  }
  ++mChangeCount;
  return status;
}

QFListNode* QFList::NewNode(QFListNode* next, QFListNode* prev, void* item) {
  // Every field is written below: the memory needs no clearing first.
  void* memory = mPoolPtr ? mPoolPtr->Allocate(sizeof(QFListNode)) : std::malloc(sizeof(QFListNode));
  if (!memory) return nullptr;
  return new (memory) QFListNode{next, prev, item};
}

namespace {

// An item made by InsertFirstNewItem follows its node in the same pool block.
constexpr uint32_t kSharedItemOffset = (sizeof(QFListNode) + 7) / 8 * 8;

uint8_t* SharedItemOf(QFListNode* node) { return reinterpret_cast<uint8_t*>(node) + kSharedItemOffset; }

}  // namespace

bool QFList::SharesBlock(const QFListNode* node) const {
  return mPoolPtr && node->mItemPtr == reinterpret_cast<const uint8_t*>(node) + kSharedItemOffset;
}

void QFList::ReleaseNode(QFListNode* node) {
  if (SharesBlock(node)) {
    // The item lives on in the block until PoolFree: the node, linked to itself, marks the block
    // as one whose item has left the list (a node in the list never links to itself).
    node->mNextPtr = node;
    node->mPrevPtr = node;
    return;
  }
  node->mNextPtr = nullptr;
  node->mPrevPtr = nullptr;
  node->mItemPtr = nullptr;
  if (mPoolPtr) {
    mPoolPtr->Free(node);
  } else {
    std::free(node);
  }
}

void QFList::Unlink(QFListNode* node) {
  if (node->mPrevPtr) {
    node->mPrevPtr->mNextPtr = node->mNextPtr;
  } else {
    mHeadPtr = node->mNextPtr;
  }
  if (node->mNextPtr) {
    node->mNextPtr->mPrevPtr = node->mPrevPtr;
  } else {
    mTailPtr = node->mPrevPtr;
  }
  --mCount;
}

void QFList::LinkFirst(QFListNode* node) {
  if (mHeadPtr) {
    mHeadPtr->mPrevPtr = node;
  } else {
    mTailPtr = node;
  }
  mHeadPtr = node;
  ++mCount;
  ++mChangeCount;
}

StatusCode QFList::InsertFirst(void* item) {
  QFListNode* node = NewNode(mHeadPtr, nullptr, item);
  if (!node) return kMemFullErr;
  LinkFirst(node);
  return kNoErr;
}

void* QFList::InsertFirstNewItem(uint32_t size) {
  if (!mPoolPtr || size > MemoryPool::kMaxRequest - kSharedItemOffset) return nullptr;
  const uint32_t bytes = kSharedItemOffset + size;
  void* memory = mPackNewItems && bytes <= mPoolPtr->PackedLimit() ? mPoolPtr->AllocatePacked(bytes)
                                                                   : mPoolPtr->Allocate(bytes);
  if (!memory) return nullptr;
  auto* node = new (memory) QFListNode{mHeadPtr, nullptr, nullptr};
  node->mItemPtr = SharedItemOf(node);
  LinkFirst(node);
  return node->mItemPtr;
}

StatusCode QFList::Append(void* item) {
  QFListNode* node = NewNode(nullptr, mTailPtr, item);
  if (!node) return kMemFullErr;
  if (mTailPtr) {
    mTailPtr->mNextPtr = node;
  } else {
    mHeadPtr = node;
  }
  mTailPtr = node;
  ++mCount;
  ++mChangeCount;
  return kNoErr;
}

void* QFList::RemoveFirst() {
  ++mChangeCount;
  QFListNode* node = mHeadPtr;
  if (!node) return nullptr;
  if (mCursorPtr == node) mCursorPtr = nullptr;
  void* item = node->mItemPtr;
  Unlink(node);
  ReleaseNode(node);
  return item;
}

int32_t QFList::RemoveItem(void* item) {
  if (!mHeadPtr) return 0;
  if (mCursorPtr && mCursorPtr->mItemPtr == item) {
    // The item the iteration has just returned: its iterator is already past this node.
    QFListNode* node = mCursorPtr;
    mCursorPtr = nullptr;
    Unlink(node);
    ReleaseNode(node);
    return 1;
  }
  ++mChangeCount;
  for (QFListNode* node = mHeadPtr; node; node = node->mNextPtr) {
    if (node->mItemPtr == item) {
      Unlink(node);
      ReleaseNode(node);
      return 1;
    }
  }
  return 0;
}

namespace {

int CompareNodes(const void* a, const void* b, void* comparator) {
  const QFListCompareProc compare = *static_cast<const QFListCompareProc*>(comparator);
  const auto* nodeA = *static_cast<QFListNode* const*>(a);
  const auto* nodeB = *static_cast<QFListNode* const*>(b);
  const int64_t order = compare(nodeA->mItemPtr, nodeB->mItemPtr);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

StatusCode QFList::Sort(QFListCompareProc comparator) {
  if (!comparator) return kParamErr;
  if (mCount == 0) return kNoErr;
  ++mChangeCount;
  mCursorPtr = nullptr;
  auto** nodes = static_cast<QFListNode**>(std::calloc(size_t{mCount} + 1, sizeof(QFListNode*)));
  if (!nodes) return kMemFullErr;
  size_t n = 0;
  for (QFListNode* node = mHeadPtr; node && n < mCount; node = node->mNextPtr) nodes[n++] = node;
  qsort_r(nodes, n, sizeof(QFListNode*), CompareNodes, &comparator);
  for (size_t i = 0; i < n; ++i) {
    nodes[i]->mPrevPtr = i > 0 ? nodes[i - 1] : nullptr;
    nodes[i]->mNextPtr = i + 1 < n ? nodes[i + 1] : nullptr;
  }
  mHeadPtr = nodes[0];
  mTailPtr = nodes[n - 1];
  std::free(nodes);
  return kNoErr;
}

void* QFList::PoolAlloc(uint32_t size, bool zeroed) {
  if (!mPoolPtr) return nullptr;
  return zeroed ? mPoolPtr->AllocateZeroed(size) : mPoolPtr->Allocate(size);
}

StatusCode QFList::PoolFree(void* block) {
  if (!mPoolPtr) return kNoErr;
  // The item of a shared block that has left the list goes back with its node. The node is read
  // only once the pool has found a block in use there.
  const auto address = reinterpret_cast<uintptr_t>(block);
  if (address > kSharedItemOffset) {
    auto* node = reinterpret_cast<QFListNode*>(address - kSharedItemOffset);
    const auto leftTheList = [&] { return node->mItemPtr == block && node->mNextPtr == node && node->mPrevPtr == node; };
    if (mPoolPtr->HoldsPacked(node, kSharedItemOffset)) {
      // A packed item: the pool keeps no record of it, so the node remembers that it has gone
      // back (its item pointer cleared) and a second PoolFree finds nothing to give back.
      if (!leftTheList()) return kPoolBlockNotOwned;
      node->mItemPtr = nullptr;
      return mPoolPtr->FreePacked(node);
    }
    if (mPoolPtr->IsChunkBlockInUse(node, kSharedItemOffset) && leftTheList()) return mPoolPtr->Free(node);
  }
  return mPoolPtr->Free(block);
}

void QFListIterator::Init(QFList* list) {
  mListPtr = list;
  mNextNodePtr = list ? list->mHeadPtr : nullptr;
  mChangeCount = list ? list->mChangeCount : 0;
  if (list) list->mCursorPtr = nullptr;
}

void* QFListIterator::First() {
  if (!mListPtr) return nullptr;
  QFListNode* head = mListPtr->mHeadPtr;
  mChangeCount = mListPtr->mChangeCount;
  mListPtr->mCursorPtr = head;
  mNextNodePtr = head ? head->mNextPtr : nullptr;
  return head ? head->mItemPtr : nullptr;
}

void* QFListIterator::Next() {
  if (!mListPtr) return nullptr;
  if (mChangeCount != mListPtr->mChangeCount) {
    mNextNodePtr = mListPtr->mHeadPtr;
    mChangeCount = mListPtr->mChangeCount;
    mListPtr->mCursorPtr = nullptr;
  }
  QFListNode* node = mNextNodePtr;
  mListPtr->mCursorPtr = node;
  if (!node) return nullptr;
  mNextNodePtr = node->mNextPtr;
  return node->mItemPtr;
}

void QFListIterator::Reset() {
  if (!mListPtr) return;
  mNextNodePtr = mListPtr->mHeadPtr;
  mChangeCount = mListPtr->mChangeCount;
  mListPtr->mCursorPtr = nullptr;
}
