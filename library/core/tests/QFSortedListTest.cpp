// The sorted list's insertion order (equal items keep the order they came in, except that an
// item equal to a lone item goes before it), and the list's search, tail cursor and insertion
// beside every node that holds an anchor item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/QFList.h"
#include "core/QFSortedList.h"

namespace bwtest {
namespace {

struct Item {
  int key;
  char tag;
};

int16_t CompareKeys(const void* a, const void* b) {
  const int ka = static_cast<const Item*>(a)->key;
  const int kb = static_cast<const Item*>(b)->key;
  return static_cast<int16_t>(ka < kb ? -1 : (ka > kb ? 1 : 0));
}

// The tags in list order, after checking the links both ways against the count.
std::string TagsOf(const QFList& list) {
  std::string forward;
  const QFListNode* prev = nullptr;
  for (const QFListNode* n = list.Head(); n && forward.size() <= list.Count(); n = n->mNextPtr) {
    EXPECT_EQ(n->mPrevPtr, prev);
    forward += static_cast<const Item*>(n->mItemPtr)->tag;
    prev = n;
  }
  EXPECT_EQ(list.Tail(), prev);
  EXPECT_EQ(forward.size(), list.Count());
  return forward;
}

TEST(QFSortedList, InsertsInOrderKeepingEqualItemsStable) {
  struct Case {
    const char* name;
    std::vector<Item> inserted;
    const char* expected;
  };
  const Case cases[] = {
      {"ascending", {{1, 'a'}, {2, 'b'}, {3, 'c'}}, "abc"},
      {"descending", {{3, 'c'}, {2, 'b'}, {1, 'a'}}, "abc"},
      {"equal to the lone item goes first", {{5, 'x'}, {5, 'y'}}, "yx"},
      {"larger than the lone item goes after", {{5, 'x'}, {6, 'y'}}, "xy"},
      {"equal to two items goes after both", {{5, 'x'}, {6, 'z'}, {5, 'y'}, {5, 'w'}}, "xywz"},
      {"equal to the tail goes last", {{1, 'a'}, {2, 'b'}, {2, 'c'}}, "abc"},
      {"mixed", {{4, 'd'}, {1, 'a'}, {3, 'c'}, {2, 'b'}, {3, 'C'}, {0, '0'}}, "0abcCd"},
  };
  for (const Case& c : cases) {
    std::vector<Item> items = c.inserted;
    QFSortedList list(CompareKeys);
    const int32_t changes = list.ChangeCount();
    for (Item& item : items) ASSERT_EQ(list.Insert(&item), kNoErr) << c.name;
    EXPECT_EQ(TagsOf(list), c.expected) << c.name;
    EXPECT_EQ(list.ChangeCount(), changes + static_cast<int32_t>(items.size())) << c.name;
  }
}

TEST(QFSortedList, RefusesWithoutAComparator) {
  QFSortedList list(nullptr);
  Item item{1, 'a'};
  EXPECT_EQ(list.Insert(&item), kParamErr);
  EXPECT_EQ(list.Count(), 0u);
}

bool KeyAtLeast(void* item, void* context) { return static_cast<Item*>(item)->key >= *static_cast<int*>(context); }

TEST(QFList, FindItemMakesTheFirstMatchTheCursor) {
  Item items[] = {{1, 'a'}, {5, 'b'}, {7, 'c'}};
  QFList list;
  for (Item& item : items) ASSERT_EQ(list.Append(&item), kNoErr);
  int least = 5;
  EXPECT_EQ(list.FindItem(KeyAtLeast, &least), &items[1]);
  ASSERT_NE(list.Cursor(), nullptr);
  EXPECT_EQ(list.Cursor()->mItemPtr, &items[1]);
  least = 9;
  EXPECT_EQ(list.FindItem(KeyAtLeast, &least), nullptr);
  EXPECT_EQ(list.Cursor()->mItemPtr, &items[1]) << "a search that finds nothing leaves the cursor";
  EXPECT_EQ(list.CursorToTail(), list.Tail());
  EXPECT_EQ(list.Cursor()->mItemPtr, &items[2]);
  QFList empty;
  EXPECT_EQ(empty.CursorToTail(), nullptr);
  EXPECT_EQ(empty.FindItem(KeyAtLeast, &least), nullptr);
}

TEST(QFList, InsertRelativeAddsBesideEveryAnchor) {
  struct Case {
    const char* layout;  // the list, by index into the items: 'a' = items[0]
    char anchor;
    bool before;
    const char* expected;
  };
  const Case cases[] = {
      {"abc", 'a', true, "Nabc"},   // new head
      {"abc", 'c', false, "abcN"},  // new tail
      {"abac", 'a', true, "NabNac"},
      {"abac", 'a', false, "aNbaNc"},
      {"abc", 'x', true, "abc"},    // no anchor: unchanged
      {"", 'a', false, ""},
  };
  for (const Case& c : cases) {
    Item items[] = {{0, 'a'}, {0, 'b'}, {0, 'c'}, {0, 'x'}};
    Item added{0, 'N'};
    QFList list;
    for (const char* p = c.layout; *p; ++p) ASSERT_EQ(list.Append(&items[*p == 'x' ? 3 : *p - 'a']), kNoErr);
    const int32_t changes = list.ChangeCount();
    EXPECT_EQ(list.InsertRelative(&added, &items[c.anchor == 'x' ? 3 : c.anchor - 'a'], c.before), kNoErr);
    EXPECT_EQ(TagsOf(list), c.expected) << c.layout << " anchor " << c.anchor << (c.before ? " before" : " after");
    EXPECT_EQ(list.ChangeCount(), changes + 1);
  }
}

TEST(QFList, InsertRelativeOfTheAnchorItselfEnds) {
  // The item inserted after each anchor is the anchor pointer too: it must not count as one.
  Item item{0, 'a'};
  QFList list;
  ASSERT_EQ(list.Append(&item), kNoErr);
  ASSERT_EQ(list.Append(&item), kNoErr);
  EXPECT_EQ(list.InsertRelative(&item, &item, false), kNoErr);
  EXPECT_EQ(TagsOf(list), "aaaa");
}

}  // namespace
}  // namespace bwtest
