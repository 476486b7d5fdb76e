// Switching the journal of real mkfs.hfsplus volumes (on loop devices) off and on again: the
// header words both copies carry, the journal replayed and emptied, what fsck.hfsplus says
// after each switch, and a journal that is no longer usable when it is to come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "DiskTestSupport.h"
#include "HfsFixtureTool.h"
#include "JournalBuilder.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/JournalAccess.h"
#include "volume/JournalSwitch.h"

namespace bwtest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kVolumeBytes = 32ull << 20;
constexpr uint32_t kJournaled = 0x2000;

// The header words the switch changes, from one copy of the volume header on the image.
struct HeaderWords {
  uint32_t attributes = 0, lastMounted = 0, infoBlock = 0;
  bool operator==(const HeaderWords&) const = default;
};
HeaderWords WordsAt(const std::string& image, uint64_t offset) {
  const std::string h = ReadRange(image, offset, 512);
  return {LoadBE32(&h[vhdr::kAttributes]), LoadBE32(&h[vhdr::kLastMountedVersion]),
          LoadBE32(&h[vhdr::kJournalInfoBlock])};
}
HeaderWords Primary(const std::string& image) { return WordsAt(image, 1024); }
HeaderWords Alternate(const std::string& image) { return WordsAt(image, fs::file_size(image) - 1024); }

