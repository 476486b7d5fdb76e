// Replaying, emptying, searching and scanning the journal of real volumes on loop devices and
// faulty disks. The journals hold transactions laid by the test volume tool (hfsfixture
// journal) over the journal of mkfs.hfsplus volumes and of a Mac-made journaled volume;
// fsck.hfsplus judges the journal before and the volume after, and The Sleuth Kit reads the
// replayed file data.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/ByteOrder.h"
#include "DiskTestSupport.h"
#include "FaultyDisk.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "HfsFixtureTool.h"
#include "volume/JournalAccess.h"
#include "JournalBuilder.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "RAMTreeSupport.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeForks.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

#define BW_REQUIRE_REPLAY_TOOLS()   \
  do {                              \
    BW_REQUIRE_FAULTY_DISK();       \
    BW_SKIP_WITHOUT_VOLUME_TOOLS(); \
  } while (0)

constexpr uint64_t kBlockList = 4096;   // the tool's block list header size

// What `hfsfixture journal` printed about the journal it laid.
struct LaidJournal {
  uint64_t offset = 0, size = 0, start = 0, end = 0, transactions = 0;
};

LaidJournal LayJournal(const std::string& image, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"journal", image};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = RunHfsFixture(argv);
  if (r.exitCode != 0) throw std::runtime_error("hfsfixture journal failed: " + r.err);
  LaidJournal j;
  std::istringstream in(r.out);
  std::string word;
  in >> word >> word >> j.offset >> word >> j.size >> word >> j.start >> word >> j.end >> word >> j.transactions;
  if (!in) throw std::runtime_error("unexpected hfsfixture output: " + r.out);
  return j;
}

// A fresh journaled volume (512 KiB journal) in a folder of its own.
struct Volume {
  explicit Volume(unsigned long long bytes = 32ull << 20) : path(dir / "volume.img") {
    VolumeSpec spec;
    spec.kind = VolumeKind::Journaled;
    spec.sizeBytes = bytes;
    MakeVolume(path, spec);
  }
  std::string Sectors(uint64_t sector, uint64_t count) const { return ReadRange(path, sector * 512, count * 512); }
  TempDir dir;
  std::string path;
};

// The three transactions of the replay cases: A twice, B, a cancelled block between A and C,
// and two neighbouring single sectors D and E.
constexpr uint64_t kA = 40000, kB = 40020, kC = 40040, kD = 40060;
const std::vector<std::string> kThreeTransactions = {
    "--transaction", "40000:8=tag:a1", "40020:1=tag:b1",
    "--transaction", "40000:8=tag:a2", "cancelled:1=tag:gone", "40040:4=tag:c2",
    "--transaction", "40060:1=tag:d3", "40061:1=tag:e3"};
// Bytes each of them takes in the journal.
constexpr uint64_t kFirstBytes = kBlockList + 9 * 512;

