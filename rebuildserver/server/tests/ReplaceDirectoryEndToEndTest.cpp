// The write-back of a rebuilt directory through the test client and the test server program
// on loop devices ('RebS', 'VIB1', 'BtrR', 'CpyD', 'RebF', 'QUIT'): every kind of intact volume
// written back and read the same by the independent readers, with a second rebuild finding
// nothing to repair and a checked date of the day (never one the test server's clock ran
// ahead to); the safe and the in-place way; journals brought to rest; writes that fail
// (the copies, the in-place trees, the bitmap) reported, and never a partly written volume
// marked clean; a write-protected disk and a volume that cannot be unmounted left unwritten;
// disks that die after any kind of write of a safe write-back and after every write of an
// in-place one, and a server killed at random moments of an in-place write-back, whose volumes
// are either the old ones or marked inconsistent (both headers, once the old directory is
// touched), and come back whole from a new rebuild.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "DirectoryScavengerClass.h"
#include "FaultyDisk.h"
#include "Fixtures.h"
#include "JournalBuilder.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "protocol/ReplaceStatusCodes.h"
#include "ServerTestSupport.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "WriteBackSupport.h"
#include "core/ByteOrder.h"
#include "hfs/HFSDates.h"

namespace {

using bwtest::ImageHeader;
using bwtest::VolumeContents;
using bwtest::WriteBackOutcome;
using bwtest::WriteBackOptions;

constexpr uint32_t kUnmounted = 0x0100;
constexpr uint32_t kBootInconsistent = 0x0800;
constexpr uint32_t kInconsistent = 0x4000;
constexpr uint32_t kJournaled = 0x2000;
constexpr uint16_t kSignatureBD = 0x4244;
constexpr uint32_t kBK52 = 0x424B3532;

// Headers say clean: unmounted and no inconsistent bit (HFS has no 0x4000).
bool MarkedClean(const ImageHeader& h) {
  return (h.attributes & kUnmounted) && !(h.attributes & kBootInconsistent) && !(h.attributes & kInconsistent);
}
bool MarkedInconsistent(const ImageHeader& h) {
  if (h.signature == kSignatureBD) return !(h.attributes & kUnmounted) && (h.attributes & kBootInconsistent);
  return !(h.attributes & kUnmounted) && (h.attributes & (kInconsistent | kBootInconsistent)) ==
                                             (kInconsistent | kBootInconsistent);
}

std::string Describe(const WriteBackOutcome& out) { return out.run.out + "\n--- server log ---\n" + out.run.err; }

// Where a volume lies in its image: 0, or the HFS Plus volume inside an HFS wrapper.
uint64_t VolumeByteOffset(const std::string& image) {
  const std::string mdb = bwtest::ReadImageBytes(image, 1024, 162);
  const auto* p = reinterpret_cast<const uint8_t*>(mdb.data());
  if (LoadBE16(p) != kSignatureBD || LoadBE16(p + 124) != 0x482B) return 0;
  return uint64_t(LoadBE16(p + 28)) * 512 + uint64_t(LoadBE16(p + 126)) * LoadBE32(p + 20);
}

uint64_t EmbeddedByteCount(const std::string& image) {
  const std::string mdb = bwtest::ReadImageBytes(image, 1024, 162);
  const auto* p = reinterpret_cast<const uint8_t*>(mdb.data());
  return uint64_t(LoadBE16(p + 128)) * LoadBE32(p + 20);
}

// The volume's name as libfshfs reads it from its root folder.
std::string VolumeNameOf(const std::string& image) {
  const bwtest::FshfsResult info = bwtest::FshfsInfo(image);
  const size_t at = info.output.find("Name");
  if (at == std::string::npos) return "";
  const size_t colon = info.output.find(": ", at);
  const size_t end = info.output.find('\n', colon);
  return colon == std::string::npos ? "" : info.output.substr(colon + 2, end - colon - 2);
}

// A volume to write back and what it holds.
struct VolumeCase {
  std::string what;
  std::string image;
  std::string name;
  bool journaled = false;
  bool classic = false;
};

class ReplaceDirectoryEndToEndTest : public bwtest::ServerProgramTest {
 protected:
  // Options of a run with a ports folder of its own, so that runs can go side by side.
  WriteBackOptions Options(const std::string& name, bool journaled) {
    WriteBackOptions options;
    options.volumeName = name;
    options.journalOverlay = journaled;
    options.runtimeDir = dir / ("run" + std::to_string(++mRuns));
    return options;
  }

  // A run on a loop device over the image; a volume inside an HFS wrapper is rebuilt where the
  // wrapper puts it.
  WriteBackOutcome OnLoop(const std::string& image, WriteBackOptions options) {
    bwtest::LoopDevice loop(image);
    uint64_t sectors = bwtest::ImageSize(image) / 512;
    if (const uint64_t offset = VolumeByteOffset(image)) {
      options.embeddedStart = offset / 512;
      options.embeddedCount = EmbeddedByteCount(image) / 512;
      sectors = options.embeddedCount;
    }
    return bwtest::RebuildThroughServer(loop.Name(), sectors, options);
  }

