// The file stage over small catalogs made in memory: files sharing blocks are claimed after the
// others and paired, a file overlapping the catalog file or itself, CNIDs taken, reserved or too
// high replaced (attributes and over-long threads following a renumbered file), salvaged files
// dropped when they share blocks or place none, or sent to Rescued Items, files with a damaged
// fork kept in Damaged Items with the sound part of their data, an impossible extent past a
// fork's size dropped with the fork kept, and the checks of names, flags and modes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "FileStageSupport.h"
#include "SalvagedRecords.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;
using namespace filestagetest;

namespace {

constexpr uint32_t kFirstNewCNID = 200;

class FileRecordStageTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(4096, 4096, false); }
  // A fresh volume and builder as the folder stages leave them: the root, a folder, Damaged
  // Items and Rescued Items, and the next CNID past the folders.
  void Reset(uint32_t blockSize, uint32_t totalBlocks, bool caseSensitive) {
    b.reset();
    vol = std::make_unique<TestVolume>(true, blockSize, totalBlocks, caseSensitive);
    b = std::make_unique<DirectoryBuilderClass>();
    sink.lines.clear();
    vol->AttachWithTrees(*b);
    InsertItem(*b, true, 1, 2, u"Volume");
    InsertItem(*b, true, 2, 100, u"Docs");
    InsertItem(*b, true, 2, 10, u"Damaged Items");
    InsertItem(*b, true, 2, 11, u"Rescued Items");
    b->StateForTests().mDamagedItemsID = 10;
    b->StateForTests().mRescuedItemsID = 11;
    for (uint32_t id : {2u, 10u, 11u, 100u}) ASSERT_EQ(b->ClaimCNID(id), kNoErr);
    b->SetNextCatalogID(kFirstNewCNID);
  }
  // The stage's two lists and the deferred pass, as the pipeline runs them.
  StatusCode RunStage() {
    uint32_t highest = 0;
    if (StatusCode s = b->HighestFileCNID(&highest); s != kNoErr) return s;
    if (highest >= b->NextCatalogID()) b->SetNextCatalogID(highest + 1);
    bool done = false;
    if (StatusCode s = b->AddFileList(vol->results.mCatalogFileRecords, &done); s != kNoErr) return s;
    if (StatusCode s = b->AddFileList(vol->results.mSalvagedCatalogFileRecords, &done); s != kNoErr) return s;
    return done ? kNoErr : b->MarkDeferredForks();
  }
  // The stored file of a CNID: its key's parent and name, and its record (empty when missing).
  struct Stored {
    uint32_t parent = 0;
    std::u16string name;
    std::vector<uint8_t> record;
  };
  Stored Find(uint32_t cnid) {
    Stored s;
    std::vector<uint8_t> key(kCatalogKeyRoom), record(kCatalogRecordBufferSize);
    if (GetCatalogRecordByID(&b->StateForTests().mCatalogTree, true, cnid, key.data(), record.data(), 0) != kNoErr) return s;
    s.parent = LoadU32(key.data() + 2);
    s.name = KeyName(key.data());
    s.record = record;
    return s;
  }
  // Checks that the file of cnid went to the damaged folder (ID 10) with exactly dataKept as its
  // data fork, its sizes cut to those blocks; the blocks kept.
  uint32_t ExpectDamagedWithDataKept(uint32_t cnid, const Extents& dataKept, Stored* stored) {
    *stored = Find(cnid);
    EXPECT_FALSE(stored->record.empty());
    if (stored->record.empty()) return 0;
    EXPECT_EQ(stored->parent, 10u);
    const uint8_t* data = stored->record.data() + hfspluscat::kDataFork;
    EXPECT_EQ(ForkExtents(data), dataKept);
    uint32_t kept = 0;
    for (const BuilderExtent& e : dataKept) kept += e.blockCount;
    EXPECT_EQ(LoadU32(data + hfsplusfork::kTotalBlocks), kept);
    EXPECT_EQ(LoadU64(data + hfsplusfork::kLogicalSize), uint64_t(kept) * 4096);
    return kept;
  }
  bool HasPair(uint32_t kept, uint32_t duplicate, uint64_t keptSize, uint64_t duplicateSize) {
    if (!b->StateForTests().mOverlapMapPtr) return false;
    bool present = false, keptKnown = false, duplicateKnown = false;
    OverlapPair pair{duplicateSize, kept, duplicate, keptSize};
    return b->FindPair(pair, &present, &keptKnown, &duplicateKnown) == kNoErr && present;
  }
  // Every pair as {kept, duplicate, kept size, duplicate size}.
  std::set<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> Pairs() {
    std::set<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> out;
    OverlapPair pair;
    for (StatusCode s = b->GetPairAt(-0x7FFF, &pair); s == kNoErr; s = b->GetPairAt(1, &pair))
      out.insert({pair.keptCNID, pair.duplicateCNID, pair.keptSize, pair.duplicateSize});
    return out;
  }
  size_t Reported(uint32_t item, uint32_t id) { return FileReports(sink).count({item, id}); }

  std::unique_ptr<TestVolume> vol;
  std::unique_ptr<DirectoryBuilderClass> b;
  RecordingSink sink;
  QuietProgress progress;
};

