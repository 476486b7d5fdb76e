// The directory rebuild through the test client and the test server program on loop devices:
// 'RebS', 'VIB1', 'BtrR' with the header 'VIB2' returned, 'RebF', 'QUIT'. Intact volumes of
// every kind (the Mac-made ones; volumes filled by hfsfixture: plain, journaled, fragmented,
// file hard links, extended attributes and access control lists; HFSX rebuilt
// case-insensitive; classic HFS from hfsutils) build with nothing reported but the trust they
// earned and their own counts. A copy damaged by each kind of the damage maker builds with
// status 0, its report entries well-formed sequences naming what the damage implies, in the
// order validator, trust, build; a catalog of empty nodes fails as a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DamageTool.h"
#include "DirectoryScavengerClass.h"
#include "Fixtures.h"
#include "HfsFixtureTool.h"
#include "JournalBuilder.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "protocol/ServerProtocol.h"
#include "ScavengerStatusCodes.h"
#include "protocol/ServerStatusCodes.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "RebuildRunSupport.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

struct ReportEntry {
  uint32_t message = 0;
  uint32_t subCode = 0;
};

// The report entries in the client's output, and whether every one is 'LgSt' … 'LgEn' with
// nothing of the log outside an entry.
struct ReportLog {
  std::vector<ReportEntry> entries;
  bool wellFormed = true;
  std::string problem;
};

uint32_t FieldValue(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  return at == std::string::npos ? 0 : uint32_t(strtoul(line.c_str() + at + name.size() + 2, nullptr, 10));
}

ReportLog ParseReports(const std::string& out) {
  ReportLog log;
  bool open = false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("message Lg", 0) != 0) continue;
    const std::string code = line.substr(8, 4);
    if (code == "LgSt") {
      if (open) log.wellFormed = false, log.problem += "LgSt inside an entry; ";
      open = true;
      log.entries.push_back({FieldValue(line, "message"), 0});
    } else if (!open) {
      log.wellFormed = false;
      log.problem += code + " outside an entry; ";
    } else if (code == "LgEn") {
      open = false;
    } else if (code == "LgES") {
      log.entries.back().subCode = FieldValue(line, "value");
    }
  }
  if (open) log.wellFormed = false, log.problem += "an entry without LgEn; ";
  return log;
}

// The entries as "item/item sub N" lines, for failure messages.
std::string EntriesText(const ReportLog& log) {
  std::string text;
  for (const ReportEntry& e : log.entries)
    text += std::to_string(e.message >> 16) + "/" + std::to_string(e.message & 0xFFFF) + " sub " +
            std::to_string(e.subCode) + "\n";
  return text;
}

struct RebuildOutcome {
  bwtest::CommandResult run;
  ReportLog reports;
  RebuildBTreesResponse response{};
  VolumeInfoBlock validated{};
  bool haveResponse = false;
};

class RebuildDirectoryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  }
  void TearDown() override { unsetenv(kMessagePortRuntimeFolderVariable); }

  RebuildOutcome Rebuild(const std::string& image, const std::string& volumeName, bool journaled,
                         const std::vector<std::string>& options = {}) {
    RebuildOutcome out;
    bwtest::LoopDevice loop(image);
    const std::string vib2 = dir / "vib2.bin", btrd = dir / "btrd.bin";
    unlink(vib2.c_str());
    unlink(btrd.c_str());
    struct stat st {};
    EXPECT_EQ(stat(image.c_str(), &st), 0);
    uint8_t pascal[256] = {uint8_t(volumeName.size())};
    memcpy(pascal + 1, volumeName.data(), volumeName.size());
    std::vector<uint8_t> units;
    for (char c : volumeName) {
      uint8_t unit[2];
      StoreU16(unit, uint16_t(uint8_t(c)));
      units.insert(units.end(), unit, unit + 2);
    }
    std::vector<std::string> args = bwtest::HurriedClient();
    args.insert(args.end(), {"--save", "VIB2", vib2,
                             "--save", "BtrD", btrd,
                             "RebS",
                             "VIB1", "mDeviceName=" + loop.Name(), "mGranularity=1",
                             "BtrR", "mDeviceName=" + loop.Name(),
                             "mVolumeSectors=" + std::to_string(st.st_size / 512), "mCacheBudget=1048576",
                             "mUseJournalOverlay=" + std::string(journaled ? "1" : "0"),
                             "mVolumeHeader=@VIB2:0",
                             "mVolumeNamePascal=hex:" + bwtest::HexText(pascal, volumeName.size() + 1),
                             "mVolumeNameLength=" + std::to_string(volumeName.size()),
                             "mVolumeNameUnits=hex:" + bwtest::HexText(units.data(), units.size())});
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"RebF", "QUIT"});
    out.run = bwtest::RunCommand(args, {}, 180);
    out.reports = ParseReports(out.run.out);
    const std::string validated = bwtest::ReadFileBytes(vib2);
    EXPECT_EQ(validated.size(), 1204u) << out.run.out;
    if (validated.size() == 1204u) memcpy(out.validated.bytes, validated.data(), 512);
    const std::string record = bwtest::ReadFileBytes(btrd);
    MessageBytes bytes(record.begin(), record.end());
    out.haveResponse = DecodeRecord(bytes, &out.response);
    EXPECT_TRUE(out.haveResponse) << "BtrD of " << record.size() << " bytes\n" << out.run.out;
    return out;
  }

  // What every run shows, built or not: the header validated, the intact volume's trust as
  // the only finding of scavenging, the entries well formed, the server ended.
  void ExpectScavengedIntact(const RebuildOutcome& out) {
    EXPECT_NE(out.run.out.find("message VIB2 1204 "), std::string::npos) << out.run.out;
    EXPECT_NE(out.run.out.find("server-exited 0"), std::string::npos) << out.run.out;
    EXPECT_TRUE(out.reports.wellFormed) << out.reports.problem << "\n" << out.run.out;
    ASSERT_FALSE(out.reports.entries.empty()) << out.run.out;
    EXPECT_EQ(out.reports.entries.front().message, kTrustReportMessage);
    EXPECT_EQ(out.reports.entries.front().subCode, kTrustIntactSubCode);
    EXPECT_EQ(out.response.mLowestTrustLevel, 3);
    EXPECT_EQ(out.response.mIOErrors, 0);
    EXPECT_NE(out.run.err.find("Start RD"), std::string::npos);
  }

  // The build's answer: success with the volume's own counts.
  // findings: what the build must report after the trust level, in order.
  void ExpectBuilt(const RebuildOutcome& out, uint64_t fileInodes, bool caseSensitive,
                   const std::vector<ReportEntry>& findings = {}, uint16_t signature = 0, uint16_t version = 0) {
    const RebuildBTreesResponse& r = out.response;
    EXPECT_NE(out.run.err.find("Start RBD"), std::string::npos) << out.run.err;
    EXPECT_NE(out.run.err.find("End RBD"), std::string::npos) << out.run.err;
    ASSERT_EQ(r.mResult.mOSErr, 0) << out.run.out << out.run.err;
    ASSERT_EQ(r.mResult.mPrivateErr, 0) << out.run.out << out.run.err;
    EXPECT_EQ(out.run.exitCode, 0) << out.run.out;
    // Nothing reported but the trust level and the findings the volume calls for.
    ASSERT_EQ(out.reports.entries.size(), 1u + findings.size()) << out.run.out;
    for (size_t i = 0; i < findings.size(); ++i) {
      EXPECT_EQ(out.reports.entries[i + 1].message, findings[i].message) << i << "\n" << out.run.out;
      EXPECT_EQ(out.reports.entries[i + 1].subCode, findings[i].subCode) << i << "\n" << out.run.out;
    }
    const uint8_t* rebuilt = r.mVolumeHeader;
    const uint8_t* original = out.validated.bytes;
    if (LoadU16(original + mdb::kSigWord) == mdb::kHFSSignature) {
      // A classic HFS volume: its own counts, the root's among them, and no attributes tree.
      EXPECT_EQ(LoadU16(rebuilt + mdb::kSigWord), mdb::kHFSSignature);
      for (size_t field : {mdb::kFilCnt, mdb::kDirCnt})
        EXPECT_EQ(LoadU32(rebuilt + field), LoadU32(original + field)) << field;
      for (size_t field : {mdb::kNmFls, mdb::kNmRtDirs, mdb::kNmAlBlks})
        EXPECT_EQ(LoadU16(rebuilt + field), LoadU16(original + field)) << field;
      EXPECT_EQ(r.mHasAttributesTree, 0);
      EXPECT_EQ(r.mFileInodeCount, 0u);
      EXPECT_EQ(r.mRescuedItemsID, 0);
      EXPECT_EQ(r.mDamagedItemsID, 0);
      EXPECT_EQ(r.mHasOverlappedFiles, 0);
      return;
    }
    EXPECT_EQ(LoadU16(rebuilt + vhdr::kSignature), signature ? signature : LoadU16(original + vhdr::kSignature));
    EXPECT_EQ(LoadU16(rebuilt + vhdr::kVersion), version ? version : LoadU16(original + vhdr::kVersion));
    EXPECT_EQ(LoadU32(rebuilt + vhdr::kFileCount), LoadU32(original + vhdr::kFileCount));
    EXPECT_EQ(LoadU32(rebuilt + vhdr::kFolderCount), LoadU32(original + vhdr::kFolderCount));
    EXPECT_EQ(LoadU32(rebuilt + vhdr::kTotalBlocks), LoadU32(original + vhdr::kTotalBlocks));
    EXPECT_EQ(r.mHasAttributesTree, 1);
    EXPECT_EQ(r.mBinaryCompare, caseSensitive ? 1 : 0);
    EXPECT_EQ(r.mHasOverlappedFiles, 0);
    EXPECT_EQ(r.mOverlapPairs, 0u);
    EXPECT_EQ(r.mSevereAllocationDamage, 0);
    EXPECT_EQ(r.mFileInodeCount, fileInodes);
    EXPECT_EQ(r.mDirInodeCount, 0u);
    EXPECT_EQ(r.mHasDirHardLinks, 0);
    EXPECT_EQ(r.mMissingFolders, 0u);
    EXPECT_EQ(r.mRescuedItemsID, 0);
    EXPECT_EQ(r.mDamagedItemsID, 0);
  }

  bwtest::TempDir dir;
};

