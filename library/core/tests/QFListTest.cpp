// The list: links and counts after every change, iterations that go on or restart, sorting,
// and lists whose nodes come from a memory pool.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/ByteOrder.h"
#include "core/MemoryPool.h"
#include "core/QFList.h"
#include "core/StatusCodes.h"
#include "SharedLogCapture.h"
#include "SimulatedHostMemory.h"

namespace bwtest {
namespace {

// The items in list order, after checking that the links agree both ways with the count.
std::vector<void*> ItemsOf(const QFList& list) {
  std::vector<void*> items;
  const QFListNode* prev = nullptr;
  for (const QFListNode* n = list.Head(); n; n = n->mNextPtr) {
    EXPECT_EQ(n->mPrevPtr, prev);
    items.push_back(n->mItemPtr);
    prev = n;
    if (items.size() > list.Count()) break;
  }
  EXPECT_EQ(list.Tail(), prev);
  EXPECT_EQ(items.size(), list.Count());
  std::vector<void*> backwards;
  for (const QFListNode* n = list.Tail(); n && backwards.size() <= list.Count(); n = n->mPrevPtr) {
    backwards.push_back(n->mItemPtr);
  }
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, items);
  return items;
}

struct Items {
  explicit Items(size_t n) : values(n) { std::iota(values.begin(), values.end(), 0); }
  void* operator[](size_t i) { return &values[i]; }
  std::vector<void*> Pointers(const std::vector<size_t>& which) {
    std::vector<void*> out;
    for (size_t i : which) out.push_back(&values[i]);
    return out;
  }
  std::vector<int> values;
};

void AppendAll(QFList& list, Items& items, size_t n) {
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(list.Append(items[i]), 0);
}

TEST(QFList, NewListIsEmptyWithCounterTwoAndYieldsNothing) {
  QFList list;
  EXPECT_EQ(list.ChangeCount(), 2);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.Tail(), nullptr);
  EXPECT_EQ(list.Pool(), nullptr);
  QFListIterator it(&list);
  EXPECT_EQ(it.First(), nullptr);
  EXPECT_EQ(it.Next(), nullptr);
  QFListIterator fresh(&list);
  EXPECT_EQ(fresh.Next(), nullptr);
  EXPECT_EQ(list.Cursor(), nullptr);
}

TEST(QFList, InsertFirstAppendAndRemoveFirstKeepOrderAndBumpTheCounter) {
  Items items(4);
  QFList list;
  ASSERT_EQ(list.Append(items[1]), 0);
  ASSERT_EQ(list.InsertFirst(items[0]), 0);
  ASSERT_EQ(list.Append(items[2]), 0);
  ASSERT_EQ(list.InsertFirst(items[3]), 0);
  EXPECT_EQ(list.ChangeCount(), 6);
  EXPECT_EQ(ItemsOf(list), items.Pointers({3, 0, 1, 2}));

  EXPECT_EQ(list.RemoveFirst(), items[3]);
  EXPECT_EQ(list.ChangeCount(), 7);
  EXPECT_EQ(ItemsOf(list), items.Pointers({0, 1, 2}));
  EXPECT_EQ(list.RemoveFirst(), items[0]);
  EXPECT_EQ(list.RemoveFirst(), items[1]);
  EXPECT_EQ(list.RemoveFirst(), items[2]);
  EXPECT_EQ(ItemsOf(list), std::vector<void*>{});
  EXPECT_EQ(list.ChangeCount(), 10);

  // On an empty list RemoveFirst still counts as a change; RemoveItem does not.
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(list.ChangeCount(), 11);
  EXPECT_EQ(list.RemoveItem(items[0]), 0);
  EXPECT_EQ(list.ChangeCount(), 11);
}