std::vector<std::string> With(std::vector<std::string> options, const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// The disk after all three transactions: the newest copy of every block, the cancelled block
// nowhere.
void ExpectAllThreeOnTheDisk(const Volume& volume) {
  EXPECT_TRUE(volume.Sectors(kA, 8) == TaggedSectors("a2", kA, 8));
  EXPECT_TRUE(volume.Sectors(kB, 1) == TaggedSectors("b1", kB, 1));
  EXPECT_TRUE(volume.Sectors(kC, 4) == TaggedSectors("c2", kC, 4));
  EXPECT_TRUE(volume.Sectors(kD, 2) == TaggedSectors("d3", kD, 1) + TaggedSectors("e3", kD + 1, 1));
}

// The header on the disk as a fresh journal object reads it.
struct HeaderOnDisk {
  bool usable = false;
  uint64_t start = 0, end = 0;
};
HeaderOnDisk ReadHeader(const std::string& device) {
  JournalAccess journal(device.c_str());
  bool external = false;
  HeaderOnDisk h;
  h.usable = journal.ReadJournalHeader(&external);
  h.start = journal.Start();
  h.end = journal.End();
  return h;
}

// ---- replay ----

TEST(JournalReplay, ReplaysEachTransactionOnceInOrder) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool fsckSeesIt;   // fsck.hfsplus knows only the current magic
  };
  const Case cases[] = {
      {"native order", {}, true},
      {"byte-swapped", {"--order", "big"}, true},
      {"checksum over the whole header block", {"--checksum", "block"}, true},
      {"byte-swapped, whole-block checksum, the older magic",
       {"--order", "big", "--checksum", "block", "--magic", "JHDR"}, false},
      // The second transaction's data crosses the journal's end.
      {"wrapping past the end", {"--wrap", std::to_string(kFirstBytes + kBlockList + 2048)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLogCapture log;
    Volume volume;
    const LaidJournal laid = LayJournal(volume.path, With(c.options, kThreeTransactions));
    ASSERT_EQ(laid.transactions, 3u);
    if (c.fsckSeesIt) {
      const FsckVerdict pending = Fsck(volume.path);
      EXPECT_FALSE(pending.ok);
      EXPECT_NE(pending.output.find("Journal need to be replayed"), std::string::npos) << pending.output;
    }
    const std::string untouched = volume.Sectors(kA - 8, 8);

    FaultyDisk disk(volume.path);
    disk.ResetTransfers();
    JournalAccess journal(disk.Name().c_str());
    ASSERT_EQ(journal.ReplayJournal(), 0) << log.Text();
    EXPECT_EQ(journal.Start(), laid.end);
    EXPECT_FALSE(journal.HasTransactions());
    EXPECT_EQ(journal.BlockList(), nullptr);

    ExpectAllThreeOnTheDisk(volume);
    EXPECT_TRUE(volume.Sectors(kA - 8, 8) == untouched);
    // Each block was written as often as transactions carry it, the header once per transaction.
    EXPECT_EQ(disk.CountTransfers('W', kA * 512, 8 * 512), 2);
    EXPECT_EQ(disk.CountTransfers('W', kB * 512, 512), 1);
    EXPECT_EQ(disk.CountTransfers('W', kC * 512, 4 * 512), 1);
    EXPECT_EQ(disk.CountTransfers('W', kD * 512, 2 * 512), 2);
    EXPECT_EQ(disk.CountTransfers('W', laid.offset, 512), 3);

    // Replayed and recorded so: an empty journal that fsck.hfsplus accepts, and a second replay
    // writes nothing.
    const HeaderOnDisk after = ReadHeader(disk.Name());
    EXPECT_TRUE(after.usable);
    EXPECT_EQ(after.start, laid.end);
    EXPECT_EQ(after.end, laid.end);
    disk.ResetTransfers();
    JournalAccess again(disk.Name().c_str());
    EXPECT_EQ(again.ReplayJournal(), 0);
    EXPECT_EQ(disk.CountTransfers('W', 0, 64ull << 20), 0);
    const FsckVerdict verdict = Fsck(volume.path);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
}

TEST(JournalReplay, AFailureInTheSecondTransactionLeavesTheStartAtTheSecond) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint64_t failAt, failBytes;  // sectors of the failing write (0: the journal header)
    uint64_t secondOffset;       // where the second transaction lies
  };
  const Case cases[] = {
      {"a block of the second transaction", {}, kC, 4, 512 + kFirstBytes},
      // The first transaction ends at the journal's end: the next one starts right after the
      // journal header.
      {"after a transaction that ends at the journal's end", {"--wrap", std::to_string(kFirstBytes)}, kC, 4, 512},
      // The first transaction's blocks are written but it is not recorded as replayed.
      {"the header after the first transaction", {}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume volume;
    const LaidJournal laid = LayJournal(volume.path, With(c.options, kThreeTransactions));
    const uint64_t failAt = c.failAt ? c.failAt * 512 : laid.offset;
    FaultyDisk disk(volume.path);
    disk.FailWrites(failAt, c.failBytes * 512, -1);
    {
      JournalAccess journal(disk.Name().c_str());
      EXPECT_EQ(journal.ReplayJournal(), kIOErrno);
      EXPECT_TRUE(journal.HasTransactions());
    }
    // The first transaction is on the disk, the second as far as its failed block.
    EXPECT_TRUE(volume.Sectors(kB, 1) == TaggedSectors("b1", kB, 1));
    EXPECT_TRUE(volume.Sectors(kA, 8) == TaggedSectors(c.failAt ? "a2" : "a1", kA, 8));
    EXPECT_TRUE(volume.Sectors(kD, 2) == std::string(1024, '\0'));
    const HeaderOnDisk stopped = ReadHeader(disk.Name());
    EXPECT_TRUE(stopped.usable);
    EXPECT_EQ(stopped.start, c.failAt ? c.secondOffset : laid.start);
    EXPECT_EQ(stopped.end, laid.end);

    // Once the disk takes writes again the replay goes on from there, and the first
    // transaction's blocks are not written again when it was recorded as replayed.
    disk.ClearFaults();
    disk.ResetTransfers();
    JournalAccess journal(disk.Name().c_str());
    ASSERT_EQ(journal.ReplayJournal(), 0);
    EXPECT_EQ(disk.CountTransfers('W', kB * 512, 512), c.failAt ? 0 : 1);
    EXPECT_EQ(disk.CountTransfers('W', kC * 512, 4 * 512), 1);
    ExpectAllThreeOnTheDisk(volume);
    const FsckVerdict verdict = Fsck(volume.path);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
}

TEST(JournalReplay, ATransactionThatFailsItsChecksumEndsTheReplayAndForcedEmptyingAsksToSwitchOff) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  SharedLogCapture log;
  Volume volume;
  const LaidJournal laid = LayJournal(volume.path, With({"--bad-checksum", "2"}, kThreeTransactions));
  LoopDevice loop(volume.path);
  const std::string device = loop.Name();
  JournalAccess journal(device.c_str());
  EXPECT_EQ(journal.ReplayJournal(), kJournalChecksumErr);
  EXPECT_TRUE(LogHas(log, "Journal transaction that has not been replayed failed to checksum.")) << log.Text();
  EXPECT_TRUE(volume.Sectors(kA, 8) == TaggedSectors("a1", kA, 8));
  EXPECT_TRUE(volume.Sectors(kC, 4) == std::string(4 * 512, '\0'));
  EXPECT_EQ(ReadHeader(device).start, 512 + kFirstBytes);

  // The header is now not usable: emptying without force leaves the journal alone, and with
  // force it cannot be done and says so, so that the caller switches journaling off rather
  // than leave transactions that would be replayed over what it writes next.
  const std::string before = ReadFileBytes(volume.path);
  EXPECT_EQ(journal.MarkJournalEmpty(false), 0);
  EXPECT_EQ(journal.MarkJournalEmpty(true), kParamErr);
  EXPECT_TRUE(ReadFileBytes(volume.path) == before);

  // A fresh object judges the header alone and can empty the journal.
  JournalAccess fresh(device.c_str());
  ASSERT_EQ(fresh.MarkJournalEmpty(true), 0);
  const HeaderOnDisk emptied = ReadHeader(device);
  EXPECT_TRUE(emptied.usable);
  EXPECT_EQ(emptied.start, 512u);
  EXPECT_EQ(emptied.end, 512u);
  EXPECT_NE(laid.end, 512u);
  const FsckVerdict verdict = Fsck(volume.path);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

TEST(JournalReplay, ReplayedFileDataIsWhatAnIndependentReaderSees) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("test-disk-image-hfsp-j.partition4.hfs"), dir);
  // The files' data blocks (allocation blocks of 4096 bytes), found through the catalog.
  std::map<std::string, uint64_t> sectorOf;
  const std::vector<VolumeFork> forks = DataForks(ReadFileBytes(image));
  for (const FlsEntry& entry : Fls(image)) {
    for (const VolumeFork& fork : forks)
      if (fork.fileID == entry.inode && !fork.extents.empty()) sectorOf[entry.path] = fork.extents[0].startSector;
  }
  ASSERT_EQ(sectorOf.count("file-a.txt"), 1u);
  ASSERT_EQ(sectorOf.count("file-b.txt"), 1u);
  const uint64_t a = sectorOf["file-a.txt"], b = sectorOf["file-b.txt"];
  const std::string c = Icat(image, [&] {
    for (const FlsEntry& e : Fls(image))
      if (e.path == "file-c.txt") return e.inode;
    return uint64_t{0};
  }());
  LayJournal(image, {"--unclean", "--transaction", std::to_string(a) + ":8=tag:first__", std::to_string(b) + ":8=tag:onlyone",
                     "--transaction", std::to_string(a) + ":8=tag:second"});
  {
    LoopDevice loop(image);
    JournalAccess journal(loop.Name().c_str());
    ASSERT_TRUE(journal.HasTransactions());
    ASSERT_EQ(journal.ReplayJournal(), 0);
  }
  const FsckVerdict verdict = Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  std::map<std::string, std::string> content;
  for (const FlsEntry& e : Fls(image))
    if (e.type == "r/r" && e.path.rfind("file-", 0) == 0) content[e.path] = Icat(image, e.inode);
  EXPECT_EQ(content["file-a.txt"], "second:");   // the later transaction's copy, 7 bytes long
  EXPECT_EQ(content["file-b.txt"], "onlyone");
  EXPECT_EQ(content["file-c.txt"], c);
}