TEST_F(RebuildDirectoryEndToEndTest, AnIntactMacMadeVolume) {
  const bwtest::MacImage mac = bwtest::MacMadeImage("hfsp-small.img");
  const std::string image = bwtest::UnpackImage(mac, dir);
  const RebuildOutcome out = Rebuild(image, "Small", mac.journaled);
  ASSERT_TRUE(out.haveResponse);
  ExpectScavengedIntact(out);
  // Two file hard links share one inode. One file's name is stored with the Roman hint although
  // only a Chinese encoding holds it: its hint is corrected, and so is the header's bitmap of
  // the encodings in use.
  const auto items = [](uint32_t item) { return (item << 16) | (item + 1); };
  ExpectBuilt(out, 1, mac.caseSensitive, {{items(11070), 0}, {items(13000), 1300005}});
}

TEST_F(RebuildDirectoryEndToEndTest, TheClientRefusesFieldBytesItCannotFill) {
  // Bytes that are not hex, too many for the field, a source without an offset, no such field:
  // refused before the server is started.
  const std::string tooLong = "mVolumeNamePascal=hex:" + std::string(2 * 257, '0');
  for (const std::string& value : {std::string("mVolumeHeader=hex:zz"), std::string("mVolumeHeader=hex:0"), tooLong,
                                   std::string("mDeviceName=@VIB2"), std::string("mNoSuchField=hex:00")}) {
    SCOPED_TRACE(value.substr(0, 40));
    const bwtest::CommandResult r = bwtest::RunCommand({BW_CLIENT_PATH, "BtrR", value, "QUIT"}, {}, 60);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot set"), std::string::npos) << r.err;
  }
  // A field taken from a message the server never sent fails the run.
  const bwtest::CommandResult r =
      bwtest::RunCommand({BW_CLIENT_PATH, "RebS", "BtrR", "mVolumeHeader=@Wrp2:0", "RebF", "QUIT"}, {}, 60);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("missing-source Wrp2"), std::string::npos) << r.out;
}

