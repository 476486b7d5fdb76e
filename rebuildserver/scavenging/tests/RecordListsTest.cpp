// Record lists and CNIDs: entries that are not well formed, CNID claims (real duplicates, the
// same low 20 bits, the upper limits, CNIDs below 16), the parent-chain gap and its bound, the
// highest file CNID, System-file candidates and the small record tests.
#include <gtest/gtest.h>

#include "BuilderTestSupport.h"
#include "SalvagedRecords.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"

using namespace buildertest;

namespace {

// Packs an entry the way the lists hold it: the total length in bytes 0 and 1, the key from byte
// 2, the data after it, and a trailer in the last 8 bytes with key length, data length, level and
// flags (3 here). The total counts its own two bytes, so 30 puts the trailer at byte 22. Under 8
// there is no room for a trailer and none is written; the buffer is still at least 10 bytes long.
std::vector<uint8_t> Entry(uint16_t total, uint16_t keyLength, uint16_t dataLength, uint16_t level = 6) {
  std::vector<uint8_t> e(std::max<size_t>(total, 8) + 2, 0);
  StoreU16(e.data(), total);
  if (total >= 8) {
    StoreU16(e.data() + total - 8, keyLength);
    StoreU16(e.data() + total - 6, dataLength);
    StoreU16(e.data() + total - 4, level);
    StoreU16(e.data() + total - 2, 3);
  }
  return e;
}

TEST(DecodeEntryTest, OnlyEntriesWhoseLengthsAgree) {
  struct Case {
    uint16_t total, keyLength, dataLength;
    StatusCode expected;
  };
  // An entry is accepted when 2 + key + data + 8 equals its total exactly. Key 10 with data 12
  // would need 32 bytes and key 6 only 28, so both fail against 30; key 0 with data 23 would need
  // 33. The last row is an empty key and empty data, where 2 + 8 gives 10.
  const Case cases[] = {
      {30, 8, 12, kNoErr},                  // 2 + 8 + 12 + 8
      {30, 10, 12, kBuilderMalformedEntry},  // the key length does not fill the gap
      {30, 6, 12, kBuilderMalformedEntry},
      {30, 0, 23, kBuilderMalformedEntry},   // data longer than the entry allows
      {7, 0, 0, kBuilderMalformedEntry},     // shorter than its trailer
      {10, 0, 0, kNoErr},
  };
  for (const Case& c : cases) {
    auto e = Entry(c.total, c.keyLength, c.dataLength);
    DecodedEntry d;
    EXPECT_EQ(DirectoryBuilderClass::DecodeEntry(e.data(), &d), c.expected) << c.total << "/" << c.keyLength;
    // The decoded fields are compared for accepted entries alone; a refused entry promises nothing
    // about them. The pointers lead into the entry itself, so they are good for as long as its
    // buffer is.
    if (c.expected == kNoErr) {
      EXPECT_EQ(d.key, e.data() + 2);
      EXPECT_EQ(d.data, e.data() + 2 + c.keyLength);
      EXPECT_EQ(d.confidence, 6);
      EXPECT_EQ(d.flags, 3);
    }
  }
  auto e = Entry(30, 8, 12);
  uint8_t key[8], data[12];
  DecodedEntry d;
  // The two numbers are the room in the key and data buffers. Exactly enough room passes; one byte
  // too few in either is answered with the same status as a damaged entry, not with a shortened
  // copy.
  EXPECT_EQ(DirectoryBuilderClass::CopyEntry(e.data(), key, data, 8, 12, &d), kNoErr);
  EXPECT_EQ(DirectoryBuilderClass::CopyEntry(e.data(), key, data, 7, 12, &d), kBuilderMalformedEntry);
  EXPECT_EQ(DirectoryBuilderClass::CopyEntry(e.data(), key, data, 8, 11, &d), kBuilderMalformedEntry);
}

// ClaimCNID marks a bit chosen by the low 20 bits of the CNID and asks the catalog only when that
// bit is already taken. That is why the first claim of 5000 succeeds although the catalog holds a
// record with that CNID.
TEST(ClaimCNIDTest, DuplicatesLimitsAndTheNextCNID) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  b.StateForTests().mCNIDLimit = 0x7DFFFFFF;
  // This record is what turns the second claim into a duplicate: a taken bit alone is no proof,
  // since many CNIDs share it.
  InsertItem(b, false, 2, 5000, u"five thousand");
  // The first claim takes the bit; the second finds 5000 in the catalog.
  EXPECT_EQ(b.ClaimCNID(5000), kNoErr);
  EXPECT_EQ(b.NextCatalogID(), 5001u);
  EXPECT_EQ(b.ClaimCNID(5000), kBuilderDuplicateCNID);
  // The same low 20 bits: the catalog check says it is free.
  EXPECT_EQ(b.ClaimCNID(5000 + (1u << 20)), kNoErr);
  EXPECT_EQ(b.NextCatalogID(), 5001u + (1u << 20));
  // Below the next CNID nothing moves.
  EXPECT_EQ(b.ClaimCNID(3), kNoErr);
  EXPECT_EQ(b.NextCatalogID(), 5001u + (1u << 20));
}