// ---- emptying ----

TEST(JournalReplay, MarkJournalEmptyRewritesOnlyTheHeader) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  struct Case {
    const char* name;
    unsigned long long volumeBytes;
    std::vector<std::string> options;
    bool swapped;
    uint64_t emptyAt;
  };
  const Case cases[] = {
      {"native order", 32ull << 20, {}, false, 512},
      {"byte-swapped", 32ull << 20, {"--order", "big", "--checksum", "block"}, true, 512},
      {"an 8 MB journal with 4096-byte header", 1ull << 30, {"--header-size", "4096", "--block-list-size", "8192"}, false,
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume volume(c.volumeBytes);
    const uint64_t unit = c.emptyAt / 512;
    const LaidJournal laid = LayJournal(
        volume.path, With(c.options, {"--transaction", std::to_string(kA) + ":" + std::to_string(unit) + "=tag:x",
                                      "--transaction", std::to_string(kB * unit) + ":" + std::to_string(unit) + "=tag:y"}));
    if (c.emptyAt == 4096) {
      EXPECT_EQ(laid.size, 8u << 20);
    }
    const std::string before = ReadRange(volume.path, laid.offset, laid.size);
    FaultyDisk disk(volume.path);
    disk.FailWrites(laid.offset, 512, -1);
    {
      JournalAccess journal(disk.Name().c_str());
      EXPECT_EQ(journal.MarkJournalEmpty(false), kIOErrno);
      EXPECT_TRUE(journal.HasTransactions());
    }
    disk.ClearFaults();
    disk.ResetTransfers();
    JournalAccess journal(disk.Name().c_str());
    ASSERT_EQ(journal.MarkJournalEmpty(false), 0);
    EXPECT_FALSE(journal.HasTransactions());
    EXPECT_EQ(journal.Start(), c.emptyAt);
    // One sector is written: the header's first.
    EXPECT_EQ(disk.CountTransfers('W', 0, c.volumeBytes), 1);
    EXPECT_EQ(disk.CountTransfers('W', laid.offset, 512), 1);

    // Start and end in the journal's own byte order, the sequence word cleared, a checksum over
    // the header's first 44 bytes; the transactions themselves untouched.
    std::string after = ReadRange(volume.path, laid.offset, laid.size);
    std::string header = after.substr(0, 512);
    auto load64 = [&](size_t offset) {
      const uint64_t v = LoadU64(&header[offset]);
      return c.swapped ? SwapU64(v) : v;
    };
    auto load32 = [&](size_t offset) {
      const uint32_t v = LoadU32(&header[offset]);
      return c.swapped ? SwapU32(v) : v;
    };
    EXPECT_EQ(load64(jnlhdr::kStart), c.emptyAt);
    EXPECT_EQ(load64(jnlhdr::kEnd), c.emptyAt);
    EXPECT_EQ(load32(jnlhdr::kSequence), 0u);
    const uint32_t stored = load32(jnlhdr::kChecksum);
    StoreU32(&header[jnlhdr::kChecksum], 0);
    EXPECT_EQ(stored, JournalBuilder::Checksum(header, 44));
    for (size_t offset : {jnlhdr::kStart, jnlhdr::kEnd}) after.replace(offset, 8, before, offset, 8);
    for (size_t offset : {jnlhdr::kChecksum, jnlhdr::kSequence}) after.replace(offset, 4, before, offset, 4);
    EXPECT_TRUE(after == before);
    const FsckVerdict verdict = Fsck(volume.path);
    EXPECT_TRUE(verdict.ok) << verdict.output;

    // An empty journal is not written again.
    disk.ResetTransfers();
    JournalAccess again(disk.Name().c_str());
    EXPECT_EQ(again.MarkJournalEmpty(true), 0);
    EXPECT_EQ(disk.CountTransfers('W', 0, c.volumeBytes), 0);
  }
}

