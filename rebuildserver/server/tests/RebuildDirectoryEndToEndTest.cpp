// The directory rebuild through the test client and the real server program on loop devices:
// 'RebS', 'VIB1', 'BtrR' with the header 'VIB2' returned, 'RebF', 'QUIT', on an intact
// Mac-made volume, volumes filled by hfsfixture (plain, journaled, fragmented) and damaged
// copies of one. The report entries come as well-formed sequences and name only the trust the
// intact volume earned; a damaged volume's entries name what the damage did. While a build
// stage is still missing the builder stops with kBuilderStageNotAvailable and 'BtrD' must say so as
// a failure; once every stage is there the same run must succeed with the volume's own counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BuilderStatusCodes.h"
#include "DamageTool.h"
#include "DirectoryScavengerClass.h"
#include "Fixtures.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "ServerProtocol.h"
#include "ServerStatusCodes.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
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

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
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
    std::vector<std::string> args = {BW_CLIENT_PATH,
                                     "--save", "VIB2", vib2,
                                     "--save", "BtrD", btrd,
                                     "RebS",
                                     "VIB1", "mDeviceName=" + loop.Name(), "mGranularity=1",
                                     "BtrR", "mDeviceName=" + loop.Name(),
                                     "mVolumeSectors=" + std::to_string(st.st_size / 512), "mCacheBudget=1048576",
                                     "mUseJournalOverlay=" + std::string(journaled ? "1" : "0"),
                                     "mVolumeHeader=@VIB2:0",
                                     "mVolumeNamePascal=hex:" + Hex(pascal, volumeName.size() + 1),
                                     "mVolumeNameLength=" + std::to_string(volumeName.size()),
                                     "mVolumeNameUnits=hex:" + Hex(units.data(), units.size())};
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

  // The build's answer: while a stage is missing, a failure that says so and no directory;
  // otherwise success with the volume's own counts.
  // findings: what the build must report after the trust level, in order.
  void ExpectBuilt(const RebuildOutcome& out, uint64_t fileInodes, bool caseSensitive,
                   const std::vector<ReportEntry>& findings = {}, uint16_t signature = 0, uint16_t version = 0) {
    const RebuildBTreesResponse& r = out.response;
    EXPECT_NE(out.run.err.find("Start RBD"), std::string::npos) << out.run.err;
    EXPECT_NE(out.run.err.find("End RBD"), std::string::npos) << out.run.err;
    if (r.mResult.mOSErr == kBuilderStageNotAvailable) {
      EXPECT_EQ(r.mResult.mPrivateErr, kStepNotAvailableErr);
      EXPECT_EQ(out.run.exitCode, 1) << "a failed build must not read as success";
      for (uint8_t byte : r.mVolumeHeader) ASSERT_EQ(byte, 0) << "no rebuilt header from a failed build";
      EXPECT_EQ(r.mRescuedItemsID, 0);
      EXPECT_EQ(r.mFileInodeCount, 0u);
      return;
    }
    EXPECT_EQ(r.mResult.mPrivateErr, 0);
    EXPECT_EQ(r.mResult.mOSErr, 0);
    EXPECT_EQ(out.run.exitCode, 0) << out.run.out;
    // Nothing reported but the trust level and the findings the volume calls for.
    ASSERT_EQ(out.reports.entries.size(), 1u + findings.size()) << out.run.out;
    for (size_t i = 0; i < findings.size(); ++i) {
      EXPECT_EQ(out.reports.entries[i + 1].message, findings[i].message) << i << "\n" << out.run.out;
      EXPECT_EQ(out.reports.entries[i + 1].subCode, findings[i].subCode) << i << "\n" << out.run.out;
    }
    const uint8_t* rebuilt = r.mVolumeHeader;
    const uint8_t* original = out.validated.bytes;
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

// A file of size bytes whose content depends on the seed, given a time of its own: files made
// in one second would share their dates, which marks two records of one ID as copies of one
// file.
void DatedFile(const std::string& path, size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  std::ofstream(path, std::ios::binary) << bytes;
  const timespec when{1577836800 + seed * 60, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// An HFS Plus volume of 512-byte blocks filled by hfsfixture from folders of files (fragment:
// populate's --fragment, 0 for none). uniform: every file three blocks long, as a volume for
// damage wants; otherwise files of many sizes, the largest of many blocks.
std::string PopulatedImage(const bwtest::TempDir& dir, bwtest::VolumeKind kind, unsigned fragment, bool uniform) {
  const std::string root = dir / "tree";
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  for (int f = 0; f < 4; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < 12; ++i)
      DatedFile(folder + "/file " + std::to_string(i), uniform ? 1500 : size_t(i) * 1531 + size_t(f) * 97 + 1,
                f * 12 + i);
  }
  const std::string image = dir / "populated.img";
  bwtest::MakeVolume(image, {.kind = kind, .sizeBytes = 24ull << 20, .blockSize = 512, .name = "Populated"});
  std::vector<std::string> args = {"populate", image, root};
  if (fragment) args.insert(args.end(), {"--fragment", std::to_string(fragment)});
  const bwtest::CommandResult populate = bwtest::RunHfsFixture(args);
  EXPECT_EQ(populate.exitCode, 0) << populate.err;
  return image;
}

struct IntactCase {
  const char* name;
  bwtest::VolumeKind kind;
  unsigned fragment;
  bool journaled;
};

class IntactVolumes : public RebuildDirectoryEndToEndTest, public ::testing::WithParamInterface<IntactCase> {};

TEST_P(IntactVolumes, RebuiltWithTheVolumesCounts) {
  const IntactCase& c = GetParam();
  const std::string image = PopulatedImage(dir, c.kind, c.fragment, false);
  ASSERT_FALSE(HasFailure());
  const RebuildOutcome out = Rebuild(image, "Populated", c.journaled);
  ASSERT_TRUE(out.haveResponse);
  ExpectScavengedIntact(out);
  // A journaled volume also holds the journal and its info block as files.
  EXPECT_EQ(LoadU32(out.validated.bytes + vhdr::kFileCount), c.journaled ? 50u : 48u);
  ExpectBuilt(out, 0, false);
}

INSTANTIATE_TEST_SUITE_P(RebuildDirectoryEndToEnd, IntactVolumes,
                         ::testing::Values(IntactCase{"Populated", bwtest::VolumeKind::Plain, 0, false},
                                           IntactCase{"Journaled", bwtest::VolumeKind::Journaled, 0, true},
                                           IntactCase{"Fragmented", bwtest::VolumeKind::Plain, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

uint32_t ItemOf(const ReportEntry& entry) { return entry.message >> 16; }

bool HasItem(const RebuildOutcome& out, uint32_t item) {
  for (const ReportEntry& entry : out.reports.entries)
    if (ItemOf(entry) == item) return true;
  return false;
}

struct DamageCase {
  const char* kind;
  // The finding the damage certainly implies.
  void (*check)(const RebuildOutcome& out);
};

class DamagedVolumes : public RebuildDirectoryEndToEndTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedVolumes, RebuiltWithTheDamageReported) {
  const DamageCase& c = GetParam();
  const std::string image = PopulatedImage(dir, bwtest::VolumeKind::Plain, 0, true);
  ASSERT_FALSE(HasFailure());
  bwtest::DamageOptions options;
  options.seed = 1;
  const bwtest::DamageReport damage = bwtest::DamageImage(image, c.kind, options);
  ASSERT_EQ(damage.exitCode, 0) << damage.err;
  const RebuildOutcome out = Rebuild(image, "Populated", false);
  ASSERT_TRUE(out.haveResponse);
  EXPECT_EQ(out.response.mResult.mOSErr, 0) << out.run.out << out.run.err;
  EXPECT_EQ(out.response.mResult.mPrivateErr, 0);
  EXPECT_EQ(out.run.exitCode, 0) << out.run.out;
  EXPECT_NE(out.run.out.find("server-exited 0"), std::string::npos) << out.run.out;
  EXPECT_TRUE(out.reports.wellFormed) << out.reports.problem << "\n" << out.run.out;
  ASSERT_FALSE(out.reports.entries.empty()) << out.run.out;
  EXPECT_EQ(out.reports.entries.front().message, kTrustReportMessage);
  SCOPED_TRACE(out.run.out);
  c.check(out);
}

INSTANTIATE_TEST_SUITE_P(
    RebuildDirectoryEndToEnd, DamagedVolumes,
    ::testing::Values(
        DamageCase{"destroy-folder-record",
                   [](const RebuildOutcome& out) {
                     EXPECT_TRUE(HasItem(out, 12000) || out.response.mMissingFolders > 0);
                   }},
        DamageCase{"duplicate-cnid", [](const RebuildOutcome& out) { EXPECT_TRUE(HasItem(out, 11054)); }},
        DamageCase{"cross-linked-files",
                   [](const RebuildOutcome& out) {
                     EXPECT_EQ(out.response.mHasOverlappedFiles, 1);
                     EXPECT_EQ(out.response.mOverlapPairs, 1u);
                   }},
        DamageCase{"extent-past-end",
                   [](const RebuildOutcome& out) { EXPECT_NE(out.response.mDamagedItemsID, 0); }}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.kind; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
      return name;
    });

}  // namespace