// 0x7E000000 is one above the limit of 0x7DFFFFFF. The claim still succeeds, but the limit falls
// to 0x74FFFFFF and the next CNID does not follow the claim. A next CNID of 16 stays where it is,
// while 0x75000005, now above the limit, is brought back to 0x75000000, one past it.
TEST(ClaimCNIDTest, HighCNIDsLowerTheLimit) {
  struct Case {
    uint32_t nextBefore;
    uint32_t claim;
    uint32_t nextAfter;
  };
  for (const Case& c : {Case{16, 0x7E000000, 16}, Case{0x75000005, 0x7E000000, 0x75000000}}) {
    TestVolume volume(true);
    DirectoryBuilderClass b;
    volume.AttachWithTrees(b);
    b.StateForTests().mCNIDLimit = 0x7DFFFFFF;
    b.SetNextCatalogID(c.nextBefore);
    EXPECT_EQ(b.ClaimCNID(c.claim), kNoErr);
    EXPECT_EQ(b.StateForTests().mCNIDLimit, 0x74FFFFFFu);
    EXPECT_EQ(b.NextCatalogID(), c.nextAfter);
  }
  // On a fresh HFS Plus header a CNID below 16 leaves the next CNID at 16.
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  b.StateForTests().mCNIDLimit = 0x7DFFFFFF;
  EXPECT_EQ(b.ClaimCNID(3), kNoErr);
  EXPECT_EQ(b.NextCatalogID(), 16u);
  // HFS: the next CNID follows the claim without the floor.
  TestVolume hfs(false, 512, 1000);
  DirectoryBuilderClass h;
  hfs.AttachWithTrees(h);
  h.StateForTests().mCNIDLimit = 0x7DFFFFFF;
  // Starting at 3 makes the missing floor visible: the claim of 5 gives 6, where the HFS Plus
  // volume above would not go below 16.
  h.SetNextCatalogID(3);
  EXPECT_EQ(h.ClaimCNID(5), kNoErr);
  EXPECT_EQ(h.NextCatalogID(), 6u);
}

// Folder entries for the lists: a record {own CNID, parent} or a thread.
void AddFolder(QFList* list, uint32_t cnid, uint32_t parent) {
  // The parent goes into the key and the folder's own CNID into the record, as in the catalog. The
  // key's length word does not count itself, hence the 2 added to it below. A failed ASSERT leaves
  // just this helper, so the calling test would run on with a shorter list.
  auto key = CatalogKey(true, parent, u"f" + std::u16string(1, char16_t(u'a' + cnid % 26)));
  auto record = FolderRecord(true, cnid);
  ASSERT_EQ(MakeScavengedEntry(list, key.data(), LoadU16(key.data()) + 2, record.data(), uint32_t(record.size()), 6, 0),
            kNoErr);
}

TEST(FindAncestorGapTest, ClimbsToTheMissingParentWithinItsBound) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  {
    // 30 in 31 in 32; 32's parent 99 is missing.
    QFList* list = NewRecordList(4);
    AddFolder(list, 32, 99);
    AddFolder(list, 31, 32);
    AddFolder(list, 30, 31);  // inserted at the head: the first entry
    uint32_t top = 0, last = 0;
    bool found = false;
    // The climb starts from the entry at the head of the list, here 30, and goes 31, 32, 99. The
    // first result is the CNID that has no entry, the second the last folder that was found below
    // it.
    ASSERT_EQ(b.FindAncestorGap(list, nullptr, &top, &last, &found), kNoErr);
    EXPECT_TRUE(found);
    EXPECT_EQ(top, 99u);
    EXPECT_EQ(last, 32u);
    DeleteRecordList(list);
  }
  {
    // A chain of 400 folders without a root: the climb stops after 250 parents.
    QFList* list = NewRecordList(4);
    // Counting down leaves 1001 at the head, with 1002 as its parent. The real gap is 1401, but
    // the climb ends at 1001 + 250 = 1251, a folder that is in the list. A reported gap therefore
    // need not be a missing folder.
    for (uint32_t n = 400; n >= 1; --n) AddFolder(list, 1000 + n, 1000 + n + 1);
    uint32_t top = 0, last = 0;
    bool found = false;
    ASSERT_EQ(b.FindAncestorGap(list, nullptr, &top, &last, &found), kNoErr);
    EXPECT_TRUE(found);
    EXPECT_EQ(top, 1001u + 250);
    DeleteRecordList(list);
  }
  {
    // A loop: 40 in 41 in 40.
    QFList* list = NewRecordList(4);
    AddFolder(list, 41, 40);
    AddFolder(list, 40, 41);
    uint32_t top = 0, last = 0;
    bool found = false;
    // Without a bound this climb would not end. The answer agrees with the limit of 250 parents:
    // an even number of steps round a loop of two comes back to 40, where it started.
    ASSERT_EQ(b.FindAncestorGap(list, nullptr, &top, &last, &found), kNoErr);
    EXPECT_TRUE(found);
    EXPECT_EQ(top, 40u);
    DeleteRecordList(list);
  }
}

