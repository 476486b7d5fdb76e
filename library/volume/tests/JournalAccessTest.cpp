// The journal of real volumes on loop devices: the Mac-made journaled volumes (empty
// journals), and synthetic journals laid over the journal of mkfs.hfsplus volumes by the
// test journal builder: transactions in both byte orders and both checksum forms, wrapping
// past the journal's end, newer copies winning, an HFS wrapper, a journal on another device,
// and damaged info blocks, headers and block lists that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/BlockCache.h"
#include "core/ByteOrder.h"
#include "volume/DiskFileBlockIOClass.h"
#include "volume/DiskFileIOClass.h"
#include "DiskTestSupport.h"
#include "Fixtures.h"
#include "volume/JournalAccess.h"
#include "JournalBuilder.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeForks.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// The skip inside GTEST_SKIP returns from the function it stands in, so this belongs directly in a
// test body and not in a helper. The do/while wrapper makes it one statement and keeps bwWhyNot_
// out of the test's scope.
#define BW_REQUIRE_JOURNAL_TOOLS()                             \
  do {                                                         \
    BW_REQUIRE_LOOP_DEVICES();                                 \
    std::string bwWhyNot_;                                     \
    if (!HaveVolumeTools(&bwWhyNot_)) GTEST_SKIP() << bwWhyNot_; \
  } while (0)

// Bytes of the given sectors of a block, each sector marked with the tag and its number so
// that a sector served from the wrong place shows.
std::string Content(const std::string& tag, uint64_t firstSector, uint64_t sectors) {
  std::string out;
  for (uint64_t s = 0; s < sectors; ++s) {
    // The text doubles until it reaches at least 512 bytes and is then cut. "a2:5000;" has 8
    // characters and needs six doublings to fill the sector exactly; "gone:0;" has 7, grows to 896
    // and loses its tail.
    std::string sector = tag + ":" + std::to_string(firstSector + s) + ";";
    while (sector.size() < 512) sector += sector;
    out += sector.substr(0, 512);
  }
  return out;
}

// The buffer starts as question marks, so bytes the journal read did not fill cannot pass for
// expected content. It is returned on failure too, which is why callers have to look at the
// status.
std::string Read(JournalAccess& journal, uint64_t sector, uint64_t count, StatusCode* status) {
  std::string buffer(count * 512, '?');
  *status = journal.ReadFromJournal(sector, count, buffer.data());
  return buffer;
}

// Gives -1 when there is no block list at all, which keeps that apart from an empty list with 0
// runs.
int RunCount(const JournalAccess& journal) { return journal.BlockList() ? int(journal.BlockList()->Count()) : -1; }

// A fresh journaled HFS Plus volume (512 KiB journal) in a folder of its own.
struct JournaledImage {
  // Formats the image first and then finds the journal in the result, so layout describes what the
  // formatting tool really laid down.
  explicit JournaledImage(VolumeKind kind = VolumeKind::Journaled) : path(dir / "volume.img") {
    VolumeSpec spec;
    spec.kind = kind;
    MakeVolume(path, spec);
    layout = FindVolumeJournal(path);
  }
  // Has to stay ahead of path: members are initialised in declaration order, and path is built
  // from dir.
  TempDir dir;
  std::string path;
  VolumeJournal layout;
};

// The three transactions every serving case writes, in block-number units u (the header size
// in sectors): A (4096 bytes) twice, B (512 bytes), a cancelled block, C (2048 bytes) and two
// adjacent runs D and D+1 of one unit each.
struct Blocks {
  // The journal counts in blocks of its header size, while reads and Content count in 512-byte
  // sectors. With a 512-byte header u is 1 and A is sector 5000; with a 4096-byte header u is 8
  // and block 5000 is sector 40000.
  explicit Blocks(uint64_t unit) : u(unit) {}
  uint64_t u;
  // The positions are multiples of u, so dividing by u in AddTo is exact. The gaps of 20 units
  // keep the blocks from touching, which lets the tests probe just before and just after them.
  uint64_t A() const { return 5000 * u; }
  uint64_t B() const { return 5020 * u; }
  uint64_t C() const { return 5040 * u; }
  uint64_t D() const { return 5060 * u; }
  // The order of the calls matters, because the later transaction holds the newer copy. The
  // content is numbered by sector even though the entry takes a block number.
  void AddTo(JournalBuilder& journal) const {
    journal.AddTransaction({{A() / u, Content("a1", A(), 8)}, {B() / u, Content("b1", B(), 1)}});
    // Writes A a second time under another tag, so a reader that served the older copy would
    // return "a1" text. The cancelled entry carries data of its own, which must not turn up as a
    // run.
    journal.AddTransaction({{A() / u, Content("a2", A(), 8)},
                            {kCancelledJournalBlock, Content("gone", 0, 1)},
                            {C() / u, Content("c2", C(), 4)}});
    // The second entry is block D / u + 1, which is sector D + u. The two runs therefore touch on
    // the disk but remain separate entries in the journal.
    journal.AddTransaction({{D() / u, Content("d3", D(), u)}, {D() / u + 1, Content("e3", D() + u, u)}});
  }
};