TEST_F(RebuildDirectoryEndToEndTest, AnHFSXVolumeRebuiltCaseInsensitive) {
  const std::string image = dir / "hfsx.img";
  bwtest::VolumeSpec spec;
  spec.kind = bwtest::VolumeKind::CaseSensitive;
  spec.name = "Cases";
  bwtest::MakeVolume(image, spec);
  const RebuildOutcome out = Rebuild(image, "Cases", false, {"mChangeCaseSensitivity=1", "mMakeCaseInsensitive=1"});
  ASSERT_TRUE(out.haveResponse);
  ExpectScavengedIntact(out);
  EXPECT_EQ(LoadU16(out.validated.bytes + vhdr::kSignature), vhdr::kHFSXSignature);
  EXPECT_NE(out.run.err.find("Determined to be case sensitive, but converting to case insensitive."),
            std::string::npos)
      << out.run.err;
  ExpectBuilt(out, 0, false, {}, vhdr::kHFSPlusSignature, 4);
}

void FoldersOfFiles(const std::string& root) { rebuildrun::FoldersOfFiles(root, false); }

struct IntactCase {
  const char* name;
  bwtest::VolumeKind kind;
  unsigned fragment;
  bool journaled;
  void (*fill)(const std::string& root);
  uint32_t files;       // the header's file count, 0 when not looked at
  uint64_t fileInodes;
};

void PrintTo(const IntactCase& c, std::ostream* os) { *os << c.name; }

class IntactVolumes : public RebuildDirectoryEndToEndTest, public ::testing::WithParamInterface<IntactCase> {};

TEST_P(IntactVolumes, RebuiltWithTheVolumesCounts) {
  const IntactCase& c = GetParam();
  const std::string image = rebuildrun::PopulatedImage(dir, c.kind, c.fragment, c.fill);
  ASSERT_FALSE(HasFailure());
  const RebuildOutcome out = Rebuild(image, "Populated", c.journaled);
  ASSERT_TRUE(out.haveResponse);
  ExpectScavengedIntact(out);
  if (c.files) {
    EXPECT_EQ(LoadU32(out.validated.bytes + vhdr::kFileCount), c.files);
  }
  ExpectBuilt(out, c.fileInodes, false);
}