TEST(JournalReplay, MarkJournalEmptyWithForceNeverAnswersSuccessWithoutEmptying) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  struct Case {
    const char* name;
    bool journaled;
    bool badHeaderChecksum;
    bool unreadableHeader;
    StatusCode withoutForce, withForce;
  };
  const Case cases[] = {
      {"a header that fails its checksum", true, true, false, 0, kParamErr},
      {"an unreadable header", true, false, true, 0, kParamErr},
      {"a volume without a journal", false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir / "volume.img";
    VolumeSpec spec;
    spec.kind = c.journaled ? VolumeKind::Journaled : VolumeKind::Plain;
    MakeVolume(image, spec);
    uint64_t headerOffset = 0;
    if (c.journaled) {
      const VolumeJournal layout = FindVolumeJournal(image);
      JournalSpec journalSpec;
      journalSpec.size = layout.journalSize;
      JournalBuilder builder(journalSpec);
      builder.AddTransaction({{kA, TaggedSectors("x", kA, 1)}});
      builder.badHeaderChecksum = c.badHeaderChecksum;
      InstallJournal(image, builder);
      headerOffset = layout.journalOffset;
    }
    const std::string before = ReadFileBytes(image);
    FaultyDisk disk(image);
    if (c.unreadableHeader) disk.FailReads(headerOffset, 512, -1);
    JournalAccess journal(disk.Name().c_str());
    EXPECT_EQ(journal.MarkJournalEmpty(false), c.withoutForce);
    EXPECT_EQ(journal.MarkJournalEmpty(true), c.withForce);
    EXPECT_EQ(journal.ReplayJournal(), kParamErr);
    EXPECT_TRUE(ReadFileBytes(image) == before);
  }
  // An object that reaches no device cannot empty anything either.
  JournalAccess nowhere("no-such-disk");
  EXPECT_EQ(nowhere.MarkJournalEmpty(false), 0);
  EXPECT_EQ(nowhere.MarkJournalEmpty(true), kParamErr);
}

