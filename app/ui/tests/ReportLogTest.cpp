// The report log's records and order, and the details index built over them.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"

namespace {

// Writes records through MessageLogClass and entries through ReportDetailIndexClass, then reads
// them back and compares bytes, counts and order. A log test fills a record between BeginRecord
// and EndRecord, takes the store from GetDatabase, walks one code's records with RecordsOf and
// splits a record into typed parameters with Params. EndRecord returns 0 even for a record that is
// not kept, so the tests judge by what the store holds afterwards. The index tests insert a keyed
// entry first, append items to it, and then step through the entries or search for one key.
std::vector<LogParam> Params(const std::vector<uint8_t>& record) {
  std::vector<LogParam> params;
  EXPECT_TRUE(ReadLogParams(record.data(), record.size(), 64, &params));
  return params;
}

// Reads one code's records in stored order. The same key variable goes into FindFirstRecord and
// each FindNextRecord, so it carries the position of the walk; when keys is given it receives one
// key for each returned record, at the same position.
std::vector<std::vector<uint8_t>> RecordsOf(GroupedInfoDatabaseClass* store, uint32_t code,
                                            std::vector<MessageLogKey>* keys = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buffer(8192);
  uint16_t length = 0;
  MessageLogKey key;
  StatusCode err = store->FindFirstRecord(code, 0, buffer.data(), 8192, &length, &key);
  while (err == 0) {
    // Only the first length bytes belong to this record, and the next call writes into the same
    // buffer, so they are copied out here.
    out.emplace_back(buffer.begin(), buffer.begin() + length);
    if (keys) keys->push_back(key);
    err = store->FindNextRecord(code, 0, buffer.data(), 8192, &length, &key);
  }
  // The loop stops on any nonzero status; this tells the normal end of the walk from a real
  // failure.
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
  // Expected type and stored length of each parameter, in the order appended. A C string counts
  // its null and is rounded up to even ("abcd" is 4 + 1, stored as 6). A Pascal string counts its
  // length byte (1 + 3 is 4), and a Unicode one has a 2-byte count before its units (2 + 3 * 2 is
  // 8), so an empty one takes 2 bytes.
  struct Row {
    uint16_t type, length;
  } rows[] = {{12, 4}, {24, 6}, {25, 6}, {11, 4}, {1, 8}, {29, 8}, {16, 4}, {13, 6}, {21, 8}, {23, 2}};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(p[i].type, rows[i].type) << i;
    EXPECT_EQ(p[i].length, rows[i].length) << i;
  }
  EXPECT_EQ(std::memcmp(p[6].data, odd, sizeof odd), 0);
  EXPECT_EQ(std::memcmp(p[7].data, even, sizeof even), 0);
  // The count is copied out with memcpy because the parameter data is a plain byte pointer with no
  // promised alignment.
  uint16_t count = 0;
  std::memcpy(&count, p[8].data, 2);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::memcmp(p[8].data + 2, units, sizeof units), 0);
  std::memcpy(&count, p[9].data, 2);
  EXPECT_EQ(count, 0u);
  uint32_t id;
  std::memcpy(&id, p[0].data, 4);
  // The 77 that was appended does not survive: type 12 stores 2, the same ID that the empty type
  // 27 string turns into below.
  EXPECT_EQ(id, 2u);
  std::memcpy(&id, p[3].data, 4);
  EXPECT_EQ(id, 2u);
  // The parameter's 8 bytes do not hold the letters; the log that wrote the record has to resolve
  // them, so it must still be open here.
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
    // The text gets the total less 8 bytes of framing and 1 for its null. For 4060 that is 4051
    // letters, 4052 bytes with the null, and 4060 with the framing.
    log.AppendCStringParam24(std::string(total - 4 - 4 - 1, 'x').c_str());
    // The oversized record is dropped without an error, so the count below is what shows that one
    // of the two was refused.
    EXPECT_EQ(log.EndRecord(), 0);
  }
  EXPECT_EQ(log.GetDatabase()->CountRecords(0x10001), 1u);

  for (int i = 0; i < 2; ++i) {  // the same record twice: one copy
    log.BeginRecord(0x20002, 0);
    log.AppendUInt64Param(5);
    EXPECT_EQ(log.EndRecord(), 0);
  }
  // These values are neither rising nor falling, so the expected 5, 9, 3, 7 can only come from
  // arrival order and not from sorting by content.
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