TEST(QFList, RemovingTheCurrentItemLetsTheIterationGoOn) {
  struct Case {
    const char* name;
    size_t size;
    std::function<bool(size_t)> removeAt;  // by position in the original order
    bool startWithFirst;
  };
  const Case cases[] = {
      {"every item, First then Next", 5, [](size_t) { return true; }, true},
      {"every item, Next only", 5, [](size_t) { return true; }, false},
      {"single item", 1, [](size_t) { return true; }, true},
      {"every other item", 6, [](size_t i) { return i % 2 == 0; }, true},
      {"head only", 4, [](size_t i) { return i == 0; }, false},
      {"tail only", 4, [](size_t i) { return i == 3; }, true},
      {"none", 3, [](size_t) { return false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Items items(c.size);
    QFList list;
    AppendAll(list, items, c.size);
    const int32_t counter = list.ChangeCount();

    std::vector<void*> seen, kept;
    QFListIterator it(&list);
    size_t position = 0;
    for (void* p = c.startWithFirst ? it.First() : it.Next(); p; p = it.Next(), ++position) {
      seen.push_back(p);
      EXPECT_EQ(list.Cursor()->mItemPtr, p);
      if (c.removeAt(position)) {
        EXPECT_EQ(list.RemoveItem(p), 1);
        EXPECT_EQ(list.Cursor(), nullptr);
      } else {
        kept.push_back(p);
      }
      EXPECT_EQ(list.ChangeCount(), counter);
      ASSERT_LE(seen.size(), c.size) << "an item came twice";
    }
    std::vector<size_t> all(c.size);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(seen, items.Pointers(all));
    EXPECT_EQ(ItemsOf(list), kept);
    EXPECT_EQ(list.Cursor(), nullptr);
  }
}

TEST(QFList, AnyOtherChangeRestartsARunningIterationFromTheHead) {
  Items items(6);  // 0..3 in the list, 4 and 5 outside it
  struct Case {
    const char* name;
    std::function<void(QFList&)> change;
    int32_t bump;
    std::vector<size_t> after;  // the list once changed
  };
  const Case cases[] = {
      {"Append", [&](QFList& l) { ASSERT_EQ(l.Append(items[4]), 0); }, 1, {0, 1, 2, 3, 4}},
      {"InsertFirst", [&](QFList& l) { ASSERT_EQ(l.InsertFirst(items[4]), 0); }, 1, {4, 0, 1, 2, 3}},
      {"RemoveFirst", [&](QFList& l) { EXPECT_EQ(l.RemoveFirst(), items[0]); }, 1, {1, 2, 3}},
      {"RemoveItem of an item not in the list", [&](QFList& l) { EXPECT_EQ(l.RemoveItem(items[5]), 0); }, 1,
       {0, 1, 2, 3}},
      {"RemoveItem of an item that is not the current one", [&](QFList& l) { EXPECT_EQ(l.RemoveItem(items[3]), 1); },
       1, {0, 1, 2}},
      {"Sort", [&](QFList& l) {
         ASSERT_EQ(l.Sort([](const void* a, const void* b) -> int64_t {
           return *static_cast<const int*>(b) - *static_cast<const int*>(a);
         }), 0);
       }, 1, {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFList list;
    AppendAll(list, items, 4);
    QFListIterator it(&list);
    ASSERT_EQ(it.First(), items[0]);
    ASSERT_EQ(it.Next(), items[1]);
    const int32_t counter = list.ChangeCount();
    c.change(list);
    EXPECT_EQ(list.ChangeCount(), counter + c.bump);
    EXPECT_EQ(ItemsOf(list), items.Pointers(c.after));

    std::vector<void*> rest;
    for (void* p = it.Next(); p; p = it.Next()) rest.push_back(p);
    EXPECT_EQ(rest, items.Pointers(c.after)) << "the iteration should have started again at the head";
  }
}

TEST(QFList, RemoveItemTakesTheFirstNodeHoldingThePointer) {
  Items items(3);
  QFList list;
  for (size_t i : {0, 1, 0, 2, 0}) ASSERT_EQ(list.Append(items[i]), 0);
  EXPECT_EQ(list.RemoveItem(items[0]), 1);
  EXPECT_EQ(ItemsOf(list), items.Pointers({1, 0, 2, 0}));
  EXPECT_EQ(list.RemoveItem(items[2]), 1);
  EXPECT_EQ(ItemsOf(list), items.Pointers({1, 0, 0}));

  // Through the cursor the node of the current item goes, even when an earlier node holds
  // the same pointer.
  QFListIterator it(&list);
  ASSERT_EQ(it.First(), items[1]);
  ASSERT_EQ(it.Next(), items[0]);
  ASSERT_EQ(it.Next(), items[0]);
  const int32_t counter = list.ChangeCount();
  EXPECT_EQ(list.RemoveItem(items[0]), 1);
  EXPECT_EQ(list.ChangeCount(), counter);
  EXPECT_EQ(ItemsOf(list), items.Pointers({1, 0}));
  EXPECT_EQ(it.Next(), nullptr);
}

TEST(QFList, IteratorOnNoListYieldsNothingAndResetGoesBackToTheHead) {
  QFListIterator none;
  none.Init(nullptr);
  EXPECT_EQ(none.First(), nullptr);
  EXPECT_EQ(none.Next(), nullptr);
  none.Reset();
  EXPECT_EQ(none.Next(), nullptr);

  Items items(3);
  QFList list;
  AppendAll(list, items, 3);
  QFListIterator it(&list);
  EXPECT_EQ(it.Next(), items[0]);
  EXPECT_EQ(it.Next(), items[1]);
  it.Reset();
  EXPECT_EQ(list.Cursor(), nullptr);
  EXPECT_EQ(it.Next(), items[0]);
  EXPECT_EQ(it.Next(), items[1]);
  EXPECT_EQ(it.Next(), items[2]);
  EXPECT_EQ(it.Next(), nullptr);
  EXPECT_EQ(list.Cursor(), nullptr);
  EXPECT_EQ(it.Next(), nullptr);
}

int64_t CompareWide(const void* a, const void* b) {
  // Differences far outside the range of an int: only their sign may count.
  return static_cast<int64_t>(*static_cast<const uint64_t*>(a)) - static_cast<int64_t>(*static_cast<const uint64_t*>(b));
}

TEST(QFList, SortOrdersByTheComparatorsSignAndRelinksEveryNode) {
  std::vector<uint64_t> keys(1000);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = (uint64_t{i} << 33) + (i % 7);
  std::vector<uint64_t*> shuffled;
  for (auto& k : keys) shuffled.push_back(&k);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));

  QFList list;
  for (uint64_t* k : shuffled) ASSERT_EQ(list.Append(k), 0);
  QFListIterator it(&list);
  ASSERT_NE(it.First(), nullptr);
  const int32_t counter = list.ChangeCount();
  EXPECT_EQ(list.Sort(CompareWide), 0);
  EXPECT_EQ(list.ChangeCount(), counter + 1);
  EXPECT_EQ(list.Cursor(), nullptr);
  std::vector<void*> expected;
  for (auto& k : keys) expected.push_back(&k);
  EXPECT_EQ(ItemsOf(list), expected);
  // The running iteration starts again at the new head.
  EXPECT_EQ(it.Next(), &keys[0]);
}

TEST(QFList, SortEdgeCases) {
  uint64_t only = 5;
  QFList one;
  ASSERT_EQ(one.Append(&only), 0);
  EXPECT_EQ(one.Sort(CompareWide), 0);
  ASSERT_NE(one.Head(), nullptr);
  EXPECT_EQ(one.Head(), one.Tail());
  EXPECT_EQ(one.Head()->mNextPtr, nullptr);
  EXPECT_EQ(one.Head()->mPrevPtr, nullptr);
  EXPECT_EQ(one.Head()->mItemPtr, &only);

  QFList empty;
  EXPECT_EQ(empty.Sort(CompareWide), 0);
  EXPECT_EQ(empty.ChangeCount(), 2);

  EXPECT_EQ(one.Sort(nullptr), kParamErr);
  EXPECT_EQ(empty.Sort(nullptr), kParamErr);
}

TEST(QFList, EnablePoolAfterTheFirstAppendIsRefusedAndLogged) {
  SharedLogCapture log("QFListTest");
  Items items(2);
  QFList list;
  ASSERT_EQ(list.Append(items[0]), 0);
  list.EnablePool(true, true, 4);
  EXPECT_EQ(list.Pool(), nullptr);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Can't turn on pool use after list has been used."});
  EXPECT_EQ(list.PoolAlloc(16, true), nullptr);
  EXPECT_EQ(list.PoolFree(nullptr), 0);
  ASSERT_EQ(list.Append(items[1]), 0);
  EXPECT_EQ(ItemsOf(list), items.Pointers({0, 1}));
  while (list.RemoveFirst()) {
  }
}

bool InsideAChunk(const MemoryPool& pool, const void* p) {
  for (auto* c = static_cast<const uint8_t*>(pool.FirstChunk()); c;
       c = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(LoadU64(c)))) {
    if (p >= c && p < c + LoadU32(c + 8)) return true;
  }
  return false;
}

TEST(QFList, PooledListTakesNodesAndBlocksFromItsPoolAndReleasesThemAtOnce) {
  Items items(100000);
  QFList list;
  list.EnablePool(true, true, 4);
  ASSERT_NE(list.Pool(), nullptr);
  EXPECT_TRUE(list.Pool()->UsesVMPages());
  EXPECT_TRUE(list.Pool()->SearchesFromLast());
  list.EnablePool(false, false, 1);  // an existing pool is kept as it is
  EXPECT_TRUE(list.Pool()->UsesVMPages());

  AppendAll(list, items, items.values.size());
  EXPECT_TRUE(InsideAChunk(*list.Pool(), list.Head()));
  EXPECT_TRUE(InsideAChunk(*list.Pool(), list.Tail()));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list.Tail()) % 8, 0u);

  // Salvaged-record style blocks that live with the list.
  std::vector<void*> blocks;
  for (uint32_t size : {1u, 40u, 500u, 3000u}) {
    auto* b = static_cast<uint8_t*>(list.PoolAlloc(size, true));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(std::all_of(b, b + size, [](uint8_t v) { return v == 0; }));
    blocks.push_back(b);
  }
  EXPECT_EQ(list.PoolFree(blocks[1]), 0);
  EXPECT_EQ(list.PoolFree(blocks[1]), kPoolBlockNotOwned);

  // Remove every third item while iterating.
  QFListIterator it(&list);
  size_t position = 0;
  for (void* p = it.First(); p; p = it.Next(), ++position) {
    if (position % 3 == 0) {
      ASSERT_EQ(list.RemoveItem(p), 1);
    }
  }
  EXPECT_EQ(list.Count(), items.values.size() - (items.values.size() + 2) / 3);
  EXPECT_EQ(ItemsOf(list).size(), list.Count());
  // The destructor gives back every page; the leak checker of the sanitizer build holds it to that.
}