// ---- searching a damaged disk and scanning the journal ----

// The volume header sector of an image as the disk holds it, and in host order.
std::string DiskHeader(const std::string& image) { return ReadRange(image, 1024, 512); }
VolumeInfoBlock HostHeader(std::string sector) {
  VolumeInfoBlock block;
  std::memcpy(block.bytes, sector.data(), 512);
  SwapVolumeHeader(block.bytes, kSwapDiskToHost);
  return block;
}

TEST(JournalReplay, ScanKeepsTheBestVolumeHeaderInTheJournal) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  CountingProgress progress;   // the scan polls for a cancel
  TempDir files;
  enum Copy { Good, WrongTotal, Implausible, LittleEndian };
  struct Case {
    const char* name;
    std::vector<Copy> copies;   // one transaction each, in this order
    StatusCode status;
    int kept;                   // index of the copy kept, -1 none
    bool replacedLogged;
    bool littleEndianLogged;
  };
  const Case cases[] = {
      {"one good copy", {Good}, 0, 0, false, false},
      {"a worse copy and then a good one", {WrongTotal, Good}, 0, 1, true, false},
      {"a good copy and then a worse one", {Good, WrongTotal}, 0, 0, false, false},
      {"only an implausible copy", {Implausible}, kJournalNotFoundErr, -1, false, false},
      {"a little-endian copy", {LittleEndian}, kJournalNotFoundErr, -1, false, true},
      {"no copy", {}, kJournalNotFoundErr, -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLogCapture log;
    Volume volume;
    const std::string good = DiskHeader(volume.path);
    std::vector<std::string> args = {"--transaction", "40100:1=tag:filler"};
    for (size_t i = 0; i < c.copies.size(); ++i) {
      std::string copy = good;
      if (c.copies[i] == WrongTotal) StoreBE32(&copy[vhdr::kTotalBlocks], LoadBE32(&good[vhdr::kTotalBlocks]) + 9);
      if (c.copies[i] == Implausible) StoreBE32(&copy[vhdr::kFreeBlocks], LoadBE32(&good[vhdr::kTotalBlocks]));
      if (c.copies[i] == LittleEndian) {
        VolumeInfoBlock host = HostHeader(copy);
        copy.assign(reinterpret_cast<char*>(host.bytes), 512);
      }
      const std::string file = files / ("copy" + std::to_string(i));
      WriteFileBytes(file, copy);
      args.insert(args.end(), {"--transaction", "2:1=file:" + file});
    }
    const LaidJournal laid = LayJournal(volume.path, args);
    LoopDevice loop(volume.path, {true});
    JournalAccess journal(loop.Name().c_str());
    bool external = false;
    ASSERT_TRUE(journal.ReadJournalHeader(&external));
    VolumeInfoBlock header;
    EXPECT_EQ(journal.ScanJournalForVolumeHeader(&header), c.status);
    if (c.kept >= 0) {
      const VolumeInfoBlock expected = HostHeader(good);
      EXPECT_EQ(std::memcmp(header.bytes, expected.bytes, 512), 0);
    }
    // The copy of transaction k (after the filler) lies after its block list.
    const uint64_t copyOffset = 512 + (kBlockList + 512) + c.kept * (kBlockList + 512) + kBlockList;
    EXPECT_EQ(LogHas(log, "Scavenged VH found in disk block " +
                              std::to_string(laid.offset / 512 + copyOffset / 512 + 1) + "."),
              c.replacedLogged)
        << log.Text();
    EXPECT_EQ(LogHas(log, "Unsupported: Contents of Journal File transactions, directory data, is in little endian "
                          "format."),
              c.littleEndianLogged);
  }
  // Without an output, and without a journal header found.
  Volume volume;
  LoopDevice loop(volume.path, {true});
  JournalAccess journal(loop.Name().c_str());
  VolumeInfoBlock header;
  EXPECT_EQ(journal.ScanJournalForVolumeHeader(nullptr), kParamErr);
  EXPECT_EQ(journal.ScanJournalForVolumeHeader(&header), kNoSuchEntryErr);
}