std::u16string Numbered(const char* prefix, uint32_t i) {
  std::string text = prefix + std::to_string(i);
  return std::u16string(text.begin(), text.end());
}

TEST_F(FileRecordStageTest, TwoTrustedFilesSharingBlocksArePairedWithTheSmallerToDuplicate) {
  FillList(&vol->results.mCatalogFileRecords, {{2, u"large", File(20, 4096, {{100, 10}})},
                                              {100, u"small", File(21, 4096, {{105, 4}})},
                                              {2, u"apart", File(22, 4096, {{300, 2}})}});
  ASSERT_EQ(RunStage(), kNoErr);
  EXPECT_TRUE(HasPair(20, 21, 10 * 4096, 4 * 4096));
  EXPECT_EQ(b->StateForTests().mOverlapMapPtr->pairCount, 1u);
  EXPECT_EQ(b->StateForTests().mOverlappedFileCount, 2u);
  EXPECT_EQ(Reported(11088, 20), 1u);
  EXPECT_EQ(Reported(11088, 21), 1u);
  EXPECT_EQ(Reported(11088, 22), 0u);
  // Both stay where they were, with their CNIDs and every block claimed.
  EXPECT_EQ(Find(20).parent, 2u);
  EXPECT_EQ(Find(21).parent, 100u);
  EXPECT_EQ(Find(21).name, u"small");
  for (uint64_t block : {100, 109, 300, 301}) EXPECT_TRUE(BitSet(*b, block)) << block;
  EXPECT_EQ(b->FreeBlocks(), 4096u - 12);
  EXPECT_EQ(b->StateForTests().mDeferredForkList, nullptr);
}

TEST_F(FileRecordStageTest, AFileOverlappingTheCatalogFileIsTheOneToDuplicate) {
  uint8_t* catalog = vol->header.data() + vhdr::kCatalogFile;
  SetFork(catalog, 4096, {{300, 20}});
  ForkWalkResult r;
  ASSERT_EQ(b->CheckHFSPlusFork(catalog, 4, 4, -1, 0, false, &r), kNoErr);
  FillList(&vol->results.mCatalogFileRecords, {{2, u"f", File(30, 4096, {{310, 50}})}});
  ASSERT_EQ(RunStage(), kNoErr);
  EXPECT_TRUE(HasPair(4, 30, 20 * 4096, 50 * 4096));
  EXPECT_EQ(Find(30).parent, 2u);
  EXPECT_TRUE(BitSet(*b, 359));
}

TEST_F(FileRecordStageTest, AFileOverlappingItselfIsReportedAndPairedWithNone) {
  FillList(&vol->results.mCatalogFileRecords, {{2, u"self", File(40, 4096, {{500, 8}}, {{504, 2}})}});
  ASSERT_EQ(RunStage(), kNoErr);
  EXPECT_EQ(Reported(11270, 40), 1u);
  EXPECT_EQ(Pairs(), (std::set<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>>{{0, 40, 0, 10 * 4096}}));
  EXPECT_EQ(b->StateForTests().mOverlappedFileCount, 1u);
  EXPECT_EQ(Find(40).parent, 2u);
  EXPECT_TRUE(BitSet(*b, 507));
}

