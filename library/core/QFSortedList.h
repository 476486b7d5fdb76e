// QFSortedList: a list that keeps its items in the order of its comparator as they are
// inserted; items that compare equal keep their insertion order.
#pragma once
#include <cstdint>

#include "core/QFList.h"

// Negative when item1 sorts before item2, zero when equal, positive after.
using QFSortedListCompareProc = int16_t (*)(const void* item1, const void* item2);

class QFSortedList : public QFList {
 public:
  explicit QFSortedList(QFSortedListCompareProc comparator) : mComparator(comparator) {}
  ~QFSortedList() override = default;

  // Into an empty list at the head; into a one-item list before that item when the new one
  // compares less or equal, else after it; otherwise before the first item the new one
  // compares less than, at the tail when there is none. 0, kParamErr without a comparator,
  // kMemFullErr without memory.
  StatusCode Insert(void* item);

 private:
  QFSortedListCompareProc mComparator;
};
