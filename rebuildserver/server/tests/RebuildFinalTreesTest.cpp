// The directory the 'BtrR' step builds, looked at in the session that holds it: on an intact
// volume of every kind (folders of files, journaled, HFSX, fragmented, file hard links,
// extended attributes and access control lists, classic HFS, every Mac-made volume) the
// final catalog lists exactly as the original volume's catalog does.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Fixtures.h"
#include "RebuildRunSupport.h"
#include "VolumeImages.h"

namespace {

struct FinalTreesCase {
  std::string name;
  std::function<std::string(const bwtest::TempDir& dir)> make;
};

void PrintTo(const FinalTreesCase& c, std::ostream* os) { *os << c.name; }

std::function<std::string(const bwtest::TempDir&)> Populated(bwtest::VolumeKind kind, unsigned fragment,
                                                             void (*fill)(const std::string&)) {
  return [=](const bwtest::TempDir& dir) { return rebuildrun::PopulatedImage(dir, kind, fragment, fill); };
}

void FoldersOfFiles(const std::string& root) { rebuildrun::FoldersOfFiles(root, false); }

std::string ClassicVolume(const bwtest::TempDir& dir) {
  const std::string image = dir / "classic.img";
  // hfsutils takes one run per item: few items keep the volume quick to make.
  std::vector<bwtest::HfsItem> items = {{"Letters", true, ""}, {"Letters:Old", true, ""}};
  for (int i = 0; i < 3; ++i) {
    items.push_back({"Letters:note " + std::to_string(i), false, std::string(size_t(i) * 900 + 10, char('a' + i))});
    items.push_back({"Letters:Old:draft " + std::to_string(i), false, std::string(size_t(i) * 300 + 3, 'd')});
  }
  bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", items);
  return image;
}

std::vector<FinalTreesCase> Cases() {
  std::vector<FinalTreesCase> cases = {
      {"Populated", Populated(bwtest::VolumeKind::Plain, 0, FoldersOfFiles)},
      {"Journaled", Populated(bwtest::VolumeKind::Journaled, 0, FoldersOfFiles)},
      {"HFSX", Populated(bwtest::VolumeKind::CaseSensitive, 0, FoldersOfFiles)},
      {"Fragmented", Populated(bwtest::VolumeKind::Plain, 1, FoldersOfFiles)},
      {"HardLinks", Populated(bwtest::VolumeKind::Plain, 0, rebuildrun::HardLinkTree)},
      {"Attributes", Populated(bwtest::VolumeKind::Plain, 0, rebuildrun::AttributeTree)},
      {"ClassicHFS", ClassicVolume},
  };
  for (const bwtest::MacImage& mac : bwtest::MacMadeImages()) {
    std::string name = "MacMade_";
    for (char ch : mac.name) name += std::isalnum(uint8_t(ch)) ? ch : '_';
    cases.push_back({name, [mac](const bwtest::TempDir& dir) { return bwtest::UnpackImage(mac, dir); }});
  }
  return cases;
}

class RebuildFinalTreesTest : public rebuildrun::InProcessRebuild,
                              public ::testing::WithParamInterface<FinalTreesCase> {};

TEST_P(RebuildFinalTreesTest, TheFinalCatalogHoldsExactlyTheOriginalItems) {
  const std::string image = GetParam().make(env.dir);
  ASSERT_FALSE(HasFailure());
  const bwtest::CatalogListing original = rebuildrun::OriginalListing(image);
  ASSERT_FALSE(original.lines.empty());
  EXPECT_FALSE(original.unreachable);
  bool looked = false;
  const RebuildBTreesResponse response = Rebuild(image, [&](DirectoryBuilderClass& builder) {
    looked = true;
    const bwtest::CatalogListing final = rebuildrun::FinalListing(builder);
    EXPECT_EQ(final.lines, original.lines);
    EXPECT_TRUE(final.problems.empty());
    EXPECT_EQ(builder.mOverlappedFileCount, 0u);
  });
  EXPECT_TRUE(looked);
  EXPECT_EQ(response.mLowestTrustLevel, 3);
  EXPECT_EQ(response.mRescuedItemsID, 0);
  EXPECT_EQ(response.mDamagedItemsID, 0);
}

INSTANTIATE_TEST_SUITE_P(RebuildFinalTrees, RebuildFinalTreesTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