// The journal's offset on the volume and its size, as `hfsfixture journal` reports them.
struct Laid {
  uint64_t offset = 0, size = 0, end = 0;
};
Laid LayTransactions(const std::string& image, const std::vector<std::string>& transactions) {
  std::vector<std::string> argv = {"journal", image};
  argv.insert(argv.end(), transactions.begin(), transactions.end());
  const CommandResult r = RunHfsFixture(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Laid laid;
  uint64_t start = 0;
  std::string word;
  std::istringstream in(r.out);
  in >> word >> word >> laid.offset >> word >> laid.size >> word >> start >> word >> laid.end;
  return laid;
}

TEST(JournalSwitch, OffAndOnAgainOnJournaledVolumes) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  struct Case {
    const char* what;
    std::vector<std::string> transactions;  // laid into the journal first
  };
  const Case cases[] = {
      {"a new journal that awaits its first use", {}},
      {"a journal holding transactions", {"--transaction", "40000:8=tag:a1", "--transaction", "40020:1=tag:b1"}},
      {"a journal written in the other byte order", {"--order", "big", "--transaction", "40000:8=tag:a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = dir / "volume.img";
    VolumeSpec spec;
    spec.kind = VolumeKind::Journaled;
    spec.sizeBytes = kVolumeBytes;
    MakeVolume(image, spec);
    Laid laid;
    if (!c.transactions.empty()) laid = LayTransactions(image, c.transactions);
    const HeaderWords journaled = Primary(image);
    ASSERT_TRUE(journaled.attributes & kJournaled);
    ASSERT_NE(journaled.infoBlock, 0u);
    const std::string untouched = ReadFileBytes(image);

    LoopDevice loop(image);
    JournalSwitchRecord record;
    ASSERT_EQ(SwitchJournalOff(loop.Name().c_str(), &record), 0);
    EXPECT_TRUE(record.switchedOff);
    // Both copies: not journaled, no info block, last mounted by '10.0', unmounted.
    const HeaderWords off = Primary(image);
    EXPECT_EQ(off.attributes & kJournaled, 0u);
    EXPECT_NE(off.attributes & 0x100, 0u);
    EXPECT_EQ(off.infoBlock, 0u);
    EXPECT_EQ(off.lastMounted, FourCC("10.0"));
    EXPECT_EQ(Alternate(image), off);
    FsckVerdict verdict = Fsck(image);
    EXPECT_TRUE(verdict.ok) << "off: " << verdict.output;
    if (!c.transactions.empty()) {
      // What the journal held is on the disk, and the journal is empty.
      EXPECT_TRUE(ReadRange(image, 40000 * 512, 8 * 512) == TaggedSectors("a1", 40000, 8));
      const std::string header = ReadRange(image, laid.offset, 512);
      EXPECT_EQ(LoadU64(&header[jnlhdr::kStart]), LoadU64(&header[jnlhdr::kEnd]));
    }
    ASSERT_EQ(SwitchJournalOn(loop.Name().c_str(), &record), 0);
    EXPECT_FALSE(record.switchedOff);
    const HeaderWords on = Primary(image);
    EXPECT_EQ(on.infoBlock, journaled.infoBlock);
    EXPECT_EQ(on.lastMounted, journaled.lastMounted);
    EXPECT_EQ(on.attributes, (off.attributes | kJournaled));
    EXPECT_EQ(Primary(image), journaled);
    EXPECT_EQ(Alternate(image), on);
    verdict = Fsck(image);
    EXPECT_TRUE(verdict.ok) << "on: " << verdict.output;
    if (c.transactions.empty()) {
      EXPECT_TRUE(ReadFileBytes(image) == untouched) << "off and on changed the volume";
    }
    JournalAccess journal(loop.Name().c_str());
    uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
    EXPECT_TRUE(journal.GetJournalInfo(&infoBlock, &infoSector, &embedded));
    EXPECT_FALSE(journal.HasTransactions());
  }
}

TEST(JournalSwitch, LeavesOtherVolumesAndUnusableJournalsAlone) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  TempDir dir;

  // A volume without a journal: nothing written, nothing to switch on.
  const std::string plain = dir / "plain.img";
  VolumeSpec spec;
  spec.sizeBytes = kVolumeBytes;
  MakeVolume(plain, spec);
  const std::string plainBytes = ReadFileBytes(plain);
  {
    LoopDevice loop(plain);
    JournalSwitchRecord record;
    EXPECT_EQ(SwitchJournalOff(loop.Name().c_str(), &record), 0);
    EXPECT_FALSE(record.switchedOff);
    EXPECT_EQ(SwitchJournalOn(loop.Name().c_str(), &record), 0);
    EXPECT_EQ(SwitchJournalOff(loop.Name().c_str(), nullptr), kParamErr);
  }
  EXPECT_TRUE(ReadFileBytes(plain) == plainBytes);

  // A journal whose header is broken: not switched off, nothing written.
  const std::string broken = dir / "broken.img";
  spec.kind = VolumeKind::Journaled;
  MakeVolume(broken, spec);
  const Laid laid = LayTransactions(broken, {"--transaction", "40000:1=tag:x"});
  {
    std::string bytes = ReadFileBytes(broken);
    bytes.replace(laid.offset, 4, "nope");
    WriteFileBytes(broken, bytes);
  }
  const std::string brokenBytes = ReadFileBytes(broken);
  {
    LoopDevice loop(broken);
    JournalSwitchRecord record;
    EXPECT_EQ(SwitchJournalOff(loop.Name().c_str(), &record), kJournalNotSwitchableErr);
    EXPECT_FALSE(record.switchedOff);
  }
  EXPECT_TRUE(ReadFileBytes(broken) == brokenBytes);

  // A journal that was overwritten while it was off stays off, and the volume stays sound.
  const std::string overwritten = dir / "overwritten.img";
  MakeVolume(overwritten, spec);
  const Laid second = LayTransactions(overwritten, {"--transaction", "40000:1=tag:y"});
  LoopDevice loop(overwritten);
  JournalSwitchRecord record;
  ASSERT_EQ(SwitchJournalOff(loop.Name().c_str(), &record), 0);
  const HeaderWords off = Primary(overwritten);
  {
    const CommandResult dd = RunCommand({"dd", "if=/dev/zero", "of=" + loop.Path(), "bs=512", "count=1",
                                         "seek=" + std::to_string(second.offset / 512), "oflag=direct", "conv=notrunc"});
    ASSERT_EQ(dd.exitCode, 0) << dd.err;
  }
  EXPECT_EQ(SwitchJournalOn(loop.Name().c_str(), &record), kJournalNotSwitchableErr);
  EXPECT_TRUE(record.switchedOff);
  EXPECT_EQ(Primary(overwritten), off);
  EXPECT_EQ(Alternate(overwritten), off);
  const FsckVerdict verdict = Fsck(overwritten);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

}  // namespace
}  // namespace bwtest
