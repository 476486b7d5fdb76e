// hfsfixture journal: the journals it lays over mkfs.hfsplus volumes (plain, inside an HFS
// wrapper, inside a partition of a disk image) are seen by fsck.hfsplus as journals still to
// replay, and the library's journal reader finds in them the newest copy of every block given;
// what it cannot do it refuses without touching the image.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/ByteOrder.h"
#include "HfsFixtureTool.h"
#include "volume/JournalAccess.h"
#include "JournalBuilder.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// The do/while (0) makes the two checks a single statement that takes a semicolon, so the macro
// also works under an unbraced if.
#define BW_REQUIRE_JOURNAL_TOOLS()  \
  do {                              \
    BW_REQUIRE_LOOP_DEVICES();      \
    BW_SKIP_WITHOUT_VOLUME_TOOLS(); \
  } while (0)

// Takes the options by value because it puts the subcommand and the image in front of them: the
// caller's list, often a field of a const case, stays as it was.
std::vector<std::string> Args(const std::string& image, std::vector<std::string> rest) {
  rest.insert(rest.begin(), {"journal", image});
  return rest;
}

// The numbers the tool prints after "journal offset".
struct Printed {
  // All but the last are in bytes. The offset counts from the start of the image, even when the
  // volume lies in a partition, while start and end are positions within the journal, as
  // JournalAccess gives them.
  uint64_t offset = 0, size = 0, start = 0, end = 0, transactions = 0;
};
// Reads by position and does not check the labels: two words are skipped, then numbers and single
// words alternate. If a number is not where it should be, extraction fails there and that field
// and the later ones are 0, so output of another shape shows up as failed comparisons in the
// tests.
Printed ParsePrinted(const std::string& out) {
  Printed p;
  std::istringstream in(out);
  std::string word;
  in >> word >> word >> p.offset >> word >> p.size >> word >> p.start >> word >> p.end >> word >> p.transactions;
  return p;
}