TEST_F(FileRecordStageTest, CNIDsTakenReservedOrTooHighAreReplaced) {
  // Above the CNID limit: the highest CNID does not count it, and it is not below the next CNID.
  constexpr uint32_t kTooHigh = 0x7E000001;
  // Attribute entries of three files, and an over-long thread of the last.
  vol->results.mAttributeDataRecords = NewRecordList(4);
  for (uint32_t owner : {50u, 7u, kTooHigh}) {
    uint8_t key[20] = {};
    StoreU16(key, 18);
    StoreU32(key + 4, owner);
    StoreU16(key + 12, 3);
    StoreU16(key + 14, 'a');
    StoreU16(key + 16, 'b');
    StoreU16(key + 18, 'c');
    uint8_t data[20] = {};
    StoreU32(data, hfsplusattr::kInlineDataRecord);
    ASSERT_EQ(MakeScavengedEntry(vol->results.mAttributeDataRecords, key, 20, data, 20, 6, 0), kNoErr);
  }
  vol->results.mThreadCNIDList = new GrowableBuffer;
  uint8_t bytes[4];
  StoreU32(bytes, kTooHigh);
  ASSERT_EQ(vol->results.mThreadCNIDList->Append(bytes, 4), kNoErr);
  FillList(&vol->results.mCatalogFileRecords, {{2, u"first", File(50, 4096, {{100, 1}})},
                                              {2, u"second", File(50, 4096, {{101, 1}})},
                                              {2, u"seven", File(7, 4096, {{102, 1}})},
                                              {2, u"high", File(kTooHigh, 4096, {{103, 1}})}});
  ASSERT_EQ(RunStage(), kNoErr);
  struct Expect {
    std::u16string name;
    uint32_t cnid;
    uint32_t item;  // 11054: CNID taken; 11062: reserved or too high
  };
  const Expect expects[] = {{u"first", 50, 0}, {u"second", 200, 11054}, {u"seven", 201, 11062}, {u"high", 202, 11062}};
  for (const Expect& e : expects) {
    SCOPED_TRACE(std::string(e.name.begin(), e.name.end()));
    EXPECT_EQ(Find(e.cnid).name, e.name);
    for (uint32_t item : {11054u, 11062u}) EXPECT_EQ(Reported(item, e.cnid), item == e.item ? 1u : 0u);
  }
  EXPECT_EQ(b->NextCatalogID(), 203u);
  // Only the attributes of the file whose CNID was too high follow it.
  std::multiset<uint32_t> owners;
  QFListIterator it(vol->results.mAttributeDataRecords);
  for (void* entry = it.First(); entry; entry = it.Next()) {
    DecodedEntry d;
    ASSERT_EQ(DirectoryBuilderClass::DecodeEntry(entry, &d), kNoErr);
    owners.insert(LoadU32(d.key + 4));
  }
  EXPECT_EQ(owners, std::multiset<uint32_t>({50, 7, 202}));
  EXPECT_EQ(LoadU32(vol->results.mThreadCNIDList->Data()), 202u);
}

TEST_F(FileRecordStageTest, SalvagedFilesSharingBlocksOrPlacingNoneAreDroppedAndGiveTheirCNIDBack) {
  // A trusted file holds block 100; the salvaged files come after it.
  FillList(&vol->results.mCatalogFileRecords, {{2, u"trusted", File(20, 4096, {{100, 2}})}});
  FillList(&vol->results.mSalvagedCatalogFileRecords,
           {{2, u"bad extent", File(8, 4096, {{9000, 2}}), 0},
            {2, u"shares a block", File(9, 4096, {{101, 2}}), 0},
            {2, u"overlaps itself", File(12, 4096, {{600, 4}}, {{602, 1}}), 0},
            {100, u"sound", File(300, 4096, {{700, 2}}), 0}});
  const uint32_t freeBefore = b->FreeBlocks();
  ASSERT_EQ(RunStage(), kNoErr);
  // The sound one (its CNID not below the next) takes the first new CNID: every dropped one
  // gave back the CNID it had taken.
  Stored sound = Find(kFirstNewCNID);
  ASSERT_FALSE(sound.record.empty());
  EXPECT_EQ(sound.parent, 11u);  // salvaged files go to Rescued Items
  EXPECT_EQ(sound.name, u"sound");
  EXPECT_EQ(Reported(11000, kFirstNewCNID), 1u);
  EXPECT_EQ(Reported(12260, kFirstNewCNID), 0u);  // no "moved" item beside the salvaged one
  for (uint32_t id : {7u, 8u, 9u, 12u, 201u, 300u}) EXPECT_TRUE(Find(id).record.empty()) << id;
  EXPECT_EQ(b->NextCatalogID(), kFirstNewCNID + 1);
  EXPECT_FALSE(BitSet(*b, 600));
  EXPECT_EQ(b->FreeBlocks(), freeBefore - 4);
  EXPECT_EQ(b->StateForTests().mOverlapMapPtr, nullptr);
}

