// The volume header validator on real volumes with damaged header copies: HFS Plus, HFSX and
// journaled volumes from mkfs.hfsplus, wrapped volumes, classic HFS from hfsutils and the
// Mac-made images; every row states the damage, the status, the reported fields and the
// changed and repaired flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "Fixtures.h"
#include "JournalBuilder.h"
#include "Judges.h"
#include "protocol/ValidatorStatusCodes.h"
#include "ValidatorTestSupport.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

using bwtest::Copy;
using bwtest::ValidatorOptions;
using bwtest::ValidatorOutcome;
using bwtest::VolumeKind;

// Damages header copies on volume images, runs the validator on them in this process and compares
// the assembled header, the statuses, the flags and the report entries with what the damage should
// lead to. The tables of Case go through RunCases, which makes the image, applies the edit, fills
// in the embedded geometry, validates and then calls the row's own check. Checks mostly take their
// expected values from the image, so a copy that the edit left alone serves as the reference. The
// later tests do the same by hand, because they need a journal, Mac-made images or a loop device.
// The marker -1 cannot be mistaken for an expected flag, which is 0 or 1.
constexpr int kAny = -1;

// One row of a damage table. The status is compared with what the step answers, not with the
// validator's raw return value. The fields are a subset test: further reported fields do not fail
// the row, and an empty set with nothingReported false leaves the reports unjudged. A null edit
// means an undamaged volume, a null check that nothing more is judged.
struct Case {
  const char* damage;
  VolumeKind kind;
  bwtest::ImageEdit edit;
  ValidatorOptions options;
  StatusCode status;
  std::set<uint32_t> fields;  // reported fields that must be among those sent
  bool nothingReported;
  int changed, repaired;      // kAny: not judged
  std::function<void(const std::string&, const ValidatorOutcome&)> check;
};

class VolumeInfoValidatorTest : public bwtest::ValidatorFixture {
 protected:
  void RunCases(const std::vector<Case>& cases) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.damage);
      const std::string image = MakeImage(c.kind, "case" + std::to_string(n++) + ".img");
      if (c.edit) c.edit(image);
      ValidatorOptions options = c.options;
      // A start of 0 stands for "not given". The place is looked up after the edit, so it
      // describes the image as the validator will meet it, and it is turned from bytes into
      // 512-byte sectors.
      if (options.embeddedMode && options.embeddedStart == 0) {
        options.embeddedStart = bwtest::EmbeddedVolumeOffset(image) / 512;
        // A count set by the row is kept, which lets a row ask for an impossible size. Otherwise
        // it is the block count in the second half of the embedded extent times the wrapper's
        // block size in sectors: 1000 blocks of 4096 bytes give 1000 * 8 = 8000. The cast makes
        // the product 64 bits wide.
        if (options.embeddedCount == 0)
          options.embeddedCount = uint64_t(bwtest::HeaderField(image, Copy::Primary, mdb::kEmbedExtent + 2, 2)) *
                                  (bwtest::HeaderField(image, Copy::Primary, mdb::kAlBlkSiz, 4) / 512);
      }
      const ValidatorOutcome out = Validate(image, options);
      EXPECT_EQ(out.status, c.status) << "returned " << out.returned;
      for (uint32_t f : c.fields) EXPECT_TRUE(out.Fields().count(f)) << "field " << f << " not reported";
      if (c.nothingReported) {
        EXPECT_TRUE(out.reports.empty()) << out.reports.size() << " reports";
      }
      if (c.changed != kAny) {
        EXPECT_EQ(out.changed, c.changed);
      }
      if (c.repaired != kAny) {
        EXPECT_EQ(out.repaired, c.repaired);
      }
      if (c.check) c.check(image, out);
    }
  }
};