// Zeroes both volume headers of the (unwrapped) volume in the image.
void EraseVolumeHeaders(const std::string& image) {
  const uint64_t size = std::filesystem::file_size(image);
  WriteRange(image, 1024, std::string(512, '\0'));
  WriteRange(image, size - 1024, std::string(512, '\0'));
}

TEST(JournalReplay, SearchFindsTheJournalOfAVolumeWithoutHeaders) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  CountingProgress progress;   // the search polls for a cancel
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int64_t badSector;   // a sector that cannot be read, -1 none
    const char* found;
  };
  const Case cases[] = {
      {"native order", {}, -1, "JF found at disk block 24 (0) (524288)"},
      {"byte-swapped", {"--order", "big"}, -1, "JF found at disk block 24 (1) (524288)"},
      {"the header inside an unreadable run", {}, 10, "JF found at disk block 24 (0) (524288)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLogCapture log;
    Volume volume;
    const std::string good = DiskHeader(volume.path);
    const VolumeInfoBlock expected = HostHeader(good);
    const LaidJournal laid = LayJournal(volume.path, With(c.options, {"--transaction", "2:1=copy:2"}));
    ASSERT_EQ(laid.offset, 24u * 512);
    EraseVolumeHeaders(volume.path);
    FaultyDisk disk(volume.path);
    if (c.badSector >= 0) disk.FailReads(c.badSector * 512, 512, -1);
    JournalAccess journal(disk.Name().c_str());
    uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
    ASSERT_FALSE(journal.GetJournalInfo(&infoBlock, &infoSector, &embedded));
    const uint64_t sectors = std::filesystem::file_size(volume.path) / 512;
    const uint32_t totalBlocks = LoadU32(expected.bytes + vhdr::kTotalBlocks);
    VolumeInfoBlock header;
    ASSERT_EQ(journal.SearchDiskForJournal(512, sectors, 4096, totalBlocks, &header), 0) << log.Text();
    EXPECT_EQ(std::memcmp(header.bytes, expected.bytes, 512), 0);
    EXPECT_TRUE(LogHas(log, c.found)) << log.Text();
    EXPECT_EQ(journal.JournalStartSector(), 24u);
    if (c.badSector >= 0) {
      EXPECT_TRUE(LogHas(log, "Disk sector " + std::to_string(c.badSector) + " is bad. (JSC)")) << log.Text();
    }
  }
}