// Needs loop devices but not the volume tools, since the images are unpacked and not formatted
// here.
TEST(JournalAccess, TheMacMadeJournaledVolumesHoldAnEmptyJournal) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  for (const MacImage& mac : MacMadeImages()) {
    SCOPED_TRACE(mac.name);
    TempDir dir;
    const std::string image = UnpackImage(mac, dir);
    LoopOptions options;
    options.readOnly = true;
    LoopDevice loop(image, options);
    JournalAccess journal(loop.Name().c_str());
    // embedded starts at 9 so that the later check for 0 proves the call stored a value.
    uint64_t infoBlock = 0, infoSector = 0, embedded = 9;
    ASSERT_EQ(journal.GetJournalInfo(&infoBlock, &infoSector, &embedded), mac.journaled);
    if (!mac.journaled) {
      // Without a journaled volume the header read must fail as well. The checks after this branch
      // hold for journaled images and are skipped.
      bool external = true;
      EXPECT_FALSE(journal.ReadJournalHeader(&external));
      continue;
    }
    // Info block at allocation block 2 of 4096 bytes; 512 KiB journal at byte 12288, written
    // by an Intel Mac: native order here, 'JNLx', blocks lists of 8192 bytes, empty.
    EXPECT_EQ(infoBlock, 2u);
    // Block 2 of 4096 bytes starts at byte 8192, which is sector 16.
    EXPECT_EQ(infoSector, 16u);
    EXPECT_EQ(embedded, 0u);
    // Starts as true so that the check for false shows that the call wrote it.
    bool external = true;
    ASSERT_TRUE(journal.ReadJournalHeader(&external));
    EXPECT_FALSE(external);
    // Byte 12288 divided by 512 gives sector 24.
    EXPECT_EQ(journal.JournalStartSector(), 24u);
    EXPECT_FALSE(journal.IsByteSwapped());
    EXPECT_EQ(journal.Magic(), jnlhdr::kMagicJNLx);
    EXPECT_EQ(journal.Size(), 524288u);
    EXPECT_EQ(journal.BlockListHeaderSize(), 8192u);
    EXPECT_EQ(journal.HeaderSize(), 512u);
    // Equal start and end mean an empty journal: the header is accepted, yet there is nothing to
    // replay.
    EXPECT_EQ(journal.Start(), journal.End());
    EXPECT_FALSE(journal.HasTransactions());
    EXPECT_FALSE(journal.IsRangeInJournal(16, 1));
    // An empty journal is walked successfully and yields a list with no runs. That differs from a
    // journal without a usable header, where the walk returns kParamErr.
    EXPECT_EQ(journal.WalkTransactions(true, false), 0);
    EXPECT_EQ(RunCount(journal), 0);
    // A valid but empty journal gives no overlay, and a file opened with the overlay requested
    // simply goes without one, as the checks below show.
    EXPECT_EQ(OpenJournalOverlay(loop.Name().c_str()), nullptr);

    DiskFileIOClass file;
    ASSERT_EQ(file.Open(DiskDevice(loop.Name().c_str()), {0, 64}, true), 0);
    EXPECT_FALSE(file.IsJournalOverlayOn());
    EXPECT_EQ(file.GetJournal(), nullptr);
  }
}

// Contrasts with the empty Mac journals: here the volume is marked as journaled, but the header
// itself is not accepted.
TEST(JournalAccess, AFreshMkfsJournalIsNotUsable) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  SharedLogCapture log;
  JournaledImage volume;  // mkfs.hfsplus leaves the header to be written at the first mount
  LoopDevice loop(volume.path);
  JournalAccess journal(loop.Name().c_str());
  bool external = true;
  EXPECT_FALSE(journal.ReadJournalHeader(&external));
  EXPECT_TRUE(LogHas(log, "Journal header missing magic. (2)")) << log.Text();
  EXPECT_FALSE(journal.IsRangeInJournal(0, 1));
  EXPECT_EQ(journal.WalkTransactions(true, false), kParamErr);
}

struct ServeCase {
  const char* name;
  JournalByteOrder order;
  // When false, the checksum covers kJournalChecksumShort bytes; when true, it covers a whole
  // 512-byte or 4096-byte block, depending on sector4096.
  bool wholeBlockChecksum;
  // Also sets the unit of the block numbers: the test passes headerSize / 512 to Blocks.
  uint32_t headerSize;
  uint32_t blockListHeaderSize;
  uint64_t startBeforeEnd;   // first transaction this many bytes before the journal's end (0: after the header)
  uint32_t magic;
  bool sector4096;
};

// Other tests pick rows 0, 1 and 5 by index, so new rows belong at the end. Row 5 starts 6144
// bytes before the end: the 4096-byte block list fits and the data after it wraps. Row 6 has just
// 1536 bytes left, so 2560 bytes of the block list itself continue behind the journal header.
const ServeCase kServeCases[] = {
    {"native order", JournalByteOrder::Little, false, 512, 4096, 0, kJournalMagicJNLx, false},
    {"byte-swapped", JournalByteOrder::Big, false, 512, 4096, 0, kJournalMagicJNLx, false},
    {"checksum over the whole header block", JournalByteOrder::Little, true, 512, 4096, 0, kJournalMagicJNLx, false},
    {"byte-swapped, checksum over the whole block", JournalByteOrder::Big, true, 512, 4096, 0, kJournalMagicJNLx, false},
    {"the older magic", JournalByteOrder::Little, false, 512, 4096, 0, kJournalMagicJHDR, false},
    {"wrapping past the end", JournalByteOrder::Little, false, 512, 4096, 6144, kJournalMagicJNLx, false},
    {"byte-swapped, block list across the end", JournalByteOrder::Big, false, 512, 4096, 1536, kJournalMagicJNLx, false},
    {"4096-byte sectors and header", JournalByteOrder::Little, true, 4096, 8192, 0, kJournalMagicJNLx, true},
};

JournalBuilder MakeJournal(const ServeCase& c, uint64_t size) {
  JournalSpec spec;
  spec.size = size;
  spec.order = c.order;
  spec.headerSize = c.headerSize;
  spec.blockListHeaderSize = c.blockListHeaderSize;
  spec.magic = c.magic;
  // The whole-block form follows the device's sector size, 4096 or 512 bytes.
  spec.checksumBytes = c.wholeBlockChecksum ? (c.sector4096 ? 4096 : 512) : kJournalChecksumShort;
  // Turns the distance from the end into an offset: 6144 bytes before the end of a 524288-byte
  // journal is 518144. Zero is passed on as zero and leaves the first transaction right after the
  // header.
  spec.start = c.startBeforeEnd ? size - c.startBeforeEnd : 0;
  return JournalBuilder(spec);
}