TEST(HighestFileCNIDTest, SkipsSalvagedAndTooHighCNIDs) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  b.StateForTests().mCNIDLimit = 0x7DFFFFFF;
  volume.results.mCatalogFileRecords = NewRecordList(4);
  volume.results.mSalvagedCatalogFileRecords = NewRecordList(4);
  // The level is the entry's confidence. The entries share one key, parent 2 and name "x", which
  // the lists accept; here the CNID in the record is what matters.
  auto add = [](QFList* list, uint32_t cnid, uint16_t level) {
    auto key = CatalogKey(true, 2, u"x");
    auto record = FileRecord(true, cnid);
    ASSERT_EQ(MakeScavengedEntry(list, key.data(), LoadU16(key.data()) + 2, record.data(), uint32_t(record.size()), level, 0),
              kNoErr);
  };
  add(volume.results.mCatalogFileRecords, 500, 6);
  // Above the limit, so it is passed over as the highest, yet it has an effect: it lowers the
  // limit to 0x74FFFFFF, as a claim of such a CNID does.
  add(volume.results.mCatalogFileRecords, 0x7F000000, 6);
  add(volume.results.mSalvagedCatalogFileRecords, 900, 0);  // confidence 0 does not count
  add(volume.results.mSalvagedCatalogFileRecords, 700, 2);
  uint32_t highest = 0;
  ASSERT_EQ(b.HighestFileCNID(&highest), kNoErr);
  EXPECT_EQ(highest, 700u);
  EXPECT_EQ(b.StateForTests().mCNIDLimit, 0x74FFFFFFu);
}

TEST(SystemFileCandidateListTest, EntrySizesAndReading) {
  SystemFileCandidateList unicode(true);
  const uint16_t finder[7] = {6, u'F', u'i', u'n', u'd', u'e', u'r'};
  ASSERT_EQ(unicode.Add(0x0400, 0x464E4452, 30, 2, finder), kNoErr);
  // The fixed part takes 16 bytes. A Unicode name adds its length word and six units, 2 + 12 = 14,
  // which makes 30; the Pascal name below adds 1 + 6 = 7, which makes 23 before padding.
  EXPECT_EQ(unicode.BytesUsed(), 30u);
  SystemFileCandidateList pascal(false);
  const uint8_t name[7] = {6, 'F', 'i', 'n', 'd', 'e', 'r'};
  ASSERT_EQ(pascal.Add(0, 0x464E4452, 31, 2, name), kNoErr);
  EXPECT_EQ(pascal.BytesUsed(), 24u);  // 23 padded to even
  ASSERT_EQ(pascal.Add(0, 0x7A737973, 32, 5, name), kNoErr);
  // Changes the entry whose parent is 5, the second one, and leaves the reading position at the
  // start: the next call still returns the first entry.
  pascal.ReplaceParent(5, 50);
  SystemFileCandidate entry;
  ASSERT_TRUE(pascal.Next(&entry));
  EXPECT_EQ(entry.cnid, 31u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry.pascalName) + 1, entry.pascalName[0]), "Finder");
  ASSERT_TRUE(pascal.Next(&entry));
  EXPECT_EQ(entry.parent, 50u);
  EXPECT_FALSE(pascal.Next(&entry));
  pascal.Rewind();
  EXPECT_TRUE(pascal.Next(&entry));
  ASSERT_TRUE(unicode.Next(&entry));
  EXPECT_EQ(UnicodeName(entry.unicodeName), u"Finder");
  EXPECT_EQ(entry.finderFlags, 0x0400);
}