TEST(JournalReplay, SearchFailsCleanly) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  TempDir dir;
  const std::string image = dir / "plain.img";
  MakeVolume(image, VolumeSpec{});
  LoopDevice loop(image, {true});
  const uint64_t sectors = std::filesystem::file_size(image) / 512;
  JournalAccess journal(loop.Name().c_str());
  VolumeInfoBlock header;
  CountingProgress progress;
  struct Case {
    const char* name;
    uint32_t deviceBlockSize, volumeBlockSize, totalBlocks;
    bool output;
    StatusCode status;
  };
  const Case cases[] = {
      {"no journal anywhere", 512, 4096, 8192, true, 2},
      {"no volume block size", 512, 0, 8192, true, kParamErr},
      {"no total blocks", 512, 4096, 0, true, kParamErr},
      {"no output", 512, 4096, 8192, false, kParamErr},
      {"a device block size that is not whole sectors", 1000, 4096, 8192, true, kParamErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(journal.SearchDiskForJournal(c.deviceBlockSize, sectors, c.volumeBlockSize, c.totalBlocks,
                                           c.output ? &header : nullptr),
              c.status);
  }
  progress.cancelAfterPolls = 0;
  EXPECT_EQ(journal.SearchDiskForJournal(512, sectors, 4096, 8192, &header), kUserCanceledErr);
}

TEST(JournalReplay, SearchFindsAJournalOnAnotherDeviceThroughItsInfoBlock) {
  BW_REQUIRE_REPLAY_TOOLS();
  DiskStateReset reset;
  CountingProgress progress;
  SharedLogCapture log;
  Volume volume;
  const std::string good = DiskHeader(volume.path);
  const std::string uuid = "7A3F0C11-2B4D-4E5F-8061-72839405A6B7";
  const VolumeJournal layout = FindVolumeJournal(volume.path);
  JournalSpec spec;
  spec.size = layout.journalSize;
  spec.order = JournalByteOrder::Big;
  JournalBuilder builder(spec);
  builder.AddTransaction({{2, good}});
  MakeJournalInfoExternal(volume.path, uuid, "C02XYZ123456");
  EraseVolumeHeaders(volume.path);

  const JournalPartition journalDisk(volume.dir / "journal-disk.img", uuid, builder.Bytes());
  const std::string journalDevice = journalDisk.Name();
  ASSERT_EQ(RegisterExternalJournal(journalDevice.c_str(), uuid.c_str(), nullptr), 0);
  LoopDevice loop(volume.path);

  JournalAccess journal(loop.Name().c_str());
  VolumeInfoBlock header;
  const VolumeInfoBlock expected = HostHeader(good);
  ASSERT_EQ(journal.SearchDiskForJournal(512, std::filesystem::file_size(volume.path) / 512, 4096,
                                         LoadU32(expected.bytes + vhdr::kTotalBlocks), &header),
            0)
      << log.Text();
  EXPECT_EQ(std::memcmp(header.bytes, expected.bytes, 512), 0);
  EXPECT_TRUE(LogHas(log, "External journal data found in search of disk " + loop.Name() + "; UUID: " + uuid + " (" +
                              journalDevice + "), Serial number: C02XYZ123456"))
      << log.Text();
  EXPECT_STREQ(journal.JournalDevice(), journalDevice.c_str());
  EXPECT_TRUE(journal.IsExternal());
  EXPECT_TRUE(journal.IsByteSwapped());
  EXPECT_EQ(journal.JournalStartSector(), 0u);
}

}  // namespace
}  // namespace bwtest