// Runs every row through the same steps: build the journal, lay it over the volume's own, attach
// the image read-only, then compare lookups and reads with the blocks that were written.
TEST(JournalAccess, ServesTheNewestCopyOfEachSector) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  for (const ServeCase& c : kServeCases) {
    SCOPED_TRACE(c.name);
    JournaledImage volume;
    JournalBuilder builder = MakeJournal(c, volume.layout.journalSize);
    // A 512-byte header gives a unit of 1 sector and a 4096-byte header a unit of 8.
    const Blocks b(c.headerSize / 512);
    b.AddTo(builder);
    // The journal goes into the image file before the loop device is attached, so the device shows
    // the finished bytes from the start.
    InstallJournal(volume.path, builder);
    LoopOptions options;
    options.readOnly = true;
    options.sector4096 = c.sector4096;
    LoopDevice loop(volume.path, options);

    JournalAccess journal(loop.Name().c_str());
    bool external = true;
    ASSERT_TRUE(journal.ReadJournalHeader(&external));
    EXPECT_FALSE(external);
    EXPECT_EQ(journal.IsByteSwapped(), c.order == JournalByteOrder::Big);
    // Start and end are compared with the builder's own offsets, which also covers the rows whose
    // transactions wrap.
    EXPECT_EQ(journal.Start(), builder.Start());
    EXPECT_EQ(journal.End(), builder.End());
    ASSERT_TRUE(journal.HasTransactions());

    struct Expect {
      uint64_t sector, count;
      std::string content;   // empty: not in the journal
    };
    const std::string a2 = Content("a2", b.A(), 8);
    // A range counts as found when one run holds all of it. Sectors A + 2 to A + 4 lie inside the
    // run of A and are served from byte 1024 of its copy, while D and D + u together are refused
    // although both halves are in the journal.
    const std::vector<Expect> expectations = {
        {b.A(), 8, a2},                                  // written twice: the later copy
        {b.A() + 2, 3, a2.substr(2 * 512, 3 * 512)},     // part of a block
        {b.B(), 1, Content("b1", b.B(), 1)},
        {b.C(), 4, Content("c2", b.C(), 4)},
        {b.D(), b.u, Content("d3", b.D(), b.u)},
        {b.D() + b.u, b.u, Content("e3", b.D() + b.u, b.u)},
        {b.D(), 2 * b.u, ""},                            // two adjacent runs, no single one
        {b.A() + 6, 4, ""},                              // runs past the block
        {b.A() - 1, 2, ""},
        {b.B() + 1, 1, ""},
        {100, 1, ""},
    };
    for (const Expect& e : expectations) {
      SCOPED_TRACE("sector " + std::to_string(e.sector) + " count " + std::to_string(e.count));
      // The lookup and the read must agree: a range that is not reported as present has to fail
      // with kJournalNotFoundErr and not return partial data.
      EXPECT_EQ(journal.IsRangeInJournal(e.sector, e.count), !e.content.empty());
      StatusCode status = 0;
      const std::string got = Read(journal, e.sector, e.count, &status);
      if (e.content.empty()) {
        EXPECT_EQ(status, kJournalNotFoundErr);
      } else {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(got == e.content);
      }
    }
    // The cancelled block is left out; the newest transaction's runs come first.
    EXPECT_EQ(RunCount(journal), 6);
    // The head is the last block of the last transaction, e3 at D + u. Both copies of A are among
    // the six runs, so this order, with a2 ahead of a1, is what marks the newer one.
    const auto* newest = static_cast<const JournalBlockRun*>(journal.BlockList()->Head()->mItemPtr);
    EXPECT_EQ(newest->diskSector, b.D() + b.u);
    EXPECT_NE(OpenJournalOverlay(loop.Name().c_str()), nullptr);
  }
}

TEST(JournalAccess, TheOverlayServesFileAndCacheReadsRunByRun) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  // Both rows use 512-byte headers, which is why Blocks(1) below is right for them; a row with a
  // 4096-byte header would need 8.
  for (const ServeCase& c : {kServeCases[0], kServeCases[1]}) {
    SCOPED_TRACE(c.name);
    JournaledImage volume;
    JournalBuilder builder = MakeJournal(c, volume.layout.journalSize);
    const Blocks b(1);
    b.AddTo(builder);
    InstallJournal(volume.path, builder);
    LoopOptions options;
    options.readOnly = true;
    LoopDevice loop(volume.path, options);
    // Reads the image file directly, past the journal code, and so gives the sectors as they stand
    // on the disk without replay.
    auto onDisk = [&](uint64_t sector, uint64_t count) { return ReadRange(volume.path, sector * 512, count * 512); };
    const std::string a2 = Content("a2", b.A(), 8);

    // A run wholly in the journal comes from it; the next extent's run from the disk.
    DiskFileIOClass file;
    ASSERT_EQ(file.Open(DiskDevice(loop.Name().c_str()), {b.A(), 8}, true), 0);
    // Sectors 0 to 7 of the file now map to A and sectors 8 to 15 to disk sector 300, which makes
    // a single read cross from a journaled run to a plain one.
    ASSERT_EQ(file.AppendExtent({300, 8}), 0);
    ASSERT_TRUE(file.IsJournalOverlayOn());
    std::string buffer(16 * 512, '?');
    ASSERT_EQ(file.ReadSectors(buffer.data(), nullptr, 0, 16, false), 0);
    EXPECT_TRUE(buffer == a2 + onDisk(300, 8));

    // A run of which only a part has a journal copy is read from the disk.
    DiskFileIOClass wide;
    // One extent of 16 sectors, of which the journal holds the first 8. The copies are not mixed
    // within a run, so even those 8 come from the disk.
    ASSERT_EQ(wide.Open(DiskDevice(loop.Name().c_str()), {b.A(), 16}, true), 0);
    ASSERT_EQ(wide.ReadSectors(buffer.data(), nullptr, 0, 16, false), 0);
    EXPECT_TRUE(buffer == onDisk(b.A(), 16));

    // Without the overlay the disk is read.
    DiskFileIOClass plain;
    // The last argument, false here, is what requests the overlay in the other opens.
    ASSERT_EQ(plain.Open(DiskDevice(loop.Name().c_str()), {b.A(), 8}, false), 0);
    ASSERT_EQ(plain.ReadSectors(buffer.data(), nullptr, 0, 8, false), 0);
    // Just 8 sectors were read this time; the second half of the buffer still holds the bytes of
    // the previous read and is left out of the comparison.
    EXPECT_TRUE(buffer.substr(0, 8 * 512) == onDisk(b.A(), 8));

    // The cache takes the overlay from its block device: with read-ahead the journal copy of a
    // block still wins over the window read from the disk.
    DiskFileIOClass lent;
    // The extent starts 16 sectors before A, so cache block n begins at sector 4984 + 8n and block
    // 2 is exactly A at sector 5000.
    ASSERT_EQ(lent.Open(DiskDevice(loop.Name().c_str()), {b.A() - 16, 64}, true), 0);
    DiskFileBlockIOClass io;
    ASSERT_EQ(io.UseFileIO(&lent), 0);
    BlockCache cache;
    ASSERT_EQ(cache.Setup(&io, 4096, 8, false, false, 65536, false, false), 0);
    // The cache was never told about the journal directly; the state has come through io from the
    // file lent to it.
    EXPECT_TRUE(cache.IsJournalOverlayOn());
    // Block 0 comes first to let read-ahead fetch sectors past it before block 2 is asked for.
    // Block 1 comes last, to show that serving a journal copy in between does not disturb its
    // neighbours.
    for (int64_t block : {0, 2, 1}) {
      void* data = nullptr;
      ASSERT_EQ(cache.GetBlock(block, 4096, 0, &data, nullptr, nullptr), 0);
      const std::string expected = block == 2 ? a2 : onDisk(b.A() - 16 + 8 * block, 8);
      EXPECT_TRUE(std::string(static_cast<char*>(data), 4096) == expected) << "block " << block;
      // Each block is handed back before the next one is requested.
      ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
    }
  }
}

