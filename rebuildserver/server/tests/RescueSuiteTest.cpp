// The rescue suite: each case is a base volume damaged by one kind of the damage maker, and the
// outcome expected of two runs of `bwclient rebuild`'s conversation, held in this process with a
// server whose session works on the image file itself. After the first,
// fsck.hfsplus accepts the volume and every item whose own record survived the damage is back,
// in its place or under the rescued folder, with its name, kind and bytes as The Sleuth Kit
// reads them against the undamaged original; the second finds nothing to repair (the intact
// trust level only). Every damage kind is run once, on a base it applies to; an examining run
// of a few cases must leave the image byte for byte as it was. Beside them: journaling kept or
// its switching off reported, overlapped files without room reported before the write and
// named after it, images already on a loop device refused, and failed steps explained.
// The runs whose subject is the client program, the server process or the block device (the
// examining run, the targets refused, an image already on a loop device, the overlap repair,
// which works on the device by its kernel name, and one failed step explained from what the
// client reads of the device) go through `bwclient rebuild`, the test server program and a
// loop device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "DamageTool.h"
#include "Fixtures.h"
#include "JournalBuilder.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "ReadableView.h"
#include "RescueVolumes.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "volume/JournalAccess.h"
#include "volume/VolumeHandle.h"

namespace {

using bwtest::RescueBase;

constexpr const char kIntactTrustLine[] = "item 8000/8001 sub 8000001: volume";

std::string ReadAll(const std::string& path) { return bwtest::ReadFileBytes(path); }

class RescueSuite : public ::testing::Test {
 protected:
  // The tests that run the client program put the image on a loop device; they ask for
  // loop devices themselves.
  void SetUp() override {
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    const std::string run = dir / "run";
    mkdir(run.c_str(), 0700);
    setenv(kMessagePortRuntimeFolderVariable, run.c_str(), 1);
  }
  void TearDown() override { unsetenv(kMessagePortRuntimeFolderVariable); }

  // The base and a damaged copy of it; false when the kind does not apply to the base. The
  // kind "undamaged" leaves the copy as the base is.
  bool Damage(RescueBase base, const std::string& kind, std::string* original, std::string* damaged,
              bwtest::DamageReport* report) {
    *original = bwtest::MakeRescueBase(base, dir);
    *damaged = dir / "damaged.img";
    const bwtest::CommandResult copy = bwtest::RunCommand({"cp", "--sparse=always", *original, *damaged});
    EXPECT_EQ(copy.exitCode, 0) << copy.err;
    if (kind == "undamaged") {
      *report = bwtest::DamageReport{};
      report->exitCode = 0;
      return true;
    }
    bwtest::DamageOptions options;
    options.seed = 3;
    *report = bwtest::DamageImage(*damaged, kind, options);
    return report->exitCode == 0;
  }