  // The volume as fsck and the readers see it after a write-back: fsck passes, the items and
  // bytes are those of before, both headers say clean, and a second rebuild finds nothing.
  // trust: the trust level the volume's first rebuild reported.
  void ExpectWrittenBackWhole(const VolumeCase& c, const VolumeContents& before, uint32_t trust) {
    SCOPED_TRACE(c.what);
    const bwtest::FsckVerdict fsck = bwtest::Fsck(c.image);
    EXPECT_TRUE(fsck.ok) << fsck.output;
    const uint64_t offset = VolumeByteOffset(c.image);
    const VolumeContents after = bwtest::ReadContents(c.image, c.classic, offset / 512);
    EXPECT_EQ(after.problem, "");
    EXPECT_EQ(after.folders, before.folders);
    EXPECT_TRUE(after.files == before.files) << after.files.size() << " files against " << before.files.size();
    for (const auto& [path, bytes] : before.files) {
      auto it = after.files.find(path);
      if (it == after.files.end()) ADD_FAILURE() << "lost " << path;
      else if (it->second != bytes) ADD_FAILURE() << "changed " << path;
    }
    const ImageHeader primary = bwtest::ReadImageHeader(c.image, offset + 1024);
    const ImageHeader alternate =
        offset ? bwtest::ReadImageHeader(c.image, offset + EmbeddedByteCount(c.image) - 1024)
               : bwtest::ReadAlternateImageHeader(c.image);
    EXPECT_TRUE(MarkedClean(primary)) << std::hex << primary.attributes;
    EXPECT_EQ(alternate.attributes, primary.attributes) << std::hex << alternate.attributes;
    if (!c.classic) {
      EXPECT_EQ(primary.lastMounted, kBK52) << std::hex << primary.lastMounted;
      // The checked date is the day's: not older than the run, and not ahead of the time now.
      const int64_t today = int64_t(time(nullptr)) + kHFSDateUnixOffset;
      EXPECT_LE(int64_t(primary.checkedDate), today + 1);
      EXPECT_GE(int64_t(primary.checkedDate), today - 600);
    }

    const WriteBackOutcome second = OnLoop(c.image, [&] {
      WriteBackOptions o = Options(c.name, c.journaled);
      o.writeBack = false;
      return o;
    }());
    ASSERT_TRUE(second.haveBtrD) << Describe(second);
    EXPECT_EQ(second.btrd.mPrivateErr, 0) << Describe(second);
    EXPECT_EQ(second.btrd.mOSErr, 0);
    EXPECT_EQ(second.reportEntries, 1) << "only the trust level\n" << Describe(second);
    EXPECT_TRUE(second.trustSubCode == kTrustIntactSubCode || second.trustSubCode == trust) << Describe(second);
  }