TEST(QFList, AnItemSharingItsNodesBlockOutlivesItsRemovalUntilGivenBack) {
  QFList heapList;
  EXPECT_EQ(heapList.InsertFirstNewItem(16), nullptr);  // no pool, no shared blocks
  heapList.PackNewItems();
  EXPECT_EQ(heapList.InsertFirstNewItem(16), nullptr);
  EXPECT_EQ(heapList.Count(), 0u);

  for (const bool packed : {false, true}) {
  SCOPED_TRACE(packed ? "packed items" : "items in pool blocks");
  QFList list;
  list.EnablePool(true, true, 4);
  if (packed) list.PackNewItems();
  std::vector<uint8_t*> made;
  for (uint8_t i = 0; i < 6; ++i) {
    auto* item = static_cast<uint8_t*>(list.InsertFirstNewItem(40 + i));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % 8, 0u);
    std::memset(item, i, 40 + i);
    made.push_back(item);
  }
  EXPECT_EQ(ItemsOf(list), std::vector<void*>(made.rbegin(), made.rend()));
  EXPECT_EQ(list.InsertFirstNewItem(MemoryPool::kMaxRequest), nullptr);
  EXPECT_EQ(list.Count(), 6u);

  // While in the list an item cannot be given back, nor can a pointer into it.
  EXPECT_EQ(list.PoolFree(made[2]), kPoolBlockNotOwned);
  EXPECT_EQ(list.PoolFree(made[2] + 8), kPoolBlockNotOwned);
  // Removed, by value or from the head, it keeps its bytes until it is given back, once.
  ASSERT_EQ(list.RemoveItem(made[2]), 1);
  void* head = list.RemoveFirst();
  ASSERT_EQ(head, made[5]);
  for (int which : {2, 5}) {
    SCOPED_TRACE(which);
    EXPECT_TRUE(std::all_of(made[which], made[which] + 40 + which, [&](uint8_t v) { return v == which; }));
    EXPECT_EQ(list.PoolFree(made[which]), 0);
    EXPECT_EQ(list.PoolFree(made[which]), kPoolBlockNotOwned);
  }
  EXPECT_EQ(ItemsOf(list), (std::vector<void*>{made[4], made[3], made[1], made[0]}));
  EXPECT_EQ(list.Pool()->PackedChunkCount(), packed ? 1u : 0u);
  // A removed item left to the pool goes with the list (the sanitizer build checks the leak).
  ASSERT_EQ(list.RemoveItem(made[0]), 1);
  }
}