// Which records a log keeps: a record is dropped when one of its code with the very same bytes
// is already stored, whatever its sub code; anything else, however close, is kept in arrival order.
TEST(MessageLog, DuplicatesAreDroppedAndNearDuplicatesKept) {
  constexpr uint32_t kA = 0x40004, kB = 0x50005, kC = 0x60006;
  struct Row {
    uint32_t code, subCode;
    const char* text;
    bool asLongText;  // a long text is held by address: equal texts are different records
    uint64_t extra;   // a second parameter when not 0
    // Whether the row should still be in the store at the end, given the rows before it; moving a
    // row can therefore change this value for others.
    bool kept;
  } rows[] = {
      {kA, 0, "alpha", false, 0, true},
      {kA, 0, "alpha", false, 0, false},  // the same bytes again
      {kA, 5, "alpha", false, 0, false},  // another sub code does not part them
      {kB, 0, "alpha", false, 0, true},   // another code does
      {kA, 0, "alphb", false, 0, true},   // the last letter differs
      {kA, 0, "alph", false, 0, true},    // the same parameter length, the padding differs
      {kA, 0, "alpha", false, 7, true},   // the same first parameter, one more
      {kA, 0, "alpha", false, 8, true},   // ... with another value
      {kA, 0, "alpha", false, 7, false},
      {kA, 0, "alphb", false, 0, false},  // a duplicate of an earlier, not the last, record
      {kB, 3, "alpha", false, 0, false},
      {kA, 0, "", false, 0, true},
      {kA, 0, "", false, 0, false},
      {kA, 0, "alpha", true, 0, true},
      {kA, 0, "alpha", true, 0, true},
  };
  MessageLogClass log;
  ASSERT_EQ(log.OpenDatabase(false), 0);
  auto add = [&](const Row& row) {
    log.BeginRecord(row.code, row.subCode);
    if (row.asLongText) log.AppendLongText(std::strlen(row.text), row.text);
    else log.AppendCStringParam24(row.text);
    // Zero means there is no second parameter, so a row cannot ask for a second parameter whose
    // value is zero.
    if (row.extra) log.AppendUInt64Param(row.extra);
    return log.EndRecord();
  };
  // Row numbers that should be stored, grouped by code and in arrival order. For kA these are 0,
  // 4, 5, 6, 7, 11, 13 and 14; for kB just 3.
  std::map<uint32_t, std::vector<size_t>> expected;
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(add(rows[i]), 0) << i;
    if (rows[i].kept) expected[rows[i].code].push_back(i);
  }
  GroupedInfoDatabaseClass* store = log.GetDatabase();
  for (const auto& [code, kept] : expected) {
    const auto records = RecordsOf(store, code);
    // This has to be an ASSERT: the loop below indexes records by the positions in kept and would
    // run past the end if fewer were stored.
    ASSERT_EQ(records.size(), kept.size()) << std::hex << code;
    for (size_t k = 0; k < kept.size(); ++k) {
      const Row& row = rows[kept[k]];
      auto p = Params(records[k]);
      ASSERT_EQ(p.size(), row.extra ? 2u : 1u) << "row " << kept[k];
      if (row.asLongText) {
        const std::string* text = log.LongTextOf(p[0].data, p[0].length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(*text, row.text);
      } else {
        // The comparison stops at the null, so the padding byte after an odd-sized string does not
        // matter here.
        EXPECT_STREQ(reinterpret_cast<const char*>(p[0].data), row.text) << "row " << kept[k];
      }
      if (row.extra) {
        uint64_t v;
        std::memcpy(&v, p[1].data, 8);
        EXPECT_EQ(v, row.extra) << "row " << kept[k];
      }
    }
  }

  // A record put in the store directly counts as well.
  const auto first = RecordsOf(store, kA).front();
  // The bytes of row 0 go in under a third code without BeginRecord or EndRecord. The log must
  // still notice them when the same text is added the usual way, which leaves the count at 1.
  ASSERT_EQ(store->AddRecord(kC, first.data(), uint16_t(first.size()), 0, 0), 0);
  EXPECT_EQ(add({kC, 0, "alpha", false, 0, false}), 0);
  EXPECT_EQ(store->CountRecords(kC), 1u);

  // A new store starts with nothing to repeat.
  ASSERT_EQ(log.OpenDatabase(false), 0);
  EXPECT_EQ(add(rows[0]), 0);
  // The store is fetched again because OpenDatabase has just started a new one; the pointer taken
  // earlier belongs to the previous store.
  EXPECT_EQ(log.GetDatabase()->CountRecords(kA), 1u);
}

