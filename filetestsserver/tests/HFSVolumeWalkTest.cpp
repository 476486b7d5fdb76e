// The file checks on an HFS Plus volume mounted by bwhfsmount: resource forks and Finder flags
// come from the volume's own catalog (the mount shows them under names no Linux attribute
// namespace has), so every damaged fork is reported with its rule and no intact one, the fork
// count is what The Sleuth Kit shows, the bytes checked are the fork as icat and 7-Zip read it,
// a folder with the bundle bit is a package, and the read-only mount refuses the system links.
// One image, populated once, serves every case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "FileTestsHarness.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "MountSupport.h"
#include "ResourceFileCheck.h"
#include "ResourceForks.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "volume/FolderReader.h"

using namespace filetests;
using namespace fttest;
using bwtest::BuildResourceFork;
using bwtest::ResourceForkParts;

namespace {

constexpr uint32_t kSTR = 0x53545220, kICN = 0x49434E23;
constexpr char kVolumeName[] = "Forks";

std::vector<bwtest::Resource> Resources() {
  return {{kSTR, 128, "twenty bytes of text", "greeting"}, {kSTR, 129, "more", ""}, {kICN, 1, "icon bits", "icon"}};
}

ResourceForkParts Damaged(const std::function<void(ResourceForkParts&)>& damage) {
  ResourceForkParts f = BuildResourceFork(Resources());
  damage(f);
  return f;
}

struct ForkFile {
  const char* path;   // on the volume
  std::string fork;
  int32_t rule;       // 0: intact
};

// Intact forks in both layouts, and one fork per rule of the check.
const std::vector<ForkFile>& ForkFiles() {
  static const std::vector<ForkFile> files = {
      {"forks/intact data first", BuildResourceFork(Resources()).bytes, 0},
      {"forks/intact map first", BuildResourceFork(Resources(), true).bytes, 0},
      {"forks/header", Damaged([](ResourceForkParts& f) { StoreBE32(f.At(f.mapOffset), 7); }).bytes, kResHeaderErr},
      {"forks/order", Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.TypeEntry(0) + 6), 2); }).bytes, kResOrderErr},
      {"forks/size", Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.mapOffset + 24), 0xFFF0); }).bytes, kResSizeErr},
      {"forks/count", Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.TypeEntry(1) + 4), 1); }).bytes, kResCountErr},
      {"forks/data offset",
       Damaged([](ResourceForkParts& f) { StoreBE32(f.At(f.RefEntry(1) + 4), f.dataLength + 1); }).bytes,
       kResDataOffsetErr},
      {"forks/overlap", Damaged([](ResourceForkParts& f) { StoreBE32(f.At(f.RefEntry(1) + 4), 0); }).bytes,
       kResOverlapErr},
  };
  return files;
}

// Hard links (on the volume) to forked files, and what their reports must say.
const std::map<std::string, std::string> kHardLinks = {
    {"links/to intact", "forks/intact data first"},
    {"links/to overlap", "forks/overlap"},
};

void SetAttributeOrFail(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

class HFSVolumeWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!bwtest::LoopDevice::Available(&why) || !bwtest::FuseUsable(&why)) return;
    sWork = new bwtest::TempDir;
    const std::string source = *sWork / "source";
    namespace fs = std::filesystem;
    for (const char* folder : {"forks", "links", "Tool.app/Contents", "Bundle", "Plain", "System/Library/CoreServices",
                               "private/etc", "private/tmp", "private/var"})
      fs::create_directories(source + "/" + folder);
    for (const ForkFile& f : ForkFiles()) {
      bwtest::WriteFileBytes(source + "/" + f.path, "data fork of " + std::string(f.path));
      SetAttributeOrFail(source + "/" + f.path, "user.com.apple.ResourceFork", f.fork);
    }
    for (const auto& [link, target] : kHardLinks) fs::create_hard_link(source + "/" + target, source + "/" + link);
    // Damaged lists: inside a package by its extension, inside a folder with the bundle bit, and
    // in a plain folder (the only one reported without the package-contents test).
    for (const char* folder : {"Tool.app/Contents", "Bundle", "Plain"})
      bwtest::WriteFileBytes(source + "/" + folder + "/Info.plist", "{ broken = ");
    std::string finderInfo(32, '\0');
    finderInfo[8] = 0x20;  // the bundle bit of the Finder flags
    SetAttributeOrFail(source + "/Bundle", "user.com.apple.FinderInfo", finderInfo);
    // A system volume whose "var" link exists and whose "etc" and "tmp" links are missing.
    bwtest::WriteFileBytes(source + "/System/Library/CoreServices/SystemVersion.plist",
                           "<plist version=\"1.0\"><dict/></plist>");
    fs::create_symlink("private/var", source + "/var");

    sImage = new std::string(*sWork / "forks.img");
    bwtest::VolumeSpec spec;
    spec.sizeBytes = 8ull << 20;
    spec.name = kVolumeName;
    bwtest::MakeVolume(*sImage, spec);
    const bwtest::CommandResult populated = bwtest::RunHfsFixture({"populate", *sImage, source});
    if (populated.exitCode != 0) {
      sPopulateError = new std::string(populated.err);
      return;
    }
  }
  static void TearDownTestSuite() {
    delete sImage;
    sImage = nullptr;
    delete sPopulateError;
    sPopulateError = nullptr;
    delete sWork;
    sWork = nullptr;
  }
  void SetUp() override {
    BW_REQUIRE_HFS_MOUNT();
    ASSERT_EQ(sPopulateError, nullptr) << *sPopulateError;
    ASSERT_NE(sImage, nullptr);
  }

  static bwtest::TempDir* sWork;
  static std::string* sImage;
  static std::string* sPopulateError;
};
bwtest::TempDir* HFSVolumeWalk::sWork = nullptr;
std::string* HFSVolumeWalk::sImage = nullptr;
std::string* HFSVolumeWalk::sPopulateError = nullptr;