// Packed items as the record lists use them: made by the thousand, some dropped while an
// iteration runs, the rest taken from the head and given back. The items keep their bytes
// throughout, the chunks go back as they empty, and an item too big to pack gets a pool block.
TEST(QFList, PackedItemsKeepTheirBytesAndTheirChunksGoBackAsTheListEmpties) {
  QFList list;
  list.EnablePool(true, true, 1);
  list.PackNewItems();
  const uint32_t limit = list.Pool()->PackedLimit();
  std::vector<std::pair<uint8_t*, uint32_t>> made;
  for (uint32_t i = 0; i < 3000; ++i) {
    // Every 500th asks for more than a packed chunk may give: the pair gets an ordinary block.
    const uint32_t size = i % 500 == 499 ? limit : 1 + (i * 53) % 250;
    auto* item = static_cast<uint8_t*>(list.InsertFirstNewItem(size));
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(item) % 8, 0u);
    std::memset(item, uint8_t(i), size);
    made.emplace_back(item, size);
  }
  EXPECT_GT(list.Pool()->PackedChunkCount(), 10u);
  EXPECT_NE(list.Pool()->FirstChunk(), nullptr) << "the oversized items took pool blocks";
  auto intact = [&](size_t i) {
    return std::all_of(made[i].first, made[i].first + made[i].second, [&](uint8_t v) { return v == uint8_t(i); });
  };

  // Every third item in list order leaves during the iteration and is given back at once.
  std::vector<bool> gone(made.size(), false);
  QFListIterator it(&list);
  size_t position = 0;
  for (void* p = it.First(); p; p = it.Next(), ++position) {
    if (position % 3 != 1) continue;
    const size_t index = made.size() - 1 - position;
    ASSERT_EQ(p, made[index].first);
    ASSERT_TRUE(intact(index));
    ASSERT_EQ(list.RemoveItem(p), 1);
    ASSERT_EQ(list.PoolFree(p), 0);
    ASSERT_EQ(list.PoolFree(p), kPoolBlockNotOwned);
    gone[index] = true;
  }
  ASSERT_EQ(position, made.size()) << "the iteration went on past every removal";
  std::vector<void*> expected;
  for (size_t i = made.size(); i-- > 0;)
    if (!gone[i]) expected.push_back(made[i].first);
  ASSERT_EQ(ItemsOf(list), expected);

  // Drained from the head: the chunks go back as they empty; the one being carved stays.
  size_t chunks = list.Pool()->PackedChunkCount();
  bool shrank = false;
  while (void* p = list.RemoveFirst()) {
    const size_t index = size_t(std::find_if(made.begin(), made.end(), [&](const auto& m) { return m.first == p; }) -
                                made.begin());
    ASSERT_LT(index, made.size());
    ASSERT_TRUE(intact(index)) << "item " << index;
    ASSERT_EQ(list.PoolFree(p), 0);
    shrank |= list.Pool()->PackedChunkCount() < chunks;
    chunks = list.Pool()->PackedChunkCount();
  }
  EXPECT_TRUE(shrank);
  EXPECT_EQ(chunks, 1u);
  EXPECT_EQ(list.Count(), 0u);
}