TEST(JournalAccess, ReadsTheRingAcrossItsEnd) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  JournaledImage volume;
  // The wrapping row, which must remain at index 5. ReadJournalBytes takes any byte offset in the
  // ring, so the test can ask for ranges that match no transaction.
  ServeCase c = kServeCases[5];
  JournalBuilder builder = MakeJournal(c, volume.layout.journalSize);
  Blocks(1).AddTo(builder);
  InstallJournal(volume.path, builder);
  LoopDevice loop(volume.path);
  JournalAccess journal(loop.Name().c_str());
  bool external = false;
  ASSERT_TRUE(journal.ReadJournalHeader(&external));
  const std::string ring = builder.Bytes();
  const uint64_t size = ring.size();
  // Builds the expected bytes from the ring in memory. The part past the end continues at offset
  // 512, not 0, because the header is not part of the ring. For offset size - 1000 and count 1500
  // it joins the last 1000 bytes to 500 bytes from offset 512.
  auto across = [&](uint64_t offset, uint64_t count) {
    const uint64_t before = std::min(count, size - offset);
    return ring.substr(offset, before) + ring.substr(512, count - before);
  };
  struct Case {
    uint64_t offset, count;
    StatusCode status;
    // Where the following read would start. A range that ends exactly at the journal's end gives
    // 512 and not size, so the result can be passed back in as an offset.
    uint64_t next;
  };
  // The last row asks for size bytes, but the ring holds size - 512, since the header takes the
  // first 512.
  const Case cases[] = {
      {size - 1024, 2048, 0, 512 + 1024},
      {size - 1000, 1500, 0, 512 + 500},   // neither whole sectors nor aligned
      {size - 512, 512, 0, 512},
      {4096, 700, 0, 4796},
      {100, 512, kParamErr, 0},             // inside the header
      {size, 512, kParamErr, 0},
      {512, size, kParamErr, 0},            // more than the ring holds
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("offset " + std::to_string(k.offset));
    std::string buffer(k.count, '?');
    uint64_t next = 0;
    EXPECT_EQ(journal.ReadJournalBytes(k.offset, k.count, buffer.data(), &next), k.status);
    // A refused read has no bytes or next offset worth comparing.
    if (k.status != 0) continue;
    EXPECT_TRUE(buffer == across(k.offset, k.count));
    EXPECT_EQ(next, k.next);
  }
}

// ---- damage ----

TEST(JournalAccess, RefusesDamagedJournalHeaders) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  using Edit = std::function<void(const JournalBuilder&, std::string&)>;
  struct Case {
    const char* name;
    JournalByteOrder order;
    // The builder is passed along so that Put32 and Put64 can write the field in the byte order of
    // that journal.
    Edit edit;
    // Kept apart from edit so that a case can spoil the checksum while leaving the fields intact;
    // those cases have no edit.
    bool badChecksum;
    const char* message;
  };
  // Many edits are computed from this size, so it must equal the size of the formatted journal,
  // which the loop asserts before using it.
  const uint64_t kSize = 524288;
  // The values sit at or just past the limits. A start of 524288 is one past the last offset, an
  // end of 256 falls within the 512-byte header, a block list header of 262656 is one sector over
  // half the journal, and 1000 and 524188 are not multiples of 512.
  const Case cases[] = {
      {"bad endian word", JournalByteOrder::Little,
       [](const JournalBuilder& j, std::string& h) { j.Put32(h, jheader::kEndian, 0x11223344); }, false,
       "Journal header has bad endian. (2)"},
      {"bad endian word, byte-swapped", JournalByteOrder::Big,
       [](const JournalBuilder& j, std::string& h) { j.Put32(h, jheader::kEndian, 0x11223344); }, false,
       "Journal header has bad endian."},
      {"unknown magic", JournalByteOrder::Little,
       [](const JournalBuilder& j, std::string& h) { j.Put32(h, jheader::kMagic, 0x4A4E4C79); }, false,
       "Journal header missing magic. (2)"},
      {"bad checksum", JournalByteOrder::Little, nullptr, true, "Journal header checksum is bad."},
      {"bad checksum, byte-swapped", JournalByteOrder::Big, nullptr, true, "Journal header checksum is bad."},
      {"start at the size", JournalByteOrder::Little,
       [=](const JournalBuilder& j, std::string& h) { j.Put64(h, jheader::kStart, kSize); }, false,
       "Journal header start or end is invalid."},
      {"end inside the header", JournalByteOrder::Big,
       [](const JournalBuilder& j, std::string& h) { j.Put64(h, jheader::kEnd, 256); }, false,
       "Journal header start or end is invalid."},
      {"block list header of 2 MiB", JournalByteOrder::Little,
       [](const JournalBuilder& j, std::string& h) { j.Put32(h, jheader::kBlockListHeaderSize, 2 << 20); }, false,
       "Journal header block list header size value is invalid."},
      {"block list header over half the journal", JournalByteOrder::Little,
       [=](const JournalBuilder& j, std::string& h) { j.Put32(h, jheader::kBlockListHeaderSize, kSize / 2 + 512); },
       false, "Journal header block list header size value is invalid."},
      {"block list header of 16 bytes", JournalByteOrder::Little,
       [](const JournalBuilder& j, std::string& h) { j.Put32(h, jheader::kBlockListHeaderSize, 16); }, false,
       "Journal header block list header size value is invalid."},
      {"header size not whole sectors", JournalByteOrder::Little,
       [](const JournalBuilder& j, std::string& h) { j.Put32(h, jheader::kHeaderSize, 1000); }, false,
       "Journal header size value is invalid."},
      {"journal size not whole sectors", JournalByteOrder::Big,
       [=](const JournalBuilder& j, std::string& h) { j.Put64(h, jheader::kSize, kSize - 100); }, false,
       "Journal header size value is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case ties the expected message to that case's damage.
    SharedLogCapture log;
    JournaledImage volume;
    ASSERT_EQ(volume.layout.journalSize, kSize);
    JournalSpec spec;
    spec.size = kSize;
    spec.order = c.order;
    JournalBuilder builder(spec);
    Blocks(1).AddTo(builder);
    // The edit and the checksum flag have to be set before InstallJournal puts the journal into
    // the image.
    builder.headerEdit = c.edit;
    builder.badHeaderChecksum = c.badChecksum;
    InstallJournal(volume.path, builder);
    LoopDevice loop(volume.path);
    JournalAccess journal(loop.Name().c_str());
    bool external = true;
    EXPECT_FALSE(journal.ReadJournalHeader(&external));
    EXPECT_TRUE(LogHas(log, c.message)) << log.Text();
    // The builder did write three transactions, but a refused header must hide them: no
    // transactions, no ranges and no overlay.
    EXPECT_FALSE(journal.HasTransactions());
    EXPECT_FALSE(journal.IsRangeInJournal(Blocks(1).A(), 8));
    EXPECT_EQ(OpenJournalOverlay(loop.Name().c_str()), nullptr);
  }
}