// A journaled volume also holds the journal and its info block as files.
INSTANTIATE_TEST_SUITE_P(
    RebuildDirectoryEndToEnd, IntactVolumes,
    ::testing::Values(IntactCase{"Populated", bwtest::VolumeKind::Plain, 0, false, FoldersOfFiles, 48, 0},
                      IntactCase{"Journaled", bwtest::VolumeKind::Journaled, 0, true, FoldersOfFiles, 50, 0},
                      IntactCase{"Fragmented", bwtest::VolumeKind::Plain, 1, false, FoldersOfFiles, 48, 0},
                      IntactCase{"HardLinks", bwtest::VolumeKind::Plain, 0, false, rebuildrun::HardLinkTree, 0, 3},
                      IntactCase{"Attributes", bwtest::VolumeKind::Plain, 0, false, rebuildrun::AttributeTree, 48, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RebuildDirectoryEndToEndTest, AnIntactClassicHFSVolume) {
  const std::string image = dir / "classic.img";
  // hfsutils takes one run per item: few items keep the volume quick to make.
  std::vector<bwtest::HfsItem> items = {{"Letters", true, ""}, {"Letters:Old", true, ""}};
  for (int i = 0; i < 3; ++i) {
    items.push_back({"Letters:note " + std::to_string(i), false, std::string(size_t(i) * 900 + 10, char('a' + i))});
    items.push_back({"Letters:Old:draft " + std::to_string(i), false, std::string(size_t(i) * 300 + 3, 'd')});
  }
  items.push_back({"top", false, std::string(12001, 't')});
  bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", items);
  // On HFS the scavengers' extents count from the first allocation block's sector, which the
  // application takes from the master directory block.
  const std::string mdbBytes = bwtest::ReadImageBytes(image, 1024, 512);
  const uint16_t firstBlockSector = LoadBE16(reinterpret_cast<const uint8_t*>(mdbBytes.data()) + mdb::kAlBlSt);
  const RebuildOutcome out =
      Rebuild(image, "Classic", false, {"mVolumeStart=" + std::to_string(firstBlockSector)});
  ASSERT_TRUE(out.haveResponse);
  ExpectScavengedIntact(out);
  EXPECT_EQ(LoadU16(out.validated.bytes + mdb::kSigWord), mdb::kHFSSignature);
  ExpectBuilt(out, 0, false);
}

// The other Mac-made volumes (the small one is above): nothing but the trust level, except
// that the empty volume's header names Mac Roman among the encodings in use although no name
// uses it, which the rebuilt header corrects. The keramics volume holds one file hard link.
class MacMadeVolumes : public RebuildDirectoryEndToEndTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(MacMadeVolumes, RebuiltWithNothingReported) {
  const bwtest::MacImage mac = bwtest::MacMadeImage(GetParam());
  const std::string image = bwtest::UnpackImage(mac, dir);
  const RebuildOutcome out = Rebuild(image, rebuildrun::VolumeNameOf(image), mac.journaled);
  ASSERT_TRUE(out.haveResponse);
  ExpectScavengedIntact(out);
  const auto items = [](uint32_t item) { return (item << 16) | (item + 1); };
  std::vector<ReportEntry> findings;
  if (mac.name == "hfsp-blank.img") findings.push_back({items(13000), 1300005});
  ExpectBuilt(out, mac.name == "hfsplus_zlib.partition4.hfs" ? 1 : 0, mac.caseSensitive, findings);
}

std::vector<std::string> OtherMacMadeImages() {
  std::vector<std::string> names;
  for (const bwtest::MacImage& mac : bwtest::MacMadeImages())
    if (mac.name != "hfsp-small.img") names.push_back(mac.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(RebuildDirectoryEndToEnd, MacMadeVolumes, ::testing::ValuesIn(OtherMacMadeImages()),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : info.param) name += std::isalnum(uint8_t(ch)) ? ch : '_';
                           return name;
                         });

uint32_t ItemOf(const ReportEntry& entry) { return entry.message >> 16; }


// The volume the damage is made on: folders of files of one size, a few with attributes.
std::string VolumeForDamage(const bwtest::TempDir& dir) {
  return rebuildrun::PopulatedImage(dir, bwtest::VolumeKind::Plain, 0, [](const std::string& root) {
    rebuildrun::FoldersOfFiles(root, true);
    for (int f = 0; f < 4; ++f)
      rebuildrun::SetAttribute(root + "/folder " + std::to_string(f) + "/file 3", "note", "kept " + std::to_string(f));
  });
}

// A report entry by its first item number, with its sub code where it has one.
struct Finding {
  uint32_t item;
  uint32_t subCode = 0;
};

// Items of the build's report (the first of each pair).
constexpr uint32_t kSalvaged = 11000;         // file made from a salvaged record
constexpr uint32_t kThreadFlagSet = 11036;    // file's thread-exists flag set
constexpr uint32_t kFileRenumbered = 11054;   // file's CNID was taken: a new one given
constexpr uint32_t kOverlapped = 11088;       // file shares blocks with another
constexpr uint32_t kBadExtent = 11106;        // file's extent bad
constexpr uint32_t kNameRepaired = 11288;     // file's name repaired
constexpr uint32_t kForksDamaged = 11322;     // file's forks removed, file in Damaged Items
constexpr uint32_t kFolderFromThread = 12000; // folder made from its thread
constexpr uint32_t kRecordTypeRepaired = 12160;
constexpr uint32_t kValence = 12184;          // folder's valence corrected
constexpr uint32_t kVolume = 13000;           // a header field the build changed
constexpr uint32_t kFileCountDiffers = 1300002, kFolderCountDiffers = 1300003, kFreeBlocksDiffer = 1300004;
constexpr uint32_t kValidatorItem = 18504;    // the header validator's repairs, before the build
constexpr uint32_t kCatalogExtentsRepaired = 1850031, kAttributesForkRepaired = 1850032;

struct DamageCase {
  const char* kind;
  const char* tree;              // the tree the damage is made in ("" the catalog)
  uint32_t trust;                // the trust entry's sub code
  std::vector<Finding> findings; // after the trust entry, in this order (others may come between)
  bool nothingElse;              // no other entries after the trust entry
  std::vector<uint32_t> validated;  // the validator's sub codes among the entries before it
  void (*check)(const RebuildOutcome& out);  // what the answer must say besides
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.kind; }

class DamagedVolumes : public RebuildDirectoryEndToEndTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedVolumes, RebuiltWithTheDamageReported) {
  const DamageCase& c = GetParam();
  const std::string image = VolumeForDamage(dir);
  ASSERT_FALSE(HasFailure());
  bwtest::DamageOptions options;
  options.seed = 1;
  options.tree = c.tree;
  const bwtest::DamageReport damage = bwtest::DamageImage(image, c.kind, options);
  ASSERT_EQ(damage.exitCode, 0) << damage.err;
  const RebuildOutcome out = Rebuild(image, "Populated", false);
  ASSERT_TRUE(out.haveResponse);
  SCOPED_TRACE(EntriesText(out.reports));
  EXPECT_EQ(out.response.mResult.mOSErr, 0) << out.run.out << out.run.err;
  EXPECT_EQ(out.response.mResult.mPrivateErr, 0);
  EXPECT_EQ(out.run.exitCode, 0) << out.run.out;
  EXPECT_NE(out.run.out.find("server-exited 0"), std::string::npos) << out.run.out;
  EXPECT_TRUE(out.reports.wellFormed) << out.reports.problem << "\n" << out.run.out;
  EXPECT_NE(out.run.err.find("End RBD"), std::string::npos) << out.run.err;

  // The validator's repairs of the header come first, then the trust entry, then the build's.
  const std::vector<ReportEntry>& entries = out.reports.entries;
  size_t trust = 0;
  while (trust < entries.size() && entries[trust].message != kTrustReportMessage) ++trust;
  ASSERT_LT(trust, entries.size()) << "no trust entry";
  std::vector<uint32_t> validated;
  for (size_t i = 0; i < trust; ++i) {
    EXPECT_EQ(ItemOf(entries[i]), kValidatorItem) << i;
    validated.push_back(entries[i].subCode);
  }
  for (uint32_t sub : c.validated)
    EXPECT_NE(std::find(validated.begin(), validated.end(), sub), validated.end()) << sub;
  if (c.validated.empty()) {
    EXPECT_EQ(trust, 0u);
  }
  EXPECT_EQ(entries[trust].subCode, c.trust);

  size_t next = trust + 1;
  for (const Finding& f : c.findings) {
    while (next < entries.size() && !(ItemOf(entries[next]) == f.item && entries[next].subCode == f.subCode)) {
      EXPECT_FALSE(c.nothingElse) << "unexpected " << ItemOf(entries[next]);
      ++next;
    }
    EXPECT_LT(next, entries.size()) << "missing " << f.item << " " << f.subCode;
    ++next;
  }
  if (c.nothingElse) {
    EXPECT_EQ(entries.size(), trust + 1 + c.findings.size());
  }
  if (c.check) c.check(out);
}

// Nothing of the directory went to the rescue folders or was found sharing blocks.
void NothingPlaced(const RebuildOutcome& out) {
  EXPECT_EQ(out.response.mRescuedItemsID, 0);
  EXPECT_EQ(out.response.mDamagedItemsID, 0);
  EXPECT_EQ(out.response.mHasOverlappedFiles, 0);
  EXPECT_EQ(out.response.mMissingFolders, 0u);
}

// Records came from a leaf that failed its checks: the items go to Rescued Items, with a CNID
// of 16 or more.
void ItemsRescued(const RebuildOutcome& out) {
  EXPECT_GE(out.response.mRescuedItemsID, 16);
  EXPECT_EQ(out.response.mHasOverlappedFiles, 0);
}

constexpr const char* kCatalog = "";
constexpr uint32_t kIntact = kTrustIntactSubCode, kDamaged = kTrustDamagedSubCode, kNone = kTrustNoneSubCode;

const DamageCase kDamageCases[] = {
    // The leaves are whole and the build finds every record; the leaf chain or its count in
    // the header no longer agrees (trust 2), or only index nodes are hurt, which the scavenger
    // never needs (trust 3).
    {"zero-header-node", kCatalog, kDamaged, {}, true, {}, NothingPlaced},
    {"zero-index-node", kCatalog, kIntact, {}, true, {}, NothingPlaced},
    {"zero-root-node", kCatalog, kIntact, {}, true, {}, NothingPlaced},
    {"zero-all-index-nodes", kCatalog, kIntact, {}, true, {}, NothingPlaced},
    {"leaf-chain-loop", kCatalog, kDamaged, {}, true, {}, NothingPlaced},
    {"broken-leaf-chain", kCatalog, kDamaged, {}, true, {}, NothingPlaced},
    {"cross-linked-leaves", kCatalog, kDamaged, {}, true, {}, NothingPlaced},
    {"bad-first-leaf", kCatalog, kDamaged, {}, true, {}, NothingPlaced},
    {"bad-last-leaf", kCatalog, kDamaged, {}, true, {}, NothingPlaced},
    {"bad-leaf-count", kCatalog, kDamaged, {}, true, {}, NothingPlaced},
    {"bad-node-size", kCatalog, kIntact, {}, true, {}, NothingPlaced},
    // A leaf lost: folders whose records were there are made from their threads, files are
    // gone, and the counts say so.
    {"zero-leaf", kCatalog, kDamaged, {{kFolderFromThread}, {kValence}, {kVolume, kFileCountDiffers}}, false, {},
     [](const RebuildOutcome& out) { EXPECT_GT(out.response.mMissingFolders, 0u); }},
    {"zero-first-leaf", kCatalog, kDamaged, {{kFolderFromThread}, {kValence}, {kVolume, kFileCountDiffers}}, false,
     {}, [](const RebuildOutcome& out) { EXPECT_GT(out.response.mMissingFolders, 0u); }},
    {"garbage-nodes", kCatalog, kDamaged, {{kValence}, {kVolume, kFileCountDiffers}}, false, {}, nullptr},
    {"flip-bits", kCatalog, kDamaged, {{kSalvaged}}, false, {}, nullptr},
    // A leaf that fails its checks is salvaged record by record.
    {"bad-node-kind", kCatalog, kDamaged, {{kFolderFromThread}, {kSalvaged}}, false, {}, ItemsRescued},
    {"bad-node-height", kCatalog, kDamaged, {{kFolderFromThread}, {kSalvaged}}, false, {}, ItemsRescued},
    {"bad-record-count", kCatalog, kDamaged, {{kFolderFromThread}, {kSalvaged}}, false, {}, ItemsRescued},
    {"bad-node-links", kCatalog, kDamaged, {{kFolderFromThread}, {kSalvaged}}, false, {}, ItemsRescued},
    {"offsets-out-of-order", kCatalog, kDamaged, {{kFolderFromThread}, {kSalvaged}}, false, {}, ItemsRescued},
    {"keys-out-of-order", kCatalog, kDamaged, {{kFolderFromThread}, {kSalvaged}}, false, {}, ItemsRescued},
    {"shuffle-records", kCatalog, kDamaged, {}, false, {}, nullptr},
    {"flip-leaf-bytes", kCatalog, kDamaged, {}, false, {}, nullptr},
    {"zero-range", kCatalog, kDamaged, {}, false, {}, nullptr},
    {"bad-record-type", kCatalog, kDamaged, {{kSalvaged}, {kRecordTypeRepaired}}, false, {}, ItemsRescued},
    {"bad-key-length", kCatalog, kDamaged, {{kSalvaged}, {kNameRepaired}}, false, {}, ItemsRescued},
    // The other trees: an extents file with no records keeps none (trust 0 when nothing of it
    // is left), an attributes file without its header node is read from its leaves.
    {"zero-extents-header", kCatalog, kNone, {}, true, {}, NothingPlaced},
    {"zero-attributes-header", kCatalog, kDamaged, {}, true, {}, NothingPlaced},
    {"zero-all-nodes", "attributes", kNone, {}, true, {}, NothingPlaced},
    // Header damage the validator repairs before the build, which then finds the volume whole.
    {"zero-volume-header", kCatalog, kIntact, {}, true, {1850001}, NothingPlaced},
    {"bad-catalog-extents", kCatalog, kIntact, {}, true, {kCatalogExtentsRepaired}, NothingPlaced},
    {"catalog-extents-past-end", kCatalog, kIntact, {}, true, {kCatalogExtentsRepaired}, NothingPlaced},
    {"catalog-extents-short", kCatalog, kIntact, {}, true, {kCatalogExtentsRepaired}, NothingPlaced},
    {"zero-attributes-fork", kCatalog, kIntact, {}, true, {kAttributesForkRepaired}, NothingPlaced},
    // Directory damage in whole leaves.
    {"destroy-folder-record", kCatalog, kDamaged, {{kFolderFromThread}}, false, {}, nullptr},
    {"destroy-root-folder", kCatalog, kDamaged, {{kFolderFromThread}}, false, {}, nullptr},
    {"wrong-valence", kCatalog, kIntact, {{kValence}}, true, {}, NothingPlaced},
    {"duplicate-cnid", kCatalog, kIntact, {{kFileRenumbered}}, true, {}, NothingPlaced},
    // Two files share blocks: both are reported, the pair is recorded, and indexing is kept
    // off by three marker files in the root, which the build adds and reports like any file.
    {"cross-linked-files", kCatalog, kIntact,
     {{kOverlapped}, {kOverlapped}, {kThreadFlagSet}, {kThreadFlagSet}, {kThreadFlagSet}, {kValence},
      {kVolume, kFileCountDiffers}, {kVolume, kFreeBlocksDiffer}},
     true, {},
     [](const RebuildOutcome& out) {
       EXPECT_EQ(out.response.mHasOverlappedFiles, 1);
       EXPECT_EQ(out.response.mOverlapPairs, 1u);
       EXPECT_NE(out.run.err.find("2 overlapped files detected."), std::string::npos) << out.run.err;
     }},
    // A fork past the volume's end: the file goes to Damaged Items without it.
    {"extent-past-end", kCatalog, kIntact,
     {{kBadExtent}, {kForksDamaged}, {kVolume, kFolderCountDiffers}}, false, {},
     [](const RebuildOutcome& out) { EXPECT_GE(out.response.mDamagedItemsID, 16); }},
};

INSTANTIATE_TEST_SUITE_P(RebuildDirectoryEndToEnd, DamagedVolumes, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.kind; *p; ++p)
                             name += std::isalnum(uint8_t(*p)) ? *p : '_';
                           return name;
                         });