TEST(QFList, DestroyingAListFreesItsHeapNodesButNotItsItems) {
  std::vector<int> items(100000, 7);
  const size_t before = mallinfo2().uordblks;
  {
    QFList list;
    for (auto& i : items) ASSERT_EQ(list.Append(&i), 0);
  }
  const size_t after = mallinfo2().uordblks;
  // Without the sanitizers this counts the heap directly; with them the leak checker does.
  EXPECT_LT(after, before + 4096) << "the nodes of a destroyed list were not freed";
  EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](int v) { return v == 7; }));
}

class LowMemory : public ::testing::Test {
 protected:
  void SetMemAvailableKiB(uint64_t kib) {
    mHost.SetAvailableBytes(kib * 1024);
    gCheckMemory = true;
  }
  SimulatedHostMemory mHost;
};

TEST_F(LowMemory, AppendThatNeedsAChunkTheHostCannotGiveFailsAndLeavesTheListAsItWas) {
  SharedLogCapture log("QFListTest");
  Items items(4096);
  QFList list;
  list.EnablePool(true, true, 1);
  const uint32_t chunk = list.Pool()->ChunkSize();

  SetMemAvailableKiB(1024);
  EXPECT_EQ(list.Append(items[0]), kMemFullErr);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.ChangeCount(), 2);

  // Plenty of memory for the first chunk; then the host runs short, and the first append
  // that needs a second chunk fails.
  SetMemAvailableKiB(1 << 22);
  ASSERT_EQ(list.Append(items[0]), 0);
  size_t appended = 1;
  SetMemAvailableKiB(1024);
  StatusCode status = 0;
  while (appended < items.values.size()) {
    const QFListNode* tail = list.Tail();
    const int32_t counter = list.ChangeCount();
    const uint32_t count = list.Count();
    status = list.Append(items[appended]);
    if (status != 0) {
      EXPECT_EQ(list.Tail(), tail);
      EXPECT_EQ(list.Tail()->mNextPtr, nullptr);
      EXPECT_EQ(list.ChangeCount(), counter);
      EXPECT_EQ(list.Count(), count);
      break;
    }
    ++appended;
  }
  EXPECT_EQ(status, kMemFullErr);
  EXPECT_EQ(list.Pool()->FirstChunk(), list.Pool()->LastChunk());
  EXPECT_EQ(ItemsOf(list).size(), appended);
  const std::string line = "Memory exhausted. (" + std::to_string(chunk) + ")";
  std::vector<std::string> messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 2) << log.Text();
}

}  // namespace
}  // namespace bwtest