std::string Relative(const ReadReport& r) { return (r.parent == "/" || r.parent.empty() ? "" : r.parent + "/") + r.name; }

TEST_F(HFSVolumeWalk, ForksFinderFlagsAndLinksComeFromTheVolume) {
  bwtest::TempDir mountDir;
  bwtest::HFSMount mount(*sImage, mountDir);
  ASSERT_TRUE(mount.Mounted()) << mount.Result().err;
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  ASSERT_TRUE(s.Run(mount.Point(), kTestWalkMask | kTestHardLinksOnce | kTestSystemLinks, 60));
  EXPECT_EQ(s.recorder.doneStatus, 0);

  // Every damaged fork with its rule, through its own name and through a hard link; no intact one.
  std::map<std::string, uint32_t> expected, reported;
  std::map<std::string, int32_t> rules;
  for (const ForkFile& f : ForkFiles()) rules[f.path] = f.rule;
  for (const ForkFile& f : ForkFiles())
    if (f.rule != 0) expected[f.path] = static_cast<uint32_t>(f.rule + kResReportBase);
  for (const auto& [link, target] : kHardLinks)
    if (rules.at(target) != 0) expected[link] = static_cast<uint32_t>(rules.at(target) + kResReportBase);
  for (const ReadReport& r : s.Reports(kRptDamagedFork)) reported[Relative(r)] = r.status;
  EXPECT_EQ(reported, expected);

  // The fork count: the files The Sleuth Kit shows with a resource fork.
  uint64_t withFork = 0;
  for (const auto& [path, entry] : bwtest::FlsTree(*sImage))
    if (entry.kind == 'r' && bwtest::Istat(*sImage, entry.inode).resourceForkSize > 0) ++withFork;
  EXPECT_EQ(withFork, ForkFiles().size() + kHardLinks.size());
  ASSERT_EQ(s.Reports(kRptForkCount).size(), 1u);
  EXPECT_EQ(s.Reports(kRptForkCount)[0].value, withFork);

  // Lists: the one outside a package only (the bundle bit is in the catalog's Finder info).
  std::set<std::string> lists;
  for (const ReadReport& r : s.Reports(kRptDamagedPlist)) lists.insert(Relative(r));
  EXPECT_EQ(lists, std::set<std::string>{"Plain/Info.plist"});

  // The read-only mount cannot take the missing links.
  std::map<std::string, uint32_t> failed;
  for (const ReadReport& r : s.Reports(kRptLinkRecreateFailed)) failed[r.name] = r.status;
  EXPECT_EQ(failed, (std::map<std::string, uint32_t>{{"etc", 30}, {"tmp", 30}}));
  EXPECT_TRUE(s.Reports(kRptLinkRecreated).empty());
}

// The bytes the check reads from the catalog are the fork as icat and 7-Zip read it, and The
// Sleuth Kit lists every resource of each intact fork.
TEST_F(HFSVolumeWalk, CheckedBytesAreTheForkAsTheJudgesReadIt) {
  FolderReader reader;
  ASSERT_EQ(reader.OpenImage(sImage->c_str()), kNoErr);
  for (const ForkFile& f : ForkFiles()) {
    SCOPED_TRACE(f.path);
    FolderReaderItem folder, item;
    const std::string path(f.path);
    ASSERT_EQ(reader.LookUp(kFolderReaderRootCNID, path.substr(0, path.find('/')), &folder), kNoErr);
    ASSERT_EQ(reader.LookUp(folder.cnid, path.substr(path.find('/') + 1), &item), kNoErr);
    ASSERT_EQ(item.resourceSize, f.fork.size());
    std::string bytes(f.fork.size(), '\0');
    size_t got = 0;
    ASSERT_EQ(reader.ReadFork(item.cnid, FolderReaderFork::Resource, 0, bytes.size(), bytes.data(), &got), kNoErr);
    bytes.resize(got);
    EXPECT_TRUE(bytes == f.fork);

    const bwtest::CommandResult icat = bwtest::RunCommand({"icat", *sImage, std::to_string(item.cnid) + "-4353"});
    ASSERT_EQ(icat.exitCode, 0) << icat.err;
    EXPECT_TRUE(icat.out == bytes) << icat.out.size() << " bytes from icat";
    // 7-Zip shows a hard-linked file's fork at its inode file in the private folder.
    const std::string sevenZipPath = std::string(kVolumeName) + "/" +
                                     (item.hardLink ? "[HFS+ Private Data]/iNode" + std::to_string(item.cnid) : path);
    const bwtest::CommandResult sevenZip = bwtest::RunCommand({"7zz", "e", "-so", *sImage, sevenZipPath + ":rsrc"});
    ASSERT_EQ(sevenZip.exitCode, 0) << sevenZip.err;
    EXPECT_TRUE(sevenZip.out == bytes) << sevenZip.out.size() << " bytes from 7-Zip";

    if (f.rule == 0) {
      const bwtest::CommandResult istat = bwtest::RunCommand({"istat", *sImage, std::to_string(item.cnid)});
      ASSERT_EQ(istat.exitCode, 0) << istat.err;
      for (const bwtest::Resource& resource : Resources()) {
        const std::string id = "ID: " + std::to_string(resource.id);
        EXPECT_NE(istat.out.find(id), std::string::npos) << id << " in\n" << istat.out;
        if (!resource.name.empty()) {
          EXPECT_NE(istat.out.find(resource.name), std::string::npos) << istat.out;
        }
      }
    }
  }
}

}  // namespace