// Sets the HFS Plus fork at forkOffset in both copies: logical size, clump, total blocks and its
// first extent.
bwtest::ImageEdit SetFork(size_t forkOffset, uint64_t logical, uint32_t blocks, uint32_t start, uint32_t count) {
  // The captures are by value because the edit runs later, in RunCases, when the arguments of this
  // call are gone.
  return [=](const std::string& image) {
    // A fork record is 80 bytes: logical size, clump, total blocks and eight extents. Clearing it
    // first keeps the old second to eighth extents from surviving behind the new first one.
    bwtest::SetHeaderBytes(image, Copy::Both, forkOffset, std::string(80, '\0'));
    bwtest::SetHeaderField(image, Copy::Both, forkOffset, 8, logical);
    bwtest::SetHeaderField(image, Copy::Both, forkOffset + 8, 4, logical);
    bwtest::SetHeaderField(image, Copy::Both, forkOffset + 12, 4, blocks);
    bwtest::SetHeaderField(image, Copy::Both, forkOffset + 16, 4, start);
    bwtest::SetHeaderField(image, Copy::Both, forkOffset + 20, 4, count);
  };
}

TEST_F(VolumeInfoValidatorTest, HFSPlusHeaderDamage) {
  auto own = [](const std::string& image, const ValidatorOutcome& out) { bwtest::ExpectOwnPlusHeader(image, out.header); };
  ValidatorOptions force;
  force.force = true;
  ValidatorOptions clearJournaling;
  clearJournaling.clearJournaling = true;
  ValidatorOptions embedded;
  embedded.embeddedMode = true;
  ValidatorOptions embeddedTooLarge = embedded;
  // 2^40 sectors are 512 TiB, far more than the 32 MiB image holds. The start stays 0, so RunCases
  // still fills in the real one and only the count is wrong.
  embeddedTooLarge.embeddedCount = 1ull << 40;

  const std::vector<Case> cases = {
      {"no damage (plain)", VolumeKind::Plain, nullptr, {}, 0, {}, true, 0, 0, own},
      {"no damage (journaled)", VolumeKind::Journaled, nullptr, {}, 0, {}, true, 0, 0, own},
      {"no damage (HFSX)", VolumeKind::CaseSensitive, nullptr, {}, 0, {}, true, 0, 0,
       [&](const std::string& image, const ValidatorOutcome& out) {
         // The row holds own by reference, which works because RunCases finishes before this
         // test's locals go away.
         own(image, out);
         EXPECT_EQ(out.U16(vhdr::kSignature), vhdr::kHFSXSignature);
       }},
      {"primary block size 3000", VolumeKind::Plain,
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Primary, vhdr::kBlockSize, 4, 3000); }, {}, 0,
       {vfield::kBlockSize}, false, 1, 0,
       [](const std::string&, const ValidatorOutcome& out) {
         // 3000 is not a power of two, so the primary's value cannot stand; the untouched
         // alternate still says 4096. Taking it counts as a change but not as a repair.
         EXPECT_EQ(out.U32(vhdr::kBlockSize), 4096u);
         EXPECT_EQ(out.primaryStatus, kImplausibleCopyErr);
       }},
      {"neither copy has a valid version, force off", VolumeKind::Plain,
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Both, vhdr::kVersion, 2, 9); }, {}, kNoHFSHeaderErr,
       {}, false, kAny, kAny, nullptr},
      {"neither copy has a valid version, force on", VolumeKind::Plain,
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Both, vhdr::kVersion, 2, 9); }, force, 0,
       {vfield::kVersion}, false, 1, 1,
       [](const std::string&, const ValidatorOutcome& out) { EXPECT_EQ(out.U16(vhdr::kVersion), 4); }},
      {"alternate header lost", VolumeKind::Plain,
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Alternate, vhdr::kSignature, 2, 0); }, {}, 0,
       {vfield::kSignature}, false, 1, 1,
       [](const std::string& image, const ValidatorOutcome& out) {
         EXPECT_EQ(out.alternateStatus, kNoHFSHeaderErr);
         // Only the alternate's signature was cleared, so the primary on the image is still the
         // reference for the geometry.
         EXPECT_EQ(out.U32(vhdr::kTotalBlocks), bwtest::HeaderField(image, Copy::Primary, vhdr::kTotalBlocks, 4));
         EXPECT_EQ(out.U32(vhdr::kCatalogFile + 16), bwtest::HeaderField(image, Copy::Primary, vhdr::kCatalogFile + 16, 4));
       }},
      {"attributes extents malformed in both copies", VolumeKind::Plain,
       SetFork(vhdr::kAttributesFile, 8192, 2, 0xFFFF0000u, 2), {}, kOptionalForkErr, {vfield::kAttributesFile},
       false, 1, kAny,
       [](const std::string&, const ValidatorOutcome& out) {
         // Both copies start the fork at block 0xFFFF0000, while 32 MiB in 4096-byte blocks is
         // only 8192 blocks. With no good copy the whole fork record is emptied, and the step
         // answers kOptionalForkErr along with the header.
         for (size_t i = 0; i < 80; ++i) EXPECT_EQ(out.header.bytes[vhdr::kAttributesFile + i], 0) << i;
       }},
      {"attributes fork overlaps the catalog", VolumeKind::Plain, SetFork(vhdr::kAttributesFile, 4096, 1, 770, 1), {},
       kForkOverlapErr, {}, false, kAny, kAny, nullptr},
      {"extents fork empty in both copies on a fresh layout", VolumeKind::Plain,
       [](const std::string& i) { bwtest::SetHeaderBytes(i, Copy::Both, vhdr::kExtentsFile, std::string(80, '\0')); },
       {}, 0, {vfield::kTreeSizes, vfield::kExtentsFile}, false, 1, 1,
       [](const std::string&, const ValidatorOutcome& out) {
         EXPECT_EQ(out.U32(vhdr::kExtentsFile + 16), 2u);   // right behind the allocation file's block 1
         EXPECT_EQ(out.U32(vhdr::kExtentsFile + 20), 64u);  // one catalog clump
         // The logical size agrees with the extent: 64 blocks * 4096 bytes = 262144.
         EXPECT_EQ(LoadU64(out.header.bytes + vhdr::kExtentsFile), 262144u);
       }},
      {"clear journaling on a journaled volume last mounted as HFSJ", VolumeKind::Journaled,
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Both, vhdr::kLastMountedVersion, 4, 0x4846534A); },
       clearJournaling, 0, {}, true, 0, 0,
       [](const std::string&, const ValidatorOutcome& out) {
         // These three fields differ from the disk because the option asks for it, so the row
         // expects no report and both flags 0. Bit 0x2000 is the attribute that marks a volume as
         // journaled.
         EXPECT_EQ(out.U32(vhdr::kJournalInfoBlock), 0u);
         EXPECT_EQ(out.U32(vhdr::kAttributes) & 0x2000, 0u);
         EXPECT_EQ(out.U32(vhdr::kLastMountedVersion), 0x31302E30u);  // '10.0'
       }},
      {"the volume inside a wrapper, in embedded mode", VolumeKind::Wrapped, nullptr, embedded, 0, {}, true, 0, 0,
       [](const std::string& image, const ValidatorOutcome& out) {
         // The offset matters: without it the helper would read sector 2 of the image, which is
         // the wrapper's master directory block and not the embedded volume's header.
         bwtest::ExpectOwnPlusHeader(image, out.header, bwtest::EmbeddedVolumeOffset(image));
       }},
      {"an embedded sector count larger than the device", VolumeKind::Wrapped, nullptr, embeddedTooLarge,
       kEmbeddedBeyondDeviceErr, {}, false, kAny, kAny, nullptr},
  };
  RunCases(cases);
}

