// Finding overflow extents records in the scavenged lists, and the sort order of the catalog's
// folder lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "DirectoryScavengerClass.h"
#include "ExtentEntryFinders.h"
#include "SalvagedRecords.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "core/QFList.h"

namespace {

struct ListDeleter {
  void operator()(QFList* list) const { DeleteRecordList(list); }
};
using RecordList = std::unique_ptr<QFList, ListDeleter>;

RecordList NewList() { return RecordList(NewRecordList(kSalvageListPoolPages)); }

// An extents entry {fork, file ID, start block} whose first extent starts at marker, so that a
// test can tell the entries apart.
void AddExtents(QFList* list, bool hfsPlus, uint8_t fork, uint32_t fileID, uint32_t startBlock, uint32_t marker) {
  uint8_t key[12] = {}, data[64] = {};
  if (hfsPlus) {
    StoreU16(key, 10);
    key[2] = fork;
    StoreU32(key + 4, fileID);
    StoreU32(key + 8, startBlock);
    StoreU32(data, marker);
    StoreU32(data + 4, 1);
  } else {
    key[0] = 7;
    key[1] = fork;
    StoreU32(key + 2, fileID);
    StoreU16(key + 6, uint16_t(startBlock));
    StoreU16(data, uint16_t(marker));
    StoreU16(data + 2, 1);
  }
  ASSERT_EQ(MakeScavengedEntry(list, key, hfsPlus ? 12 : 8, data, hfsPlus ? 64 : 12, 6, 0), kNoErr);
}

uint32_t MarkerOf(const void* entry, bool hfsPlus) {
  ScavengedRecordView view;
  EXPECT_TRUE(ReadScavengedEntry(entry, &view));
  return hfsPlus ? LoadU32(view.data) : LoadU16(view.data);
}

TEST(ExtentEntryFinders, FindByPositionAndByKeyInBothKinds) {
  for (bool hfsPlus : {true, false}) {
    RecordList harvested = NewList(), salvaged = NewList();
    // Entries go to the head: the list reads 3, 2, 1.
    AddExtents(harvested.get(), hfsPlus, 0, 4, 100, 1);
    AddExtents(harvested.get(), hfsPlus, 0, 20, 0, 2);
    AddExtents(harvested.get(), hfsPlus, 0, 4, 200, 3);
    AddExtents(salvaged.get(), hfsPlus, 0, 4, 300, 4);
    AddExtents(salvaged.get(), hfsPlus, 0xFF, 4, 100, 5);

    struct ByPosition {
      uint32_t fileID, n;
      StatusCode status;
      uint32_t marker;
      bool fromSalvaged;
    };
    for (const ByPosition& c : std::vector<ByPosition>{{4, 1, kNoErr, 3, false},
                                                       {4, 2, kNoErr, 1, false},
                                                       {4, 3, kNoErr, 5, true},
                                                       {4, 4, kNoErr, 4, true},
                                                       {4, 5, kBTRecordNotFoundErr, 0, false},
                                                       {4, 0, kBTRecordNotFoundErr, 0, false},
                                                       {20, 1, kNoErr, 2, false},
                                                       {8, 1, kBTRecordNotFoundErr, 0, false}}) {
      FoundExtentEntry found;
      EXPECT_EQ(FindExtentEntry(harvested.get(), salvaged.get(), c.fileID, hfsPlus, c.n, &found), c.status)
          << c.fileID << "/" << c.n;
      if (c.status != kNoErr) continue;
      EXPECT_EQ(MarkerOf(found.entry, hfsPlus), c.marker) << c.fileID << "/" << c.n;
      EXPECT_EQ(found.fromSalvaged, c.fromSalvaged);
    }

    struct ByKey {
      uint8_t fork;
      uint32_t startBlock;
      StatusCode status;
      uint32_t marker;
    };
    for (const ByKey& c : std::vector<ByKey>{{0, 100, kNoErr, 1},
                                             {0, 300, kNoErr, 4},
                                             {0xFF, 100, kNoErr, 5},
                                             {0, 150, kBTRecordNotFoundErr, 0}}) {
      uint8_t key[12] = {};
      if (hfsPlus) {
        StoreU16(key, 10);
        key[2] = c.fork;
        StoreU32(key + 4, 4);
        StoreU32(key + 8, c.startBlock);
      } else {
        key[0] = 7;
        key[1] = c.fork;
        StoreU32(key + 2, 4);
        StoreU16(key + 6, uint16_t(c.startBlock));
      }
      FoundExtentEntry found;
      EXPECT_EQ(FindOverflowExtentsEntry(harvested.get(), salvaged.get(), key, hfsPlus, &found), c.status);
      if (c.status == kNoErr) {
        EXPECT_EQ(MarkerOf(found.entry, hfsPlus), c.marker);
      }
    }
  }
}

TEST(ExtentEntryFinders, MalformedEntries) {
  RecordList harvested = NewList();
  AddExtents(harvested.get(), true, 0, 4, 100, 1);
  // An entry whose stored lengths disagree with its total length.
  alignas(8) uint8_t broken[84] = {};
  StoreU16(broken, 84);
  StoreU16(broken + 76, 10);
  StoreU16(broken + 78, 60);  // 10 + 60 + 10 is not the total of 84
  ASSERT_EQ(harvested->InsertFirst(broken), kNoErr);
  uint8_t key[12] = {};
  StoreU16(key, 10);
  StoreU32(key + 4, 4);
  StoreU32(key + 8, 100);
  FoundExtentEntry found;
  // The key finder stops on it; the position finder passes it over.
  EXPECT_EQ(FindOverflowExtentsEntry(harvested.get(), nullptr, key, true, &found), kBuilderMalformedEntry);
  EXPECT_EQ(FindExtentEntry(harvested.get(), nullptr, 4, true, 1, &found), kNoErr);
  EXPECT_EQ(MarkerOf(found.entry, true), 1u);
  harvested->RemoveItem(broken);
}

// An extents entry for file ID fileID's data fork at startBlock holding the given extents.
void AddRecord(QFList* list, bool hfsPlus, uint32_t fileID, uint32_t startBlock,
               const std::vector<std::pair<uint32_t, uint32_t>>& extents) {
  uint8_t key[12] = {}, data[64] = {};
  if (hfsPlus) {
    StoreU16(key, 10);
    StoreU32(key + 4, fileID);
    StoreU32(key + 8, startBlock);
    for (size_t i = 0; i < extents.size(); ++i) {
      StoreU32(data + 8 * i, extents[i].first);
      StoreU32(data + 8 * i + 4, extents[i].second);
    }
  } else {
    key[0] = 7;
    StoreU32(key + 2, fileID);
    StoreU16(key + 6, uint16_t(startBlock));
    for (size_t i = 0; i < extents.size(); ++i) {
      StoreU16(data + 4 * i, uint16_t(extents[i].first));
      StoreU16(data + 4 * i + 2, uint16_t(extents[i].second));
    }
  }
  ASSERT_EQ(MakeScavengedEntry(list, key, hfsPlus ? 12 : 8, data, hfsPlus ? 64 : 12, 6, 0), kNoErr);
}

// The catalog's overflow extents are found by the blocks that precede them, in fork order,
// whichever list holds them and in whatever order; a forced run falls back on list order only
// for a record no start block leads to; no list makes the walk go on for ever.
TEST(ExtentEntryFinders, OverflowExtentsInForkOrder) {
  struct Record {
    bool salvaged;
    uint32_t fileID, startBlock;
    std::vector<std::pair<uint32_t, uint32_t>> extents;
  };
  struct Case {
    const char* what;
    std::vector<Record> records;  // in the order they are made (each list reads newest first)
    bool listOrderFallback;
    std::vector<uint32_t> starts;  // the extents' start blocks that come out, in order
  };
  const std::vector<Case> cases = {
      {"the second record harvested, the first salvaged",
       {{false, 4, 23, {{500, 8}}}, {true, 4, 15, {{400, 8}}}}, false, {400, 500}},
      {"the same, forced", {{false, 4, 23, {{500, 8}}}, {true, 4, 15, {{400, 8}}}}, true, {400, 500}},
      {"records made in fork order read back newest first",
       {{false, 4, 15, {{400, 4}, {410, 4}}}, {false, 4, 23, {{500, 8}}}, {false, 4, 31, {{600, 1}}}}, false,
       {400, 410, 500, 600}},
      {"other files' records are passed over",
       {{false, 20, 15, {{700, 8}}}, {false, 4, 15, {{400, 8}}}, {false, 8, 15, {{800, 8}}}}, false, {400}},
      {"a gap ends an unforced walk", {{false, 4, 15, {{400, 8}}}, {false, 4, 40, {{500, 8}}}}, false, {400}},
      {"a forced walk goes on past a gap in list order",
       {{false, 4, 15, {{400, 8}}}, {false, 4, 40, {{500, 8}}}}, true, {400, 500}},
      {"a record without blocks is used once", {{false, 4, 15, {}}, {true, 4, 15, {}}}, false, {}},
      {"a record keyed before the fork's end is used once", {{false, 4, 15, {{400, 8}}}, {false, 4, 0, {{9, 1}}}},
       true, {400, 9}},
      {"no records", {}, true, {}},
  };
  for (bool hfsPlus : {true, false}) {
    for (const Case& c : cases) {
      RecordList harvested = NewList(), salvaged = NewList();
      for (const Record& r : c.records)
        AddRecord(r.salvaged ? salvaged.get() : harvested.get(), hfsPlus, r.fileID, r.startBlock, r.extents);
      std::vector<HFSPlusExtentDescriptor> extents;
      ASSERT_EQ(CollectOverflowExtents(harvested.get(), salvaged.get(), 4, hfsPlus, 15, c.listOrderFallback, &extents),
                kNoErr);
      std::vector<uint32_t> starts;
      for (const auto& e : extents) starts.push_back(e.startBlock);
      EXPECT_EQ(starts, c.starts) << c.what << (hfsPlus ? " (HFS Plus)" : " (HFS)");
    }
  }
}

// A folder record or thread entry of either kind.
std::vector<uint8_t> FolderEntry(bool hfsPlus, bool thread, uint32_t parent, uint32_t id, uint16_t level) {
  std::vector<uint8_t> key, data;
  if (hfsPlus) {
    key.assign(8, 0);
    StoreU16(key.data(), 6);
    StoreU32(key.data() + 2, thread ? id : parent);
    if (thread) {
      data.assign(10, 0);
      StoreU16(data.data(), 3);
      StoreU32(data.data() + 4, parent);
    } else {
      data.assign(88, 0);
      StoreU16(data.data(), 1);
      StoreU32(data.data() + 8, id);
    }
  } else {
    key.assign(8, 0);
    key[0] = 6;
    StoreU32(key.data() + 2, thread ? id : parent);
    if (thread) {
      data.assign(46, 0);
      StoreU16(data.data(), 0x0300);
      StoreU32(data.data() + 10, parent);
    } else {
      data.assign(70, 0);
      StoreU16(data.data(), 0x0100);
      StoreU32(data.data() + 6, id);
    }
  }
  std::vector<uint8_t> entry(2 + key.size() + data.size() + 8);
  StoreU16(entry.data(), uint16_t(entry.size()));
  std::memcpy(entry.data() + 2, key.data(), key.size());
  std::memcpy(entry.data() + 2 + key.size(), data.data(), data.size());
  uint8_t* trailer = entry.data() + 2 + key.size() + data.size();
  StoreU16(trailer, uint16_t(key.size()));
  StoreU16(trailer + 2, uint16_t(data.size()));
  StoreU16(trailer + 4, level);
  return entry;
}

TEST(DirectoryScavenger, FolderEntriesSortByParentIDKindAndLevel) {
  for (bool hfsPlus : {true, false}) {
    // Each entry is named by its place in the expected order.
    std::vector<std::vector<uint8_t>> expected = {
        FolderEntry(hfsPlus, false, 1, 2, 6),     // the root folder
        FolderEntry(hfsPlus, true, 1, 2, 6),      // its thread follows its record
        FolderEntry(hfsPlus, false, 2, 16, 0),    // two records of folder 16: level 0 first
        FolderEntry(hfsPlus, false, 2, 16, 3),
        FolderEntry(hfsPlus, true, 2, 16, 1),     // then its thread, whatever its level
        FolderEntry(hfsPlus, false, 2, 0x80000000, 6),  // IDs compare unsigned
        FolderEntry(hfsPlus, false, 0x90000000, 17, 6),
    };
    std::vector<const void*> order;
    for (const auto& e : expected) order.push_back(e.data());
    std::vector<const void*> shuffled = order;
    std::reverse(shuffled.begin(), shuffled.end());
    std::swap(shuffled[1], shuffled[4]);
    std::stable_sort(shuffled.begin(), shuffled.end(), [](const void* a, const void* b) {
      return DirectoryScavengerClass::CompareFolderEntries(a, b) < 0;
    });
    EXPECT_EQ(shuffled, order) << (hfsPlus ? "HFS Plus" : "HFS");
  }
  // Null and unreadable entries compare equal.
  const std::vector<uint8_t> any = FolderEntry(true, false, 1, 2, 6);
  EXPECT_EQ(DirectoryScavengerClass::CompareFolderEntries(nullptr, any.data()), 0);
  std::vector<uint8_t> bad = any;
  StoreU16(bad.data(), 20);
  EXPECT_EQ(DirectoryScavengerClass::CompareFolderEntries(bad.data(), any.data()), 0);
}

}  // namespace