  bwtest::TempDir dir;
};

struct RescueCase {
  const char* kind;
  std::vector<RescueBase> bases;  // the first the kind applies to is used
  // False where the damage leaves nothing to build a directory from: the rebuild must then
  // fail, say so, and write nothing.
  bool rebuildable = true;
  // A volume without free space: the write must go in place.
  bool inPlace = false;
  // Through the client program and a loop device: the overlap repair works on the device.
  bool onDevice = false;
};

void PrintTo(const RescueCase& c, std::ostream* os) { *os << c.kind; }

class RescueCases : public RescueSuite, public ::testing::WithParamInterface<RescueCase> {};

TEST_P(RescueCases, RebuiltThenNothingLeftToRepair) {
  const RescueCase& c = GetParam();
  if (c.onDevice) {
    BW_REQUIRE_LOOP_DEVICES();
  }
  std::string original, damaged;
  bwtest::DamageReport damage;
  RescueBase used = c.bases.front();
  if (used == RescueBase::XorrisoFull && !bwtest::HaveProgram("xorriso"))
    GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": xorriso is not installed";
  bool applied = false;
  for (RescueBase base : c.bases) {
    used = base;
    if ((applied = Damage(base, c.kind, &original, &damaged, &damage))) break;
    ASSERT_EQ(damage.exitCode, 3) << damage.err;
    unlink(original.c_str());
  }
  ASSERT_TRUE(applied) << c.kind << " applies to none of its bases";
  SCOPED_TRACE(std::string(bwtest::RescueBaseName(used)) + " damaged by " + c.kind);

  const std::string damagedBytes = c.rebuildable ? std::string() : bwtest::ReadFileBytes(damaged);
  const auto rebuild = [&] { return c.onDevice ? bwtest::RunRebuild(damaged) : bwtest::RebuildImage(damaged); };
  const bwtest::RescueRun first = rebuild();
  if (!c.rebuildable) {
    EXPECT_EQ(first.run.exitCode, 1) << first.run.out;
    EXPECT_EQ(first.run.out.find("BtrR: 0"), std::string::npos) << first.run.out;
    EXPECT_TRUE(bwtest::ReadFileBytes(damaged) == damagedBytes) << "a failed rebuild wrote to the volume";
    return;
  }
  ASSERT_EQ(first.run.exitCode, 0) << first.run.out << first.run.err;
  if (c.inPlace) {
    EXPECT_NE(first.run.err.find("Directory write-back: in place."), std::string::npos) << first.run.err;
  }
  const bwtest::FsckVerdict verdict = bwtest::Fsck(damaged);
  EXPECT_TRUE(verdict.ok) << verdict.output << first.run.out;
  const std::vector<std::string> problems =
      bwtest::CompareWithOriginal(original, damaged, damage.DestroyedItems(), first);
  std::string listed;
  for (size_t i = 0; i < problems.size() && i < 20; ++i) listed += problems[i] + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " items differ:\n" << listed << first.run.out;

  const bwtest::RescueRun second = rebuild();
  EXPECT_EQ(second.run.exitCode, 0) << second.run.out << second.run.err;
  ASSERT_EQ(second.reports.size(), 1u) << second.run.out;
  EXPECT_EQ(second.reports.front(), kIntactTrustLine);
}

constexpr RescueBase kMac = RescueBase::MacMade, kPop = RescueBase::Populated, kLinks = RescueBase::DirLinks,
                     kJournal = RescueBase::Journaled, kFull = RescueBase::Full, kHFSX = RescueBase::HFSX,
                     kWrap = RescueBase::Wrapped, kXorriso = RescueBase::XorrisoFull;

// Every kind of the damage maker, spread over the bases.
INSTANTIATE_TEST_SUITE_P(
    RescueSuite, RescueCases,
    ::testing::Values(RescueCase{"zero-header-node", {kPop}}, RescueCase{"zero-index-node", {kMac, kPop}},
                      RescueCase{"zero-root-node", {kHFSX, kPop}}, RescueCase{"zero-all-index-nodes", {kJournal, kPop}},
                      RescueCase{"zero-leaf", {kWrap, kPop}}, RescueCase{"zero-first-leaf", {kFull, kPop}},
                      RescueCase{"garbage-nodes", {kLinks, kPop}}, RescueCase{"flip-bits", {kMac, kPop}},
                      RescueCase{"bad-node-kind", {kHFSX, kPop}}, RescueCase{"bad-node-height", {kJournal, kPop}},
                      RescueCase{"bad-record-count", {kFull, kPop}}, RescueCase{"bad-node-links", {kLinks, kPop}},
                      RescueCase{"leaf-chain-loop", {kMac, kPop}}, RescueCase{"broken-leaf-chain", {kHFSX, kPop}},
                      RescueCase{"cross-linked-leaves", {kPop}}, RescueCase{"offsets-out-of-order", {kJournal, kPop}},
                      RescueCase{"keys-out-of-order", {kFull, kPop}}, RescueCase{"bad-record-type", {kLinks, kPop}},
                      RescueCase{"bad-key-length", {kMac, kPop}}, RescueCase{"bad-first-leaf", {kHFSX, kPop}},
                      RescueCase{"bad-last-leaf", {kWrap, kPop}}, RescueCase{"bad-leaf-count", {kJournal, kPop}},
                      RescueCase{"bad-node-size", {kFull, kPop}}, RescueCase{"zero-extents-header", {kLinks, kPop}},
                      RescueCase{"zero-attributes-header", {kPop}}, RescueCase{"zero-all-nodes", {kMac, kPop}, false},
                      RescueCase{"zero-volume-header", {kWrap, kPop}}, RescueCase{"bad-catalog-extents", {kHFSX, kPop}},
                      RescueCase{"catalog-extents-past-end", {kJournal, kPop}},
                      RescueCase{"catalog-extents-short", {kFull, kPop}}, RescueCase{"zero-attributes-fork", {kPop}},
                      RescueCase{"destroy-folder-record", {kPop}}, RescueCase{"destroy-root-folder", {kHFSX, kPop}},
                      RescueCase{"wrong-valence", {kLinks, kPop}}, RescueCase{"duplicate-cnid", {kJournal, kPop}},
                      RescueCase{"cross-linked-files", {kPop}, true, false, true}, RescueCase{"extent-past-end", {kFull, kPop}},
                      RescueCase{"flip-leaf-bytes", {kMac, kPop}}, RescueCase{"zero-range", {kPop}},
                      RescueCase{"shuffle-records", {kMac, kPop}}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.kind; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
      return name;
    });

// Volumes without free space whose extents or attributes file lost its header node: the node
// size the scavenger could not read must not keep the rebuilt tree out of the old file's
// blocks, and the write goes in place. xorriso's volume has no free catalog node either: its
// rebuilt catalog grows into blocks the new bitmap frees and is written in place, also when
// nothing was damaged.
INSTANTIATE_TEST_SUITE_P(
    FullVolumes, RescueCases,
    ::testing::Values(RescueCase{"zero-extents-header", {kXorriso}, true, true},
                      RescueCase{"zero-extents-header", {kFull}, true, true},
                      RescueCase{"zero-attributes-header", {kFull}, true, true},
                      RescueCase{"undamaged", {kXorriso}, true, true},
                      RescueCase{"zero-root-node", {kXorriso}, true, true},
                      RescueCase{"zero-all-index-nodes", {kXorriso}, true, true},
                      RescueCase{"zero-header-node", {kXorriso}, true, true},
                      RescueCase{"flip-bits", {kXorriso}, true, true},
                      RescueCase{"zero-volume-header", {kXorriso}, true, true},
                      RescueCase{"bad-catalog-extents", {kXorriso}, true, true}),
    [](const auto& info) {
      std::string name = std::string(bwtest::RescueBaseName(info.param.bases.front())) + "_";
      for (const char* p = info.param.kind; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
      return name;
    });

// Byte damage inside the catalog leaves of a Mac-made volume, each at a seed where the rebuild
// once lost items the readers still read on the damaged copy. After the rebuild everything read
// before reads again (in place or under the rescue folders), each named item is back with the
// bytes it had on the undamaged volume (a hard link: its inode's), fsck.hfsplus accepts the
// volume, link counts included, and a second rebuild finds nothing.
struct LeafDamageCase {
  const char* what;
  const char* image;  // a Mac-made fixture
  uint64_t seed;      // of flip-leaf-bytes
  std::vector<std::string> names;
};

void PrintTo(const LeafDamageCase& c, std::ostream* os) { *os << c.what; }

class LeafDamage : public RescueSuite, public ::testing::WithParamInterface<LeafDamageCase> {};

TEST_P(LeafDamage, EverythingStillReadableComesBack) {
  const LeafDamageCase& c = GetParam();
  const std::string original = bwtest::UnpackImage(bwtest::MacMadeImage(c.image), dir);
  const std::string damaged = dir / "damaged.img";
  ASSERT_EQ(bwtest::RunCommand({"cp", "--sparse=always", original, damaged}).exitCode, 0);
  bwtest::DamageOptions options;
  options.seed = c.seed;
  const bwtest::DamageReport damage = bwtest::DamageImage(damaged, "flip-leaf-bytes", options);
  ASSERT_EQ(damage.exitCode, 0) << damage.err;
  const bwtest::ReadableView was = bwtest::ReadVolumeView(original, dir.Path());
  const bwtest::ReadableView before = bwtest::ReadVolumeView(damaged, dir.Path());

  const bwtest::RescueRun first = bwtest::RebuildImage(damaged);
  ASSERT_EQ(first.run.exitCode, 0) << first.run.out << first.run.err;
  const bwtest::FsckVerdict verdict = bwtest::Fsck(damaged);
  EXPECT_TRUE(verdict.ok) << verdict.output << first.run.out;
  const bwtest::ReadableView after = bwtest::ReadVolumeView(damaged, dir.Path());
  const std::vector<std::string> lost = bwtest::CompareReadable(
      before, after, {first.rescuedFolder.empty() ? "Rescued Items" : first.rescuedFolder},
      {first.damagedFolder.empty() ? "Damaged Items" : first.damagedFolder}, &was);
  std::string listed;
  for (const std::string& p : lost) listed += p + "\n";
  EXPECT_TRUE(lost.empty()) << listed << first.run.out;

  const std::vector<bwtest::FlsEntry> then = bwtest::Fls(original), now = bwtest::Fls(damaged);
  const auto named = [](const std::vector<bwtest::FlsEntry>& entries, const std::string& name) {
    std::vector<const bwtest::FlsEntry*> found;
    for (const bwtest::FlsEntry& e : entries)
      if (e.path.substr(e.path.rfind('/') + 1) == name) found.push_back(&e);
    return found;
  };
  for (const std::string& name : c.names) {
    SCOPED_TRACE(name);
    const auto wasThere = named(then, name), isThere = named(now, name);
    ASSERT_EQ(wasThere.size(), 1u);
    ASSERT_EQ(isThere.size(), 1u) << first.run.out;
    EXPECT_EQ(isThere.front()->type, wasThere.front()->type);
    EXPECT_TRUE(bwtest::Icat(damaged, isThere.front()->inode) == bwtest::Icat(original, wasThere.front()->inode));
  }

  const bwtest::RescueRun second = bwtest::RebuildImage(damaged);
  EXPECT_EQ(second.run.exitCode, 0) << second.run.out << second.run.err;
  ASSERT_EQ(second.reports.size(), 1u) << second.run.out;
  EXPECT_EQ(second.reports.front(), kIntactTrustLine);
}

INSTANTIATE_TEST_SUITE_P(
    RescueSuite, LeafDamage,
    ::testing::Values(
        // A leaf that fails its checks is salvaged record by record; stray bytes in the extent
        // slots of empty forks once dropped a hard link (its inode lost a link) and an empty file.
        LeafDamageCase{"stray_extents_in_empty_forks", "hfsp-small.img", 8, {"link1", "link2", "MixedCase"}},
        // The same in an unused extent entry of a hard-link inode with data (and a link record
        // damaged too): the inode was dropped and both its links disabled.
        LeafDamageCase{"damaged_inode_keeps_its_links", "hfsplus_zlib.partition4.hfs", 14,
                       {"file_hardlink1", "testfile1"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(RescueSuite, MacMadeVolumeWithALostFolderIsCleanAfterOneRebuild) {
  std::string original, damaged;
  bwtest::DamageReport damage;
  ASSERT_TRUE(Damage(kMac, "destroy-folder-record", &original, &damaged, &damage)) << damage.err;
  const bwtest::RescueRun first = bwtest::RebuildImage(damaged);
  ASSERT_EQ(first.run.exitCode, 0) << first.run.out;
  const bwtest::RescueRun second = bwtest::RebuildImage(damaged);
  ASSERT_EQ(second.reports.size(), 1u) << second.run.out;
  EXPECT_EQ(second.reports.front(), kIntactTrustLine);
}

// The software lock is the owner's choice: a locked volume rebuilt from damage is still locked
// in both headers after the write.
TEST_F(RescueSuite, TheSoftwareLockStaysThroughTheWrite) {
  std::string original, damaged;
  bwtest::DamageReport damage;
  ASSERT_TRUE(Damage(kPop, "zero-leaf", &original, &damaged, &damage)) << damage.err;
  const uint64_t size = bwtest::ReadFileBytes(damaged).size();
  const uint64_t headers[] = {1024, size - 1024};
  for (const uint64_t at : headers) {
    std::string attributes = bwtest::ReadImageBytes(damaged, at + 4, 4);
    auto* a = reinterpret_cast<uint8_t*>(attributes.data());
    StoreBE32(a, LoadBE32(a) | 0x8000);
    bwtest::WriteImageBytes(damaged, at + 4, attributes);
  }
  const bwtest::RescueRun run = bwtest::RebuildImage(damaged);
  ASSERT_EQ(run.run.exitCode, 0) << run.run.out << run.run.err;
  EXPECT_NE(run.run.err.find("Directory write-back:"), std::string::npos) << run.run.err;
  for (const uint64_t at : headers) {
    const std::string attributes = bwtest::ReadImageBytes(damaged, at + 4, 4);
    EXPECT_NE(LoadBE32(reinterpret_cast<const uint8_t*>(attributes.data())) & 0x8000, 0u) << "header at " << at;
  }
  const bwtest::FsckVerdict verdict = bwtest::Fsck(damaged);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

TEST_F(RescueSuite, ExaminingWritesNothing) {
  BW_REQUIRE_LOOP_DEVICES();
  for (const auto& [base, kind] : {std::pair{kMac, "zero-first-leaf"}, std::pair{kWrap, "zero-volume-header"}}) {
    SCOPED_TRACE(std::string(bwtest::RescueBaseName(base)) + " " + kind);
    std::string original, damaged;
    bwtest::DamageReport damage;
    ASSERT_TRUE(Damage(base, kind, &original, &damaged, &damage)) << damage.err;
    const std::string before = ReadAll(damaged);
    const bwtest::RescueRun run = bwtest::RunRebuild(damaged, {"--examine"});
    EXPECT_EQ(run.run.exitCode, 0) << run.run.out << run.run.err;
    EXPECT_NE(run.run.out.find("BtrR: 0"), std::string::npos) << run.run.out;
    EXPECT_EQ(run.run.out.find("CpyD"), std::string::npos) << run.run.out;
    EXPECT_TRUE(ReadAll(damaged) == before) << "the examining run changed the image";
    unlink(original.c_str());
    unlink(damaged.c_str());
  }
}

TEST_F(RescueSuite, TargetsThatAreNoVolumeAreRefused) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& target : {std::string("/dev/null"), std::string(dir.Path()), fifo,
                                    dir / "no such image", std::string("no-such-device"),
                                    std::string("x; touch ") + (dir / "injected")}) {
    SCOPED_TRACE(target);
    const bwtest::CommandResult r = bwtest::RunCommand({BW_CLIENT_PATH, "rebuild", target}, {}, 30);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("bwclient: "), std::string::npos) << r.err;
  }
  struct stat st {};
  EXPECT_NE(stat((dir / "injected").c_str(), &st), 0) << "a target reached a shell";
}

// The journal files' catalog records in the catalog's first extent made records of no known
// type: a rebuild salvages neither file.
void LoseJournalFiles(const std::string& image) {
  const std::string header = bwtest::ReadImageBytes(image, 1024, 512);
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  const uint64_t blockSize = LoadBE32(h + 40);
  // The catalog fork's first extent (fork data at 272, extents from byte 16 of it).
  const uint64_t start = LoadBE32(h + 272 + 16), count = LoadBE32(h + 272 + 20);
  std::string catalog = bwtest::ReadImageBytes(image, start * blockSize, count * blockSize);
  size_t lost = 0;
  for (const std::string name : {".journal", ".journal_info_block"}) {
    // The key: its length, parent 2, the name's length and its UTF-16 units.
    std::string key;
    const size_t keyLength = 6 + 2 * name.size();
    key += char(keyLength >> 8), key += char(keyLength & 0xFF);
    key += std::string("\0\0\0\x02", 4);
    key += char(0), key += char(name.size());
    for (char c : name) key += char(0), key += c;
    const size_t at = catalog.find(key);
    ASSERT_NE(at, std::string::npos) << name;
    const size_t type = at + key.size();
    ASSERT_EQ(catalog.substr(type, 2), std::string("\0\x02", 2)) << "a file record for " << name;
    catalog[type + 1] = 0x09;
    ++lost;
  }
  ASSERT_EQ(lost, 2u);
  bwtest::WriteImageBytes(image, start * blockSize, catalog);
}

// Journaling is never switched off without a report entry saying so. A volume made journaled
// by mkfs.hfsplus and filled by hfsfixture (its journal still waiting for its first
// initialization, with no header yet) stays journaled; a volume whose journal header cannot be
// read has journaling switched off for the write-back, and the report says so; the finish then
// switches it on again, over the journal files the volume kept or over new ones of the old
// journal's size where the rebuild lost them, and the summary says that it is on again.
TEST_F(RescueSuite, JournalingIsKeptOrItsSwitchingOffReported) {
  struct JournalCase {
    const char* what;
    bool breakJournal;  // the info block no longer says the journal awaits initialization
    bool loseFiles;     // the journal files' records are damaged away
  };
  const std::string base = bwtest::MakeRescueBase(kJournal, dir);
  for (const JournalCase& c : {JournalCase{"awaiting initialization", false, false},
                               JournalCase{"unreadable", true, false},
                               JournalCase{"unreadable, its files lost", true, true}}) {
    SCOPED_TRACE(c.what);
    const std::string image = dir / "journal.img";
    ASSERT_EQ(bwtest::RunCommand({"cp", "--sparse=always", base, image}).exitCode, 0);
    const std::string header = bwtest::ReadImageBytes(image, 1024, 512);
    const auto* h = reinterpret_cast<const uint8_t*>(header.data());
    ASSERT_TRUE(LoadBE32(h + 4) & 0x2000) << "the base is journaled";
    const uint32_t infoBlock = LoadBE32(h + 12);
    const uint64_t infoOffset = uint64_t(infoBlock) * LoadBE32(h + 40);
    const uint32_t flags = LoadBE32(bwtest::ReadImageBytes(image, infoOffset, 4).data());
    const uint64_t journalSize = LoadBE64(bwtest::ReadImageBytes(image, infoOffset + 44, 8).data());
    ASSERT_EQ(flags, 0x5u) << "in the volume, awaiting initialization";
    if (c.breakJournal) {
      uint8_t inFS[4];
      StoreBE32(inFS, 0x1);
      bwtest::WriteImageBytes(image, infoOffset, std::string(reinterpret_cast<const char*>(inFS), 4));
    }
    if (c.loseFiles) {
      LoseJournalFiles(image);
      ASSERT_FALSE(HasFailure());
    }
    const bwtest::RescueRun run = bwtest::RebuildImage(image);
    EXPECT_EQ(run.run.exitCode, 0) << run.run.out << run.run.err;
    const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    EXPECT_NE(verdict.output.find("Journaled HFS Plus"), std::string::npos) << verdict.output;
    const size_t reported =
        std::count(run.reports.begin(), run.reports.end(), "item 13000/13001 sub 1300011: volume");
    const bool onAgain = run.run.out.find("  journaling: its journal could not be kept through the write-back; "
                                          "switched on again") != std::string::npos;
    EXPECT_EQ(run.run.out.find("  journaling: switched off on the written volume"), std::string::npos)
        << run.run.out;
    const uint64_t size = bwtest::ReadFileBytes(image).size();
    uint32_t infoNow = 0;
    for (const uint64_t at : {uint64_t(1024), size - 1024}) {
      const std::string now = bwtest::ReadImageBytes(image, at, 512);
      const auto* p = reinterpret_cast<const uint8_t*>(now.data());
      const bool journaled = (LoadBE32(p + 4) & 0x2000) != 0;
      EXPECT_TRUE(journaled) << "header at " << at << "\n" << run.run.out;
      infoNow = LoadBE32(p + 12);
      // Kept files keep their place; new ones may lie elsewhere.
      if (!c.loseFiles) {
        EXPECT_EQ(infoNow, infoBlock);
      }
    }
    // The journal the info block names is of the old journal's size.
    EXPECT_EQ(LoadBE64(bwtest::ReadImageBytes(image, uint64_t(infoNow) * LoadBE32(h + 40) + 44, 8).data()),
              journalSize);
    EXPECT_EQ(reported, c.breakJournal ? 1u : 0u) << run.run.out;
    EXPECT_EQ(onAgain, c.breakJournal) << run.run.out;
    // Both journal files are in the root, as The Sleuth Kit reads it.
    size_t journalFiles = 0;
    for (const bwtest::FlsEntry& e : bwtest::Fls(image))
      if (e.type == "r/r" && (e.path == ".journal" || e.path == ".journal_info_block")) ++journalFiles;
    EXPECT_EQ(journalFiles, 2u);
    unlink(image.c_str());
  }
}

// Whether the image's volume is journaled with a readable, empty journal inside the volume.
bool HasEmptyJournalInside(const std::string& image) {
  VolumeHandle volume;
  if (volume.OpenImage(image.c_str()) != kNoErr) return false;
  JournalAccess journal(volume.Device());
  uint64_t block = 0, sector = 0, offset = 0;
  bool external = true;
  return journal.GetJournalInfo(&block, &sector, &offset) && journal.ReadJournalHeader(&external) && !external &&
         !journal.HasTransactions();
}

// The Mac-made journaled volumes with their journal header destroyed: the write-back switches
// journaling off, and the finish switches it on again as it was: the same info block in both
// headers, the journal at the same place with the same size, valid and empty.
TEST_F(RescueSuite, MacMadeJournaledVolumesAreJournaledAgainAsBefore) {
  for (const bwtest::MacImage& mac : bwtest::MacMadeImages()) {
    if (!mac.journaled) continue;
    SCOPED_TRACE(mac.name);
    bwtest::TempDir here;
    const std::string image = bwtest::UnpackImage(mac, here);
    const std::string header = bwtest::ReadImageBytes(image, 1024, 512);
    const auto* h = reinterpret_cast<const uint8_t*>(header.data());
    ASSERT_TRUE(LoadBE32(h + 4) & 0x2000) << "journaled";
    const uint32_t infoBlock = LoadBE32(h + 12), blockSize = LoadBE32(h + 40);
    const std::string info = bwtest::ReadImageBytes(image, uint64_t(infoBlock) * blockSize, 52);
    const auto* i = reinterpret_cast<const uint8_t*>(info.data());
    const uint64_t journalOffset = LoadBE64(i + 36), journalSize = LoadBE64(i + 44);
    bwtest::WriteImageBytes(image, journalOffset, std::string(512, '\0'));

    const bwtest::RescueRun run = bwtest::RebuildImage(image);
    EXPECT_EQ(run.run.exitCode, 0) << run.run.out << run.run.err;
    const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    EXPECT_NE(verdict.output.find("Journaled HFS Plus"), std::string::npos) << verdict.output;
    const uint64_t size = bwtest::ReadFileBytes(image).size();
    for (const uint64_t at : {uint64_t(1024), size - 1024}) {
      const std::string now = bwtest::ReadImageBytes(image, at, 512);
      const auto* p = reinterpret_cast<const uint8_t*>(now.data());
      EXPECT_NE(LoadBE32(p + 4) & 0x2000, 0u) << "header at " << at;
      EXPECT_EQ(LoadBE32(p + 12), infoBlock) << "header at " << at;
    }
    const std::string infoNow = bwtest::ReadImageBytes(image, uint64_t(infoBlock) * blockSize, 52);
    const auto* n = reinterpret_cast<const uint8_t*>(infoNow.data());
    EXPECT_EQ(LoadBE64(n + 36), journalOffset);
    EXPECT_EQ(LoadBE64(n + 44), journalSize);
    EXPECT_TRUE(HasEmptyJournalInside(image));
  }
}

// Whether the allocation bitmap on the image marks every block of [first, first + count) in
// use (the bitmap read through the allocation file's first extent, which on these small
// volumes holds all of it).
bool BitmapMarksInUse(const std::string& image, uint64_t first, uint64_t count) {
  const std::string header = bwtest::ReadImageBytes(image, 1024, 512);
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  const uint64_t blockSize = LoadBE32(h + 40);
  const uint64_t start = LoadBE32(h + 112 + 16), blocks = LoadBE32(h + 112 + 20);
  const std::string bitmap = bwtest::ReadImageBytes(image, start * blockSize, blocks * blockSize);
  for (uint64_t b = first; b < first + count; ++b)
    if (b / 8 >= bitmap.size() || !(uint8_t(bitmap[b / 8]) & (0x80u >> (b % 8)))) return false;
  return true;
}

// The journaled Mac-made volumes whose one catalog leaf, the leaf holding the journal files'
// records, is zeroed or overwritten: the journal and its info block are still whole on the
// disk, but the rebuilt directory has no files over them, so its bitmap frees their blocks.
// The rebuild must not leave the headers naming blocks the bitmap frees: the written volume
// is journaled over journal files of its own (in its root, on blocks its bitmap marks in use,
// the info block the headers name being the info block file's, the journal of the old size)
// and the summary says that journaling was switched on again. A second rebuild finds nothing
// to repair and changes neither the journal nor what The Sleuth Kit lists.
TEST_F(RescueSuite, JournalWhoseFilesRecordsAreLostIsJournaledAgainOnBlocksOfItsOwn) {
  for (const bwtest::MacImage& mac : bwtest::MacMadeImages()) {
    if (!mac.journaled) continue;
    for (const char* kind : {"zero-leaf", "garbage-nodes"}) {
      SCOPED_TRACE(mac.name + " damaged by " + kind);
      bwtest::TempDir here;
      const std::string original = bwtest::UnpackImage(mac, here);
      const std::string image = here / "damaged.img";
      ASSERT_EQ(bwtest::RunCommand({"cp", "--sparse=always", original, image}).exitCode, 0);
      const std::string header = bwtest::ReadImageBytes(image, 1024, 512);
      const auto* h = reinterpret_cast<const uint8_t*>(header.data());
      ASSERT_TRUE(LoadBE32(h + 4) & 0x2000) << "journaled";
      const uint64_t blockSize = LoadBE32(h + 40);
      const uint64_t oldInfoBlock = LoadBE32(h + 12);
      const uint64_t journalSize =
          LoadBE64(bwtest::ReadImageBytes(image, oldInfoBlock * blockSize + 44, 8).data());
      // The leaf holding the root's journal files: the key of ".journal" (parent 2) in the
      // catalog's first extent, whose header node gives the node size.
      const uint64_t catalogStart = LoadBE32(h + 272 + 16), catalogBlocks = LoadBE32(h + 272 + 20);
      const std::string catalog = bwtest::ReadImageBytes(image, catalogStart * blockSize, catalogBlocks * blockSize);
      const uint32_t nodeSize = LoadBE16(catalog.data() + 32);
      ASSERT_GE(nodeSize, 512u);
      const auto nodeOf = [&](const std::string& name) {
        std::string key = std::string("\0", 1) + char(6 + 2 * name.size()) + std::string("\0\0\0\x02\0", 5) +
                          char(name.size());
        for (char c : name) key += std::string(1, '\0') + c;
        const size_t at = catalog.find(key);
        return at == std::string::npos ? uint32_t(0) : uint32_t(at / nodeSize);
      };
      const uint32_t leaf = nodeOf(".journal");
      ASSERT_NE(leaf, 0u);
      ASSERT_EQ(nodeOf(".journal_info_block"), leaf) << "both journal files' records in one leaf";
      bwtest::DamageOptions options;
      options.node = leaf;
      options.seed = 3;
      const bwtest::DamageReport damage = bwtest::DamageImage(image, kind, options);
      ASSERT_EQ(damage.exitCode, 0) << damage.err;

      const bwtest::RescueRun first = bwtest::RebuildImage(image);
      ASSERT_EQ(first.run.exitCode, 0) << first.run.out << first.run.err;
      const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
      EXPECT_TRUE(verdict.ok) << verdict.output << first.run.out;
      EXPECT_NE(verdict.output.find("Journaled HFS Plus"), std::string::npos) << verdict.output;
      const std::vector<std::string> problems =
          bwtest::CompareWithOriginal(original, image, damage.DestroyedItems(), first);
      std::string listed;
      for (const std::string& p : problems) listed += p + "\n";
      EXPECT_TRUE(problems.empty()) << listed << first.run.out;
      EXPECT_NE(first.run.out.find("  journaling: its journal could not be kept through the write-back; "
                                   "switched on again"),
                std::string::npos)
          << first.run.out;

      // Both headers name one info block; the root's journal files lie where the info block
      // and the journal are, on blocks the bitmap marks in use.
      const uint64_t size = bwtest::ReadFileBytes(image).size();
      const std::string now = bwtest::ReadImageBytes(image, 1024, 512);
      const auto* p = reinterpret_cast<const uint8_t*>(now.data());
      ASSERT_NE(LoadBE32(p + 4) & 0x2000, 0u) << first.run.out;
      const uint64_t infoBlock = LoadBE32(p + 12);
      const std::string alternate = bwtest::ReadImageBytes(image, size - 1024, 512);
      EXPECT_NE(LoadBE32(alternate.data() + 4) & 0x2000, 0u);
      EXPECT_EQ(LoadBE32(alternate.data() + 12), infoBlock);
      const std::string info = bwtest::ReadImageBytes(image, infoBlock * blockSize, blockSize);
      const auto* i = reinterpret_cast<const uint8_t*>(info.data());
      EXPECT_EQ(LoadBE32(i) & 0x3u, 0x1u) << "a journal inside the volume";
      const uint64_t journalOffset = LoadBE64(i + 36);
      EXPECT_EQ(LoadBE64(i + 44), journalSize);
      EXPECT_TRUE(BitmapMarksInUse(image, infoBlock, 1));
      EXPECT_TRUE(BitmapMarksInUse(image, journalOffset / blockSize, journalSize / blockSize));
      const std::vector<bwtest::FlsEntry> listing = bwtest::Fls(image);
      uint64_t infoFile = 0, journalFile = 0;
      for (const bwtest::FlsEntry& e : listing) {
        if (e.type != "r/r") continue;
        if (e.path == ".journal_info_block") infoFile = e.inode;
        if (e.path == ".journal") journalFile = e.inode;
      }
      ASSERT_NE(infoFile, 0u);
      ASSERT_NE(journalFile, 0u);
      EXPECT_TRUE(bwtest::Icat(image, infoFile) == info) << "the info block file holds the info block";
      EXPECT_TRUE(bwtest::Icat(image, journalFile).substr(0, 512) ==
                  bwtest::ReadImageBytes(image, journalOffset, 512))
          << "the journal file starts with the journal";
      EXPECT_TRUE(HasEmptyJournalInside(image));

      const bwtest::RescueRun second = bwtest::RebuildImage(image);
      EXPECT_EQ(second.run.exitCode, 0) << second.run.out << second.run.err;
      ASSERT_EQ(second.reports.size(), 1u) << second.run.out;
      EXPECT_EQ(second.reports.front(), kIntactTrustLine);
      EXPECT_EQ(second.run.out.find("  journaling:"), std::string::npos) << second.run.out;
      const std::string then = bwtest::ReadImageBytes(image, 1024, 512);
      EXPECT_EQ(LoadBE32(then.data() + 4) & 0x2000, 0x2000u);
      EXPECT_EQ(LoadBE32(then.data() + 12), infoBlock);
      EXPECT_TRUE(bwtest::ReadImageBytes(image, infoBlock * blockSize, blockSize) == info);
      const std::vector<bwtest::FlsEntry> again = bwtest::Fls(image);
      ASSERT_EQ(again.size(), listing.size());
      for (size_t n = 0; n < again.size(); ++n) {
        EXPECT_EQ(again[n].path, listing[n].path);
        EXPECT_EQ(again[n].inode, listing[n].inode);
      }
    }
  }
}

// Overlapped files and the room to give them blocks of their own: on a full volume the plan
// knows before anything is written that there is none, the examining run says so (so that the
// user can free space first), and after a write-back the summary names the files that still
// share blocks; with room nothing of it is said and every file gets its own blocks.
struct OverlapRoomCase {
  const char* what;
  RescueBase base;
  bool room;
};

void PrintTo(const OverlapRoomCase& c, std::ostream* os) { *os << c.what; }

class OverlapRoom : public RescueSuite, public ::testing::WithParamInterface<OverlapRoomCase> {};

constexpr char kNoRoomLine[] = "  overlapped files: the volume has too little free space";
constexpr char kNoRoomReport[] = "item 13000/13001 sub 1300010: volume";

TEST_P(OverlapRoom, IsKnownBeforeTheWriteAndFilesStillSharingAreNamed) {
  BW_REQUIRE_LOOP_DEVICES();
  const OverlapRoomCase& c = GetParam();
  std::string original, damaged;
  bwtest::DamageReport damage;
  ASSERT_TRUE(Damage(c.base, "cross-linked-files", &original, &damaged, &damage)) << damage.err;
  const std::string before = ReadAll(damaged);
  const bwtest::RescueRun examined = bwtest::RebuildImage(damaged, {"--examine"});
  EXPECT_EQ(examined.run.exitCode, 0) << examined.run.out << examined.run.err;
  EXPECT_NE(examined.run.out.find("overlapped file pairs: "), std::string::npos) << examined.run.out;
  EXPECT_EQ(examined.run.out.find(kNoRoomLine) == std::string::npos, c.room) << examined.run.out;
  EXPECT_EQ(std::count(examined.reports.begin(), examined.reports.end(), kNoRoomReport), c.room ? 0 : 1)
      << examined.run.out;
  EXPECT_TRUE(ReadAll(damaged) == before) << "the examining run changed the image";

  const bwtest::RescueRun written = bwtest::RunRebuild(damaged);
  const std::string& out = written.run.out;
  const size_t warned = out.find("report: " + std::string(kNoRoomReport));
  const size_t writing = out.find("Writing the rebuilt directory");
  ASSERT_NE(writing, std::string::npos) << out;
  if (c.room) {
    EXPECT_EQ(written.run.exitCode, 0) << out << written.run.err;
    EXPECT_EQ(warned, std::string::npos) << out;
    EXPECT_NE(out.find("FxOv: 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("files still sharing blocks"), std::string::npos) << out;
    const bwtest::FsckVerdict verdict = bwtest::Fsck(damaged);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    return;
  }
  // The report came before the write; the repair that found no room names each file it left.
  EXPECT_LT(warned, writing) << out;
  EXPECT_EQ(written.run.exitCode, 1) << out << written.run.err;
  EXPECT_NE(out.find("FxOv: 2174"), std::string::npos) << out;
  const size_t named = out.find("  files still sharing blocks: ");
  ASSERT_NE(named, std::string::npos) << out;
  std::istringstream lines(out.substr(named));
  std::string line;
  std::getline(lines, line);
  const int count = std::stoi(line.substr(std::string("  files still sharing blocks: ").size()));
  EXPECT_GE(count, 2) << "both files of the pair";
  for (int i = 0; i < count && std::getline(lines, line); ++i) {
    EXPECT_NE(line.find("file "), std::string::npos) << line;
    EXPECT_NE(line.find("path \""), std::string::npos) << line;
    EXPECT_NE(line.find("/file "), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(RescueSuite, OverlapRoom,
                         ::testing::Values(OverlapRoomCase{"full", kFull, false},
                                           OverlapRoomCase{"roomy", kPop, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// An image that already backs a loop device (perhaps mounted or held there) is not attached
// again and rewritten under it: the run is refused before the server starts, naming the
// device, whether the image is named by its own path or by another link to the same file.
TEST_F(RescueSuite, AnImageThatAlreadyBacksALoopDeviceIsRefusedNamingIt) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string original, damaged;
  bwtest::DamageReport damage;
  ASSERT_TRUE(Damage(kPop, "zero-leaf", &original, &damaged, &damage)) << damage.err;
  const std::string linked = dir / "linked.img";
  ASSERT_EQ(link(damaged.c_str(), linked.c_str()), 0);
  const std::string before = ReadAll(damaged);
  for (const bool readOnly : {true, false}) {
    bwtest::LoopOptions options;
    options.readOnly = readOnly;
    bwtest::LoopDevice held(damaged, options);
    for (const std::string& target : {damaged, linked}) {
      SCOPED_TRACE(std::string(readOnly ? "read-only" : "read-write") + " loop device, target " + target);
      const bwtest::RescueRun run = bwtest::RunRebuild(target);
      EXPECT_EQ(run.run.exitCode, 2) << run.run.out << run.run.err;
      EXPECT_NE(run.run.err.find("the image already backs " + held.Path()), std::string::npos) << run.run.err;
      EXPECT_EQ(run.run.out.find("VIB1"), std::string::npos) << "no step ran\n" << run.run.out;
    }
  }
  EXPECT_TRUE(ReadAll(damaged) == before) << "a refused run wrote to the image";
  // Once the image is let go, it is rebuilt.
  const bwtest::RescueRun run = bwtest::RunRebuild(damaged);
  EXPECT_EQ(run.run.exitCode, 0) << run.run.out << run.run.err;
}

// A build that fails after the scavengers ran still says what they found: a volume whose
// allocation file was cut to one block, too small for the volume's bitmap (the rebuild cannot
// grow it), fails in 'BtrR', writes nothing, and its summary counts the old directory's files
// and folders as the volume's own header does.
TEST_F(RescueSuite, AFailedBuildStillCountsWhatTheScavengersFound) {
  const std::string image = bwtest::MakeRescueBase(kPop, dir);
  const std::string header = bwtest::ReadImageBytes(image, 1024, 512);
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  const uint32_t files = LoadBE32(h + 32), folders = LoadBE32(h + 36);
  ASSERT_GT(files, 10u);
  ASSERT_GT(LoadBE32(h + 44), 2u * 4096) << "the bitmap needs more than one 512-byte block";
  const uint64_t size = bwtest::ReadFileBytes(image).size();
  for (const uint64_t at : {uint64_t(1024), size - 1024}) {
    // The allocation file's fork: logical size, clump, total blocks, then its first extent.
    std::string fork = bwtest::ReadImageBytes(image, at + 112, 24);
    auto* f = reinterpret_cast<uint8_t*>(fork.data());
    StoreBE64(f, 512);
    StoreBE32(f + 12, 1);
    StoreBE32(f + 20, 1);
    bwtest::WriteImageBytes(image, at + 112, fork);
    bwtest::WriteImageBytes(image, at + 136, std::string(56, '\0'));
  }
  const std::string before = ReadAll(image);
  const bwtest::RescueRun run = bwtest::RebuildImage(image);
  EXPECT_EQ(run.run.exitCode, 1) << run.run.out << run.run.err;
  EXPECT_NE(run.run.out.find("BtrR: 2157 (system 3103)"), std::string::npos) << run.run.out;
  EXPECT_NE(run.run.out.find("  items found: " + std::to_string(files) + " files, " + std::to_string(folders) +
                             " folders"),
            std::string::npos)
      << run.run.out;
  EXPECT_TRUE(ReadAll(image) == before) << "a failed rebuild wrote to the volume";
}

// A failed step prints what it means for the user beside its codes: a device that holds no
// HFS or HFS Plus volume, and volumes cut short, and nothing is written to them. One case goes
// through the client program, which reads the shape off the loop device itself.
TEST_F(RescueSuite, AFailedStepSaysWhatItMeans) {
  BW_REQUIRE_LOOP_DEVICES();
  struct MeaningCase {
    const char* what;
    std::function<std::string()> make;
    const char* meaning;
    bool onDevice = false;
  };
  const std::string base = bwtest::MakeRescueBase(kPop, dir);
  const auto populated = [&](uint64_t keepBytes) {
    const std::string cut = dir / ("cut" + std::to_string(keepBytes) + ".img");
    EXPECT_EQ(bwtest::RunCommand({"cp", "--sparse=always", base, cut}).exitCode, 0);
    EXPECT_EQ(truncate(cut.c_str(), off_t(keepBytes)), 0);
    return cut;
  };
  const MeaningCase cases[] = {
      {"an ext4 image",
       [&] {
         const std::string image = dir / "ext4.img";
         EXPECT_EQ(bwtest::RunCommand({"truncate", "-s", "8M", image}).exitCode, 0);
         EXPECT_EQ(bwtest::RunCommand({"mkfs.ext4", "-q", "-F", image}).exitCode, 0);
         return image;
       },
       "not an HFS or HFS Plus volume", true},
      {"a zeroed image",
       [&] {
         const std::string image = dir / "zeros.img";
         EXPECT_EQ(bwtest::RunCommand({"truncate", "-s", "4M", image}).exitCode, 0);
         return image;
       },
       "not an HFS or HFS Plus volume"},
      {"an HFS Plus image cut to 256 KiB", [&] { return populated(256ull << 10); }, "the volume is cut short"},
      {"an HFS Plus image cut to 16 KiB", [&] { return populated(16ull << 10); }, "the volume is cut short"},
  };
  for (const MeaningCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = c.make();
    const std::string before = ReadAll(image);
    const bwtest::RescueRun run = c.onDevice ? bwtest::RunRebuild(image) : bwtest::RebuildImage(image);
    EXPECT_EQ(run.run.exitCode, 1) << run.run.out << run.run.err;
    // The failed step's line carries its codes and then the meaning.
    std::istringstream lines(run.run.out);
    std::string failed;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("    ", 0) == 0 && line.find(" (system ") != std::string::npos) failed = line;
    EXPECT_NE(failed.find(c.meaning), std::string::npos) << run.run.out;
    EXPECT_TRUE(ReadAll(image) == before) << "a failed run wrote to the image";
    unlink(image.c_str());
  }
}

}  // namespace