TEST_F(FileRecordStageTest, ASalvagedFileWithADamagedForkKeepsWhatCanBePlacedInDamagedItems) {
  struct Case {
    const char* what;
    Extents data;
    Extents dataKept;
  };
  const Case cases[] = {
      {"a data fork past the volume's end", {{4000, 200}}, {{4000, 95}}},
      {"a bad extent in the middle of the data fork", {{600, 4}, {9000, 2}, {800, 1}}, {{600, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset(4096, 4096, false);
    FillList(&vol->results.mSalvagedCatalogFileRecords, {{100, u"damaged", File(70, 4096, c.data, {{700, 3}}), 0}});
    const uint32_t freeBefore = b->FreeBlocks();
    ASSERT_EQ(RunStage(), kNoErr);
    Stored stored;
    const uint32_t kept = ExpectDamagedWithDataKept(70, c.dataKept, &stored);
    ASSERT_FALSE(stored.record.empty());
    EXPECT_EQ(ForkExtents(stored.record.data() + hfspluscat::kResourceFork), Extents({{700, 3}}));
    EXPECT_EQ(b->FreeBlocks(), freeBefore - kept - 3);
    EXPECT_EQ(Reported(11322, 70), 1u);  // damaged
  }
}

TEST_F(FileRecordStageTest, ATrustedFileWithADamagedForkKeepsItsSoundDataInDamagedItems) {
  struct Case {
    const char* what;
    Extents data, resource;
    Extents dataKept;
    std::vector<uint32_t> items;
    Extents inUse = {};  // what the volume's own bitmap marks in use; empty: not known
  };
  const Case cases[] = {
      // 11106 bad extent, 11190 block count, 11208 logical size, 11322 damaged.
      {"a bad extent in the data fork", {{600, 4}, {9000, 2}, {800, 1}}, {{700, 3}}, {{600, 4}},
       {11106, 11190, 11208, 11322}},
      // 11127 beyond the volume's end.
      {"a data fork past the volume's end", {{600, 4}, {4090, 10}}, {{700, 3}}, {{600, 4}, {4090, 5}},
       {11127, 11190, 11208, 11322}},
      // A start moved to blocks the volume kept free: the fork stays whole, the file is damaged.
      {"a data fork with an extent in the volume's free space", {{600, 4}, {900, 2}, {800, 1}}, {{700, 3}},
       {{600, 4}, {900, 2}, {800, 1}}, {11106, 11322}, {{600, 4}, {800, 1}, {700, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset(4096, 4096, false);
    if (!c.inUse.empty()) {
      b->StateForTests().mVolumeBitmap.assign(4096 / 8, 0);
      for (const BuilderExtent& e : c.inUse)
        for (uint64_t block = e.startBlock; block < e.startBlock + e.blockCount; ++block)
          b->StateForTests().mVolumeBitmap[block >> 3] |= uint8_t(0x80u >> (block & 7));
    }
    std::vector<uint8_t> file = File(70, 4096, c.data, c.resource);
    FillList(&vol->results.mCatalogFileRecords, {{100, u"damaged", file}});
    ASSERT_EQ(RunStage(), kNoErr);
    Stored stored;
    const uint32_t kept = ExpectDamagedWithDataKept(70, c.dataKept, &stored);
    ASSERT_FALSE(stored.record.empty());
    // The resource fork is whole, and every kept block of both forks is in use.
    EXPECT_EQ(ForkExtents(stored.record.data() + hfspluscat::kResourceFork), c.resource);
    for (const Extents* extents : {&c.dataKept, &c.resource})
      for (const BuilderExtent& e : *extents)
        for (uint64_t block = e.startBlock; block < e.startBlock + e.blockCount; ++block)
          EXPECT_TRUE(BitSet(*b, block)) << block;
    EXPECT_EQ(b->FreeBlocks(), 4096u - kept - 3);
    std::set<uint32_t> items;
    for (const auto& [item, id] : FileReports(sink))
      if (id == 70) items.insert(item);
    EXPECT_EQ(items, std::set<uint32_t>(c.items.begin(), c.items.end()));
  }
}

// One byte of damage in an unused extent entry (start 0 and a count of 872,415,232, or an
// extent past the volume's end) behind extents that hold the whole fork, of a symbolic link's
// data fork or of a resource fork: the fork keeps its data, the item stays in its folder, and
// the bad extent is reported.
TEST_F(FileRecordStageTest, AnImpossibleExtentPastAForksSizeIsDroppedNotTheFork) {
  struct Case {
    const char* what;
    size_t fork;
    BuilderExtent stray;
  };
  const Case cases[] = {
      {"a link's data fork: start 0 and a huge count", hfspluscat::kDataFork, {0, 872415232}},
      {"a link's data fork: an extent past the volume's end", hfspluscat::kDataFork, {4000, 200}},
      {"a resource fork: start 0 and a huge count", hfspluscat::kResourceFork, {0, 872415232}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset(4096, 4096, false);
    std::vector<uint8_t> file = File(70, 4096, {{600, 1}}, {{700, 2}});
    StoreU16(file.data() + hfspluscat::kFileMode, 0xA1ED);  // a symbolic link
    StoreU64(file.data() + hfspluscat::kDataFork + hfsplusfork::kLogicalSize, 35);
    uint8_t* entry = file.data() + c.fork + hfsplusfork::kExtents + 8;
    StoreU32(entry, c.stray.startBlock);
    StoreU32(entry + 4, c.stray.blockCount);
    FillList(&vol->results.mCatalogFileRecords, {{100, u"link", file}});
    ASSERT_EQ(RunStage(), kNoErr);
    const Stored stored = Find(70);
    ASSERT_FALSE(stored.record.empty());
    EXPECT_EQ(stored.parent, 100u);
    const uint8_t* data = stored.record.data() + hfspluscat::kDataFork;
    const uint8_t* resource = stored.record.data() + hfspluscat::kResourceFork;
    EXPECT_EQ(ForkExtents(data), (Extents{{600, 1}}));
    EXPECT_EQ(LoadU32(data + hfsplusfork::kTotalBlocks), 1u);
    EXPECT_EQ(LoadU64(data + hfsplusfork::kLogicalSize), 35u);
    EXPECT_EQ(ForkExtents(resource), (Extents{{700, 2}}));
    EXPECT_EQ(LoadU32(resource + hfsplusfork::kTotalBlocks), 2u);
    EXPECT_EQ(LoadU64(resource + hfsplusfork::kLogicalSize), 2u * 4096);
    std::set<uint32_t> items;
    for (const auto& [item, id] : FileReports(sink))
      if (id == 70) items.insert(item);
    EXPECT_EQ(items, std::set<uint32_t>{11106});
  }
}

TEST_F(FileRecordStageTest, ALargeResourceForkSharingABlockIsAnOverlapNotDamage) {
  Reset(1024, 32768, false);
  FillList(&vol->results.mCatalogFileRecords,
           {{2, u"first", File(20, 1024, {{100, 10}})},
            {2, u"big", File(21, 1024, {{20000, 3}}, {{1000, 17000}, {105, 1}})}});
  ASSERT_EQ(RunStage(), kNoErr);
  Stored stored = Find(21);
  ASSERT_FALSE(stored.record.empty());
  EXPECT_EQ(stored.parent, 2u);
  EXPECT_EQ(ForkExtents(stored.record.data() + hfspluscat::kDataFork), Extents({{20000, 3}}));
  EXPECT_EQ(ForkExtents(stored.record.data() + hfspluscat::kResourceFork), Extents({{1000, 17000}, {105, 1}}));
  for (uint64_t block : {20000, 20002, 1000, 17999}) EXPECT_TRUE(BitSet(*b, block)) << block;
  EXPECT_TRUE(HasPair(21, 20, 17004 * 1024, 10 * 1024));
  EXPECT_EQ(b->StateForTests().mOverlappedFileCount, 2u);
  for (uint32_t item : {11127u, 11322u, 11190u}) EXPECT_EQ(Reported(item, 21), 0u) << item;
}

TEST_F(FileRecordStageTest, NamesFlagsAndModes) {
  std::vector<uint8_t> marker = File(60, 4096, {});
  StoreU32(marker.data() + hfspluscat::kUserInfo, FourCC("Temp"));
  StoreU32(marker.data() + hfspluscat::kUserInfo + 4, FourCC("DupR"));
  std::vector<uint8_t> link = File(61, 4096, {});
  StoreU16(link.data() + hfspluscat::kFileMode, 0xA1ED);
  std::vector<uint8_t> dirMode = File(62, 4096, {});
  StoreU16(dirMode.data() + hfspluscat::kFileMode, 0x41ED);
  std::vector<uint8_t> flags = File(63, 4096, {});
  StoreU16(flags.data() + hfspluscat::kFlags, 0x10 | 0x04 | 0x01);
  FillList(&vol->results.mCatalogFileRecords, {{2, u"stale marker", marker},
                                              {2, u"link", link},
                                              {2, u"dir mode", dirMode},
                                              {2, u"flags", flags},
                                              {2, u".", File(64, 4096, {})},
                                              {2, u"same", File(65, 4096, {})},
                                              {2, u"same", File(66, 4096, {})}});
  ASSERT_EQ(RunStage(), kNoErr);
  EXPECT_TRUE(Find(60).record.empty());
  EXPECT_EQ(LoadU16(Find(61).record.data() + hfspluscat::kFileMode), 0xA1ED);
  EXPECT_EQ(LoadU16(Find(62).record.data() + hfspluscat::kFileMode), 0);
  EXPECT_EQ(Reported(11220, 62), 1u);
  EXPECT_EQ(LoadU16(Find(63).record.data() + hfspluscat::kFlags), 0x03);
  EXPECT_EQ(Reported(11036, 63), 1u);  // thread-exists flag set
  EXPECT_EQ(Reported(11018, 63), 1u);  // has-folder-count cleared
  EXPECT_EQ(Find(64).name, u"dot\r");
  EXPECT_EQ(Reported(11288, 64), 1u);
  EXPECT_EQ(Find(66).name, u"same 2");
  EXPECT_EQ(Reported(11170, 66), 1u);
  // Each file has its thread with its parent and final name.
  std::vector<uint8_t> threadKey(8), thread(kCatalogRecordBufferSize);
  MakeThreadKey(66, true, threadKey.data());
  ASSERT_EQ(b->StateForTests().mCatalogTree.SearchRecord(threadKey.data(), 0, nullptr, thread.data(), uint16_t(thread.size()), nullptr,
                                        nullptr, nullptr),
            kNoErr);
  EXPECT_EQ(LoadU16(thread.data()), hfspluscat::kFileThreadRecord);
  EXPECT_EQ(LoadU32(thread.data() + hfspluscat::kThreadParentID), 2u);
  EXPECT_EQ(LoadU16(thread.data() + hfspluscat::kThreadNameLength), 6u);
}

TEST_F(FileRecordStageTest, NamesDifferingOnlyInCaseStopTheBuildOnACaseInsensitiveVolume) {
  FillList(&vol->results.mCatalogFileRecords, {{2, u"Report", File(20, 4096, {})}, {2, u"REPORT", File(21, 4096, {})}});
  EXPECT_EQ(RunStage(), kBuilderFileRecordsStopped);

  Reset(4096, 4096, true);
  FillList(&vol->results.mCatalogFileRecords,
           {{2, u"Report", File(20, 4096, {})}, {2, u"REPORT", File(21, 4096, {})}});
  ASSERT_EQ(RunStage(), kNoErr);
  EXPECT_EQ(Find(21).name, u"REPORT");
}

TEST_F(FileRecordStageTest, ManyFilesSharingBlocksArePairedWithoutAWalkOfTheCatalogPerFile) {
  constexpr uint32_t kPairs = 2000;
  std::vector<ScavengedFile> files;
  for (uint32_t i = 0; i < kPairs; ++i) {
    files.push_back({2, Numbered("a", i),
                     File(1000 + 2 * i, 4096, {{10 + 2 * i, 2}})});
    files.push_back({2, Numbered("b", i),
                     File(1001 + 2 * i, 4096, {{11 + 2 * i, 1}})});
  }
  FillList(&vol->results.mCatalogFileRecords, files);
  ASSERT_EQ(RunStage(), kNoErr);
  EXPECT_EQ(b->StateForTests().mOverlapMapPtr->pairCount, kPairs);
  EXPECT_EQ(b->StateForTests().mOverlappedFileCount, 2 * kPairs);
  for (uint32_t i = 0; i < kPairs; i += 97) EXPECT_TRUE(HasPair(1000 + 2 * i, 1001 + 2 * i, 2 * 4096, 4096)) << i;
}

TEST(FileRecordStageHFSTest, ThreadsOnlyWhenAskedForAndReservedFieldsCleared) {
  TestVolume vol{false, 512, 4096};
  DirectoryBuilderClass b;
  RecordingSink sink;
  QuietProgress progress;
  vol.AttachWithTrees(b);
  std::vector<uint8_t> rootKey = HFSCatalogKey(1, "Vol");
  std::vector<uint8_t> root = FolderRecord(false, 2);
  ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(rootKey.data(), root.data(), uint16_t(root.size()), nullptr), kNoErr);
  std::vector<uint8_t> threadKey(8);
  MakeThreadKey(2, false, threadKey.data());
  std::vector<uint8_t> rootThread = ThreadRecord(false, true, 1, u"", "Vol");
  ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(threadKey.data(), rootThread.data(), uint16_t(rootThread.size()), nullptr),
            kNoErr);
  ASSERT_EQ(b.ClaimCNID(2), kNoErr);
  b.SetNextCatalogID(kFirstNewCNID);

  auto file = [](uint32_t cnid, uint8_t flags, uint16_t start) {
    std::vector<uint8_t> r = FileRecord(false, cnid);
    r[hfscat::kFileFlags] = flags;
    StoreU32(r.data() + hfscat::kFileReserved, 5);
    StoreU16(r.data() + hfscat::kDataExtents, start);
    StoreU16(r.data() + hfscat::kDataExtents + 2, 2);
    StoreU32(r.data() + hfscat::kDataLogicalLength, 1000);
    StoreU32(r.data() + hfscat::kDataPhysicalLength, 1024);
    return r;
  };
  vol.results.mCatalogFileRecords = NewRecordList(4);
  const struct {
    const char* name;
    std::vector<uint8_t> record;
  } files[] = {{"plain", file(21, 0x00, 300)}, {"threaded", file(20, 0x02 | 0x40, 100)}};
  for (const auto& f : files) {
    std::vector<uint8_t> key = HFSCatalogKey(2, f.name);
    ASSERT_EQ(MakeScavengedEntry(vol.results.mCatalogFileRecords, key.data(), key[0] + 1u, f.record.data(),
                                 uint32_t(f.record.size()), 6, 0),
              kNoErr);
  }
  bool done = false;
  ASSERT_EQ(b.AddFileList(vol.results.mCatalogFileRecords, &done), kNoErr);
  ASSERT_EQ(b.MarkDeferredForks(), kNoErr);
  const auto reports = FileReports(sink);
  for (uint32_t cnid : {20u, 21u}) {
    SCOPED_TRACE(cnid);
    std::vector<uint8_t> record(kCatalogRecordBufferSize);
    ASSERT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, false, cnid, nullptr, record.data(), 0), kNoErr);
    EXPECT_EQ(LoadU32(record.data() + hfscat::kFileReserved), 0u);
    EXPECT_EQ(record[hfscat::kFileFlags], cnid == 20 ? 0x02 : 0x00);
    EXPECT_EQ(reports.count({11304, cnid}), 1u);  // reserved field cleared
    EXPECT_EQ(reports.count({11018, cnid}), cnid == 20 ? 1u : 0u);  // flags cleared
    MakeThreadKey(cnid, false, threadKey.data());
    std::vector<uint8_t> thread(kCatalogRecordBufferSize);
    uint16_t size = 0;
    StatusCode found = b.StateForTests().mCatalogTree.SearchRecord(threadKey.data(), 0, nullptr, thread.data(),
                                                   uint16_t(thread.size()), &size, nullptr, nullptr);
    if (cnid == 21) {
      EXPECT_EQ(found, kBTRecordNotFoundErr);
      continue;
    }
    ASSERT_EQ(found, kNoErr);
    EXPECT_EQ(size, hfscat::kThreadRecordSize);
    EXPECT_EQ(LoadU16(thread.data()), hfscat::kFileThreadRecord);
    EXPECT_EQ(LoadU32(thread.data() + hfscat::kThreadParentID), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(thread.data() + hfscat::kThreadName + 1),
                          thread[hfscat::kThreadName]),
              "threaded");
  }
  EXPECT_TRUE(BitSet(b, 101));
  EXPECT_TRUE(BitSet(b, 301));
}

}  // namespace