TEST_F(VolumeInfoValidatorTest, MasterDirectoryBlockDamage) {
  // The comparison with the disk alone would accept embedded fields that are set on both sides.
  // They are what marks a wrapper, so a classic volume must have them zero as well.
  auto ownClassic = [](const std::string& image, const ValidatorOutcome& out) {
    bwtest::ExpectOwnMasterDirectoryBlock(image, out.header, false);
    EXPECT_EQ(out.U16(mdb::kEmbedSigWord), 0);
    EXPECT_EQ(out.U32(mdb::kEmbedExtent), 0u);
  };
  const std::vector<Case> cases = {
      {"no damage (classic HFS)", VolumeKind::ClassicHFS, nullptr, {}, 0, {}, true, 0, 0, ownClassic},
      {"no damage (wrapper)", VolumeKind::Wrapped, nullptr, {}, 0, {}, true, 0, 0,
       [](const std::string& image, const ValidatorOutcome& out) {
         EXPECT_EQ(out.wrapperFound, 1);
         // The fixture passes 0 as the embedded block size, so 4096 is a value the validator found
         // for itself.
         EXPECT_EQ(out.embeddedBlockSize, 4096u);
         bwtest::ExpectOwnMasterDirectoryBlock(image, out.header, true);
       }},
      {"a wrapper without its software lock", VolumeKind::Wrapped,
       [](const std::string& i) {
         // Bit 0x8000 is cleared in both copies, so that neither can supply it and the validator
         // has to set it.
         bwtest::SetHeaderField(i, Copy::Both, mdb::kAtrb, 2, bwtest::HeaderField(i, Copy::Primary, mdb::kAtrb, 2) & ~0x8000u);
       },
       {}, 0, {vfield::kAttributes}, false, 1, 0,
       [](const std::string& image, const ValidatorOutcome& out) {
         const uint16_t before = uint16_t(bwtest::HeaderField(image, Copy::Primary, mdb::kAtrb, 2));
         // The mask 0x71FF clears bits 9, 10, 11 and 15, so adding 0x8600 sets bits 9, 10 and 15
         // without a carry; the low five bits are then dropped. A value of 0x0103 becomes 0x8703
         // and then 0x8700.
         EXPECT_EQ(out.U16(mdb::kAtrb), uint16_t(((before & 0x71FF) + 0x8600) & ~0x1F));
         // Fields() merges wrapper and header entries, so the row's field set cannot tell which
         // code was sent. These two lines do: wrapper damage goes out under the wrapper code
         // alone.
         EXPECT_TRUE(out.Sent(kReportWrapperField));
         EXPECT_FALSE(out.Sent(kReportHeaderField));
       }},
      {"both volume names hold ':'", VolumeKind::ClassicHFS,
       [](const std::string& i) { bwtest::SetHeaderBytes(i, Copy::Both, mdb::kVN, std::string("\x03" "A:B", 4)); }, {},
       0, {vfield::kVolumeName}, false, 1, 0,
       [](const std::string&, const ValidatorOutcome& out) {
         // The name is a length byte followed by its text, so the text starts at kVN + 1. A colon
         // separates path parts on classic Mac OS and cannot be in a name; as both copies have
         // one, a substitute name is expected.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.header.bytes + mdb::kVN + 1), out.header.bytes[mdb::kVN]),
                   "Damaged Disk");
       }},
      {"embedded starts 7 and 5", VolumeKind::Wrapped,
       [](const std::string& i) {
         bwtest::SetHeaderField(i, Copy::Primary, mdb::kEmbedExtent, 2, 7);
         // The copies get different starts, so the result shows which was taken: 5 is the
         // alternate's.
         bwtest::SetHeaderField(i, Copy::Alternate, mdb::kEmbedExtent, 2, 5);
       },
       {}, 0, {vfield::kEmbeddedExtent}, false, 1, 1,
       [](const std::string&, const ValidatorOutcome& out) { EXPECT_EQ(out.U16(mdb::kEmbedExtent), 5); }},
      {"more allocation blocks than the device holds", VolumeKind::ClassicHFS,
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Both, mdb::kNmAlBlks, 2, 0xFFFF); }, {}, 0,
       {vfield::kTotalBlocks}, false, 1, 1,
       [](const std::string& image, const ValidatorOutcome& out) {
         const uint64_t sectors = bwtest::ReadFileBytes(image).size() / 512;
         // Blocks here are one sector each, so the most that fits is the device less the sectors
         // before the first block and the last two, which hold the alternate block and a reserved
         // sector. 20 MiB are 40960 sectors; with a first block at sector 24 that would leave
         // 40934.
         EXPECT_EQ(out.U16(mdb::kNmAlBlks), sectors - 2 - bwtest::HeaderField(image, Copy::Primary, mdb::kAlBlSt, 2));
       }},
  };
  RunCases(cases);
}

