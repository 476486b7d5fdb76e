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
#include "btree/LeafRecordWalk.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace {

struct FinalTreesCase {
  std::string name;
  std::function<std::string(const bwtest::TempDir& dir)> make;
  // What more the final trees must hold, given the final listing.
  std::function<void(RebuiltDirectory&, const bwtest::CatalogListing&)> more;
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

// The CNID of the item at path in a listing, 0 when it is not there.
uint32_t CNIDOf(const bwtest::CatalogListing& listing, const std::string& path) {
  for (const std::string& line : listing.lines) {
    const size_t tab = line.rfind('\t');
    if (tab != std::string::npos && line.compare(tab + 1, std::string::npos, path) == 0)
      return uint32_t(std::stoul(line.substr(line.find('\t') + 1)));
  }
  return 0;
}

uint16_t RecordFlags(RebuiltDirectory& rebuilt, uint32_t cnid) {
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize];
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  EXPECT_EQ(GetCatalogRecordByID(rebuilt.ForWriteBack().catalog, true, cnid, key, record, 0), kNoErr) << cnid;
  return LoadU16(record + hfspluscat::kFlags);
}

// Every attribute of the attribute tree is in the final attributes tree (twenty notes, a large
// one, three access control lists, well formed all), and the owners say they have attributes
// and, with a list, security information.
void AttributesKept(RebuiltDirectory& rebuilt, const bwtest::CatalogListing& listing) {
  constexpr uint32_t kInlineData = 0x10, kForkData = 0x20;
  constexpr uint16_t kHasAttributes = 0x04, kHasSecurity = 0x08;
  LeafRecordWalk walk(rebuilt.ForWriteBack().attributes);
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
  alignas(4) uint8_t record[512];
  uint16_t size = 0;
  int attributes = 0;
  for (StatusCode err = walk.First(key, record, sizeof record, &size); err == kNoErr;
       err = walk.Next(key, record, sizeof record, &size)) {
    const uint32_t type = LoadU32(record);
    if (type == kInlineData || type == kForkData) ++attributes;
  }
  EXPECT_EQ(attributes, 24);
  for (const char* path : {"/folder 0/file 2", "/folder 1", "/folder 1/file 4"}) {
    SCOPED_TRACE(path);
    const uint32_t cnid = CNIDOf(listing, path);
    ASSERT_NE(cnid, 0u);
    EXPECT_EQ(RecordFlags(rebuilt, cnid) & (kHasAttributes | kHasSecurity), kHasAttributes | kHasSecurity);
  }
  const uint32_t noted = CNIDOf(listing, "/folder 2/file 3");
  ASSERT_NE(noted, 0u);
  EXPECT_EQ(RecordFlags(rebuilt, noted) & (kHasAttributes | kHasSecurity), kHasAttributes);
}

std::vector<FinalTreesCase> Cases() {
  std::vector<FinalTreesCase> cases = {
      {"Populated", Populated(bwtest::VolumeKind::Plain, 0, FoldersOfFiles), nullptr},
      {"Journaled", Populated(bwtest::VolumeKind::Journaled, 0, FoldersOfFiles), nullptr},
      {"HFSX", Populated(bwtest::VolumeKind::CaseSensitive, 0, FoldersOfFiles), nullptr},
      {"Fragmented", Populated(bwtest::VolumeKind::Plain, 1, FoldersOfFiles), nullptr},
      {"HardLinks", Populated(bwtest::VolumeKind::Plain, 0, rebuildrun::HardLinkTree), nullptr},
      {"Attributes", Populated(bwtest::VolumeKind::Plain, 0, rebuildrun::AttributeTree), AttributesKept},
      {"ClassicHFS", ClassicVolume, nullptr},
  };
  for (const bwtest::MacImage& mac : bwtest::MacMadeImages()) {
    std::string name = "MacMade_";
    for (char ch : mac.name) name += std::isalnum(uint8_t(ch)) ? ch : '_';
    cases.push_back({name, [mac](const bwtest::TempDir& dir) { return bwtest::UnpackImage(mac, dir); }, nullptr});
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
  const RebuildBTreesResponse response = Rebuild(image, [&](RebuiltDirectory& rebuilt) {
    looked = true;
    const bwtest::CatalogListing final = rebuildrun::FinalListing(rebuilt);
    EXPECT_EQ(final.lines, original.lines);
    EXPECT_TRUE(final.problems.empty());
    EXPECT_EQ(rebuilt.Counts().overlappedFiles, 0u);
    if (GetParam().more) GetParam().more(rebuilt, final);
  });
  EXPECT_TRUE(looked);
  EXPECT_EQ(response.mLowestTrustLevel, 3);
  EXPECT_EQ(response.mRescuedItemsID, 0);
  EXPECT_EQ(response.mDamagedItemsID, 0);
}

INSTANTIATE_TEST_SUITE_P(RebuildFinalTrees, RebuildFinalTreesTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