// A catalog with every node zeroed leaves nothing to build from: the step fails with 12172 in
// both codes and no directory, and the application's run must not read it as a success.
TEST_F(RebuildDirectoryEndToEndTest, ACatalogOfEmptyNodesFailsWith12172) {
  const std::string image = VolumeForDamage(dir);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(bwtest::DamageImage(image, "zero-all-nodes").exitCode, 0);
  const RebuildOutcome out = Rebuild(image, "Populated", false);
  ASSERT_TRUE(out.haveResponse);
  EXPECT_EQ(out.response.mResult.mOSErr, 12172);
  // The scavenger's own code for a tree of empty nodes stays in the private code.
  EXPECT_EQ(out.response.mResult.mPrivateErr, kScavAllNodesEmpty);
  EXPECT_EQ(out.run.exitCode, 1) << out.run.out;
  for (uint8_t byte : out.response.mVolumeHeader) ASSERT_EQ(byte, 0);
  EXPECT_EQ(out.run.err.find("Start RBD"), std::string::npos) << out.run.err;
  EXPECT_TRUE(out.reports.wellFormed) << out.reports.problem;
  EXPECT_NE(out.run.out.find("server-exited 0"), std::string::npos) << out.run.out;
}

// The table above runs every kind the damage maker knows.
TEST(RebuildDirectoryEndToEndDamageKinds, EveryKindOfTheDamageMakerIsRun) {
  std::set<std::string> run;
  for (const DamageCase& c : kDamageCases) run.insert(c.kind);
  const std::vector<std::string> kinds = bwtest::DamageKindNames();
  EXPECT_FALSE(kinds.empty());
  for (const std::string& kind : kinds) EXPECT_TRUE(run.count(kind)) << kind;
}

}  // namespace