// A journaled volume whose journal holds one transaction with a copy of the volume header
// sector, made from the volume's own header with a later modification date.
std::string PlantHeaderInJournal(const std::string& image) {
  const bwtest::VolumeJournal vj = bwtest::FindVolumeJournal(image);
  bwtest::JournalSpec spec;
  spec.size = vj.journalSize;
  bwtest::JournalBuilder journal(spec);
  std::string header = bwtest::ReadImageBytes(image, 1024, 512);
  // The later date makes the journal's copy distinguishable from the one on disk, and newer.
  const uint32_t modified = bwtest::HeaderField(image, Copy::Primary, vhdr::kModifyDate, 4) + 100;
  // Header fields are big-endian on disk, so the highest byte goes first: 0x01020304 is stored as
  // 01 02 03 04.
  for (int i = 0; i < 4; ++i) header[vhdr::kModifyDate + i] = char(modified >> (24 - 8 * i));
  // Sector 2 is the volume header's place, byte 1024 / 512.
  journal.AddTransaction({{2, header}});
  bwtest::InstallJournal(image, journal);
  return header;
}

TEST_F(VolumeInfoValidatorTest, HeaderCopiesInTheJournal) {
  {
    SCOPED_TRACE("the primary only in the journal");
    const std::string image = MakeImage(VolumeKind::Journaled, "journal-copy.img");
    PlantHeaderInJournal(image);
    // The default options leave scanJournal and headerFromJournal off, and the journal's copy is
    // still expected to be used. It differs from the disk in the date, hence one change although
    // both disk copies are good.
    const ValidatorOutcome out = Validate(image);
    EXPECT_EQ(out.status, 0) << out.returned;
    EXPECT_TRUE(out.Sent(kReportJournalCopy));
    EXPECT_EQ(out.changed, 1);
    EXPECT_EQ(out.primaryStatus, 0);
    EXPECT_EQ(out.alternateStatus, 0);
    EXPECT_EQ(out.U32(vhdr::kTotalBlocks), bwtest::HeaderField(image, Copy::Primary, vhdr::kTotalBlocks, 4));
  }
  {
    SCOPED_TRACE("both copies gone, the journal still there");
    const std::string image = MakeImage(VolumeKind::Journaled, "journal-only.img");
    // Both values must be read before the copies are wiped, since afterwards the disk has nothing
    // to compare with.
    const uint32_t totalBlocks = bwtest::HeaderField(image, Copy::Primary, vhdr::kTotalBlocks, 4);
    const uint32_t catalogStart = bwtest::HeaderField(image, Copy::Primary, vhdr::kCatalogFile + 16, 4);
    // Planting has to come before the wipe too: it builds the journal's copy from the primary
    // header on the image.
    PlantHeaderInJournal(image);
    // The whole sector goes, and with it the field that points to the journal info block, so the
    // journal has to be found without help from a header.
    bwtest::SetHeaderBytes(image, Copy::Both, 0, std::string(512, '\0'));
    const ValidatorOutcome out = Validate(image);
    EXPECT_EQ(out.status, 0) << out.returned;
    EXPECT_TRUE(out.Sent(kReportFromJournal));
    EXPECT_EQ(out.fromJournal, 1);
    EXPECT_EQ(out.U16(vhdr::kSignature), vhdr::kHFSPlusSignature);
    EXPECT_EQ(out.U32(vhdr::kTotalBlocks), totalBlocks);
    EXPECT_EQ(out.U32(vhdr::kCatalogFile + 16), catalogStart);
  }
}