// The headers are sound in these cases, so the damage comes to light when the transactions are
// walked and not when the header is read.
TEST(JournalAccess, RefusesDamagedTransactionsAndIgnoresTheWholeJournal) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  using Edit = std::function<void(const JournalBuilder&, std::string&)>;
  struct Case {
    const char* name;
    JournalByteOrder order;
    int damaged;             // which of the three transactions
    Edit edit;
    bool badChecksum;
    StatusCode status;
    const char* message;
  };
  // Entries take 16 bytes after a 16-byte list header, so 300 of them would need 4816 bytes, more
  // than the 4096 of the block list.
  const Edit tooManyEntries = [](const JournalBuilder& j, std::string& l) { j.Put16(l, jblist::kNumBlocks, 300); };
  // Sets the size in slot 1 to zero. Slot 0 is passed over: the three blocks of the middle
  // transaction reach up to slot 3, so its first block is in slot 1.
  const Edit entrySize = [](const JournalBuilder& j, std::string& l) {
    j.Put32(l, jblist::kFirstEntry + jblist::kEntrySize + jblist::kEntryBlockSize, 0);
  };
  // The last transaction really takes 4096 bytes of block list and two blocks of 512, 5120 in all;
  // claiming 5632 runs one sector past what was written. Claiming 512 would not even cover the
  // block list.
  const Case cases[] = {
      {"bad block list checksum", JournalByteOrder::Little, 1, nullptr, true, kJournalChecksumErr,
       "Journal transaction that has not been replayed failed to checksum."},
      {"more entries than the block list holds", JournalByteOrder::Little, 1, tooManyEntries, false,
       kOutOfRangeErrno, "Journal file data corrupt, transaction count out of bounds. (300) (4096)"},
      {"more entries than the block list holds, byte-swapped", JournalByteOrder::Big, 1, tooManyEntries, false,
       kOutOfRangeErrno, "Journal file data corrupt, transaction count out of bounds. (300) (4096)"},
      {"bytes used past the journal's end", JournalByteOrder::Little, 2,
       [](const JournalBuilder& j, std::string& l) { j.Put32(l, jblist::kBytesUsed, 4096 + 1024 + 512); }, false,
       kOutOfRangeErrno, "Journal file data corrupt, transaction size out of bounds."},
      {"bytes used below the block list", JournalByteOrder::Big, 1,
       [](const JournalBuilder& j, std::string& l) { j.Put32(l, jblist::kBytesUsed, 512); }, false,
       kOutOfRangeErrno, "Journal file data corrupt, transaction size out of bounds."},
      {"an entry of size 0", JournalByteOrder::Little, 0, entrySize, false, kOutOfRangeErrno,
       "Journal file data corrupt, block size out of bounds."},
      {"an entry of negative size", JournalByteOrder::Big, 0,
       [](const JournalBuilder& j, std::string& l) {
         // As a signed 32-bit number this is negative, so a check that merely compared it with an
         // upper limit would let it through.
         j.Put32(l, jblist::kFirstEntry + jblist::kEntrySize + jblist::kEntryBlockSize, 0x80000000);
       },
       false, kOutOfRangeErrno, "Journal file data corrupt, block size out of bounds."},
      {"an entry larger than the transaction", JournalByteOrder::Little, 1,
       [](const JournalBuilder& j, std::string& l) {
         // Slot 3 is block C, whose real size is 2048 bytes.
         j.Put32(l, jblist::kFirstEntry + 3 * jblist::kEntrySize + jblist::kEntryBlockSize, 8192);
       },
       false, kOutOfRangeErrno, "Journal file data corrupt, block size out of bounds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLogCapture log;
    JournaledImage volume;
    JournalSpec spec;
    spec.size = volume.layout.journalSize;
    spec.order = c.order;
    JournalBuilder builder(spec);
    const Blocks b(1);
    // One damage value is prepared for the case and given to the transaction whose index matches;
    // the other two get a default one and stay intact.
    const TransactionDamage damage{c.edit, c.badChecksum};
    builder.AddTransaction({{b.A(), Content("a1", b.A(), 8)}, {b.B(), Content("b1", b.B(), 1)}},
                           c.damaged == 0 ? damage : TransactionDamage{});
    builder.AddTransaction({{b.A(), Content("a2", b.A(), 8)},
                            {kCancelledJournalBlock, Content("gone", 0, 1)},
                            {b.C(), Content("c2", b.C(), 4)}},
                           c.damaged == 1 ? damage : TransactionDamage{});
    builder.AddTransaction({{b.D(), Content("d3", b.D(), 1)}, {b.D() + 1, Content("e3", b.D() + 1, 1)}},
                           c.damaged == 2 ? damage : TransactionDamage{});
    InstallJournal(volume.path, builder);
    LoopDevice loop(volume.path);

    JournalAccess journal(loop.Name().c_str());
    bool external = true;
    // Must succeed, or the walk below would fail because of the header and not because of the
    // damaged transaction.
    ASSERT_TRUE(journal.ReadJournalHeader(&external));
    EXPECT_EQ(journal.WalkTransactions(true, false), c.status);
    EXPECT_TRUE(LogHas(log, c.message)) << log.Text();
    // Not even the transactions before the damaged one are served.
    EXPECT_EQ(journal.GetHeaderState(), JournalAccess::HeaderState::NotUsable);
    // Null, not an empty list: a failed walk throws away the runs it had already collected.
    EXPECT_EQ(journal.BlockList(), nullptr);
    EXPECT_FALSE(journal.IsRangeInJournal(b.B(), 1));
    EXPECT_FALSE(journal.IsRangeInJournal(b.D(), 1));
    // A file read through the overlay, which judges the journal by its header, gets the disk's
    // sectors once the walk has failed.
    DiskFileIOClass file;
    ASSERT_EQ(file.Open(DiskDevice(loop.Name().c_str()), {b.B(), 1}, true), 0);
    std::string buffer(512, '?');
    ASSERT_EQ(file.ReadSectors(buffer.data(), nullptr, 0, 1, false), 0);
    EXPECT_EQ(buffer, ReadRange(volume.path, b.B() * 512, 512));
  }
}

