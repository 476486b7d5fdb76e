// Insertion in comparator order.
#include "core/QFSortedList.h"

StatusCode QFSortedList::Insert(void* item) {
  if (!mComparator) return kParamErr;
  if (!mHeadPtr) return InsertFirst(item);
  if (mHeadPtr == mTailPtr) {
    // The one-item case puts an equal item first, unlike the general walk below.
    if (mComparator(item, mHeadPtr->mItemPtr) <= 0) return InsertFirst(item);
    return Append(item);
  }
  for (QFListNode* node = mHeadPtr; node; node = node->mNextPtr) {
    if (mComparator(item, node->mItemPtr) < 0) {
      if (!LinkBeside(node, item, true)) return kMemFullErr;
      ++mChangeCount;
      return kNoErr;
    }
  }
  return Append(item);
}