// What a block of the journal should hold, and reading it back through the library.
struct Expected {
  // Both in 512-byte sectors. The bytes must be exactly count * 512 long, since the whole buffer
  // is compared with them.
  uint64_t sector, count;
  std::string bytes;
};
// Opens its own reader on the device and checks each range. An ASSERT that fails in here ends only
// this helper; the calling test runs on.
void ExpectNewestCopies(const std::string& device, const std::vector<Expected>& expected) {
  JournalAccess journal(device.c_str());
  ASSERT_TRUE(journal.HasTransactions());
  for (const Expected& e : expected) {
    SCOPED_TRACE("sector " + std::to_string(e.sector));
    ASSERT_TRUE(journal.IsRangeInJournal(e.sector, e.count));
    // Filled with '?' so that bytes the reader fails to write differ from the expected ones.
    std::string buffer(e.count * 512, '?');
    ASSERT_EQ(journal.ReadFromJournal(e.sector, e.count, buffer.data()), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole blocks of binary data.
    EXPECT_TRUE(buffer == e.bytes);
  }
}

// The default 32 MiB gives 65536 sectors, which leaves the sectors around 40000 used by most tests
// inside the volume. A smaller size needs lower sector numbers.
std::string MakeJournaled(const TempDir& dir, unsigned long long bytes = 32ull << 20) {
  const std::string image = dir / "volume.img";
  VolumeSpec spec;
  spec.kind = VolumeKind::Journaled;
  spec.sizeBytes = bytes;
  MakeVolume(image, spec);
  return image;
}

TEST(HfsFixtureJournal, LaysTransactionsThatFsckAndTheReaderSee) {
  BW_REQUIRE_JOURNAL_TOOLS();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool swapped;
    uint64_t transactions;
    uint64_t start;   // 0: right after the journal header
    // What the tool appends to a tag on the last repetition: with three repeats the newest copy of
    // tag:two reads "two#3".
    const char* tagSuffix;
  };
  // The size the tool must report for the default volume. The wrapping case counts back from it:
  // 524288 - 6144 = 518144 is where its first transaction starts.
  const uint64_t kJournal = 512 * 1024;
  // Every case lays the same two transactions, so the count is 2 times the repeats: 3 repeats give
  // 6. With 4096-byte journal blocks the header fills a whole block, which moves the start from
  // 512 to 4096.
  const Case cases[] = {
      {"native order", {}, false, 2, 0, ""},
      {"byte-swapped, checksum over the header block", {"--order", "big", "--checksum", "block"}, true, 2, 0, ""},
      {"the older magic", {"--magic", "JHDR"}, false, 2, 0, ""},
      {"wrapping past the end", {"--wrap", "6144"}, false, 2, kJournal - 6144, ""},
      {"repeated three times", {"--repeat", "3"}, false, 6, 0, "#3"},
      {"4096-byte journal blocks", {"--header-size", "4096", "--block-list-size", "8192"}, false, 2, 4096, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = MakeJournaled(dir);
    const std::string file = dir / "block.bin";
    // Eight sectors take the first 4096 bytes of the file; the seven bytes after them must not
    // reach the journal.
    std::string fileBytes(4096, 'F');
    fileBytes += "ignored";
    WriteFileBytes(file, fileBytes);
    // What copy:2 should pick up: sector 2 is byte 1024, and 8 sectors are 4096 bytes. It is read
    // before the tool changes the image.
    const std::string sector2 = ReadFileBytes(image).substr(1024, 4096);
    std::vector<std::string> args = c.options;
    // Sector 40000 is in both transactions, so the reader must return "two" and not "one", while
    // 40008 is only in the first and must still be found. The cancelled block names no sector and
    // must not disturb the blocks around it.
    args.insert(args.end(), {"--transaction", "40000:8=tag:one", "40008:8=fill:5a", "--transaction", "40000:8=tag:two",
                             "cancelled:8=zero", "40016:8=copy:2", "40024:8=file:" + file});
    const CommandResult r = RunHfsFixture(Args(image, args));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Printed printed = ParsePrinted(r.out);
    EXPECT_EQ(printed.offset, 12288u);
    EXPECT_EQ(printed.size, kJournal);
    EXPECT_EQ(printed.transactions, c.transactions);
    // A case's 0 stands for 512, the one sector that the journal header takes by default.
    EXPECT_EQ(printed.start, c.start ? c.start : 512);

    // fsck.hfsplus knows the current magic only.
    if (std::string(c.name) != "the older magic") {
      // The wording, grammar included, is that of fsck.hfsplus and has to match exactly.
      const FsckVerdict verdict = Fsck(image);
      EXPECT_NE(verdict.output.find("Journal need to be replayed"), std::string::npos) << verdict.output;
    }
    LoopOptions options;
    options.readOnly = true;
    LoopDevice loop(image, options);
    {
      // Its own scope closes this reader before ExpectNewestCopies opens another on the same
      // device.
      JournalAccess journal(loop.Name().c_str());
      bool external = true;
      ASSERT_TRUE(journal.ReadJournalHeader(&external));
      EXPECT_EQ(journal.IsByteSwapped(), c.swapped);
      EXPECT_EQ(journal.Start(), printed.start);
      EXPECT_EQ(journal.End(), printed.end);
    }
    // The byte 5a of the fill is 'Z'.
    ExpectNewestCopies(loop.Name(), {
                                        {40000, 8, TaggedSectors(std::string("two") + c.tagSuffix, 40000, 8)},
                                        {40008, 8, std::string(4096, 'Z')},
                                        {40016, 8, sector2},
                                        {40024, 8, std::string(4096, 'F')},
                                    });
  }
}

TEST(HfsFixtureJournal, FindsTheVolumeInsideAWrapperAndInsideAPartition) {
  BW_REQUIRE_JOURNAL_TOOLS();
  {
    SCOPED_TRACE("inside an HFS wrapper");
    TempDir dir;
    const std::string image = dir / "wrapped.img";
    CreateSparseFile(image, 32 << 20);
    ASSERT_EQ(RunCommand({"mkfs.hfsplus", "-w", "-J", "-v", "Wrapped", image}).exitCode, 0);
    const CommandResult r = RunHfsFixture(Args(image, {"--transaction", "40000:4=tag:w"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Attached with default options, not read-only as in the tests that only read, because the
    // replay below writes to the device.
    LoopDevice loop(image);
    ExpectNewestCopies(loop.Name(), {{40000, 4, TaggedSectors("w", 40000, 4)}});
    // Replayed, the block lands at that sector of the device and the volume stays whole.
    JournalAccess journal(loop.Name().c_str());
    ASSERT_EQ(journal.ReplayJournal(), 0);
    EXPECT_TRUE(ReadFileBytes(image).substr(40000 * 512, 2048) == TaggedSectors("w", 40000, 4));
    const FsckVerdict verdict = Fsck(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
  {
    SCOPED_TRACE("inside a partition of a disk image");
    TempDir dir;
    const std::string volume = MakeJournaled(dir);
    const std::string disk = dir / "disk.img";
    const uint64_t start = 2048;
    const uint64_t sectors = std::filesystem::file_size(volume) / 512;
    // The 2048 sectors after the volume leave room for the backup partition table that GPT keeps
    // at the end of a disk. For 65536 sectors of volume the disk has 69632.
    CreateSparseFile(disk, (start + sectors + 2048) * 512);
    const CommandResult parted =
        RunCommand({"sfdisk", "--quiet", disk}, "label: gpt\nstart=" + std::to_string(start) + ", size=" +
                                                    std::to_string(sectors) +
                                                    ", type=48465300-0000-11AA-AA11-00306543ECAC\n");
    ASSERT_EQ(parted.exitCode, 0) << parted.err;
    std::string bytes = ReadFileBytes(disk);
    // The table is written first and the volume laid into its partition afterwards. Both ranges
    // have the same length, so nothing behind the partition moves.
    bytes.replace(start * 512, sectors * 512, ReadFileBytes(volume));
    WriteFileBytes(disk, bytes);
    // Sectors count from the partition's start.
    const CommandResult r =
        RunHfsFixture(Args(disk, {"--offset", std::to_string(start * 512), "--transaction", "1000:2=fill:c3"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // --offset is in bytes: 2048 * 512 = 1048576, so the journal is reported at 1060864.
    EXPECT_EQ(ParsePrinted(r.out).offset, start * 512 + 12288);
    LoopOptions options;
    options.partitions = true;
    options.readOnly = true;
    LoopDevice loop(disk, options);
    const std::string partition = "/dev/" + loop.PartitionName(1);
    const FsckVerdict verdict = Fsck(partition);
    EXPECT_NE(verdict.output.find("Journal need to be replayed"), std::string::npos) << verdict.output;
    // The reader gets the bare partition name, whereas Fsck above needs the path under /dev.
    ExpectNewestCopies(loop.PartitionName(1), {{1000, 2, std::string(1024, '\xC3')}});
  }
}

TEST(HfsFixtureJournal, UncleanMarksTheVolumeAsLeftMountedByAJournalingSystem) {
  BW_REQUIRE_JOURNAL_TOOLS();
  TempDir dir;
  const std::string image = MakeJournaled(dir);
  const CommandResult r = RunHfsFixture(Args(image, {"--unclean", "--transaction", "40000:1=zero"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string bytes = ReadFileBytes(image);
  // The volume header and its alternate, which lies 1024 bytes before the end of the volume. Both
  // must carry the mark.
  for (uint64_t at : {uint64_t{1024}, bytes.size() - 1024}) {
    SCOPED_TRACE(at);
    const char* header = bytes.data() + at;
    EXPECT_EQ(LoadBE32(header + 8), FourCC("HFSJ"));
    EXPECT_EQ(LoadBE32(header + 4) & 0x100u, 0u);      // not unmounted
    EXPECT_EQ(LoadBE32(header + 4) & 0x2000u, 0x2000u);  // still journaled
  }
}

TEST(HfsFixtureJournal, ABadChecksumSpoilsTheTransactionNamed) {
  BW_REQUIRE_JOURNAL_TOOLS();
  TempDir dir;
  const std::string image = MakeJournaled(dir);
  // Transactions count from 1, so the one spoiled is tag:b, with a sound one on either side.
  const CommandResult r = RunHfsFixture(Args(image, {"--bad-checksum", "2", "--transaction", "40000:1=tag:a",
                                                     "--transaction", "40001:1=tag:b", "--transaction",
                                                     "40002:1=tag:c"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  LoopDevice loop(image, {true});
  JournalAccess journal(loop.Name().c_str());
  // One bad transaction is enough for the walk as a whole to return the checksum error.
  EXPECT_EQ(journal.WalkTransactions(true, false), kJournalChecksumErr);
}

TEST(HfsFixtureJournal, RefusesWhatItCannotDoAndLeavesTheImageAlone) {
  BW_REQUIRE_JOURNAL_TOOLS();
  TempDir dir;
  // Small volumes of 16384 sectors, each read whole before and after.
  const std::string journaled = MakeJournaled(dir, 8 << 20);
  const std::string plain = dir / "plain.img";
  VolumeSpec plainSpec;
  plainSpec.sizeBytes = 8 << 20;
  MakeVolume(plain, plainSpec);
  const std::string classic = dir / "classic.img";
  VolumeSpec classicSpec;
  classicSpec.kind = VolumeKind::ClassicHFS;
  classicSpec.sizeBytes = 8 << 20;
  MakeVolume(classic, classicSpec);
  const std::string shortFile = dir / "short.bin";
  WriteFileBytes(shortFile, std::string(100, 'x'));
  struct Case {
    const char* name;
    std::string image;
    std::vector<std::string> args;
    // 2 where the arguments themselves are rejected, 1 where a well-formed request cannot be
    // carried out on this image.
    int exitCode;
    // A part of the error text, which shows that the case was refused for its own reason and not
    // for another.
    const char* message;
  };
  // The last sector of these volumes is 16383, so two sectors from there run one past the end, as
  // target or as copy source. Repeating 8 sectors 200 times asks for 819200 bytes of blocks alone.
  // Sector 40001 is no multiple of 8, so it starts inside a 4096-byte block; it also lies past the
  // device, so this case expects the alignment to be reported first.
  const Case cases[] = {
      {"no transaction", journaled, {}, 2, "no --transaction given"},
      {"a block before any transaction", journaled, {"4000:1=zero"}, 2, "unexpected argument"},
      {"a transaction without blocks", journaled, {"--transaction"}, 2, "a transaction without blocks"},
      {"a block without a count", journaled, {"--transaction", "4000=zero"}, 2, "SECTOR:COUNT=CONTENT"},
      {"an unknown content", journaled, {"--transaction", "4000:1=pattern:x"}, 2, "unknown content"},
      {"a fill that is not a byte", journaled, {"--transaction", "4000:1=fill:1ff"}, 2, "bad content"},
      {"an unknown order", journaled, {"--order", "middle", "--transaction", "4000:1=zero"}, 2, "little or big"},
      {"a header size that is not whole sectors", journaled, {"--header-size", "1000", "--transaction", "8:8=zero"}, 2,
       "whole sectors"},
      {"a volume without a journal", plain, {"--transaction", "4000:1=zero"}, 1, "volume is not journaled"},
      {"a classic HFS volume", classic, {"--transaction", "4000:1=zero"}, 1, "classic HFS volume has no journal"},
      {"a block past the device", journaled, {"--transaction", "16383:2=zero"}, 1, "past the end of the device"},
      {"a copy from past the device", journaled, {"--transaction", "100:2=copy:16383"}, 1, "past the end of the device"},
      {"more than the journal holds", journaled, {"--repeat", "200", "--transaction", "4000:8=zero"}, 1,
       "do not fit in the journal"},
      {"a bad checksum for a transaction not given", journaled, {"--bad-checksum", "2", "--transaction", "4000:1=zero"},
       1, "not given"},
      {"a file shorter than its block", journaled, {"--transaction", "4000:1=file:" + shortFile}, 1,
       "does not hold 512 bytes"},
      {"blocks that are not whole journal blocks", journaled,
       {"--header-size", "4096", "--block-list-size", "8192", "--transaction", "40001:8=zero"}, 1,
       "whole journal blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, so a case is judged only by what its own run did to the image.
    const std::string before = ReadFileBytes(c.image);
    const CommandResult r = RunHfsFixture(Args(c.image, c.args));
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFileBytes(c.image) == before);
  }
  // Asking for help is no error: the text goes to standard output, with exit code 0.
  const CommandResult help = RunHfsFixture({"journal", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--transaction"), std::string::npos);
}

}  // namespace
}  // namespace bwtest
