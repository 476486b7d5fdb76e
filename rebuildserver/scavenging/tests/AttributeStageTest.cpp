// Attributes moved into the new tree on a catalog put together by hand: owners that did not
// survive, malformed and hostile access-control lists, overlapped owners, duplicate keys, fork
// data past the volume's end and forks continued in extents records, and the owners' flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BuilderTestSupport.h"
#include "SalvagedRecords.h"
#include "SharedLogCapture.h"
#include "SpecialNameTable.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;

namespace {

// Catalog IDs of the one file and the one folder that SetUp puts under the root. Both are above
// 15, the last ID HFS+ keeps for its own use.
constexpr uint32_t kFile = 20;
constexpr uint32_t kFolder = 30;

// Lays out an attribute key in a zeroed buffer larger than the key itself. The length field leaves
// out its own two bytes: "user.a" has 6 units, so it holds 12 + 2 * 6 = 24 and the whole key takes
// 26 bytes, which is why callers that need the full size add 2. A startBlock other than 0 makes
// the key of an extents record that continues a fork.
std::vector<uint8_t> AttrKey(uint32_t fileID, const std::u16string& name, uint32_t startBlock = 0) {
  std::vector<uint8_t> key(kAttributeKeyRoom, 0);
  StoreU16(key.data(), uint16_t(12 + 2 * name.size()));
  StoreU32(key.data() + 4, fileID);
  StoreU32(key.data() + 8, startBlock);
  StoreU16(key.data() + 12, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(key.data() + 14 + 2 * i, name[i]);
  return key;
}

// The size field counts the data alone, not the header in front of it, so a 4-byte value gives a
// record of kInlineData + 4 bytes.
std::vector<uint8_t> Inline(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> r(hfsplusattr::kInlineData + data.size(), 0);
  StoreU32(r.data(), hfsplusattr::kInlineDataRecord);
  StoreU32(r.data() + hfsplusattr::kInlineSize, uint32_t(data.size()));
  std::copy(data.begin(), data.end(), r.begin() + hfsplusattr::kInlineData);
  return r;
}

// A file-security block (big-endian) of length bytes.
std::vector<uint8_t> Security(size_t length, uint32_t magic, uint32_t count) {
  std::vector<uint8_t> data(length, 0);
  // Each field is stored only if it fits, so a 12-byte block carries a magic but no count. A
  // 40-byte block carries both and still counts as too small in the cases below, where 44 bytes is
  // the smallest block accepted.
  if (length >= 4) StoreBE32(data.data(), magic);
  if (length >= 40) StoreBE32(data.data() + 36, count);
  return data;
}

// The total is given apart from the extents so that a test can make the two disagree. The logical
// size follows the total at 4096 bytes a block. A fork has eight extent slots, so extents must
// hold no more than eight; slots not filled stay zero.
std::vector<uint8_t> ForkAttr(const std::vector<BuilderExtent>& extents, uint32_t totalBlocks) {
  std::vector<uint8_t> r(hfsplusattr::kForkDataRecordSize, 0);
  StoreU32(r.data(), hfsplusattr::kForkDataRecord);
  uint8_t* fork = r.data() + hfsplusattr::kForkData;
  StoreU64(fork + hfsplusfork::kLogicalSize, uint64_t(totalBlocks) * 4096);
  StoreU32(fork + hfsplusfork::kTotalBlocks, totalBlocks);
  for (size_t i = 0; i < extents.size(); ++i) {
    StoreU32(fork + hfsplusfork::kExtents + 8 * i, extents[i].startBlock);
    StoreU32(fork + hfsplusfork::kExtents + 8 * i + 4, extents[i].blockCount);
  }
  return r;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class AttributeStageTest : public ::testing::Test {
 protected:
  // The root has to be item 2 under parent 1, with the file and the folder under 2. The security
  // key is made here because these tests call the attribute methods directly, without running the
  // build pipeline.
  void SetUp() override {
    vol.results.mAttributeDataRecords = NewRecordList(1);
    vol.results.mSalvagedAttributeDataRecords = NewRecordList(1);
    vol.results.mAttributeExtentRecords = NewRecordList(1);
    vol.results.mSalvagedAttributeExtentRecords = NewRecordList(1);
    vol.AttachWithTrees(b);
    b.MakeAttributeKey(1, specialname::kSecurityAttr, b.StateForTests().mSecurityAttrKey);
    InsertItem(b, true, 1, 2, u"Vol");
    InsertItem(b, false, 2, kFile, u"file");
    InsertItem(b, true, 2, kFolder, u"folder");
  }
  // A failed lookup fails the test but does not stop it, and the zeroed buffer then reads as flags
  // 0.
  uint16_t Flags(uint32_t cnid) {
    uint8_t record[kCatalogRecordBufferSize] = {};
    EXPECT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, cnid, nullptr, record, 0), kNoErr);
    return LoadU16(record + hfspluscat::kFlags);
  }
  // Data is filled whether or not the key was found, so a caller must check the result before
  // reading it. Records longer than the 4096-byte buffer are not expected.
  bool Has(const std::vector<uint8_t>& key, std::vector<uint8_t>* data = nullptr) {
    std::vector<uint8_t> buffer(4096);
    uint16_t size = 0;
    StatusCode status =
        b.StateForTests().mAttributesTree.SearchRecord(key.data(), 0, nullptr, buffer.data(), uint16_t(buffer.size()), &size, nullptr, nullptr);
    if (data) data->assign(buffer.begin(), buffer.begin() + size);
    return status == kNoErr;
  }
  // Key and record are taken by value: the builder gets writable pointers, and a caller can go on
  // using its own key for Has afterwards. Dropped attributes also return kNoErr, so the status
  // alone does not tell whether a record was kept.
  StatusCode Add(std::vector<uint8_t> key, std::vector<uint8_t> record, uint16_t confidence, uint16_t flags = 0) {
    return b.AddAttributeRecord(key.data(), record.data(), uint16_t(record.size()), confidence, flags);
  }
  // The bitmap runs from the highest bit down: block 202 is in byte 25 (202 >> 3), bit 2, mask
  // 0x20.
  bool BitSet(uint64_t block) { return b.AllocationBitmap()->Data()[block >> 3] & (0x80u >> (block & 7)); }

  TestVolume vol{true, 4096, 4096};
  DirectoryBuilderClass b;
  RecordingSink sink;
  QuietProgress progress;
};

TEST_F(AttributeStageTest, TheStageKeepsAttributesOfSurvivingOwnersAndFlagsThem) {
  struct Entry {
    QFList* list;
    uint32_t fileID;
    std::u16string name;
    uint16_t level;
  };
  // Both lists are covered, each with an owner that is in the catalog and one that is not. Only
  // the attribute of ID 1 may stay without an owner's record.
  const Entry entries[] = {
      {vol.results.mAttributeDataRecords, kFile, u"user.a", 6},
      {vol.results.mAttributeDataRecords, 5000, u"user.lost", 6},  // no such CNID survived
      {vol.results.mSalvagedAttributeDataRecords, kFolder, u"user.b", 0},
      {vol.results.mSalvagedAttributeDataRecords, 1, u"system.extendedsecurity", 0},  // no owner lookup
  };
  for (const Entry& e : entries) {
    std::vector<uint8_t> key = AttrKey(e.fileID, e.name);
    std::vector<uint8_t> record = Inline({1, 2, 3, 4});
    ASSERT_EQ(MakeScavengedEntry(e.list, key.data(), uint32_t(LoadU16(key.data()) + 2), record.data(),
                                 uint32_t(record.size()), e.level, 0),
              kNoErr);
  }
  ASSERT_EQ(b.AddAttributeList(vol.results.mAttributeDataRecords), kNoErr);
  ASSERT_EQ(b.AddAttributeList(vol.results.mSalvagedAttributeDataRecords), kNoErr);
  // The lists are used up, including the entry whose owner was not found.
  EXPECT_EQ(vol.results.mAttributeDataRecords->Count(), 0u);
  EXPECT_EQ(vol.results.mSalvagedAttributeDataRecords->Count(), 0u);
  EXPECT_TRUE(Has(AttrKey(kFile, u"user.a")));
  EXPECT_TRUE(Has(AttrKey(kFolder, u"user.b")));
  EXPECT_TRUE(Has(AttrKey(1, u"system.extendedsecurity")));
  EXPECT_FALSE(Has(AttrKey(5000, u"user.lost")));
  EXPECT_EQ(Flags(kFile), 0x04);
  EXPECT_EQ(Flags(kFolder), 0x04);
  EXPECT_TRUE(sink.lines.empty());  // the lost owner's attribute goes silently
}

TEST_F(AttributeStageTest, AccessControlListsAreCheckedKeptOrRemoved) {
  struct Case {
    const char* what;
    uint32_t owner;
    size_t length;
    uint32_t magic;
    uint32_t count;
    uint16_t confidence;
    bool overlapped;
    bool kept;
    const char* log;       // the log line expected, or null
    const char* report;    // the report's first item, or null
  };
  // A malformed list stays at confidence 6 and goes at 0, but is logged and reported either way;
  // an overlapped owner loses even a well-formed list. The size needed is 44 bytes plus 24 per
  // entry: two entries need 92, so 80 is short and 92 passes.
  const Case cases[] = {
      {"40 bytes, trusted", kFile, 40, 0x012CC16D, 0, 6, false, true, "ACL - Data is too small (40).", "11151"},
      {"40 bytes, salvaged", kFile, 40, 0x012CC16D, 0, 0, false, false, "ACL - Data is too small (40).", "11151"},
      {"bad magic", kFile, 44, 0x12345678, 0, 6, false, true, "ACL - Bad magic value 12345678.", "11151"},
      // 0x0AAAAAAB entries of 24 bytes wrap a 32-bit size to 8: a 60-byte block would pass.
      {"wrapping count", kFile, 60, 0x012CC16D, 0x0AAAAAAB, 0, false, false,
       "ACL - Buffer overflow (178956971 entries too big for 60 bytes).", "11151"},
      {"two entries short", kFile, 80, 0x012CC16D, 2, 6, false, true,
       "ACL - Buffer overflow (2 entries too big for 80 bytes).", "11151"},
      {"good, no list", kFile, 44, 0x012CC16D, 0xFFFFFFFF, 6, false, true, nullptr, nullptr},
      {"good, two entries", kFile, 92, 0x012CC16D, 2, 0, false, true, nullptr, nullptr},
      {"good, overlapped owner", kFile, 44, 0x012CC16D, 0, 6, true, false, nullptr, "11151"},
      {"folder, too small", kFolder, 12, 0x012CC16D, 0, 6, false, true, "ACL - Data is too small (12).", "12224"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own builder and volume, since a list or flags left by the case before
    // would change the outcome.
    DirectoryBuilderClass fresh;
    TestVolume v{true, 4096, 4096};
    v.AttachWithTrees(fresh);
    fresh.MakeAttributeKey(1, specialname::kSecurityAttr, fresh.StateForTests().mSecurityAttrKey);
    InsertItem(fresh, true, 1, 2, u"Vol");
    InsertItem(fresh, false, 2, kFile, u"file");
    InsertItem(fresh, true, 2, kFolder, u"folder");
    if (c.overlapped) {
      // The map has to exist before a pair can be added to it.
      ASSERT_EQ(fresh.MakeOverlapMap(), kNoErr);
      ASSERT_EQ(fresh.AddPair(OverlapPair{4096, 99, c.owner, 8192}), kNoErr);
    }
    // The sink and the log capture start after the set-up, so they hold what the one call below
    // produces.
    RecordingSink reports;
    bwtest::SharedLogCapture log("AttributeStage");
    std::vector<uint8_t> key = AttrKey(c.owner, u"com.apple.system.Security");
    std::vector<uint8_t> record = Inline(Security(c.length, c.magic, c.count));
    ASSERT_EQ(fresh.AddAttributeRecord(key.data(), record.data(), uint16_t(record.size()), c.confidence, 0), kNoErr);
    uint16_t size = 0;
    // Only presence is asked for, so no buffer is passed for the record.
    const bool present =
        fresh.StateForTests().mAttributesTree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, &size, nullptr, nullptr) == kNoErr;
    EXPECT_EQ(present, c.kept);
    uint8_t owner[kCatalogRecordBufferSize] = {};
    ASSERT_EQ(GetCatalogRecordByID(&fresh.StateForTests().mCatalogTree, true, c.owner, nullptr, owner, 0), kNoErr);
    // A kept list sets 0x08 on top of the 0x04 that any kept attribute gives its owner; a removed
    // one must leave neither.
    EXPECT_EQ(LoadU16(owner + hfspluscat::kFlags), c.kept ? 0x0C : 0x00);
    const std::string text = log.Text();
    // Counting the common prefix first shows that a bad list is logged once and not again by a
    // later check.
    EXPECT_EQ(Count(text, "ACL - "), c.log ? 1u : 0u) << text;
    if (c.log) {
      EXPECT_EQ(Count(text, c.log), 1u) << text;
    }
    if (c.report) {
      const std::string id = (c.owner == kFile ? "file " : "folder ") + std::to_string(c.owner);
      EXPECT_EQ(reports.lines, (std::vector<std::string>{std::string("start ") + c.report, id, "end"}));
    } else {
      EXPECT_TRUE(reports.lines.empty());
    }
  }
}

TEST_F(AttributeStageTest, MetadataDuplicatesReplaceAndOtherDuplicatesKeepTheFirst) {
  struct Case {
    std::u16string name;
    uint8_t expected;
  };
  // The colon belongs to the prefix that makes a name metadata: "com.apple.metadataX" lacks it and
  // keeps its first value, like any other name.
  for (const Case& c : {Case{u"com.apple.metadata:kMDItemWhereFroms", 2}, Case{u"user.note", 1},
                        Case{u"com.apple.metadataX", 1}}) {
    ASSERT_EQ(Add(AttrKey(kFile, c.name), Inline({1}), 6), kNoErr);
    ASSERT_EQ(Add(AttrKey(kFile, c.name), Inline({2}), 6), kNoErr);
    std::vector<uint8_t> data;
    ASSERT_TRUE(Has(AttrKey(kFile, c.name), &data));
    ASSERT_GE(data.size(), hfsplusattr::kInlineData + 1);
    EXPECT_EQ(data[hfsplusattr::kInlineData], c.expected);
  }
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(AttributeStageTest, ForkDataPastTheVolumeEndIsDroppedAndReported) {
  struct Case {
    uint16_t confidence;
    std::vector<std::string> reports;
  };
  // A salvaged record (confidence 0) is no less the user's: its drop is reported too.
  for (const Case& c : {Case{6, {"start 11157", "file 20", "end"}}, Case{0, {"start 11157", "file 20", "end"}}}) {
    sink.lines.clear();
    std::vector<uint8_t> key = AttrKey(kFile, u"user.big");
    // Blocks 4000 to 4199 run past a volume of 4096 blocks, yet the call succeeds: a dropped
    // attribute is not an error.
    ASSERT_EQ(Add(key, ForkAttr({{4000, 200}}, 200), c.confidence), kNoErr);
    EXPECT_FALSE(Has(key));
    // The extent's start lies within the volume, so this shows that no part of the extent stays
    // claimed.
    EXPECT_FALSE(BitSet(4000));
    EXPECT_EQ(sink.lines, c.reports);
    EXPECT_EQ(Flags(kFile), 0x00);
  }
}

TEST_F(AttributeStageTest, AForkIsClaimedWithItsExtentsRecordsAndAForkSharingBlocksIsDropped) {
  // 8 one-block extents in the record, 2 more blocks in an extents record at start block 8
  // (salvaged list).
  std::vector<uint8_t> extKey = AttrKey(kFile, u"user.fork", 8);
  std::vector<uint8_t> ext(hfsplusattr::kExtentsRecordSize, 0);
  StoreU32(ext.data(), hfsplusattr::kExtentsRecord);
  StoreU32(ext.data() + hfsplusattr::kExtents, 200);
  StoreU32(ext.data() + hfsplusattr::kExtents + 4, 2);
  ASSERT_EQ(MakeScavengedEntry(vol.results.mSalvagedAttributeExtentRecords, extKey.data(),
                               uint32_t(LoadU16(extKey.data()) + 2), ext.data(), uint32_t(ext.size()), 0, 0),
            kNoErr);
  const uint32_t freeBefore = LoadU32(vol.header.data() + vhdr::kFreeBlocks);
  std::vector<BuilderExtent> eight;
  // Blocks 100, 102 and so on up to 114. The gaps keep the extents apart, and all eight slots are
  // used, so the fork's last 2 of 10 blocks can only come from the extents record.
  for (uint32_t i = 0; i < 8; ++i) eight.push_back({100 + 2 * i, 1});
  ASSERT_EQ(Add(AttrKey(kFile, u"user.fork"), ForkAttr(eight, 10), 6), kNoErr);
  EXPECT_TRUE(Has(AttrKey(kFile, u"user.fork")));
  EXPECT_TRUE(Has(extKey));
  // The continuation was taken out of the scavenged list when its fork was added.
  EXPECT_EQ(vol.results.mSalvagedAttributeExtentRecords->Count(), 0u);
  for (uint64_t block : {100, 114, 200, 201}) EXPECT_TRUE(BitSet(block)) << block;
  EXPECT_EQ(LoadU32(vol.header.data() + vhdr::kFreeBlocks), freeBefore - 10);
  EXPECT_EQ(Flags(kFile), 0x04);

  // Another attribute over the same blocks, and one overlapping itself: both dropped, the
  // blocks of the first untouched.
  ASSERT_EQ(Add(AttrKey(kFolder, u"user.shared"), ForkAttr({{201, 2}}, 2), 6), kNoErr);
  // Block 201 is already held while 202 is free. The checks below want 202 still free and 201
  // still set, so the refusal neither claims the free half nor releases the other owner's block.
  EXPECT_FALSE(Has(AttrKey(kFolder, u"user.shared")));
  // Blocks 300 to 303 already cover 302 and 303. The total of 6 agrees with the counts, so only
  // the overlap is wrong.
  ASSERT_EQ(Add(AttrKey(kFolder, u"user.self"), ForkAttr({{300, 4}, {302, 2}}, 6), 0), kNoErr);
  EXPECT_FALSE(Has(AttrKey(kFolder, u"user.self")));
  EXPECT_FALSE(BitSet(300));
  EXPECT_TRUE(BitSet(201));
  EXPECT_FALSE(BitSet(202));
  EXPECT_EQ(LoadU32(vol.header.data() + vhdr::kFreeBlocks), freeBefore - 10);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 12230", "folder 30", "end", "start 12230", "folder 30", "end"}));
  EXPECT_EQ(Flags(kFolder), 0x00);
}

TEST_F(AttributeStageTest, RepairedRecordsAreReportedOncePerRepair) {
  // Record type and length repaired by the scavenger: two reports; a removed ACL: none of them.
  ASSERT_EQ(Add(AttrKey(kFile, u"user.fixed"), Inline({1}), 6, 0x6), kNoErr);
  // Two repair bits in the flags give two identical reports.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 11157", "file 20", "end", "start 11157", "file 20", "end"}));
  sink.lines.clear();
  // Eight bytes is too small for a list and confidence 0 removes it, so the list's own report is
  // the only one.
  ASSERT_EQ(Add(AttrKey(kFolder, u"com.apple.system.Security"), Inline(Security(8, 0, 0)), 0, 0x6), kNoErr);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 12224", "folder 30", "end"}));
}

// A fork-data attribute whose extent count was damaged: the fork's sizes (logical size and
// total blocks agreeing) tell the count when exactly one extent can take it on blocks nobody
// else holds; the value comes back whole and is reported repaired. A count that cannot be told
// drops the attribute when it runs off the volume or over other owners, and cuts it when it
// is short; either is reported.
TEST_F(AttributeStageTest, ADamagedExtentCountIsToldByTheForkSizesOrTheLossReported) {
  // Blocks 500-509 belong to another attribute already.
  ASSERT_EQ(Add(AttrKey(kFolder, u"user.other"), ForkAttr({{500, 10}}, 10), 6), kNoErr);
  // The cases that run into blocks 500 to 509 mean nothing unless this attribute holds them.
  ASSERT_TRUE(Has(AttrKey(kFolder, u"user.other")));
  struct Case {
    const char* what;
    std::vector<BuilderExtent> extents;  // as the damaged record holds them
    uint32_t totalBlocks;                // the fork's (undamaged) size
    std::vector<BuilderExtent> kept;     // empty: dropped
  };
  // The told count is the total less the other extents: 5 - 2 = 3 for the extent at 1400. At 498 a
  // count of 4 would reach 501, which is taken. With two extents grown, mending one still leaves
  // the other far over the total. With 1700 and 1800, either could take the missing 2 blocks, so
  // the fork is cut to the 2 it has.
  const Case cases[] = {
      {"a count grown past the volume's end", {{1000, 0x8302}}, 2, {{1000, 2}}},
      {"a count grown over another owner's blocks", {{495, 12}}, 3, {{495, 3}}},
      {"a count that shrank", {{1200, 1}}, 4, {{1200, 4}}},
      {"the last of two extents grown", {{1300, 2}, {1400, 0x1000}}, 5, {{1300, 2}, {1400, 3}}},
      {"grown, and the told count would run over another owner", {{498, 0x9000}}, 4, {}},
      {"two extents grown", {{1500, 0x9000}, {1600, 0x9000}}, 4, {}},
      {"shrunk, and either of two extents could take the rest", {{1700, 1}, {1800, 1}}, 4, {{1700, 1}, {1800, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink.lines.clear();
    const std::vector<uint8_t> key = AttrKey(kFile, u"user.counted");
    ASSERT_EQ(Add(key, ForkAttr(c.extents, c.totalBlocks), 0), kNoErr);
    // Repaired, dropped and cut forks all give this same single report.
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 11157", "file 20", "end"}));
    std::vector<uint8_t> data;
    ASSERT_EQ(Has(key, &data), !c.kept.empty());
    if (c.kept.empty()) {
      for (const BuilderExtent& e : c.extents) EXPECT_FALSE(BitSet(e.startBlock)) << e.startBlock;
      continue;
    }
    uint32_t blocks = 0;
    const uint8_t* fork = data.data() + hfsplusattr::kForkData;
    // All eight slots are compared, so an extent left behind after the kept ones would show.
    for (size_t i = 0; i < 8; ++i) {
      const BuilderExtent want = i < c.kept.size() ? c.kept[i] : BuilderExtent{};
      EXPECT_EQ(LoadU32(fork + hfsplusfork::kExtents + 8 * i), want.startBlock) << i;
      EXPECT_EQ(LoadU32(fork + hfsplusfork::kExtents + 8 * i + 4), want.blockCount) << i;
      if (want.blockCount != 0) {
        // The last block is claimed and the one after it is not: {1000, 2} sets 1001 and leaves
        // 1002 clear, which shows that the damaged count was not used for claiming.
        EXPECT_TRUE(BitSet(want.startBlock + want.blockCount - 1));
        EXPECT_FALSE(BitSet(want.startBlock + want.blockCount));
      }
      blocks += want.blockCount;
    }
    // The sizes must match what was kept: the cut fork ends with 2 blocks and 8192 bytes, not the
    // 4 blocks it came with.
    EXPECT_EQ(LoadU32(fork + hfsplusfork::kTotalBlocks), blocks);
    EXPECT_EQ(LoadU64(fork + hfsplusfork::kLogicalSize), uint64_t(blocks) * 4096);
    // The next case uses the same key and would otherwise meet a duplicate. This goes straight to
    // the tree and not through the builder, so each case has blocks of its own and does not count
    // on these being released.
    ASSERT_EQ(b.StateForTests().mAttributesTree.DeleteRecord(key.data()), kNoErr);
  }
}

}  // namespace