TEST(RecordTestsTest, SystemDesktopAndRescuedItems) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  auto file = [](uint32_t creator, uint32_t type, uint16_t flags) {
    auto r = FileRecord(true, 30);
    StoreU32(r.data() + hfspluscat::kUserInfo + finderinfo::kFileType, type);
    StoreU32(r.data() + hfspluscat::kUserInfo + finderinfo::kFileCreator, creator);
    StoreU16(r.data() + hfspluscat::kUserInfo + finderinfo::kFlags, flags);
    return r;
  };
  EXPECT_TRUE(b.IsSystemOrFinderFile(file(FourCC("MACS"), FourCC("FNDR"), 0).data()));
  EXPECT_TRUE(b.IsSystemOrFinderFile(file(FourCC("MACS"), FourCC("zsys"), 0).data()));
  // The same creator and type as the line before; flag 0x8000 by itself turns the answer round.
  EXPECT_FALSE(b.IsSystemOrFinderFile(file(FourCC("MACS"), FourCC("zsys"), 0x8000).data()));  // an alias
  EXPECT_FALSE(b.IsSystemOrFinderFile(file(FourCC("ttxt"), FourCC("TEXT"), 0).data()));
  EXPECT_TRUE(b.IsDesktopDatabaseFile(file(FourCC("DMGR"), FourCC("BTFL"), 0).data()));
  EXPECT_TRUE(b.IsDesktopDatabaseFile(file(FourCC("dcdc"), FourCC("dtpl"), 0).data()));
  EXPECT_FALSE(b.IsDesktopDatabaseFile(file(FourCC("DMGR"), FourCC("ERIK"), 0).data()));

  // The flags add up to 0x4500. The reset has to clear 0x4000 and 0x0100, keep 0x0400 and set the
  // location to zero.
  auto hidden = file(FourCC("ttxt"), FourCC("TEXT"), 0x4000 | 0x0100 | 0x0400);
  StoreU32(hidden.data() + hfspluscat::kUserInfo + finderinfo::kLocation, 0x00100020);
  auto copy = hidden;
  b.ResetRescuedItemFinderInfo(11, copy.data());  // "Rescued Items" does not exist yet
  EXPECT_EQ(copy, hidden);
  // The reset applies to records whose parent is the rescued-items folder, so the same call with
  // parent 11 takes effect once the builder knows 11 as that folder.
  b.StateForTests().mRescuedItemsID = 11;
  b.ResetRescuedItemFinderInfo(11, copy.data());
  EXPECT_EQ(LoadU16(copy.data() + hfspluscat::kUserInfo + finderinfo::kFlags), 0x0400);
  EXPECT_EQ(LoadU32(copy.data() + hfspluscat::kUserInfo + finderinfo::kLocation), 0u);
}

TEST(DeferForksTest, ListAndSet) {
  DirectoryBuilderClass b;
  ASSERT_EQ(b.DeferForks(40, 41, 3, 4), kNoErr);
  ASSERT_NE(b.StateForTests().mDeferredForkList, nullptr);
  EXPECT_EQ(b.StateForTests().mDeferredForkList->Count(), 1u);
  const uint8_t* entry = static_cast<const uint8_t*>(b.StateForTests().mDeferredForkList->Head()->mItemPtr);
  EXPECT_EQ(LoadU32(entry), 40u);
  EXPECT_EQ(LoadU32(entry + 12), 4u);
  // The lookup goes by the second number given to DeferForks, not the first: 41 is found and 40 is
  // not, although 40 opens the entry.
  EXPECT_EQ(b.HasDeferredID(41), kNoErr);
  EXPECT_EQ(b.HasDeferredID(40), kBTRecordNotFoundErr);
}

TEST(DescentPathTest, ALinkToItselfOrAnAncestorIsALoop) {
  DirectoryBuilderClass b;
  QFList path;
  // The first word of each frame is a folder's CNID, so the path reads 2, then 50. Target 60 is on
  // neither frame; target 50 is an ancestor and also sets the loop flag.
  uint32_t frames[2][2] = {{2, 0}, {50, 0}};
  ASSERT_EQ(path.Append(frames[0]), kNoErr);
  ASSERT_EQ(path.Append(frames[1]), kNoErr);
  EXPECT_FALSE(b.IsOnDescentPath(&path, 70, 60));
  EXPECT_FALSE(b.StateForTests().mDirLinkLoopFound);
  EXPECT_TRUE(b.IsOnDescentPath(&path, 70, 50));
  EXPECT_TRUE(b.StateForTests().mDirLinkLoopFound);
  // A new builder starts without the loop flag set above. 70 is not on the path, so the answer
  // comes from the link and its target being the same CNID.
  DirectoryBuilderClass c;
  EXPECT_TRUE(c.IsOnDescentPath(&path, 70, 70));
}

}  // namespace
