// The report log's records and order, and the details index built over them.
#include <gtest/gtest.h>

#include <cstring>

#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"

namespace {

std::vector<LogParam> Params(const std::vector<uint8_t>& record) {
  std::vector<LogParam> params;
  EXPECT_TRUE(ReadLogParams(record.data(), record.size(), 64, &params));
  return params;
}

std::vector<std::vector<uint8_t>> RecordsOf(GroupedInfoDatabaseClass* store, uint32_t code,
                                            std::vector<MessageLogKey>* keys = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buffer(8192);
  uint16_t length = 0;
  MessageLogKey key;
  StatusCode err = store->FindFirstRecord(code, 0, buffer.data(), 8192, &length, &key);
  while (err == 0) {
    out.emplace_back(buffer.begin(), buffer.begin() + length);
    if (keys) keys->push_back(key);
    err = store->FindNextRecord(code, 0, buffer.data(), 8192, &length, &key);
  }
  EXPECT_EQ(err, kLogNotFoundErr);
  return out;
}

TEST(MessageLog, ParametersAreStoredWithTheirTypesLengthsAndPadding) {
  MessageLogClass log;
  ASSERT_EQ(log.OpenDatabase(false), 0);
  log.BeginRecord(0x5A4F5A50, 0);
  log.AppendCatalogIDParam12(77);   // always the root folder
  log.AppendCStringParam24("abcd");  // 5 bytes: padded to 6
  log.AppendCStringParam25("abcde"); // 6 bytes
  log.AppendCStringParam27("");      // the root folder as type 11
  log.AppendUInt64Param(1ull << 40);
  log.AppendLongText(5, "hello");
  const uint8_t odd[] = {3, 'a', 'b', 'c'};          // 4 bytes
  const uint8_t even[] = {4, 'a', 'b', 'c', 'd'};    // 5 bytes: padded to 6
  const uint16_t units[] = {0x0041, 0xD83D, 0xDE00};  // a pair kept whole
  log.AppendPascalParam16(odd);
  log.AppendPascalParam13(even);
  log.AppendUnicodeParam21(3, units);
  log.AppendUnicodeParam23(0, nullptr);
  ASSERT_EQ(log.EndRecord(), 0);
  auto records = RecordsOf(log.GetDatabase(), 0x5A4F5A50);
  ASSERT_EQ(records.size(), 1u);
  auto p = Params(records[0]);
  ASSERT_EQ(p.size(), 10u);
  struct Row {
    uint16_t type, length;
  } rows[] = {{12, 4}, {24, 6}, {25, 6}, {11, 4}, {1, 8}, {29, 8}, {16, 4}, {13, 6}, {21, 8}, {23, 2}};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(p[i].type, rows[i].type) << i;
    EXPECT_EQ(p[i].length, rows[i].length) << i;
  }
  EXPECT_EQ(std::memcmp(p[6].data, odd, sizeof odd), 0);
  EXPECT_EQ(std::memcmp(p[7].data, even, sizeof even), 0);
  uint16_t count = 0;
  std::memcpy(&count, p[8].data, 2);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::memcmp(p[8].data + 2, units, sizeof units), 0);
  std::memcpy(&count, p[9].data, 2);
  EXPECT_EQ(count, 0u);
  uint32_t id;
  std::memcpy(&id, p[0].data, 4);
  EXPECT_EQ(id, 2u);
  std::memcpy(&id, p[3].data, 4);
  EXPECT_EQ(id, 2u);
  const std::string* text = log.LongTextOf(p[5].data, p[5].length);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "hello");
}

TEST(MessageLog, RecordSizeLimitDuplicatesAndArrivalOrder) {
  MessageLogClass log;
  ASSERT_EQ(log.OpenDatabase(false), 0);
  // A record of 4060 bytes with its terminator is kept, one of 4062 is not (lengths are even).
  for (size_t total : {size_t(4060), size_t(4062)}) {
    log.BeginRecord(0x10001, 0);
    log.AppendCStringParam24(std::string(total - 4 - 4 - 1, 'x').c_str());
    EXPECT_EQ(log.EndRecord(), 0);
  }
  EXPECT_EQ(log.GetDatabase()->CountRecords(0x10001), 1u);

  for (int i = 0; i < 2; ++i) {  // the same record twice: one copy
    log.BeginRecord(0x20002, 0);
    log.AppendUInt64Param(5);
    EXPECT_EQ(log.EndRecord(), 0);
  }
  for (uint64_t v : {9ull, 3ull, 7ull}) {
    log.BeginRecord(0x20002, 0);
    log.AppendUInt64Param(v);
    log.EndRecord();
  }
  std::vector<MessageLogKey> keys;
  auto records = RecordsOf(log.GetDatabase(), 0x20002, &keys);
  ASSERT_EQ(records.size(), 4u);
  uint64_t expected[] = {5, 9, 3, 7};
  for (size_t i = 0; i < 4; ++i) {
    uint64_t v;
    std::memcpy(&v, Params(records[i])[0].data, 8);
    EXPECT_EQ(v, expected[i]);
    if (i > 0) {
      EXPECT_GT(keys[i].sequence, keys[i - 1].sequence);
    }
  }
  EXPECT_EQ(log.GetDatabase()->CountRecords(0x30003), 0u);
}

