// The folder stages over whole volumes: on intact volumes (Mac-made images, hfsfixture volumes
// with deep folders and hard links) every folder comes back with its CNID and path and nothing
// is reported; with a folder's or the root's record destroyed, the folder is made again from
// its thread in its place and reported as such, and nothing is lost or misplaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "DamageTool.h"
#include "Fixtures.h"
#include "FolderStageSupport.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

using namespace buildertest;
using namespace foldertest;

namespace {

using Stage = DirectoryBuilderClass::Stage;

class FolderWholeVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
  }

  // A volume filled by hfsfixture: a folder chain deeper than the orphan descent limit, a
  // hard-link group, and a few ordinary folders and files.
  std::string PopulatedVolume(const std::string& name, bwtest::VolumeKind kind) {
    const std::string image = dir / (name + ".img");
    bwtest::MakeVolume(image, {.kind = kind, .sizeBytes = 24ull << 20});
    const std::string tree = dir / (name + "-tree");
    mkdir(tree.c_str(), 0755);
    std::string deep = tree;
    for (int level = 0; level < 210; ++level) {
      deep += "/d";
      mkdir(deep.c_str(), 0755);
    }
    std::ofstream(deep + "/bottom.txt") << "bottom";
    for (const char* folder : {"/Documents", "/Documents/Letters", "/Pictures", "/.hidden"})
      mkdir((tree + folder).c_str(), 0755);
    std::ofstream(tree + "/Documents/Letters/one.txt") << "one";
    std::ofstream(tree + "/Pictures/shared.bin") << std::string(10000, 's');
    EXPECT_EQ(link((tree + "/Pictures/shared.bin").c_str(), (tree + "/Documents/shared.bin").c_str()), 0);
    const bwtest::CommandResult populate = bwtest::RunHfsFixture({"populate", image, tree});
    EXPECT_EQ(populate.exitCode, 0) << populate.err;
    return image;
  }

  bwtest::TempDir dir;
  UTCTimeZone utc;  // the root's date is judged against the header's local date
};

// hfsfixture populate gives the root its host folder's date rather than the volume's creation
// date; that date is put right and reported as a volume item, the only report expected.
std::string WithoutRootDateReport(std::string sent) {
  const std::string rootDate = "start 12245; disk; end";
  if (sent.rfind(rootDate, 0) == 0) sent.erase(0, rootDate.size() + (sent.size() > rootDate.size() ? 2 : 0));
  return sent;
}

TEST_F(FolderWholeVolumeTest, IntactVolumesKeepEveryFolder) {
  struct Case {
    std::string what, image;
    bool hfsPlus = true;
  };
  std::vector<Case> cases = {{"populated", PopulatedVolume("plain", bwtest::VolumeKind::Plain)},
                             {"populated case-sensitive", PopulatedVolume("hfsx", bwtest::VolumeKind::CaseSensitive)}};
  for (const bwtest::MacImage& mac : bwtest::MacMadeImages()) cases.push_back({mac.name, bwtest::UnpackImage(mac, dir)});
  ASSERT_GT(cases.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScavengedImage s;
    ASSERT_NO_FATAL_FAILURE(ScavengeImage(c.image, &s));
    const bool hfsPlus = LoadU16(s.header.bytes) != mdb::kHFSSignature;
    DirectoryBuilderClass b;
    RecordingSink sink;
    // The working catalog as the file and attribute stages leave it, before the final passes.
    b.StopBuildAfter(Stage::AddAttributes);
    EXPECT_EQ(BuildScavenged(b, s), kNoErr);
    EXPECT_EQ(b.FailedStage(), 0);
    ExpectSameFolders(b, c.image, hfsPlus,
                      LoadU32(s.header.bytes + (hfsPlus ? vhdr::kNextCatalogID : mdb::kNxtCNID)));
    EXPECT_EQ(s.results.mCatalogFolderRecords->Count() + s.results.mSalvagedCatalogFolderRecords->Count(), 0u);
    // A file whose name's characters its stored text-encoding hint cannot hold (names written
    // with the Roman hint by other systems) gets a hint that can, reported as item 11070.
    std::vector<std::string> lines;
    for (size_t i = 0; i < sink.lines.size(); ++i) {
      if (sink.lines[i] == "start 11070" && i + 2 < sink.lines.size() && sink.lines[i + 1].rfind("file ", 0) == 0) {
        i += 2;
        continue;
      }
      lines.push_back(sink.lines[i]);
    }
    EXPECT_EQ(WithoutRootDateReport(Joined(lines)), "");
    EXPECT_EQ(b.StateForTests().mMissingFolderNumber, 1u);
    if (c.what.rfind("populated", 0) == 0) {
      // The volume's own hard-link folder keeps its CNID.
      EXPECT_GE(b.StateForTests().mFileLinkFolderID, 16u);
      EXPECT_EQ(b.StateForTests().mDirLinkFolderID, 13u);
    }
  }
}

TEST_F(FolderWholeVolumeTest, AFolderWhoseRecordIsDestroyedIsMadeAgainFromItsThread) {
  const std::string pristine = PopulatedVolume("pristine", bwtest::VolumeKind::Plain);
  for (const std::string kind : {"destroy-folder-record", "destroy-root-folder"}) {
    SCOPED_TRACE(kind);
    const std::string image = dir / (kind + ".img");
    {
      std::ifstream in(pristine, std::ios::binary);
      std::ofstream out(image, std::ios::binary);
      out << in.rdbuf();
      ASSERT_TRUE(out.good());
    }
    const bwtest::DamageReport report = bwtest::DamageImage(image, kind);
    ASSERT_EQ(report.exitCode, 0) << report.err;
    const std::set<uint32_t> destroyed = report.DestroyedItems();
    ASSERT_EQ(destroyed.size(), 1u);
    const uint32_t cnid = *destroyed.begin();
    ScavengedImage s;
    ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &s));
    DirectoryBuilderClass b;
    RecordingSink sink;
    b.StopBuildAfter(Stage::AddAttributes);
    EXPECT_EQ(BuildScavenged(b, s), kNoErr);
    EXPECT_EQ(b.FailedStage(), 0);
    // Everything is where the intact volume had it.
    ExpectSameFolders(b, pristine, true, LoadU32(s.header.bytes + vhdr::kNextCatalogID));
    const std::string madeFromThread =
        "start 12000; " + (cnid == 2 ? std::string("disk") : "folder " + std::to_string(cnid)) + "; end";
    // Records salvaged from the damaged node may also be reported for their flags or as a
    // second copy; the rebuilt folder is reported as made from its thread.
    EXPECT_NE(Joined(sink.lines).find(madeFromThread), std::string::npos) << Joined(sink.lines);
    EXPECT_EQ(b.StateForTests().mMissingFolderNumber, 1u);
  }
}

}  // namespace
