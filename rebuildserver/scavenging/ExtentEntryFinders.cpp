// The finders of extents overflow records in the scavenged record lists.
#include "ExtentEntryFinders.h"

#include <new>
#include <unordered_set>

#include "SalvagedRecords.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "names/KeyOrder.h"
#include "hfs/ExtentKey.h"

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
      if (!ReadScavengedEntry(entry, &view)) return kBuilderMalformedEntry;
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

namespace {

// The extents records of one file, taken from a scavenged list into a list of its own so that
// the look-ups of one file's records never walk the records of every other file.
StatusCode GatherFileRecords(QFList* from, uint32_t fileID, bool hfsPlus, QFList* to) {
  const uint32_t dataSize = hfsPlus ? hfsplusext::kRecordSize : hfsext::kRecordSize;
  QFListIterator it(from);
  for (void* entry = it.First(); entry != nullptr; entry = it.Next()) {
    uint32_t entryFileID = 0;
    ScavengedRecordView view;
    if (!EntryFileID(entry, hfsPlus, &entryFileID) || entryFileID != fileID) continue;
    if (!ReadScavengedEntry(entry, &view) || view.dataLength < dataSize) continue;
    if (to->Append(entry) != kNoErr) return kMemFullErr;
  }
  return kNoErr;
}

}  // namespace

StatusCode CollectOverflowExtents(QFList* list, QFList* salvagedList, uint32_t fileID, bool hfsPlus,
                                  uint64_t blocksSoFar, bool listOrderFallback,
                                  std::vector<HFSPlusExtentDescriptor>* extents) {
  QFList harvested, salvaged;
  StatusCode err = GatherFileRecords(list, fileID, hfsPlus, &harvested);
  if (err == kNoErr) err = GatherFileRecords(salvagedList, fileID, hfsPlus, &salvaged);
  if (err != kNoErr) return err;
  try {
    std::unordered_set<const void*> used;
    for (;;) {
      uint8_t key[hfskey::kPlusExtKeySize] = {};
      hfskey::MakeExtentKey(hfsPlus, hfskey::kDataForkType, fileID, uint32_t(blocksSoFar), key);
      // A start block the key cannot hold names no record.
      const bool keyHoldsStart = blocksSoFar <= (hfsPlus ? 0xFFFFFFFFull : 0xFFFFull);
      FoundExtentEntry found;
      if (!keyHoldsStart || FindOverflowExtentsEntry(&harvested, &salvaged, key, hfsPlus, &found) != kNoErr ||
          used.count(found.entry) != 0)
        found = FoundExtentEntry{};
      for (uint32_t n = 1; found.entry == nullptr && listOrderFallback; ++n) {
        if (FindExtentEntry(&harvested, &salvaged, fileID, hfsPlus, n, &found) != kNoErr) break;
        if (used.count(found.entry) != 0) found = FoundExtentEntry{};
      }
      if (found.entry == nullptr) break;
      used.insert(found.entry);
      ScavengedRecordView view;
      ReadScavengedEntry(found.entry, &view);
      const HFSPlusExtentRecord record = hfsPlus ? LoadHFSPlusExtentRecord(view.data)
                                                 : HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(view.data));
      for (const HFSPlusExtentDescriptor& e : record) {
        if (e.blockCount == 0) continue;
        extents->push_back(e);
        blocksSoFar += e.blockCount;
      }
    }
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  return kNoErr;
}