  std::atomic<int> mRuns{0};
};

// ---- round trips ----

TEST_F(ReplaceDirectoryEndToEndTest, EveryIntactVolumeKindIsWrittenBackWhole) {
  std::vector<VolumeCase> cases;
  for (const char* name : {"hfsp-small.img", "test-disk-image-hfsp-j.partition4.hfs",
                           "test-disk-image-hfsp-c.partition4.hfsx"}) {
    const bwtest::MacImage mac = bwtest::MacMadeImage(name);
    cases.push_back({name, bwtest::UnpackImage(mac, dir), "", mac.journaled, false});
  }
  struct Made {
    const char* what;
    bwtest::VolumeKind kind;
    unsigned fragment;
    bool journaled;
  };
  for (const Made& m : {Made{"populated", bwtest::VolumeKind::Plain, 0, false},
                        Made{"journaled", bwtest::VolumeKind::Journaled, 0, true},
                        Made{"HFSX", bwtest::VolumeKind::CaseSensitive, 0, false},
                        Made{"fragmented", bwtest::VolumeKind::Plain, 1, false}}) {
    const std::string folder = dir / m.what;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    cases.push_back({m.what, bwtest::MakePopulatedImage(folder, m.kind, 8ull << 20, 512, 3, 8, m.fragment),
                     "Populated", m.journaled, false});
  }
  {
    const std::string folder = dir / "wrapped";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    cases.push_back({"wrapped", folder + "/wrapped.img", "Wrapped", false, false});
    bwtest::MakeVolume(cases.back().image, {.kind = bwtest::VolumeKind::Wrapped, .sizeBytes = 8ull << 20,
                                            .name = "Wrapped"});
  }
  {
    const std::string folder = dir / "classic";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    cases.push_back({"classic HFS", folder + "/classic.img", "Classic", false, true});
    std::vector<bwtest::HfsItem> items = {{"Docs", true, ""}, {"Docs:Letter", false, std::string(3000, 'L')},
                                          {"Notes", false, std::string(70000, 'n')}, {"Docs:Empty", false, ""}};
    bwtest::MakeClassicHFSWithFiles(cases.back().image, 4ull << 20, "Classic", items);
  }

  // The application passes on the volume's own name, as its root folder holds it.
  for (VolumeCase& c : cases)
    if (c.name.empty()) c.name = VolumeNameOf(c.image);

  std::vector<VolumeContents> before(cases.size());
  std::vector<WriteBackOutcome> outcomes(cases.size());
  std::vector<std::function<void()>> work;
  for (size_t i = 0; i < cases.size(); ++i) {
    work.push_back([&, i] {
      const VolumeCase& c = cases[i];
      before[i] = bwtest::ReadContents(c.image, c.classic, VolumeByteOffset(c.image) / 512);
      outcomes[i] = OnLoop(c.image, Options(c.name, c.journaled));
      if (outcomes[i].haveCpDD && outcomes[i].cpdd.mPrivateErr == 0)
        ExpectWrittenBackWhole(c, before[i], outcomes[i].trustSubCode);
    });
  }
  bwtest::RunInParallel(work, work.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(before[i].problem, "");
    if (cases[i].what != "wrapped") {
      EXPECT_FALSE(before[i].files.empty());
    }
    ASSERT_TRUE(outcomes[i].haveCpDD) << Describe(outcomes[i]);
    EXPECT_EQ(outcomes[i].btrd.mPrivateErr, 0) << Describe(outcomes[i]);
    EXPECT_EQ(outcomes[i].cpdd.mPrivateErr, 0) << Describe(outcomes[i]);
    EXPECT_EQ(outcomes[i].cpdd.mOSErr, 0);
    EXPECT_EQ(outcomes[i].run.exitCode, 0) << Describe(outcomes[i]);
    EXPECT_NE(outcomes[i].run.err.find("Start DCP"), std::string::npos);
    EXPECT_NE(outcomes[i].run.err.find("End DCP"), std::string::npos);
  }
}

// ---- safe and in place ----

// A volume of 4096-byte blocks without a free block: a filler file takes what the other files
// leave.
std::string FullImage(const std::string& folder) {
  const std::string probe = folder + "/probe";
  EXPECT_EQ(mkdir(probe.c_str(), 0755), 0);
  const std::string empty = bwtest::MakePopulatedImage(probe, bwtest::VolumeKind::Plain, 4ull << 20, 4096, 2, 5);
  const uint32_t free = bwtest::ImageFreeBlocks(empty);
  for (uint32_t spare = 0; spare < 8 && free > spare; ++spare) {
    const std::string attempt = folder + "/full" + std::to_string(spare);
    EXPECT_EQ(mkdir(attempt.c_str(), 0755), 0);
    try {
      const std::string image =
          bwtest::MakePopulatedImage(attempt, bwtest::VolumeKind::Plain, 4ull << 20, 4096, 2, 5, 0, free - spare);
      if (bwtest::ImageFreeBlocks(image) <= 1) return image;
    } catch (const std::exception&) {
      // populate found no room for the filler: leave one more block
    }
  }
  ADD_FAILURE() << "no full volume could be made";
  return "";
}

TEST_F(ReplaceDirectoryEndToEndTest, AVolumeWithoutFreeSpaceIsWrittenInPlace) {
  const std::string roomyFolder = dir / "roomy", fullFolder = dir / "full";
  ASSERT_EQ(mkdir(roomyFolder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(fullFolder.c_str(), 0755), 0);
  const VolumeCase roomy{"roomy", bwtest::MakePopulatedImage(roomyFolder, bwtest::VolumeKind::Plain, 4ull << 20, 4096,
                                                             2, 5),
                         "Populated"};
  const VolumeCase full{"full", FullImage(fullFolder), "Populated"};
  ASSERT_FALSE(full.image.empty());
  const VolumeContents roomyBefore = bwtest::ReadContents(roomy.image, false);
  const VolumeContents fullBefore = bwtest::ReadContents(full.image, false);
  ASSERT_TRUE(fullBefore.files.count("filler")) << "the filler file is on the full volume";
  WriteBackOutcome roomyRun, fullRun;
  bwtest::RunInParallel({[&] { roomyRun = OnLoop(roomy.image, Options(roomy.name, false)); },
                         [&] { fullRun = OnLoop(full.image, Options(full.name, false)); }},
                        2);
  EXPECT_EQ(roomyRun.cpdd.mPrivateErr, 0) << Describe(roomyRun);
  EXPECT_NE(roomyRun.run.err.find("Directory write-back: safe copy."), std::string::npos) << Describe(roomyRun);
  EXPECT_EQ(roomyRun.copyPhaseDone, 1) << "'TLoC' once the copies are written";
  EXPECT_EQ(fullRun.cpdd.mPrivateErr, 0) << Describe(fullRun);
  EXPECT_NE(fullRun.run.err.find("Directory write-back: in place."), std::string::npos) << Describe(fullRun);
  EXPECT_EQ(fullRun.copyPhaseDone, 0) << "no copies, no 'TLoC'";
  bwtest::RunInParallel({[&] { ExpectWrittenBackWhole(roomy, roomyBefore, roomyRun.trustSubCode); },
                         [&] { ExpectWrittenBackWhole(full, fullBefore, fullRun.trustSubCode); }},
                        2);
}

// ---- failed writes ----

// Byte range of the first extent of a fork of the HFS Plus header in the image.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
ByteRange ForkFirstExtent(const std::string& image, size_t forkOffset) {
  const std::string header = bwtest::ReadImageBytes(image, 1024, 512);
  const auto* p = reinterpret_cast<const uint8_t*>(header.data());
  const uint64_t blockSize = LoadBE32(p + 40);
  return {LoadBE32(p + forkOffset + 16) * blockSize, LoadBE32(p + forkOffset + 20) * blockSize};
}
// The bitmap area: the allocation file, or the sectors between an HFS volume's bitmap start and
// its first allocation block.
ByteRange BitmapRange(const std::string& image) {
  const std::string header = bwtest::ReadImageBytes(image, 1024, 512);
  const auto* p = reinterpret_cast<const uint8_t*>(header.data());
  if (LoadBE16(p) == kSignatureBD) {
    const uint64_t start = LoadBE16(p + 14), first = LoadBE16(p + 28);
    return {start * 512, (first - start) * 512};
  }
  return ForkFirstExtent(image, 112);
}

struct FailedWriteCase {
  const char* what;
  bool classic;
  bool full;                 // no free space: written in place
  bool failBitmap;           // else the catalog file's writes fail
  int32_t status;
  bool failEverything = false;  // every write fails: nothing may change
};

class FailedWrites : public ReplaceDirectoryEndToEndTest, public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedWrites, AreReportedAndNeverLeaveAPartlyWrittenVolumeMarkedClean) {
  BW_REQUIRE_FAULTY_DISK();
  const FailedWriteCase& c = GetParam();
  std::string image;
  if (c.classic) {
    image = dir / "classic.img";
    bwtest::MakeClassicHFSWithFiles(image, 4ull << 20, "Classic",
                                    {{"Docs", true, ""}, {"Docs:Letter", false, std::string(3000, 'L')}});
  } else if (c.full) {
    image = FullImage(dir.Path());
  } else {
    image = bwtest::MakePopulatedImage(dir.Path(), bwtest::VolumeKind::Plain, 4ull << 20, 4096, 2, 5);
  }
  ASSERT_FALSE(image.empty());
  const ByteRange range = c.failEverything ? ByteRange{0, bwtest::ImageSize(image)}
                         : c.failBitmap   ? BitmapRange(image)
                                          : ForkFirstExtent(image, 272);
  ASSERT_GT(range.length, 0u);
  const std::string digest = bwtest::ImageDigest(image);
  WriteBackOutcome out;
  {
    bwtest::FaultyDisk disk(image);
    disk.FailWrites(range.offset, range.length, -1);
    out = bwtest::RebuildThroughServer(disk.Name(), bwtest::ImageSize(image) / 512,
                                       Options(c.classic ? "Classic" : "Populated", false));
  }
  ASSERT_TRUE(out.haveCpDD) << Describe(out);
  EXPECT_EQ(out.btrd.mPrivateErr, 0) << Describe(out);
  EXPECT_EQ(out.cpdd.mPrivateErr, c.status) << Describe(out);
  EXPECT_NE(out.cpdd.mOSErr, 0);
  EXPECT_EQ(out.run.exitCode, 1) << "a failed write-back never reads as success";
  if (c.failEverything) {
    // The copies could not be written: the old directory stays as it was.
    EXPECT_EQ(out.cpdd.mOSErr, kReplaceCopyIOOSErr);
    EXPECT_EQ(out.copyPhaseDone, 0);
    EXPECT_EQ(bwtest::ImageDigest(image), digest);
    return;
  }
  for (const ImageHeader& h : {bwtest::ReadImageHeader(image, 1024), bwtest::ReadAlternateImageHeader(image)}) {
    EXPECT_TRUE(MarkedInconsistent(h)) << std::hex << h.attributes;
    if (!c.classic) {
      EXPECT_EQ(h.attributes & 0x4800, 0x4800u) << std::hex << h.attributes;
    }
    EXPECT_EQ(h.attributes & kUnmounted, 0u) << std::hex << h.attributes;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReplaceDirectoryEndToEnd, FailedWrites,
    ::testing::Values(FailedWriteCase{"bitmap of a safe write", false, false, true, kReplaceFinalWriteErr},
                      FailedWriteCase{"bitmap of an in place write", false, true, true, kReplaceFinalWriteErr},
                      FailedWriteCase{"bitmap of a classic HFS volume", true, false, true, kReplaceFinalWriteErr},
                      FailedWriteCase{"catalog of an in place write", false, true, false, kReplaceInPlaceErr},
                      FailedWriteCase{"copies of a safe write", false, false, false, kReplaceCopyIOErr, true}),
    [](const auto& info) { return bwtest::TestNameOf(info.param.what); });

// ---- the journal ----

// The offset in the image of the first 512 bytes of the file whose data begins with them.
uint64_t FindFileStart(const std::string& image, const std::string& data) {
  const std::string bytes = bwtest::ReadImageBytes(image, 0, bwtest::ImageSize(image));
  const std::string head = data.substr(0, 512);
  for (size_t at = bytes.find(head); at != std::string::npos; at = bytes.find(head, at + 1))
    if (at % 512 == 0) return at;
  return 0;
}

void SetLastMounted(const std::string& image, const char (&version)[5]) {
  uint8_t field[4];
  StoreBE32(field, FourCC(version));
  const std::string bytes(reinterpret_cast<const char*>(field), 4);
  bwtest::WriteImageBytes(image, 1024 + 8, bytes);
  bwtest::WriteImageBytes(image, bwtest::ImageSize(image) - 1024 + 8, bytes);
}

struct JournalCase {
  const char* what;
  bool breakInfoBlock;   // a transaction also overwrites the journal info block
};

class JournalSettling : public ReplaceDirectoryEndToEndTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalSettling, TransactionsAreReplayedBeforeTheWrite) {
  const JournalCase& c = GetParam();
  const std::string image =
      bwtest::MakePopulatedImage(dir.Path(), bwtest::VolumeKind::Journaled, 8ull << 20, 512, 2, 6);
  VolumeContents expected = bwtest::ReadContents(image, false);
  ASSERT_EQ(expected.problem, "");
  const std::string target = "folder 1/file 5";
  ASSERT_GE(expected.files[target].size(), 1024u);
  const uint64_t fileStart = FindFileStart(image, expected.files[target]);
  ASSERT_NE(fileStart, 0u);

