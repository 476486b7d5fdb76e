// The finders of extents overflow records in the scavenged record lists.
#include "ExtentEntryFinders.h"

#include "SalvagedRecords.h"
#include "btree/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSKeys.h"
#include "names/KeyOrder.h"

namespace {

// The file ID of an entry's extent key; false when the entry cannot be read or its key is
// too short.
bool EntryFileID(const void* entry, bool hfsPlusLayout, uint32_t* fileID) {
  ScavengedRecordView view;
  if (!ReadScavengedEntry(entry, &view)) return false;
  const uint32_t offset = hfsPlusLayout ? hfskey::kPlusExtFileID : hfskey::kHFSExtFileID;
  if (view.keyLength < offset + 4) return false;
  *fileID = LoadU32(view.key + offset);
  return true;
}

}  // namespace

StatusCode FindExtentEntry(QFList* list, QFList* salvagedList, uint32_t fileID, bool hfsPlusLayout, uint32_t n,
                           FoundExtentEntry* found) {
  *found = FoundExtentEntry{};
  if (n == 0) return kBTRecordNotFoundErr;
  QFList* lists[2] = {list, salvagedList};
  for (int which = 0; which < 2; ++which) {
    QFListIterator it(lists[which]);
    for (void* entry = it.First(); entry != nullptr; entry = it.Next()) {
      uint32_t entryFileID = 0;
      if (!EntryFileID(entry, hfsPlusLayout, &entryFileID) || entryFileID != fileID) continue;
      if (--n == 0) {
        found->entry = entry;
        found->fromSalvaged = which == 1;
        return kNoErr;
      }
    }
  }
  return kBTRecordNotFoundErr;
}

StatusCode FindOverflowExtentsEntry(QFList* list, QFList* salvagedList, const void* key, bool hfsPlus,
                                    FoundExtentEntry* found) {
  *found = FoundExtentEntry{};
  const KeyCompareProc compare = hfsPlus ? CompareHFSPlusExtentKeys : CompareHFSExtentKeys;
  const uint32_t keySize = hfsPlus ? hfskey::kPlusExtKeySize : hfskey::kHFSExtKeySize;
  QFList* lists[2] = {list, salvagedList};
  for (int which = 0; which < 2; ++which) {
    QFListIterator it(lists[which]);
    for (void* entry = it.First(); entry != nullptr; entry = it.Next()) {
      ScavengedRecordView view;
      if (!ReadScavengedEntry(entry, &view)) return kMalformedEntryErr;
      // A key shorter than an extent key is no extent key: it cannot equal the one asked for.
      if (view.keyLength < keySize) continue;
      if (compare(key, view.key) == 0) {
        found->entry = entry;
        found->fromSalvaged = which == 1;
        return kNoErr;
      }
    }
  }
  return kBTRecordNotFoundErr;
}