TEST_F(VolumeInfoValidatorTest, MacMadeVolumesGiveTheirOwnHeaderBack) {
  for (const bwtest::MacImage& m : bwtest::MacMadeImages()) {
    SCOPED_TRACE(m.name);
    const std::string image = bwtest::UnpackImage(m, dir);
    const ValidatorOutcome out = Validate(image);
    EXPECT_EQ(out.status, 0) << out.returned;
    // Only repairs are ruled out; the changed flag is left unjudged because the two copies of a
    // used volume may differ.
    EXPECT_EQ(out.repaired, 0);
    // Fields that the copies may disagree on after a mount (dates, counts) come from the
    // primary; the geometry and the special files always do.
    for (size_t field : {vhdr::kBlockSize, vhdr::kTotalBlocks, vhdr::kAllocationFile + 16, vhdr::kExtentsFile + 16,
                         vhdr::kCatalogFile + 16, vhdr::kCatalogFile + 20, vhdr::kFileCount, vhdr::kFolderCount})
      EXPECT_EQ(out.U32(field), bwtest::HeaderField(image, Copy::Primary, field, 4)) << "field at " << field;
    std::remove(image.c_str());
  }
}

TEST_F(VolumeInfoValidatorTest, TheAssembledHeaderRepairsADamagedPrimaryForFsck) {
  struct Row {
    const char* damage;
    VolumeKind kind;
    bwtest::ImageEdit edit;
  };
  // Each row damages the primary alone, so the alternate keeps a good value to assemble from.
  const Row rows[] = {
      {"primary block size 3000", VolumeKind::Plain,
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Primary, vhdr::kBlockSize, 4, 3000); }},
      {"primary catalog extent out of range", VolumeKind::Journaled,
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Primary, vhdr::kCatalogFile + 16, 4, 0xFFFFFF00u); }},
      {"primary free-block count beyond the volume", VolumeKind::CaseSensitive,
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Primary, vhdr::kFreeBlocks, 4, 0xFFFFFFF0u); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.damage);
    const std::string image = MakeImage(r.kind, "fsck.img");
    r.edit(image);
    // The damage must be one that fsck objects to, or its approval at the end would prove nothing.
    EXPECT_FALSE(bwtest::Fsck(image).ok);
    bwtest::LoopDevice loop(image);
    const ValidatorOutcome out = ValidateDevice(loop.Name());
    // A header from a failed validation must not be written to the volume, so the test stops here
    // instead of going on.
    ASSERT_EQ(out.status, 0) << out.returned;
    ASSERT_EQ(WritePrimaryVolumeHeader(loop.Name().c_str(), &out.header, nullptr), 0);
    const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
}