// Edits the volume header fields of both copies (big-endian, as on the disk).
void EditVolumeHeaders(const std::string& image, const std::function<void(uint8_t*)>& edit) {
  // Works for a volume that fills the whole image, because the second header copy is located from
  // the end of the file.
  const uint64_t size = std::filesystem::file_size(image);
  // HFS Plus keeps its volume header at byte 1024 and an alternate copy 1024 bytes before the end.
  // Both are changed so that no copy with the old value remains.
  for (uint64_t offset : {uint64_t{1024}, size - 1024}) {
    std::string header = ReadRange(image, offset, 512);
    edit(reinterpret_cast<uint8_t*>(header.data()));
    WriteRange(image, offset, header);
  }
}

TEST(JournalAccess, JudgesTheVolumeHeaderAndTheInfoBlock) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  struct Case {
    const char* name;
    std::function<void(const std::string& image, const VolumeJournal& layout)> damage;
    // The two results are separate: journaled is what GetJournalInfo answers from the volume
    // header, usable is whether the info block and the journal header behind it are accepted too.
    bool journaled;
    bool usable;
  };
  // Returns a damage function that overwrites one word of the info block. The returned lambda
  // captures by value because offset and value are gone once infoWord returns.
  auto infoWord = [](size_t offset, uint32_t value) {
    return [=](const std::string& image, const VolumeJournal& layout) {
      std::string word(4, '\0');
      StoreBE32(word.data(), value);
      WriteRange(image, layout.infoBlockOffset + offset, word);
    };
  };
  // Block numbers run from 0 to totalBlocks - 1, so totalBlocks is the first one beyond the
  // volume. The device signature follows the 4 bytes of flags, which makes 4 + 12 its fourth word;
  // 0x5A5A5A5A there is accepted as unused, while another value is refused.
  const Case cases[] = {
      {"intact", [](const std::string&, const VolumeJournal&) {}, true, true},
      {"journaled bit with info block 0",
       [](const std::string& image, const VolumeJournal&) {
         EditVolumeHeaders(image, [](uint8_t* vh) { StoreBE32(vh + 12, 0); });
       },
       false, false},
      {"info block beyond the volume",
       [](const std::string& image, const VolumeJournal& l) {
         EditVolumeHeaders(image, [&](uint8_t* vh) { StoreBE32(vh + 12, l.totalBlocks); });
       },
       false, false},
      {"journaled bit clear",
       [](const std::string& image, const VolumeJournal&) {
         EditVolumeHeaders(image, [](uint8_t* vh) { StoreBE32(vh + 4, LoadBE32(vh + 4) & ~0x2000u); });
       },
       false, false},
      {"unknown info flags", infoWord(0, 0x11), true, false},
      {"a device signature word", infoWord(4 + 12, 0x12345678), true, false},
      {"unused device signature words", infoWord(4 + 12, 0x5A5A5A5A), true, true},
      {"external, UUID text beginning ZZZZ",
       [](const std::string& image, const VolumeJournal&) {
         MakeJournalInfoExternal(image, "ZZZZ0000-1111-2222-3333-444444444444", "C02XYZ123456");
       },
       true, false},
      {"external, serial text too short",
       [](const std::string& image, const VolumeJournal&) {
         MakeJournalInfoExternal(image, "6F1C3E42-6A0B-4C8D-9E2F-31A4B5C6D7E8", "C02X");
       },
       true, false},
      {"external, a UUID no device has",
       [](const std::string& image, const VolumeJournal&) {
         MakeJournalInfoExternal(image, "0D15EA5E-0000-4000-8000-000000000001", "C02XYZ123456");
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournaledImage volume;
    JournalSpec spec;
    spec.size = volume.layout.journalSize;
    JournalBuilder builder(spec);
    Blocks(1).AddTo(builder);
    InstallJournal(volume.path, builder);
    // Applied after a good journal is in place, so a refusal can be traced to the volume header or
    // the info block and not to the journal.
    c.damage(volume.path, volume.layout);
    LoopDevice loop(volume.path);
    JournalAccess journal(loop.Name().c_str());
    uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
    EXPECT_EQ(journal.GetJournalInfo(&infoBlock, &infoSector, &embedded), c.journaled);
    if (c.journaled) {
      // The info block's sector is reported even in the cases where its contents are then refused.
      EXPECT_EQ(infoSector, volume.layout.infoBlockOffset / 512);
    }
    bool external = false;
    EXPECT_EQ(journal.ReadJournalHeader(&external), c.usable);
    EXPECT_EQ(journal.IsRangeInJournal(Blocks(1).B(), 1), c.usable);
  }
}

// The volume's own header on the disk names a journal throughout; the header passed in memory
// decides the answer when there is one.
TEST(JournalAccess, AGivenVolumeHeaderIsUsedInsteadOfTheDisks) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  JournaledImage volume;
  LoopDevice loop(volume.path);
  VolumeInfoBlock header;
  // The status expected on this plain volume is kNoHFSHeaderErr and not 0, yet the header has been
  // filled in and is used below.
  ASSERT_EQ(ReadPrimaryVolumeHeader(loop.Name().c_str(), &header, nullptr), kNoHFSHeaderErr);
  StoreU32(header.bytes + 12, 0);  // host order: the journal info block
  JournalAccess journal(loop.Name().c_str());
  uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
  EXPECT_FALSE(journal.GetJournalInfo(&infoBlock, &infoSector, &embedded, &header));
  // Drops the answer taken from the given header, so the next call goes back to the disk and finds
  // the journal.
  journal.Reset(nullptr);
  EXPECT_TRUE(journal.GetJournalInfo(&infoBlock, &infoSector, &embedded));
  EXPECT_EQ(infoBlock, volume.layout.infoBlockNumber);
  StoreU32(header.bytes + 12, volume.layout.infoBlockNumber);
  // Resetting with a header settles the state at once, without a call to GetJournalInfo in
  // between.
  journal.Reset(&header);
  EXPECT_EQ(journal.GetJournaledState(), JournalAccess::JournaledState::Journaled);
}