// Many records, repeats scattered among them, against the plain rule: kept when its code and
// bytes are new.
TEST(MessageLog, RepeatsAmongManyRecords) {
  MessageLogClass log;
  ASSERT_EQ(log.OpenDatabase(false), 0);
  std::set<std::pair<uint32_t, uint64_t>> seen;
  std::map<uint32_t, std::vector<uint64_t>> expected;
  // A fixed start value makes the sequence the same on each run, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition.
  uint32_t state = 12345;
  for (int i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    // The top four bits give 0 to 15, reduced to three codes, and the value below has 700 choices.
    // That makes at most 2100 different pairs, so at least 900 of the 3000 records must be
    // repeats.
    const uint32_t code = 0x70000 + (state >> 28) % 3;
    const uint64_t value = (state >> 8) % 700;
    log.BeginRecord(code, 0);
    log.AppendUInt64Param(value);
    ASSERT_EQ(log.EndRecord(), 0);
    // insert reports whether the pair is new, which is the plain rule the log is measured against;
    // values keep the order of their first arrival.
    if (seen.insert({code, value}).second) expected[code].push_back(value);
  }
  for (const auto& [code, values] : expected) {
    std::vector<uint64_t> stored;
    for (const auto& record : RecordsOf(log.GetDatabase(), code)) {
      uint64_t v;
      std::memcpy(&v, Params(record)[0].data, 8);
      stored.push_back(v);
    }
    EXPECT_EQ(stored, values) << std::hex << code;
  }
}

TEST(MessageLog, CatalogOrderingAndTheWalkOfCodes) {
  MessageLogClass log;
  ASSERT_EQ(log.OpenDatabase(true), 0);
  // The IDs arrive in falling order, so the rising sequences checked below show that a log opened
  // with true orders by catalog ID and uses that ID as the sequence.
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
  // Starting from 0 gives the lowest code, although its record was added last. Passing each answer
  // back in walks upward, and the end is a next of 0 with status 0, not an error.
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
  // The first byte tells the two items apart when they are read back at the end of the test.
  uint8_t a[16] = {1}, b[16] = {2};
  EXPECT_EQ(index.InsertIDKeyEntry(kItemFile, 77, a, 16), 0);
  // Inserting creates an entry and refuses a key that exists; appending needs an existing entry
  // and never creates one.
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
  // File 77, the named folder, folder 5 and volume 2. The refused inserts and the failed append
  // add nothing.
  EXPECT_EQ(index.GetEntryCount(), 4);

  // Volume first, then folders (by ID before by name), then files.
  std::vector<std::pair<uint8_t, uint8_t>> order;
  ReportIndexKey key;
  uint8_t data[4096];
  uint16_t length = 0;
  // The large negative step lands on the first entry from wherever the index stands; steps of 1
  // then move forward until a nonzero status ends the walk.
  StatusCode err = index.GetEntry(-0x7FFF, &key, data, sizeof data, &length);
  while (err == 0) {
    order.push_back({key.bytes[2], key.bytes[3]});
    err = index.GetEntry(1, &key, data, sizeof data, &length);
  }
  // Each pair is the item's kind and then the form of its key, 0 for an ID and 2 for a name. The
  // entries went in as file, named folder, folder by ID and volume, so this order comes from the
  // keys.
  std::vector<std::pair<uint8_t, uint8_t>> expected = {{0, 0}, {1, 0}, {1, 2}, {2, 0}};
  EXPECT_EQ(order, expected);

  ASSERT_EQ(index.SearchEntry(MakeIDIndexKey(kItemFile, 77), data, sizeof data, &length), 0);
  std::vector<std::vector<uint8_t>> items;
  ASSERT_TRUE(ReportDetailIndexClass::ReadEntryItems(data, length, &items));
  // Item b appears once: its refused insert left no trace, and only the append added it.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0][0], 1);
  EXPECT_EQ(items[1][0], 2);
}

TEST(ReportDetailIndex, AFullEntryRefusesTheNextItemAndKeepsItsOwn) {
  ReportDetailIndexClass index;
  ASSERT_EQ(index.Create(), 0);
  uint8_t item[16] = {};
  ASSERT_EQ(index.InsertIDKeyEntry(kItemFile, 9, item, 16), 0);
  // One insert and 226 appends make 227 items, the most an entry takes at 16 bytes each. The items
  // are identical, so this also shows that an entry does not drop repeats.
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