TEST_F(VolumeInfoValidatorTest, AClassicVolumeWithTooSmallABlockSizeHasNoUsableHeader) {
  // hformat gives 32 MiB 512-byte blocks; the smallest block size such a volume may have is
  // 1024 bytes, as fsck.hfsplus also holds.
  const std::string image = MakeImage(VolumeKind::ClassicHFS, "small-blocks.img", (32ull << 20) + 512);
  // Confirms the premise of the test. MakeImage turns a request for exactly 32 MiB into the 20 MiB
  // classic size, so one more sector is asked for to keep the large volume.
  ASSERT_EQ(bwtest::HeaderField(image, Copy::Primary, mdb::kAlBlkSiz, 4), 512u);
  EXPECT_FALSE(bwtest::Fsck(image).ok);
  const ValidatorOutcome out = Validate(image);
  // The raw return value and the step's answer are both judged, as the validator derives one from
  // the other.
  EXPECT_EQ(out.returned, kNoHFSHeaderErr);
  EXPECT_EQ(out.status, kNoHFSHeaderErr);
}

TEST_F(VolumeInfoValidatorTest, BothIgnoreOptionsAreRefusedBeforeTheDeviceIsTouched) {
  ValidatorOptions options;
  options.ignorePrimary = options.ignoreAlternate = true;
  // A device that does not exist: any look at it would fail otherwise.
  const ValidatorOutcome out = ValidateDevice("loop9999", options);
  // ValidateDevice does not look at the result of opening the device, so the code seen here comes
  // from the validator's own check of its arguments.
  EXPECT_EQ(out.returned, kInvalidArgumentErr);
  EXPECT_TRUE(out.reports.empty());
}

}  // namespace
