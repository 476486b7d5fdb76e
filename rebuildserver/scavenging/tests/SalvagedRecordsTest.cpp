// The record-list entries: an entry built in pool memory that held other bytes before reads
// back with its lengths, level and flags, and with zeros in the pad bytes of an odd-length key
// or data (the keys of HFS catalogs have odd lengths).
#include <gtest/gtest.h>

#include <cstring>

#include "SalvagedRecords.h"
#include "core/ByteOrder.h"

namespace {

TEST(ScavengedEntries, OddLengthsArePaddedWithZerosInReusedMemory) {
  struct Case {
    uint32_t keyLength, dataLength;
  };
  const Case cases[] = {{5, 3}, {6, 4}, {7, 0}, {0, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keyLength) + "/" + std::to_string(c.dataLength));
    QFList* list = NewRecordList(kSalvageListPoolPages);
    ASSERT_NE(list, nullptr);
    // Dirty the memory the entry will be carved from: an entry of 0xFF bytes, removed and given
    // back, leaves its emptied chunk to be carved again from the same place.
    uint8_t ones[40];
    std::memset(ones, 0xFF, sizeof ones);
    ASSERT_EQ(MakeScavengedEntry(list, ones, 20, ones + 20, 20, 0xFFFF, 0xFFFF), kNoErr);
    void* used = list->Head()->mItemPtr;
    RemoveScavengedEntry(list, used);
    ASSERT_EQ(list->Count(), 0u);

    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t data[10] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(MakeScavengedEntry(list, key, c.keyLength, data, c.dataLength, 4, 2), kNoErr);
    ASSERT_EQ(list->Count(), 1u);
    const auto* e = static_cast<const uint8_t*>(list->Head()->mItemPtr);
    const auto* dirtied = static_cast<const uint8_t*>(used);
    ASSERT_EQ(e, dirtied) << "the entry was meant to reuse the dirtied memory";
    ScavengedRecordView view;
    ASSERT_TRUE(ReadScavengedEntry(e, &view));
    const uint32_t evenKey = (c.keyLength + 1) & ~1u;
    const uint32_t evenData = (c.dataLength + 1) & ~1u;
    EXPECT_EQ(LoadU16(e), evenKey + evenData + 10);
    EXPECT_EQ(view.keyLength, evenKey);
    EXPECT_EQ(view.dataLength, evenData);
    EXPECT_EQ(view.level, 4);
    EXPECT_EQ(view.repairFlags, 2);
    EXPECT_EQ(std::memcmp(view.key, key, c.keyLength), 0);
    EXPECT_EQ(std::memcmp(view.data, data, c.dataLength), 0);
    if (evenKey != c.keyLength) {
      EXPECT_EQ(view.key[c.keyLength], 0);
    }
    if (evenData != c.dataLength) {
      EXPECT_EQ(view.data[c.dataLength], 0);
    }
    DeleteRecordList(list);
  }
}

}  // namespace