  const bwtest::VolumeJournal where = bwtest::FindVolumeJournal(image);
  bwtest::JournalSpec spec;
  spec.size = where.journalSize;
  bwtest::JournalBuilder journal(spec);
  std::vector<bwtest::JournalBlock> blocks = {{fileStart / 512, bwtest::TaggedSectors("REPLAYED", fileStart / 512, 1)}};
  if (c.breakInfoBlock) blocks.push_back({where.infoBlockOffset / 512, std::string(512, '\0')});
  journal.AddTransaction(blocks);
  bwtest::InstallJournal(image, journal);
  SetLastMounted(image, "HFSJ");
  // What the volume holds with the journal in place (its info block no longer asks for
  // initialisation).
  expected = bwtest::ReadContents(image, false);

  const WriteBackOutcome out = OnLoop(image, Options("Populated", true));
  ASSERT_TRUE(out.haveCpDD) << Describe(out);
  EXPECT_EQ(out.cpdd.mPrivateErr, 0) << Describe(out);
  EXPECT_EQ(out.cpdd.mOSErr, 0);

  // The replayed block is in the file; the rebuilt directory was written after it.
  expected.files[target].replace(0, 512, bwtest::TaggedSectors("REPLAYED", fileStart / 512, 1));
  if (c.breakInfoBlock) expected.files.erase(".journal_info_block");
  VolumeCase volume{c.what, image, "Populated", true};
  VolumeContents after = bwtest::ReadContents(image, false);
  if (c.breakInfoBlock) after.files.erase(".journal_info_block");
  EXPECT_EQ(after.files.size(), expected.files.size());
  for (const auto& [path, bytes] : expected.files) {
    auto it = after.files.find(path);
    if (it == after.files.end()) ADD_FAILURE() << "lost " << path;
    else if (it->second != bytes) ADD_FAILURE() << "changed " << path << ": " << it->second.substr(0, 40);
  }
  EXPECT_EQ(after.files[target].substr(0, 8), "REPLAYED");
  const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
  EXPECT_TRUE(fsck.ok) << fsck.output;

