// Indexing suppression in a catalog put together by hand: the service folders of the root
// renamed with the disabled suffix (threads following), a user's own item of a marker's name
// left alone, and the marker files made with fresh CNIDs through the file stage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuilderTestSupport.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;

namespace {

// Runs the builder's renaming step and marker step on a small HFS Plus catalog held in memory,
// then reads the catalog tree back. The fixture gives the builder new trees and a root folder;
// each test adds its own items, calls the steps and looks the items up, by parent and name or by
// CNID. Renaming has to come before the markers: one marker takes the name of a disabled folder,
// and that name must be free in the root by then.
class IndexingSuppressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vol.AttachWithTrees(b);
    InsertItem(b, true, 1, 2, u"Vol");
  }
  bool Exists(uint32_t parent, const std::u16string& name) {
    auto key = CatalogKey(true, parent, name);
    // Only the status is wanted, so every output is null. A status other than kNoErr reads as
    // absent.
    return b.StateForTests().mCatalogTree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr) == kNoErr;
  }
  std::u16string NameOf(uint32_t cnid) {
    uint8_t key[kCatalogKeyRoom] = {};
    // A fatal assertion can't be used in a function that returns a value. The key starts zeroed,
    // so a failed lookup doesn't leave the name to be read from uninitialised bytes.
    EXPECT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, cnid, key, nullptr, 0), kNoErr);
    return KeyName(key);
  }
  TestVolume vol{true, 4096, 4096};
  DirectoryBuilderClass b;
  RecordingSink sink;
};

TEST_F(IndexingSuppressionTest, TheServiceFoldersOfTheRootAreRenamedOutOfTheWay) {
  InsertItem(b, true, 2, 20, u".Spotlight-V100");
  InsertItem(b, true, 2, 21, u"Docs");
  InsertItem(b, true, 21, 22, u".DocumentRevisions-V100");  // not in the root: stays
  InsertItem(b, false, 20, 23, u"store.db");
  ASSERT_EQ(b.DisableIndexingFolders(), kNoErr);
  EXPECT_EQ(NameOf(20), u".Spotlight-V100.BK-Disabled");
  EXPECT_FALSE(Exists(2, u".Spotlight-V100"));
  // The child's key holds its parent's CNID, not the parent's name, so it is still found under 20
  // after the rename.
  EXPECT_TRUE(Exists(20, u"store.db"));
  EXPECT_EQ(NameOf(22), u".DocumentRevisions-V100");
  // Nothing to rename a second time.
  ASSERT_EQ(b.DisableIndexingFolders(), kNoErr);
  EXPECT_EQ(NameOf(20), u".Spotlight-V100.BK-Disabled");
}

TEST_F(IndexingSuppressionTest, AUsersItemOfAMarkersNameIsKeptAndNoMarkerIsMadeForIt) {
  std::vector<uint8_t> own = FileRecord(true, 20);
  StoreU32(own.data() + hfspluscat::kUserInfo, FourCC("TEXT"));
  InsertItem(b, false, 2, 20, u".metadata_never_index", own);
  // Noted before the call: the same value afterwards shows that no CNID was spent on a marker.
  const uint32_t next = b.NextCatalogID();
  ASSERT_EQ(b.CreateMarkerFile(2, 22), kNoErr);
  EXPECT_EQ(b.NextCatalogID(), next);
  uint8_t record[kCatalogRecordBufferSize] = {};
  ASSERT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, 20, nullptr, record, 0), kNoErr);
  EXPECT_EQ(LoadU32(record + hfspluscat::kUserInfo), FourCC("TEXT"));
}

TEST_F(IndexingSuppressionTest, TheMarkersAreMadeWithFreshCNIDsBesideTheDisabledFolder) {
  // CNID 16 is in use: the first marker takes 17.
  InsertItem(b, true, 2, 20, u".Spotlight-V100");
  InsertItem(b, false, 2, 16, u"taken");
  ASSERT_EQ(b.ClaimCNID(16), kNoErr);
  ASSERT_EQ(b.ClaimCNID(20), kNoErr);
  // The search for free CNIDs starts on one that is taken: 16 is passed over, and the three
  // markers get 17, 18 and 19.
  b.SetNextCatalogID(16);
  b.StateForTests().mBuildDate = 0x12345678;
  ASSERT_EQ(b.DisableIndexingFolders(), kNoErr);
  ASSERT_EQ(b.CreateSuppressionMarkers(), kNoErr);
  EXPECT_EQ(NameOf(20), u".Spotlight-V100.BK-Disabled");
  struct Marker {
    std::u16string name;
    uint32_t cnid;
  };
  for (const Marker& m : {Marker{u".metadata_never_index", 17}, Marker{u".DocumentRevisionsDisabled", 18},
                          Marker{u".Spotlight-V100", 19}}) {
    SCOPED_TRACE(std::string(m.name.begin(), m.name.end()));
    EXPECT_EQ(NameOf(m.cnid), m.name);
    uint8_t record[kCatalogRecordBufferSize] = {};
    ASSERT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, m.cnid, nullptr, record, 0), kNoErr);
    EXPECT_EQ(LoadU16(record), uint16_t(hfspluscat::kFileRecord));
    EXPECT_EQ(LoadU32(record + hfspluscat::kUserInfo), FourCC("Temp"));
    EXPECT_EQ(LoadU32(record + hfspluscat::kUserInfo + 4), FourCC("DupR"));
    // 0x81A4 is 0x8000, a regular file, with permissions 0644.
    EXPECT_EQ(LoadU16(record + hfspluscat::kFileMode), 0x81A4);
    EXPECT_EQ(LoadU32(record + hfspluscat::kOwnerID), 99u);
    EXPECT_EQ(LoadU32(record + hfspluscat::kGroupID), 99u);
    // Four dates of four bytes each lie in a row from the creation date on; the backup date after
    // them is not checked.
    for (size_t date = 0; date < 4; ++date) EXPECT_EQ(LoadU32(record + hfspluscat::kCreateDate + 4 * date), 0x12345678u);
    EXPECT_EQ(LoadU32(record + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks), 0u);
  }
  // The counter stands just past the last marker. The folder has claimed 20, so the next CNID is
  // not necessarily a free one.
  EXPECT_EQ(b.NextCatalogID(), 20u);
  // HFS has no markers.
  DirectoryBuilderClass hfs;
  TestVolume classic{false, 512, 4096};
  classic.AttachWithTrees(hfs);
  EXPECT_EQ(hfs.CreateMarkerFile(2, 23), kNoErr);
  EXPECT_EQ(hfs.DisableRootItem(24), kNoErr);
}

}  // namespace
