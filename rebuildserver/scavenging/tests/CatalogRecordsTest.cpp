// The catalog's record rules: key and record checks, the date bound, scores and the salvage
// threshold, key repair, duplicate file IDs, the thread ID list and the hard-link items.
#include <gtest/gtest.h>

#include <functional>

#include "CatNodeScavengerClass.h"
#include "CatalogNodes.h"
#include "CatalogPlausibility.h"
#include "RunLoopClock.h"
#include "SalvagedRecords.h"
#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"
#include "hfs/HFSSwap.h"

namespace scvtest {
namespace {

// Bundles a scavenger with the objects it is initialised on. The scavenger is declared last, so it
// is destroyed before the file and header it was given. A copied Catalog would delete the same
// buffer twice, so tests construct it in place.
struct Catalog {
  explicit Catalog(bool hfsPlus = true, bool exclude = false) {
    // The volume signature is stored in host order: 'H+' for HFS Plus, 'BD' for HFS. It is in
    // place before Init is handed the header.
    StoreU16(header.bytes, hfsPlus ? 0x482B : 0x4244);
    // The volume described is 65536 blocks of 4096 bytes, 256 MB. Init gets the address of the
    // pointer threads, through which a buffer made later, during harvesting, becomes visible here.
    scavenger.Init(kVolumeBlocks, kBlockSize, 131072, &file, 8192 * 64, &header, &threads, exclude);
  }
  // The buffer belongs to this object once it has been made; when no thread ID was ever listed the
  // pointer is still null and the delete does nothing.
  ~Catalog() { delete threads; }
  DiskFileIOClass file;
  VolumeInfoBlock header{};
  GrowableBuffer* threads = nullptr;
  CatNodeScavengerClass scavenger;
};

// A record swapped to host order as it lies in a swapped node.
Bytes Host(const Bytes& disk, bool hfsPlus = true) {
  // The swap works in place, so it is done on a copy and the caller's disk-order bytes stay
  // usable. A failed swap is reported but does not stop the test.
  Bytes r = disk;
  const StatusCode s = hfsPlus ? SwapHFSPlusCatalogTreeRecord(r.data(), uint32_t(r.size()), false, 0)
                               : SwapHFSCatalogTreeRecord(r.data(), uint32_t(r.size()), false, 0);
  EXPECT_EQ(s, kNoErr);
  return r;
}

TEST(CatalogRecords, KeyAndRecordChecks) {
  struct Case {
    const char* name;
    bool hfsPlus;
    // A function rather than ready bytes, so the record is made inside the loop and a failed swap
    // in Host is reported under the name of its case.
    std::function<Bytes()> record;   // host order
    StatusCode status;
  };
  // Damages a record after the swap, not before it, so the swap walks a sound record and the
  // damage reaches the check exactly as written, in host order.
  auto plus = [](std::function<void(Bytes&)> change, Bytes r) {
    Bytes h = Host(r);
    change(h);
    return h;
  };
  // For "name" the key length is 6 + 2 x 4 = 14, and with its own two bytes the key takes 16. So
  // storing 16 at offset 0 contradicts the name, offset 6 holds the name length and offset 16 the
  // record type.
  const Case cases[] = {
      {"HFS Plus file", true, [] { return Host(PlusFile(2, "name", 20)); }, kNoErr},
      {"HFS Plus folder thread", true, [] { return Host(PlusThread(true, 20, 2, "name")); }, kNoErr},
      {"key length not 6 + 2 x name length", true,
       [&] { return plus([](Bytes& h) { StoreU16(h.data(), 16); }, PlusFile(2, "name", 20)); }, kScavBadKeyLength},
      {"name of 256 characters", true,
       [&] { return plus([](Bytes& h) { StoreU16(h.data() + 6, 256); }, PlusFile(2, "name", 20)); },
       kScavBadKeyLength},
      {"parent ID 5", true, [] { return Host(PlusFile(5, "name", 20)); }, kScavBadKeyField},
      {"':' in a name", true, [] { return Host(PlusFile(2, "a:b", 20)); }, kScavBadKeyField},
      {"file record of the wrong size", true,
       [] {
         // A file record is exactly 248 bytes after its key; cutting two leaves 246 while the type
         // still says file.
         Bytes r = Host(PlusFile(2, "name", 20));
         r.resize(r.size() - 2);
         return r;
       },
       kScavRecordOffsets},
      {"unknown record type", true,
       [&] { return plus([](Bytes& h) { StoreU16(h.data() + 16, 9); }, PlusFile(2, "name", 20)); },
       kScavBadRecordType},
      {"file with an empty name", true, [] { return Host(PlusFile(2, "", 20)); }, kScavBadRecordType},
      {"thread under a named key", true,
       [] {
         // A thread's own key has an empty name and takes 8 bytes, so the thread's data starts at
         // offset 8. It is joined here to a 10-byte key named "x", giving a record whose two
         // halves are each well formed but do not belong together.
         Bytes key = PlusKey(20, "x");
         Bytes thread = PlusThread(true, 20, 2, "name");
         Bytes r(key);
         r.insert(r.end(), thread.begin() + 8, thread.end());
         return Host(r);
       },
       kScavBadRecordType},
      {"thread longer than 520 bytes", true,
       [] {
         // 8 bytes of key and 522 of data, two more than the largest thread. The type and name
         // stay intact, so the size alone is at fault.
         Bytes r = Host(PlusThread(true, 20, 2, "name"));
         r.resize(8 + 522, 0);
         return r;
       },
       kScavRecordOffsets},
      {"HFS folder", false, [] { return Host(HfsFolder(2, "Docs", 20), false); }, kNoErr},
      {"HFS name of 28 characters in the root's parent", false,
       [] { return Host(HfsFolder(1, std::string(28, 'v'), 2), false); }, kScavBadKeyLength},
      {"HFS reserved key byte set", false,
       [] {
         Bytes r = Host(HfsFolder(2, "Docs", 20), false);
         r[1] = 1;
         return r;
       },
       kScavBadKeyField},
      {"HFS thread under a named key", false,
       [] {
         Bytes r = Host(HfsThread(true, 20, 2, "Docs"), false);
         Bytes named = HfsKey(20, "x");
         named.insert(named.end(), r.begin() + 8, r.end());
         return named;
       },
       kScavBadRecordType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog cat(c.hfsPlus);
    const Bytes r = c.record();
    // The null arguments are the outputs for the data's place and length, which the status does
    // not depend on here.
    EXPECT_EQ(cat.scavenger.CheckCatalogRecord(r.data(), uint32_t(r.size()), nullptr, nullptr), c.status);
  }
}

TEST(CatalogRecords, DatesArePlausibleUpToTwoYearsAfterTheClock) {
  // Seconds from the start of 1904, where catalog dates begin, to the start of 1970, where the
  // clock and this table's dates begin.
  constexpr int64_t k1904 = 2082844800;
  struct Case {
    const char* name;
    double clock;      // seconds since 1970
    int64_t date;      // seconds since 1970
    bool create;
    bool plausible;
  };
  // The lower bound is inclusive: 441763200 is 1 January 1984, and one day less fails. The fixed
  // create date lies far below that bound and passes only as a create date. Its k1904 is taken off
  // here because the check below adds it back.
  const Case cases[] = {
      {"a week ago, clock in December 2026", 1797206400.0, 1797206400 - 7 * 86400, false, true},
      {"a year from now", 1797206400.0, 1797206400 + 365 * 86400, false, true},
      {"three years from now", 1797206400.0, 1797206400 + 3 * 365 * 86400, false, false},
      {"a year from now by a clock in 2035", 2051222400.0, 2051222400 + 365 * 86400, false, true},
      {"before 1984", 1797206400.0, 441763200 - 86400, false, false},
      {"1 January 1984", 1797206400.0, 441763200, false, true},
      {"the fixed create date", 1797206400.0, 0x4F3AFDB0 - k1904, true, true},
      {"the fixed value as a modification date", 1797206400.0, 0x4F3AFDB0 - k1904, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRunLoopClock clock(c.clock);
    // The clock is installed globally by address, so it has to be taken out again before this
    // local object goes out of scope at the end of the pass.
    SetRunLoopClock(&clock);
    // The sum must fit 32 bits: the latest date in the table, a year after the 2035 clock, gives
    // 4165603200, still under 4294967296.
    EXPECT_EQ(IsPlausibleCatalogDate(uint32_t(c.date + k1904), c.create), c.plausible);
    SetRunLoopClock(nullptr);
  }
}

TEST(CatalogRecords, FolderMadeTodayScoresInFull) {
  ManualRunLoopClock clock(1797206400.0);  // 15 December 2026
  SetRunLoopClock(&clock);
  Catalog cat;
  // One hour before the clock, in seconds since 1904. Using the clock's own day shows that a
  // recent date costs no points, whatever the day on which the test is run.
  const uint32_t today = uint32_t(int64_t{1797206400} + 2082844800 - 3600);
  Bytes folder = Host(PlusFolder(2, "new", 40, today, today));
  // The key of "new" takes 8 + 2 x 3 = 14 bytes, so the folder record, type 1 and 88 bytes long,
  // starts at offset 14. The full score is 10, from which the salvage tests below subtract.
  EXPECT_EQ(cat.scavenger.ScoreRecord(1, folder.data() + 14, 88), 10);
  SetRunLoopClock(nullptr);
}

// A file record whose type word is damaged (-2) and whose flags are damaged (-1) scores 7 and
// is recovered; a bad file ID on top (-1) makes 6, which is not.
TEST(CatalogRecords, SalvageThresholdIsAScoreOfSeven) {
  struct Case {
    const char* name;
    uint32_t fileID;
    bool recovered;
  };
  // 10 - 2 - 1 = 7 with file ID 30. ID 5 is below 16, the first ID given to ordinary files, and
  // costs the last point.
  for (const Case& c : {Case{"score 7", 30, true}, Case{"score 6", 5, false}}) {
    SCOPED_TRACE(c.name);
    Catalog cat;
    Bytes raw = PlusFile(2, "name", c.fileID);
    PutBE16(raw, 16, 0x7777);    // type word
    PutBE16(raw, 18, 0xFFFF);    // flags
    // Spare bytes after the record, so its end has to be found from the guessed type and not from
    // the end of the room.
    raw.resize(raw.size() + 40, 0);
    // The bytes are still in disk order: unlike the record checks, guessing and salvaging start
    // from an unswapped node. The guess is made at 16, past the key of "name".
    const CatalogRecordGuess guess = cat.scavenger.GuessRecordAt(raw.data(), 16, uint32_t(raw.size()));
    EXPECT_EQ(guess.type, 2);
    EXPECT_EQ(guess.score, c.recovered ? 7 : 6);
    SalvagedRecord record;
    EXPECT_EQ(cat.scavenger.SalvageCatalogRecord(raw.data(), 0, uint32_t(raw.size()), false, &record), c.recovered);
    if (c.recovered) {
      // The type is the one repair reported; the damaged flags lower the score without setting a
      // repair flag, and the key was sound.
      EXPECT_EQ(record.repairFlags, kRepairedRecordType);
      EXPECT_EQ(LoadU16(record.data.data()), 2);
      EXPECT_EQ(LoadU32(record.data.data() + 8), c.fileID);
      // The key's 16 bytes and the file record's 248; the 40 spare bytes are left for whatever
      // follows.
      EXPECT_EQ(record.consumed, 16u + 248u);
    }
  }
}

TEST(CatalogRecords, ClassicHFSSalvageThresholdIsAScoreOfSevenToo) {
  // An HFS file record with a damaged type word (-2) and a start block set (-1) scores 7; a
  // bad file number on top (-1) makes 6.
  for (auto [fileID, recovered] : {std::pair<uint32_t, bool>{30, true}, std::pair<uint32_t, bool>{5, false}}) {
    SCOPED_TRACE(fileID);
    Catalog cat(false);
    Bytes raw = HfsFile(2, "name", fileID);
    const size_t key = HfsKey(2, "name").size();
    // HFS keeps the record type in the first byte of this word, so a file reads 0x0200 where HFS
    // Plus has 2, and 0x0900 is no known type.
    PutBE16(raw, key, 0x0900);
    PutBE16(raw, key + 24, 7);
    raw.resize(raw.size() + 20, 0);
    SalvagedRecord record;
    EXPECT_EQ(cat.scavenger.SalvageCatalogRecord(raw.data(), 0, uint32_t(raw.size()), false, &record), recovered);
    if (recovered) {
      EXPECT_EQ(LoadU16(record.data.data()), 0x0200);
      EXPECT_EQ(record.repairFlags, kRepairedRecordType);
      // An HFS file record is 102 bytes, so the 20 spare bytes after it are not consumed.
      EXPECT_EQ(record.consumed, key + 102);
    }
  }
}

TEST(CatalogRecords, GuessesAndCopiesStayInsideTheRoomLeft) {
  // Bytes that end exactly where the node's room ends (a heap block of that size, so that a
  // read past it is caught), for rooms shorter than the largest record.
  for (uint32_t room : {10u, 20u, 60u, 100u, 250u, 263u, 300u}) {
    SCOPED_TRACE(room);
    Catalog cat;
    Bytes full = PlusFile(2, "name", 30);
    // The source must hold at least room bytes for the copy below, so for 300 it is lengthened
    // with filler.
    full.resize(std::max<size_t>(full.size(), room), 0x41);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[room]);
    std::copy(full.begin(), full.begin() + room, bytes.get());
    cat.scavenger.GuessRecordAt(bytes.get(), 0, room);
    // With a room of 10 this start already lies past the end, where an unsigned 10 - 16 would wrap
    // to a huge room. The guesses are not looked at, since the point is which bytes are read.
    cat.scavenger.GuessRecordAt(bytes.get(), 16, room);
    SalvagedRecord record;
    // Either answer is acceptable for a short room; a record that is recovered may not claim more
    // bytes than there were.
    if (cat.scavenger.SalvageCatalogRecord(bytes.get(), room, room, false, &record)) {
      EXPECT_LE(record.consumed, room);
    }
    // Of the rooms listed, 300 alone reaches this. There the record must be recovered, and it must
    // end at 264 and not at the room's end.
    if (room >= 264) {
      ASSERT_TRUE(cat.scavenger.SalvageCatalogRecord(bytes.get(), 264, room, false, &record));
      EXPECT_EQ(record.consumed, 264u);
    }
  }
}

TEST(CatalogRecords, RepairedKeyNamesLoseTheirColons) {
  Catalog cat;
  Bytes key = PlusKey(2, "a:b:c");
  // The key goes in as disk order and comes out in host order, repaired in place. The 2 is the
  // record type the key is repaired for, a file, and true means something was changed.
  EXPECT_TRUE(cat.scavenger.RepairCatalogKey(key.data(), 2, uint32_t(key.size())));
  EXPECT_EQ(LoadU16(key.data()), 16);
  EXPECT_EQ(LoadU32(key.data() + 2), 2u);
  EXPECT_EQ(LoadU16(key.data() + 6), 5);
  // Characters start at offset 8, two bytes each, so the colons of "a:b:c" are at 10 and 14. Each
  // is replaced by one character, which leaves the key length at 6 + 2 x 5 = 16.
  EXPECT_EQ(LoadU16(key.data() + 10), '?');
  EXPECT_EQ(LoadU16(key.data() + 14), '?');
  uint32_t size = 0;
  EXPECT_EQ(cat.scavenger.CheckCatalogKey(key.data(), uint32_t(key.size()), &size), kNoErr);

  // A damaged thread key: the empty name a thread key has does not fill the key's 12 bytes,
  // so the key length follows the key size and the name length fills it.
  Bytes thread = PlusKey(20, "xy");
  PutBE16(thread, 0, 0x0909);
  // Type 3 is a folder thread. From the 12 bytes the key length becomes 12 - 2 = 10 and the name
  // length (10 - 6) / 2 = 2, so the two agree again.
  EXPECT_TRUE(cat.scavenger.RepairCatalogKey(thread.data(), 3, uint32_t(thread.size())));
  EXPECT_EQ(LoadU16(thread.data()), 10);
  EXPECT_EQ(LoadU16(thread.data() + 6), 2);
  Bytes clean = PlusKey(2, "fine");
  // False says that nothing needed repair, yet the key is swapped all the same, so a caller must
  // not swap it again after either answer.
  EXPECT_FALSE(cat.scavenger.RepairCatalogKey(clean.data(), 2, uint32_t(clean.size())));
  EXPECT_EQ(LoadU16(clean.data()), 14);  // host order now
}

// Harvests records one after another the way the harvest does (classify, then append).
struct Harvester {
  explicit Harvester(bool excludeLinkItems = false) : cat(true, excludeLinkItems) {}
  Catalog cat;
  QFList* primary = NewRecordList(kRecordListPoolPages);
  QFList* secondary = NewRecordList(kRecordListPoolPages);
  QFList* salvage = NewRecordList(kSalvageListPoolPages);
  ~Harvester() {
    DeleteRecordList(primary);
    DeleteRecordList(secondary);
    DeleteRecordList(salvage);
  }
  bool Harvest(const Bytes& disk, uint16_t level) {
    const Bytes r = Host(disk);
    int32_t choice = 0;
    // Classifying comes first because it decides whether the record is wanted, picks the list, and
    // drops an older copy that this one supersedes. Appending without it would leave duplicates in
    // the lists.
    if (!cat.scavenger.ClassifyRecord(r.data(), uint32_t(r.size()), primary, secondary, nullptr, nullptr, level,
                                      &choice))
      return false;
    cat.scavenger.AppendRecordEntry(choice == 1 ? primary : secondary, r.data(), uint32_t(r.size()), level, 0);
    return true;
  }
  bool Salvage(const Bytes& disk) {
    const Bytes r = Host(disk);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // Finds where the key ends: data points into r, and the salvage calls take key and data apart.
    EXPECT_EQ(cat.scavenger.CheckCatalogRecord(r.data(), uint32_t(r.size()), &data, &length), kNoErr);
    int32_t choice = 0;
    if (!cat.scavenger.ClassifyCatalogRecord(r.data(), data, length, salvage, nullptr, primary, secondary, 0,
                                             &choice))
      return false;
    // The choice is not consulted: a salvaged record goes to the salvage list whichever value came
    // back. The distance from r to data is the key's size.
    cat.scavenger.AppendSalvagedEntry(salvage, r.data(), data, uint32_t(data - r.data()), length, 0, 0);
    return true;
  }
};

TEST(CatalogRecords, DuplicateFileIDsKeepTheNewerOrBetterRecord) {
  constexpr uint32_t d = kPlausibleDate;
  struct Case {
    const char* name;
    uint32_t secondModify;
    uint16_t firstLevel, secondLevel;
    bool secondSalvaged;
    bool secondKept;
  };
  // The first record is modified at d + 100, so d + 500 is newer and d + 50 older. At equal dates
  // the lower level wins, 3 over 5, and a tie goes to the later record. A salvaged record is
  // classified at level 0, which would win by level, yet it needs a strictly newer date.
  const Case cases[] = {
      {"newer modification date replaces", d + 500, 3, 5, false, true},
      {"older modification date is superseded", d + 50, 5, 3, false, false},
      {"equal dates: a better level replaces", d + 100, 5, 3, false, true},
      {"equal dates: a worse level is superseded", d + 100, 3, 5, false, false},
      {"equal dates and levels: the later replaces", d + 100, 4, 4, false, true},
      {"equal dates: a salvaged record never replaces", d + 100, 6, 0, true, false},
      {"salvaged with a newer date replaces", d + 900, 6, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harvester h;
    ASSERT_TRUE(h.Harvest(PlusFile(2, "one", 50, d, d + 100), c.firstLevel));
    const Bytes second = PlusFile(2, "one", 50, d, c.secondModify);
    const bool kept = c.secondSalvaged ? h.Salvage(second) : h.Harvest(second, c.secondLevel);
    EXPECT_EQ(kept, c.secondKept);
    // Exactly one copy survives, and the record count says so.
    EXPECT_EQ(h.primary->Count() + h.salvage->Count(), 1u);
    // The count has to go down when a listed record is superseded, not just up when one is
    // appended; otherwise a replacement would leave it at 2.
    EXPECT_EQ(h.cat.scavenger.HarvestedRecordCount(), 1u);
    EXPECT_EQ(h.salvage->Count(), c.secondSalvaged && c.secondKept ? 1u : 0u);
  }
}

// Two file records with one ID are copies of one file when they were created together or
// hold the same blocks in a fork; two files that merely both lack a fork are different files,
// and both are kept (the build gives one of them a new ID).
TEST(CatalogRecords, DuplicateFileIDsAreOneFileOnlyByDateOrSharedBlocks) {
  constexpr uint32_t d = kPlausibleDate;
  // The data fork starts at 88 in a file record and the resource fork at 168; 16 bytes of sizes
  // and totals come before a fork's first extent.
  constexpr size_t kDataExtents = 88 + 16, kRsrcExtents = 168 + 16;  // record offsets past the key
  struct Fork {
    size_t at;
    uint32_t start, count;
  };
  struct Case {
    const char* name;
    uint32_t secondCreate;
    std::vector<Fork> first, second;
    bool bothKept;
  };
  // Blocks are compared fork by fork, and one equal fork is enough. An extent of no blocks matches
  // nothing, even at the same start, and an equal create date settles the matter without looking
  // at the forks.
  const Case cases[] = {
      {"other dates, no forks at all", d + 7, {}, {}, true},
      {"other dates, equal data forks, no resource forks", d + 7, {{kDataExtents, 40, 3}}, {{kDataExtents, 40, 3}},
       false},
      {"other dates, other data forks, no resource forks", d + 7, {{kDataExtents, 40, 3}}, {{kDataExtents, 60, 3}},
       true},
      {"other dates, equal resource forks", d + 7, {{kRsrcExtents, 80, 2}}, {{kRsrcExtents, 80, 2}}, false},
      {"other dates, a start without blocks in both", d + 7, {{kDataExtents, 40, 0}}, {{kDataExtents, 40, 0}}, true},
      {"one date, no forks at all", d, {}, {}, false},
      {"one date, other data forks", d, {{kDataExtents, 40, 3}}, {{kDataExtents, 60, 3}}, false},
  };
  auto file = [](uint32_t create, uint32_t modify, const std::vector<Fork>& forks) {
    Bytes r = PlusFile(2, "one", 50, create, modify);
    // Counted back from the end, since the file data is the last 248 bytes whatever the name's
    // length.
    const size_t data = r.size() - 248;
    for (const Fork& f : forks) {
      PutBE32(r, data + f.at, f.start);
      PutBE32(r, data + f.at + 4, f.count);
    }
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harvester h;
    ASSERT_TRUE(h.Harvest(file(d, d + 100, c.first), 4));
    // The second record is the newer one: kept either way, replacing the first when they are one file.
    ASSERT_TRUE(h.Harvest(file(c.secondCreate, d + 200, c.second), 4));
    EXPECT_EQ(h.primary->Count(), c.bothKept ? 2u : 1u);
    EXPECT_EQ(h.cat.scavenger.HarvestedRecordCount(), c.bothKept ? 2u : 1u);
  }
}

TEST(CatalogRecords, IDsSharingTheFilterBitsAreBothKept) {
  Harvester h;
  ASSERT_TRUE(h.Harvest(PlusFile(2, "one", 0x00000040), 6));
  ASSERT_TRUE(h.Harvest(PlusFile(2, "two", 0x01000040), 6));  // same low 24 bits
  EXPECT_EQ(h.primary->Count(), 2u);
  // Both IDs have the low 24 bits 0x000040, so the second looks like a duplicate until the lists
  // are searched and hold no such ID. That search in vain is the false hit.
  EXPECT_EQ(h.cat.scavenger.FalseHitCount(), 1u);
  EXPECT_FALSE(h.cat.scavenger.UsesCNIDSet());
  // A hundred false hits bring in the exact set, after which duplicates are still caught.
  for (uint32_t i = 2; i <= 100; ++i)
    ASSERT_TRUE(h.Harvest(PlusFile(2, "n" + std::to_string(i), 0x00000040 + (i << 24)), 6));
  EXPECT_TRUE(h.cat.scavenger.UsesCNIDSet());
  // ID 0x05000040 was listed by the loop at i = 5 with the same create date. This copy was
  // modified 50 seconds earlier, so it is recognised and superseded.
  EXPECT_FALSE(h.Harvest(PlusFile(2, "n5", 0x05000040, kPlausibleDate, kPlausibleDate + 50), 6));
  EXPECT_TRUE(h.Harvest(PlusFile(2, "fresh", 0x00000777), 6));
  // Two records, 99 from the loop and the fresh one; the rejected copy of "n5" is not among them.
  EXPECT_EQ(h.primary->Count(), 102u);
}

TEST(CatalogRecords, LongFileThreadsGiveTheirIDOnce) {
  Harvester h;
  Bytes thread = PlusThread(false, 77, 2, "abc");
  thread.resize(thread.size() + 4, 0);  // longer than its name needs
  // File threads are not kept as records, so the answer is false even when the ID is noted. The
  // second, identical thread must not add its ID again.
  EXPECT_FALSE(h.Harvest(thread, 6));
  EXPECT_FALSE(h.Harvest(thread, 6));
  EXPECT_FALSE(h.Harvest(PlusThread(false, 78, 2, "abc"), 6));  // exact length: not listed
  ASSERT_NE(h.cat.threads, nullptr);
  // Four bytes hold one 32-bit ID, so neither the repeated 77 nor the exact-length 78 was added.
  ASSERT_EQ(h.cat.threads->Size(), 4u);
  EXPECT_EQ(LoadU32(h.cat.threads->Data()), 77u);
}

TEST(CatalogRecords, HardLinkPrivateItemsAreLeftOutWhenAsked) {
  Bytes link = PlusFile(2, "a link", 90);
  // The file data follows the key, and its Finder type and creator are at 48 and 52. A hard link
  // is known by those two values, not by its name.
  const size_t linkKey = PlusKey(2, "a link").size();
  PutBE32(link, linkKey + 48, 0x686C6E6B);  // 'hlnk'
  PutBE32(link, linkKey + 52, 0x6866732B);  // 'hfs+'
  struct Case {
    const char* name;
    Bytes record;
  };
  // The thread's key has an empty name, so it can be matched only by the name in its data. Without
  // that, leaving out the folder would strand its thread.
  const Case cases[] = {
      {"inode file", PlusFile(2, "iNode1234", 91)},
      {"temp file", PlusFile(2, "temp-77", 92)},
      {"directory-link folder", PlusFolder(2, "dir_12", 93)},
      {"its thread", PlusThread(true, 93, 2, "dir_12")},
      {"link file", link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether link items are left out is settled when the scavenger is initialised, so each record
    // needs two harvesters. The first shows the record is otherwise acceptable, so the refusal by
    // the second comes from the option.
    Harvester kept;
    EXPECT_TRUE(kept.Harvest(c.record, 6));
    Harvester left(true);
    EXPECT_FALSE(left.Harvest(c.record, 6));
  }
  // A name that only starts like one is an ordinary item.
  Harvester h(true);
  EXPECT_TRUE(h.Harvest(PlusFile(2, "iNodeX", 95), 6));
  EXPECT_TRUE(h.Harvest(PlusFolder(2, "dir_", 96), 6));
}

TEST(CatalogRecords, LinkNamesAreMatchedWithTheirNumbers) {
  struct Case {
    const char* name;
    bool temp, dir, match;
    int64_t number;
    bool negative;
  };
  // The two flags choose the prefix: neither means "iNode", matched without regard to case. Digits
  // must follow and run to the end, so "iNode4x" and "dir_-" fail. A minus sign is reported apart
  // from the number: "iNode-3" gives 3 and negative.
  const Case cases[] = {
      {"iNode42", false, false, true, 42, false}, {"inode42", false, false, true, 42, false},
      {"iNode-3", false, false, true, 3, true},   {"iNode", false, false, false, 0, false},
      {"iNode4x", false, false, false, 0, false}, {"temp9", true, false, true, 9, false},
      {"dir_100", false, true, true, 100, false}, {"dir_-", false, true, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the name as 16-bit units in host order, the form it has in a swapped record; hence
    // the length passed is half the byte count.
    Bytes units;
    for (const char* p = c.name; *p; ++p) {
      units.push_back(0);
      units.push_back(0);
      StoreU16(units.data() + units.size() - 2, uint8_t(*p));
    }
    // No case expects -1, so a match that failed to store its number would show.
    int64_t number = -1;
    bool negative = false;
    EXPECT_EQ(CatNodeScavengerClass::MatchLinkName(units.data(), uint32_t(units.size() / 2), c.temp, c.dir, &number,
                                                   &negative),
              c.match);
    // The outputs are compared for matches alone; after a failed match their values are not relied
    // on.
    if (c.match) {
      EXPECT_EQ(number, c.number);
      EXPECT_EQ(negative, c.negative);
    }
  }
}

}  // namespace
}  // namespace scvtest