TEST(MessageLog, CatalogOrderingAndTheWalkOfCodes) {
  MessageLogClass log;
  ASSERT_EQ(log.OpenDatabase(true), 0);
  for (uint32_t id : {30u, 16u, 2u}) {
    log.BeginRecord(0x5A585A59, 0);
    log.AppendCatalogIDParam10(id);
    log.EndRecord();
  }
  log.BeginRecord(0x5A0A5A0B, 0);
  log.AppendCatalogIDParam12(9);
  log.EndRecord();
  std::vector<MessageLogKey> keys;
  RecordsOf(log.GetDatabase(), 0x5A585A59, &keys);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].sequence, 2u);
  EXPECT_EQ(keys[1].sequence, 16u);
  EXPECT_EQ(keys[2].sequence, 30u);

  GroupedInfoDatabaseClass* store = log.GetDatabase();
  uint32_t next = 1;
  EXPECT_EQ(store->GetNextMessageCode(0, &next), 0);
  EXPECT_EQ(next, 0x5A0A5A0Bu);
  EXPECT_EQ(store->GetNextMessageCode(0x5A0A5A0B, &next), 0);
  EXPECT_EQ(next, 0x5A585A59u);
  EXPECT_EQ(store->GetNextMessageCode(0x5A585A59, &next), 0);
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(store->GetRecordCount(), 4);
}

TEST(ReportDetailIndex, EntriesGroupRecordsByItemInKindOrder) {
  ReportDetailIndexClass index;
  ASSERT_EQ(index.Create(), 0);
  EXPECT_EQ(index.GetEntryCount(), 0);
  uint8_t a[16] = {1}, b[16] = {2};
  EXPECT_EQ(index.InsertIDKeyEntry(kItemFile, 77, a, 16), 0);
  EXPECT_EQ(index.InsertIDKeyEntry(kItemFile, 77, b, 16), kIndexExistsErr);
  EXPECT_EQ(index.AppendToIDKeyEntry(kItemFile, 77, b, 16), 0);
  EXPECT_EQ(index.AppendToIDKeyEntry(kItemFile, 78, b, 16), kIndexNotFoundErr);
  const std::u16string upper = u"Folder", lower = u"fOLDER";
  auto units = [](const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.data()); };
  EXPECT_EQ(index.InsertUnicodeKeyEntry(kItemFolder, units(upper), upper.size(), a, 16), 0);
  // Names that differ only in case are one entry.
  EXPECT_EQ(index.InsertUnicodeKeyEntry(kItemFolder, units(lower), lower.size(), b, 16), kIndexExistsErr);
  EXPECT_EQ(index.InsertIDKeyEntry(kItemFolder, 5, a, 16), 0);
  EXPECT_EQ(index.InsertIDKeyEntry(kItemVolume, 2, a, 16), 0);
  EXPECT_EQ(index.GetEntryCount(), 4);

  // Volume first, then folders (by ID before by name), then files.
  std::vector<std::pair<uint8_t, uint8_t>> order;
  ReportIndexKey key;
  uint8_t data[4096];
  uint16_t length = 0;
  StatusCode err = index.GetEntry(-0x7FFF, &key, data, sizeof data, &length);
  while (err == 0) {
    order.push_back({key.bytes[2], key.bytes[3]});
    err = index.GetEntry(1, &key, data, sizeof data, &length);
  }
  std::vector<std::pair<uint8_t, uint8_t>> expected = {{0, 0}, {1, 0}, {1, 2}, {2, 0}};
  EXPECT_EQ(order, expected);

  ASSERT_EQ(index.SearchEntry(MakeIDIndexKey(kItemFile, 77), data, sizeof data, &length), 0);
  std::vector<std::vector<uint8_t>> items;
  ASSERT_TRUE(ReportDetailIndexClass::ReadEntryItems(data, length, &items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0][0], 1);
  EXPECT_EQ(items[1][0], 2);
}

TEST(ReportDetailIndex, AFullEntryRefusesTheNextItemAndKeepsItsOwn) {
  ReportDetailIndexClass index;
  ASSERT_EQ(index.Create(), 0);
  uint8_t item[16] = {};
  ASSERT_EQ(index.InsertIDKeyEntry(kItemFile, 9, item, 16), 0);
  for (int i = 1; i < 227; ++i) ASSERT_EQ(index.AppendToIDKeyEntry(kItemFile, 9, item, 16), 0) << i;
  EXPECT_EQ(index.AppendToIDKeyEntry(kItemFile, 9, item, 16), kIndexFullErr);
  uint8_t data[4096];
  uint16_t length = 0;
  ASSERT_EQ(index.SearchEntry(MakeIDIndexKey(kItemFile, 9), data, sizeof data, &length), 0);
  std::vector<std::vector<uint8_t>> items;
  ASSERT_TRUE(ReportDetailIndexClass::ReadEntryItems(data, length, &items));
  EXPECT_EQ(items.size(), 227u);
}

}  // namespace