TEST(JournalAccess, FindsTheJournalOfAVolumeInsideAnHFSWrapper) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  TempDir dir;
  const std::string image = dir / "wrapped.img";
  CreateSparseFile(image, 32 << 20);
  // The -w option asks for the HFS wrapper and -J for the journal.
  ASSERT_EQ(RunCommand({"mkfs.hfsplus", "-w", "-J", "-v", "Wrapped", image}).exitCode, 0);
  const std::string block = ReadRange(image, 1024, 512);
  // The wrapper's master directory block places the HFS Plus volume.
  const uint8_t* mdb = reinterpret_cast<const uint8_t*>(block.data());
  // 0x4244 is the signature of a plain HFS volume, which confirms that the wrapper is there before
  // its fields are used.
  ASSERT_EQ(LoadBE16(mdb), 0x4244);
  // Gives a sector number: the allocation block size in sectors, times the start block of the
  // embedded volume, plus the sector of the first allocation block. With blocks of 4096 bytes,
  // start block 10 and first sector 16 it would be 8 * 10 + 16 = 96.
  const uint64_t embedded = uint64_t(LoadBE32(mdb + 20)) / 512 * LoadBE16(mdb + 126) + LoadBE16(mdb + 28);
  const VolumeJournal layout = FindVolumeJournal(image, embedded * 512);
  JournalSpec spec;
  spec.size = layout.journalSize;
  spec.order = JournalByteOrder::Big;
  JournalBuilder builder(spec);
  const Blocks b(1);
  b.AddTo(builder);
  // The helpers take the volume's position in bytes, whereas GetJournalInfo reports it in sectors.
  InstallJournal(image, builder, embedded * 512);
  LoopDevice loop(image);

  JournalAccess journal(loop.Name().c_str());
  uint64_t infoBlock = 0, infoSector = 0, offset = 0;
  ASSERT_TRUE(journal.GetJournalInfo(&infoBlock, &infoSector, &offset));
  EXPECT_EQ(offset, embedded);
  // Counted from the start of the device, not from the embedded volume, as is the journal's start
  // sector below.
  EXPECT_EQ(infoSector, layout.infoBlockOffset / 512);
  bool external = true;
  ASSERT_TRUE(journal.ReadJournalHeader(&external));
  EXPECT_EQ(journal.JournalStartSector(), layout.journalOffset / 512);
  // The lookup uses the very number the builder wrote, with no wrapper offset added: block numbers
  // in the journal are relative to the device.
  ASSERT_TRUE(journal.IsRangeInJournal(b.C(), 4));
  StatusCode status = 0;
  EXPECT_TRUE(Read(journal, b.C(), 4, &status) == Content("c2", b.C(), 4));
  EXPECT_EQ(status, 0);
}

TEST(JournalAccess, FindsAJournalOnAnotherDeviceByItsUUID) {
  BW_REQUIRE_JOURNAL_TOOLS();
  DiskStateReset reset;
  SharedLogCapture log;
  JournaledImage volume;
  const std::string uuid = "6F1C3E42-6A0B-4C8D-9E2F-31A4B5C6D7E8";
  JournalSpec spec;
  spec.size = volume.layout.journalSize;
  JournalBuilder builder(spec);
  const Blocks b(1);
  // This journal is never installed in the volume. Its bytes go to the partition instead, so
  // finding these blocks proves that the other device was read.
  b.AddTo(builder);
  // Rewrites the info block to name the journal by partition UUID and machine serial.
  MakeJournalInfoExternal(volume.path, uuid, "C02XYZ123456");

  // The journal lies at the start of a GUID partition with that unique UUID.
  const JournalPartition journalDisk(volume.dir / "journal-disk.img", uuid, builder.Bytes());
  const std::string journalDevice = journalDisk.Name();
  LoopDevice loop(volume.path);

  JournalAccess journal(loop.Name().c_str());
  bool external = false;
  ASSERT_TRUE(journal.ReadJournalHeader(&external));
  EXPECT_TRUE(external);
  EXPECT_STREQ(journal.JournalDevice(), journalDevice.c_str());
  EXPECT_STREQ(journal.ExternalJournalUUID(), uuid.c_str());
  EXPECT_STREQ(journal.MachineSerial(), "C02XYZ123456");
  // Zero, because the journal begins with the first sector of its partition.
  EXPECT_EQ(journal.JournalStartSector(), 0u);
  EXPECT_TRUE(LogHas(log, loop.Name() + " has external journal located on " + journalDevice + ".")) << log.Text();
  // Reading the header has registered the pair as a side effect. The question is asked with the
  // right device on purpose, since asking with another one removes the entry.
  EXPECT_TRUE(IsExternalJournalRegistered(journalDevice.c_str(), uuid.c_str()));
  ASSERT_TRUE(journal.IsRangeInJournal(b.A(), 8));
  StatusCode status = 0;
  EXPECT_TRUE(Read(journal, b.A(), 8, &status) == Content("a2", b.A(), 8));
  EXPECT_EQ(status, 0);
}