  const ImageHeader header = bwtest::ReadImageHeader(image, 1024);
  EXPECT_TRUE(MarkedClean(header)) << std::hex << header.attributes;
  EXPECT_EQ(header.lastMounted, kBK52);
  if (c.breakInfoBlock) {
    EXPECT_NE(out.run.err.find("Journal replay was not fully executed."), std::string::npos) << Describe(out);
    EXPECT_EQ(header.attributes & kJournaled, 0u) << "journaling switched off";
    EXPECT_EQ(header.journalInfoBlock, 0u);
  } else {
    EXPECT_NE(header.attributes & kJournaled, 0u);
    EXPECT_EQ(header.journalInfoBlock, where.infoBlockNumber);
    // The journal is empty: its start is its end.
    const std::string jh = bwtest::ReadImageBytes(image, where.journalOffset, 512);
    EXPECT_EQ(LoadU64(jh.data() + bwtest::jheader::kStart), LoadU64(jh.data() + bwtest::jheader::kEnd));
  }
}

INSTANTIATE_TEST_SUITE_P(ReplaceDirectoryEndToEnd, JournalSettling,
                         ::testing::Values(JournalCase{"replayed", false},
                                           JournalCase{"replay leaves no journal", true}),
                         [](const auto& info) { return bwtest::TestNameOf(info.param.what); });

// ---- a volume that stays mounted ----

TEST_F(ReplaceDirectoryEndToEndTest, AVolumeThatCannotBeUnmountedIsNotWritten) {
  const std::string image =
      bwtest::MakePopulatedImage(dir.Path(), bwtest::VolumeKind::Plain, 4ull << 20, 4096, 1, 4);
  const std::string digest = bwtest::ImageDigest(image);
  bwtest::LoopDevice loop(image);
  // The volume is mounted again between the rebuild and the write-back. No HFS Plus driver
  // here: the device is held by a FUSE block-device mount, kept busy.
  WriteBackOptions options = Options("Populated", false);
  options.pauseBeforeCopy = dir / "go";
  WriteBackOutcome out;
  std::thread client([&] { out = bwtest::RebuildThroughServer(loop.Name(), bwtest::ImageSize(image) / 512, options); });
  std::unique_ptr<bwtest::BusyDeviceMount> busy;
  for (int i = 0; i < 1200 && access((options.pauseBeforeCopy + ".paused").c_str(), F_OK) != 0; ++i) usleep(100000);
  std::string problem;
  try {
    busy = std::make_unique<bwtest::BusyDeviceMount>(loop.Name(), dir / "busy");
  } catch (const std::exception& e) {
    problem = e.what();
  }
  bwtest::WriteFileBytes(options.pauseBeforeCopy, "");
  client.join();
  ASSERT_TRUE(busy) << bwtest::kSkipNeedsFuse << ": " << problem;
  EXPECT_TRUE(busy->Mounted());
  const std::string digestWhileMounted = bwtest::ImageDigest(image);
  busy.reset();
  ASSERT_TRUE(out.haveCpDD) << Describe(out);
  EXPECT_EQ(out.btrd.mPrivateErr, 0) << Describe(out);
  EXPECT_EQ(out.cpdd.mPrivateErr, kReplaceUnmountErr) << Describe(out);
  EXPECT_EQ(out.cpdd.mOSErr, kReplaceUnmountOSErr);
  EXPECT_NE(out.run.err.find("Unmount was prevented."), std::string::npos) << Describe(out);
  EXPECT_EQ(digestWhileMounted, digest) << "nothing written";
}

// ---- a write-protected disk ----

TEST_F(ReplaceDirectoryEndToEndTest, AWriteProtectedDiskIsReportedAndNotWritten) {
  const std::string image =
      bwtest::MakePopulatedImage(dir.Path(), bwtest::VolumeKind::Plain, 4ull << 20, 4096, 1, 4);
  const std::string digest = bwtest::ImageDigest(image);
  WriteBackOutcome out;
  {
    bwtest::LoopOptions readOnly;
    readOnly.readOnly = true;
    bwtest::LoopDevice loop(image, readOnly);
    out = bwtest::RebuildThroughServer(loop.Name(), bwtest::ImageSize(image) / 512, Options("Populated", false));
  }
  ASSERT_TRUE(out.haveCpDD) << Describe(out);
  EXPECT_EQ(out.btrd.mPrivateErr, 0) << Describe(out);
  EXPECT_EQ(out.cpdd.mPrivateErr, kReplaceWriteProtectedErr) << Describe(out);
  EXPECT_EQ(out.cpdd.mOSErr, kWriteProtectedOSErr);
  EXPECT_EQ(bwtest::ImageDigest(image), digest);
}

// ---- crash points ----

// The writes of a write-back, each of one kind, in the order they reached the disk.
struct WriteKinds {
  std::vector<std::string> kinds;
};

bool Inside(const bwtest::DiskTransfer& t, const ByteRange& r) {
  return r.length && t.offset < r.offset + r.length && r.offset < t.offset + t.length;
}

// Names each write of a finished write-back by what it wrote: a header (the switch header, or
// for an in-place write the inconsistent mark, then the final header and the completion update,
// in that order), the final trees (in the forks of the final header), the bitmap, and the copies
// (in what was free space).
WriteKinds ClassifyWrites(const std::vector<bwtest::DiskTransfer>& writes, const std::string& image, bool safe) {
  const uint64_t size = bwtest::ImageSize(image);
  const std::vector<ByteRange> trees = {ForkFirstExtent(image, 192), ForkFirstExtent(image, 272),
                                        ForkFirstExtent(image, 352)};
  const ByteRange bitmap = BitmapRange(image);
  std::vector<std::string> headerKinds = {"final header", "completion update"};
  headerKinds.insert(headerKinds.begin(), safe ? "switch header" : "inconsistent mark");
  WriteKinds out;
  size_t headerWrites = 0;
  for (const bwtest::DiskTransfer& t : writes) {
    if ((t.offset == 1024 || t.offset == size - 1024) && t.length == 512) {
      const size_t which = std::min(headerWrites++ / 2, headerKinds.size() - 1);
      out.kinds.push_back(headerKinds[which]);
    } else if (Inside(t, bitmap)) {
      out.kinds.push_back("bitmap");
    } else if (Inside(t, trees[0]) || Inside(t, trees[1]) || Inside(t, trees[2])) {
      out.kinds.push_back("final trees");
    } else {
      out.kinds.push_back(safe ? "copies" : "other");
    }
  }
  return out;
}

// The crash points to try: the first write of each run of one kind, the write after it where
// that leaves a state of its own (the switch header's alternate copy, a tree half written), and
// the last write (the completion update's alternate copy).
std::vector<size_t> SampleCrashPoints(const WriteKinds& w) {
  std::set<size_t> points;
  for (size_t i = 0; i < w.kinds.size();) {
    size_t end = i;
    while (end < w.kinds.size() && w.kinds[end] == w.kinds[i]) ++end;
    points.insert(i);
    if (end - i > 1 && (w.kinds[i] == "switch header" || w.kinds[i] == "inconsistent mark" ||
                        w.kinds[i] == "final trees"))
      points.insert(i + 1);
    i = end;
  }
  if (!w.kinds.empty()) points.insert(w.kinds.size() - 1);
  return {points.begin(), points.end()};
}

// One write-back way: its volume, the writes of a healthy run and their kinds.
struct CrashSweep {
  const char* way;
  std::string pristine;
  VolumeContents original;
  std::vector<bwtest::DiskTransfer> writes;
  WriteKinds kinds;
};

TEST_F(ReplaceDirectoryEndToEndTest, ADiskThatDiesAfterAnyWriteLeavesTheOldOrAMarkedVolumeThatARebuildMakesWhole) {
  BW_REQUIRE_FAULTY_DISK();
  CrashSweep sweeps[2] = {{"safe", "", {}, {}, {}}, {"in place", "", {}, {}, {}}};
  const std::string safeFolder = dir / "safe", fullFolder = dir / "in-place";
  ASSERT_EQ(mkdir(safeFolder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(fullFolder.c_str(), 0755), 0);
  sweeps[0].pristine = bwtest::MakePopulatedImage(safeFolder, bwtest::VolumeKind::Plain, 4ull << 20, 4096, 2, 4);
  sweeps[1].pristine = FullImage(fullFolder);
  ASSERT_FALSE(sweeps[1].pristine.empty());
  const auto copyOf = [&](const CrashSweep& sweep, const std::string& name) {
    const std::string path = dir / name;
    EXPECT_EQ(bwtest::RunCommand({"cp", "--sparse=always", sweep.pristine, path}).exitCode, 0);
    return path;
  };

  // A write-back on a healthy disk shows every write it makes.
  std::vector<std::function<void()>> healthy;
  for (CrashSweep& sweep : sweeps) {
    healthy.push_back([&] {
      sweep.original = bwtest::ReadContents(sweep.pristine, false);
      const std::string whole = copyOf(sweep, std::string(sweep.way) + "-whole.img");
      bwtest::FaultyDisk disk(whole);
      disk.ResetTransfers();
      const WriteBackOutcome out =
          bwtest::RebuildThroughServer(disk.Name(), bwtest::ImageSize(whole) / 512, Options("Populated", false));
      EXPECT_EQ(out.cpdd.mPrivateErr, 0) << Describe(out);
      for (const bwtest::DiskTransfer& t : disk.Transfers())
        if (t.kind == 'W') sweep.writes.push_back(t);
      sweep.kinds = ClassifyWrites(sweep.writes, whole, &sweep == &sweeps[0]);
    });
  }
  bwtest::RunInParallel(healthy, 2);
  ASSERT_FALSE(HasFailure());

  std::vector<std::function<void()>> work;
  for (CrashSweep& sweep : sweeps) {
    SCOPED_TRACE(sweep.way);
    EXPECT_EQ(sweep.original.problem, "");
    std::set<std::string> seen(sweep.kinds.kinds.begin(), sweep.kinds.kinds.end());
    std::set<std::string> wanted = {"final trees", "final header", "bitmap", "completion update"};
    if (&sweep == &sweeps[0]) wanted.insert({"copies", "switch header"});
    else wanted.insert("inconsistent mark");
    // The first write into the old directory comes after both headers are marked.
    const auto firstTree = std::find(sweep.kinds.kinds.begin(), sweep.kinds.kinds.end(), "final trees");
    const auto firstMark = std::find(sweep.kinds.kinds.begin(), sweep.kinds.kinds.end(),
                                     &sweep == &sweeps[0] ? "switch header" : "inconsistent mark");
    EXPECT_LE(std::distance(sweep.kinds.kinds.begin(), firstMark) + 2,
              std::distance(sweep.kinds.kinds.begin(), firstTree))
        << "both headers are marked before the old directory is written";
    for (const std::string& kind : wanted) EXPECT_TRUE(seen.count(kind)) << "no write of the kind " << kind;
    std::vector<size_t> points = SampleCrashPoints(sweep.kinds);
    // The in-place write, whose trees go straight over the old ones, dies at every one of its writes.
    if (&sweep == &sweeps[1]) {
      points.resize(sweep.kinds.kinds.size());
      std::iota(points.begin(), points.end(), size_t(0));
    }
    for (size_t k : points) {
      work.push_back([&, k] {
        const std::string& kind = sweep.kinds.kinds[k];
        SCOPED_TRACE(std::string(sweep.way) + ": the disk dies at write " + std::to_string(k) + " of " +
                     std::to_string(sweep.writes.size()) + " (" + kind + ")");
        const std::string image = copyOf(sweep, std::string(sweep.way) + "-crash" + std::to_string(k) + ".img");
        WriteBackOutcome out;
        {
          bwtest::FaultyDisk disk(image);
          disk.FailWritesAfter(k);
          out = bwtest::RebuildThroughServer(disk.Name(), bwtest::ImageSize(image) / 512,
                                             Options("Populated", false));
        }
        ASSERT_TRUE(out.haveCpDD) << Describe(out);
        if (kind == "completion update") {
          // The directory is complete; only the header's clean mark could not be written.
          EXPECT_EQ(out.cpdd.mPrivateErr, 0) << Describe(out);
          EXPECT_NE(out.run.err.find("Error updating VH attrs on completion. Mount will slow."), std::string::npos);
        } else {
          EXPECT_NE(out.cpdd.mPrivateErr, 0) << "a write-back whose disk died is no success\n" << Describe(out);
        }
        const ImageHeader primary = bwtest::ReadImageHeader(image, 1024);
        const ImageHeader alternate = bwtest::ReadAlternateImageHeader(image);
        const bool treesTouched =
            std::find(sweep.kinds.kinds.begin(), sweep.kinds.kinds.begin() + k, "final trees") !=
            sweep.kinds.kinds.begin() + k;
        if (treesTouched && kind != "completion update") {
          // Part of the old directory is overwritten: neither header may say it is clean.
          EXPECT_TRUE(MarkedInconsistent(primary)) << std::hex << primary.attributes;
          EXPECT_TRUE(MarkedInconsistent(alternate)) << std::hex << alternate.attributes;
        }
        if (MarkedClean(primary)) {
          // Clean only over a whole directory: the old one, or the new one complete.
          const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
          EXPECT_TRUE(fsck.ok) << fsck.output;
          const VolumeContents now = bwtest::ReadContents(image, false);
          EXPECT_TRUE(now.files == sweep.original.files && now.folders == sweep.original.folders);
        } else {
          EXPECT_TRUE(MarkedInconsistent(primary)) << std::hex << primary.attributes;
        }
        // A new rebuild and write-back brings every item back.
        const WriteBackOutcome again = OnLoop(image, Options("Populated", false));
        EXPECT_EQ(again.cpdd.mPrivateErr, 0) << Describe(again);
        const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
        EXPECT_TRUE(fsck.ok) << fsck.output;
        const VolumeContents rebuilt = bwtest::ReadContents(image, false);
        EXPECT_EQ(rebuilt.folders, sweep.original.folders);
        for (const auto& [path, bytes] : sweep.original.files) {
          auto it = rebuilt.files.find(path);
          if (it == rebuilt.files.end()) ADD_FAILURE() << "lost " << path;
          else if (it->second != bytes) ADD_FAILURE() << "changed " << path;
        }
        unlink(image.c_str());
      });
    }
  }
  bwtest::RunInParallel(work, work.size());
}

// ---- a real kill ----

// A file of /proc, "" when it cannot be read (the process ended).
std::string ReadProcFile(const std::string& path) {
  try {
    return bwtest::ReadFileBytes(path);
  } catch (const std::exception&) {
    return "";
  }
}

// The test server process whose message ports lie in that runtime folder (-1: none found).
pid_t ServerOfRun(const std::string& runtimeDir) {
  const std::string wanted = std::string(kMessagePortRuntimeFolderVariable) + "=" + runtimeDir;
  char server[PATH_MAX];
  if (!realpath(BW_HURRIED_SERVER_PATH, server)) return -1;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = pid_t(atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    char exe[PATH_MAX] = {};
    const ssize_t length = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (length <= 0 || std::string(exe, size_t(length)) != server) continue;
    const std::string environment = ReadProcFile(base + "/environ");
    size_t at = 0;
    for (size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1)
      if (environment.compare(at, end - at, wanted) == 0) found = pid;
    if (found > 0) break;
  }
  closedir(proc);
  return found;
}

// Whether the process has ended (gone, or a zombie whose writes are all done).
bool ProcessEnded(pid_t pid) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

bool WaitForFile(const std::string& path, int seconds) {
  struct stat st {};
  for (int i = 0; i < seconds * 100; ++i) {
    if (stat(path.c_str(), &st) == 0) return true;
    usleep(10000);
  }
  return false;
}

// The server is killed (SIGKILL, as a power cut or an out-of-memory kill ends it) at random
// moments of an in-place write-back on a loop device whose writes are slowed so that the
// moments spread over it. A moment is a count of writes that reached the disk, not a time, so
// that a slow or busy machine still spreads the kills over the writes. Whatever reached the disk, a volume whose old directory was partly
// overwritten has both headers marked inconsistent, a volume marked clean holds a whole
// directory, and a second rebuild brings every item back.
TEST_F(ReplaceDirectoryEndToEndTest, AServerKilledDuringAnInPlaceWriteLeavesTheOldOrAMarkedVolume) {
  BW_REQUIRE_FAULTY_DISK();
  const std::string folder = dir / "kill";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string pristine = FullImage(folder);
  ASSERT_FALSE(pristine.empty());
  const VolumeContents original = bwtest::ReadContents(pristine, false);
  ASSERT_EQ(original.problem, "");
  constexpr int kWriteDelayMs = 30;
  constexpr int kKills = 8;
  const unsigned seed = unsigned(time(nullptr));
  SCOPED_TRACE("random seed " + std::to_string(seed));
  const uint64_t imageBytes = bwtest::ImageSize(pristine);

  // One write-back on its own copy, the server killed once killAfterWrites writes reached the
  // disk (< 0: left to finish). The writes that reached the disk after the pause before 'CpyD'.
  struct Outcome {
    std::vector<bwtest::DiskTransfer> writes;
    WriteBackOutcome run;
    bool killed = false;
  };
  const auto writeBack = [&](const std::string& image, const std::string& name, int killAfterWrites) {
    Outcome result;
    bwtest::FaultyDisk disk(image);
    disk.DelayWrites(0, imageBytes, kWriteDelayMs);
    WriteBackOptions options = Options("Populated", false);
    options.pauseBeforeCopy = folder + "/" + name + "-go";
    std::atomic<bool> finished{false};
    std::thread runner([&] {
      result.run = bwtest::RebuildThroughServer(disk.Name(), imageBytes / 512, options);
      finished = true;
    });
    if (!WaitForFile(options.pauseBeforeCopy + ".paused", 120)) {
      ADD_FAILURE() << "the client never paused before 'CpyD'";
    } else {
      const pid_t server = ServerOfRun(options.runtimeDir);
      EXPECT_GT(server, 0) << "no server process for " << options.runtimeDir;
      disk.ResetTransfers();
      EXPECT_EQ(bwtest::RunCommand({"touch", options.pauseBeforeCopy}).exitCode, 0);
      if (killAfterWrites >= 0 && server > 0) {
        const auto writesSoFar = [&] {
          int n = 0;
          for (const bwtest::DiskTransfer& t : disk.Transfers()) n += t.kind == 'W';
          return n;
        };
        // The run may end first when the kernel merged its writes into fewer than last time.
        while (!finished && writesSoFar() < killAfterWrites) usleep(2000);
        result.killed = !finished && kill(server, SIGKILL) == 0;
        for (int i = 0; i < 1000 && !ProcessEnded(server); ++i) usleep(10000);
      }
    }
    runner.join();
    for (const bwtest::DiskTransfer& t : disk.Transfers())
      if (t.kind == 'W') result.writes.push_back(t);
    return result;
  };

  // A write-back left to finish: how long its writes take at the least.
  const std::string whole = folder + "/whole.img";
  ASSERT_EQ(bwtest::RunCommand({"cp", "--sparse=always", pristine, whole}).exitCode, 0);
  const Outcome healthy = writeBack(whole, "whole", -1);
  ASSERT_EQ(healthy.run.cpdd.mPrivateErr, 0) << Describe(healthy.run);
  ASSERT_NE(healthy.run.run.err.find("Directory write-back: in place."), std::string::npos) << Describe(healthy.run);
  const int writes = int(healthy.writes.size());
  ASSERT_GT(writes, kKills) << Describe(healthy.run);

  std::mt19937 random(seed);
  std::vector<std::function<void()>> work;
  std::atomic<int> inTheMiddle{0}, killed{0};
  for (int i = 0; i < kKills; ++i) {
    // One moment in each of kKills equal parts of the healthy run's writes.
    const int moment = int((i + std::uniform_real_distribution<double>(0, 1)(random)) * writes / kKills);
    work.push_back([&, i, moment] {
      const std::string image = folder + "/kill" + std::to_string(i) + ".img";
      ASSERT_EQ(bwtest::RunCommand({"cp", "--sparse=always", pristine, image}).exitCode, 0);
      const Outcome out = writeBack(image, "kill" + std::to_string(i), moment);
      const WriteKinds kinds = ClassifyWrites(out.writes, image, false);
      const auto has = [&](const char* kind) {
        return std::find(kinds.kinds.begin(), kinds.kinds.end(), kind) != kinds.kinds.end();
      };
      SCOPED_TRACE("killed at write " + std::to_string(moment) + ", after " + std::to_string(out.writes.size()) +
                   " of " + std::to_string(writes) + " writes had reached the disk");
      killed += out.killed;
      const ImageHeader primary = bwtest::ReadImageHeader(image, 1024);
      const ImageHeader alternate = bwtest::ReadAlternateImageHeader(image);
      if (has("final trees") && !has("completion update")) {
        ++inTheMiddle;
        EXPECT_TRUE(MarkedInconsistent(primary)) << std::hex << primary.attributes;
        EXPECT_TRUE(MarkedInconsistent(alternate)) << std::hex << alternate.attributes;
      }
      if (MarkedClean(primary)) {
        const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
        EXPECT_TRUE(fsck.ok) << fsck.output;
        const VolumeContents now = bwtest::ReadContents(image, false);
        EXPECT_TRUE(now.files == original.files && now.folders == original.folders);
      } else {
        EXPECT_TRUE(MarkedInconsistent(primary)) << std::hex << primary.attributes;
      }
      const WriteBackOutcome again = OnLoop(image, Options("Populated", false));
      EXPECT_EQ(again.cpdd.mPrivateErr, 0) << Describe(again);
      const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
      EXPECT_TRUE(fsck.ok) << fsck.output;
      const VolumeContents rebuilt = bwtest::ReadContents(image, false);
      EXPECT_EQ(rebuilt.folders, original.folders);
      EXPECT_TRUE(rebuilt.files == original.files) << rebuilt.files.size() << " files against " << original.files.size();
      unlink(image.c_str());
    });
  }
  bwtest::RunInParallel(work, 4);
  // Most moments fall between the first write into the old directory and the completion.
  EXPECT_GE(killed.load(), kKills / 2) << "most write-backs ended before their kill";
  EXPECT_GT(inTheMiddle.load(), 0) << "no kill fell inside the write-back";
}

// ---- the primary header's reads ----

// The write-back reads the primary header (sector 2) from the disk once: the volume handle
// holds what it read, and every later look at the header takes that or the header the
// write-back wrote itself. The reads that check a write just made belong to that write and are
// not counted: the disk layer reads every write back, and a write the caller verifies is read
// again (twice, as every verified read is), so up to three reads of the sector right after its
// write. Safe and in place, the same.
TEST_F(ReplaceDirectoryEndToEndTest, TheWriteBackReadsThePrimaryHeaderOnce) {
  BW_REQUIRE_FAULTY_DISK();
  struct Way {
    const char* what;
    bool inPlace;
  };
  for (const Way& way : {Way{"safe", false}, Way{"in place", true}}) {
    SCOPED_TRACE(way.what);
    const std::string folder = dir / (way.inPlace ? "header-in-place" : "header-safe");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string image = way.inPlace
                                  ? FullImage(folder)
                                  : bwtest::MakePopulatedImage(folder, bwtest::VolumeKind::Plain, 4ull << 20, 4096, 2, 4);
    ASSERT_FALSE(image.empty());
    bwtest::FaultyDisk disk(image);
    WriteBackOptions options = Options("Populated", false);
    options.pauseBeforeCopy = folder + "/go";
    WriteBackOutcome out;
    std::thread runner([&] { out = bwtest::RebuildThroughServer(disk.Name(), bwtest::ImageSize(image) / 512, options); });
    const bool paused = WaitForFile(options.pauseBeforeCopy + ".paused", 300);
    disk.ResetTransfers();
    bwtest::WriteFileBytes(options.pauseBeforeCopy, "");
    runner.join();
    ASSERT_TRUE(paused) << "the client never paused before 'CpyD'";
    ASSERT_TRUE(out.haveCpDD) << Describe(out);
    ASSERT_EQ(out.cpdd.mPrivateErr, 0) << Describe(out);
    EXPECT_NE(out.run.err.find(way.inPlace ? "Directory write-back: in place." : "Directory write-back: safe copy."),
              std::string::npos)
        << Describe(out);
    int reads = 0;
    int checks = 0;  // reads of the sector still counted as checks of the write before them
    std::string seen;
    for (const bwtest::DiskTransfer& t : disk.Transfers()) {
      if (t.offset > 1024 || t.offset + t.length <= 1024) continue;
      seen += std::string(1, t.kind) + "@" + std::to_string(t.offset) + "+" + std::to_string(t.length) + " ";
      if (t.kind == 'W') {
        checks = 3;
      } else if (checks > 0) {
        --checks;
      } else {
        ++reads;
      }
    }
    EXPECT_EQ(reads, 1) << "transfers of the primary header: " << seen;
  }
}

}  // namespace