TEST(ExternalJournals, ClearingForgetsEveryRegistration) {
  ASSERT_EQ(RegisterExternalJournal("sdq1", "aaaaaaaa-2222-3333-4444-555555555555", "sdq2"), 0);
  // The volume's device may be left out when registering.
  ASSERT_EQ(RegisterExternalJournal("sdr1", "bbbbbbbb-2222-3333-4444-555555555555", nullptr), 0);
  ClearExternalJournals();
  // Clearing empties the list but keeps the list object, so it can be used again without being set
  // up anew.
  ASSERT_NE(gExternalJournals, nullptr);
  EXPECT_EQ(gExternalJournals->Count(), 0u);
  EXPECT_FALSE(IsExternalJournalRegistered("sdq1", "aaaaaaaa-2222-3333-4444-555555555555"));
  ClearExternalJournals();  // an empty list stays empty
  ASSERT_EQ(RegisterExternalJournal("sdq1", "aaaaaaaa-2222-3333-4444-555555555555", "sdq2"), 0);
  EXPECT_TRUE(IsExternalJournalRegistered("sdq1", "aaaaaaaa-2222-3333-4444-555555555555"));
  // The list is global, so the entry is removed before other tests run.
  ClearExternalJournals();
}

TEST(ExternalJournals, ARegistrationOnAnotherDeviceReplacesTheStaleOne) {
  const char* uuid = "11111111-2222-3333-4444-555555555555";
  ASSERT_EQ(RegisterExternalJournal("sdx1", uuid, nullptr), 0);
  // The same journal device and UUID update the existing entry instead of adding a second one.
  ASSERT_EQ(RegisterExternalJournal("sdx1", uuid, "sdy2"), 0);  // fills in the volume device
  EXPECT_TRUE(IsExternalJournalRegistered("sdx1", uuid));
  // Copies the matching entries out of the global list, because a later register or query call may
  // remove the originals.
  auto entriesOf = [&]() {
    std::vector<ExternalJournalEntry> found;
    for (QFListNode* node = gExternalJournals->Head(); node; node = node->mNextPtr) {
      const auto* e = static_cast<const ExternalJournalEntry*>(node->mItemPtr);
      if (std::string(e->journalUUID) == uuid) found.push_back(*e);
    }
    return found;
  };
  ASSERT_EQ(entriesOf().size(), 1u);
  EXPECT_STREQ(entriesOf()[0].volumeDevice, "sdy2");

  // This question changes the list: a UUID registered on another device counts as stale, and its
  // entry is dropped while the answer is still no.
  EXPECT_FALSE(IsExternalJournalRegistered("sdz1", uuid));  // the stale entry goes
  EXPECT_TRUE(entriesOf().empty());
  // Registered again on another device, the UUID keeps one entry, on the new device.
  ASSERT_EQ(RegisterExternalJournal("sdx1", uuid, "sdy2"), 0);
  // Moves the registration directly, without a query in between to clear the old entry first.
  ASSERT_EQ(RegisterExternalJournal("sdz1", uuid, "sdy2"), 0);
  ASSERT_EQ(entriesOf().size(), 1u);
  EXPECT_STREQ(entriesOf()[0].journalDevice, "sdz1");
  EXPECT_TRUE(IsExternalJournalRegistered("sdz1", uuid));

  // Refused are a missing device, an empty UUID, and one of 37 characters where the text form has
  // 36.
  EXPECT_EQ(RegisterExternalJournal(nullptr, uuid, nullptr), kInvalidArgumentErr);
  EXPECT_EQ(RegisterExternalJournal("sdx1", "", nullptr), kInvalidArgumentErr);
  EXPECT_EQ(RegisterExternalJournal("sdx1", "11111111-2222-3333-4444-5555555555556", nullptr), kInvalidArgumentErr);
}

TEST(JournalSwaps, HeadersAndBlockListsConvertOnlyInTheirDirections) {
  SharedLogCapture log;
  uint8_t header[48] = {};
  StoreBE32(header + jnlhdr::kMagic, jnlhdr::kMagicJNLx);
  StoreBE64(header + jnlhdr::kStart, 0x1234);
  StoreBE32(header + jnlhdr::kSequence, 7);
  uint8_t copy[48];
  memcpy(copy, header, sizeof copy);
  // Directions 2 and 3 succeed on a header and leave its bytes alone, and an unknown direction is
  // an error. The same copy is reused, so direction 0 comes last: it converts from big-endian to
  // the host's order in place.
  for (int32_t direction : {2, 3}) {
    EXPECT_EQ(SwapJournalHeader(copy, direction), 0);
    EXPECT_EQ(memcmp(copy, header, sizeof copy), 0);
  }
  EXPECT_EQ(SwapJournalHeader(copy, 4), kInvalidArgumentErr);
  EXPECT_EQ(SwapJournalHeader(copy, 0), 0);
  EXPECT_EQ(LoadU32(copy + jnlhdr::kMagic), jnlhdr::kMagicJNLx);
  EXPECT_EQ(LoadU64(copy + jnlhdr::kStart), 0x1234u);
  EXPECT_EQ(LoadU32(copy + jnlhdr::kSequence), 7u);

  std::vector<uint8_t> list(64, 0);
  StoreBE16(&list[jnlblist::kNumBlocks], 3);  // header and 3 entries: exactly 64 bytes
  // Fills the last of the three entries, at byte 48, so a conversion that stopped one entry early
  // would show.
  StoreBE64(&list[jnlblist::kFirstEntry + 2 * 16], 0xABCDEF);
  StoreBE32(&list[jnlblist::kFirstEntry + 2 * 16 + 8], 4096);
  // Must fail without touching the list, because the next call still expects it in big-endian
  // order.
  EXPECT_EQ(SwapBlockList(list.data(), list.size(), 1), kInvalidArgumentErr);
  ASSERT_EQ(SwapBlockList(list.data(), list.size(), 0), 0);
  EXPECT_EQ(LoadU16(&list[jnlblist::kNumBlocks]), 3u);
  EXPECT_EQ(LoadU64(&list[jnlblist::kFirstEntry + 2 * 16]), 0xABCDEFu);
  EXPECT_EQ(LoadU32(&list[jnlblist::kFirstEntry + 2 * 16 + 8]), 4096u);
  // The list is now in host order, and direction 2 reads the count that way: 3 entries fit in 64
  // bytes. One byte less is out of range, and the message names the count and the size.
  EXPECT_EQ(SwapBlockList(list.data(), list.size(), 2), 0);
  EXPECT_EQ(SwapBlockList(list.data(), 63, 2), kOutOfRangeErrno);
  EXPECT_TRUE(LogHas(log, "Journal file data corrupt, transaction count out of bounds. (3) (63)")) << log.Text();
}

}  // namespace
}  // namespace bwtest
