// The rebuilt directory the builder hands over: only after a finished build and only once; it
// holds the trees and the bitmap at the very addresses the build made them, with the
// build's counts and folders, and reads the same once its builder is gone.
#include <gtest/gtest.h>

#include <memory>

#include "RebuiltDirectory.h"
#include "WholeVolumeSupport.h"
#include "core/QFList.h"

using namespace wholevol;

namespace {

TEST(RebuiltDirectoryTest, OnlyAFinishedBuildHandsADirectoryOver) {
  {
    DirectoryBuilderClass never;
    EXPECT_EQ(never.TakeRebuiltDirectory(), nullptr);
  }
  bwtest::TempDir dir;
  const std::string image = PopulatedVolume(dir, bwtest::VolumeKind::Plain, MakePlainTree);
  for (bool stopEarly : {true, false}) {
    SCOPED_TRACE(stopEarly ? "stopped after the file records" : "whole build");
    Scavenged scavenged;
    ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &scavenged));
    ASSERT_EQ(scavenged.status, kNoErr);
    DirectoryBuilderClass builder;
    if (stopEarly) builder.StopBuildAfter(DirectoryBuilderClass::Stage::AddFileRecords);
    ASSERT_EQ(RunBuild(builder, scavenged).status, kNoErr);
    std::unique_ptr<RebuiltDirectory> rebuilt = builder.TakeRebuiltDirectory();
    EXPECT_EQ(rebuilt != nullptr, !stopEarly);
    EXPECT_EQ(builder.TakeRebuiltDirectory(), nullptr) << "a second hand-over";
  }
}

TEST(RebuiltDirectoryTest, TheDirectoryOutlivesItsBuilderWhereTheBuildMadeIt) {
  struct Case {
    const char* name;
    bwtest::VolumeKind kind;
    void (*fill)(const std::string&);
  };
  const Case cases[] = {
      {"hard links", bwtest::VolumeKind::Plain, MakeHardLinkTree},
      {"HFSX", bwtest::VolumeKind::CaseSensitive, MakePlainTree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bwtest::TempDir dir;
    const std::string image = PopulatedVolume(dir, c.kind, c.fill);
    Scavenged scavenged;
    ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &scavenged));
    ASSERT_EQ(scavenged.status, kNoErr);

    auto builder = std::make_unique<DirectoryBuilderClass>();
    ASSERT_EQ(RunBuild(*builder, scavenged).status, kNoErr);
    // What the builder held at the end of the build.
    const TreeView built = FinalView(*builder);
    ASSERT_EQ(built.listStatus, kNoErr);
    // Where each tree's first node lies.
    uint64_t contiguous = 0;
    auto firstNode = [&](const RAMBTreeClass& tree) { return tree.GetStorageAt(0, &contiguous); };
    const uint8_t* catalogStorage = firstNode(builder->StateForTests().mFinalCatalogTree);
    const uint8_t* extentsStorage = firstNode(builder->StateForTests().mFinalExtentsTree);
    const uint8_t* attributesStorage = firstNode(builder->StateForTests().mFinalAttributesTree);
    const GrowableBuffer* bitmap = builder->AllocationBitmap();
    const uint64_t fileInodes = builder->StateForTests().mFileInodeCount;
    const uint64_t fileHardLinks = builder->StateForTests().mFileHardLinkCount;
    const uint32_t rescued = builder->StateForTests().mRescuedItemsID;
    const uint32_t fileLinks = builder->StateForTests().mFileLinkFolderID;
    const uint32_t dirLinks = builder->StateForTests().mDirLinkFolderID;
    const uint64_t dirLinkEntries = builder->StateForTests().mDirHardLinkList ? builder->StateForTests().mDirHardLinkList->Count() : 0;
    ASSERT_NE(catalogStorage, nullptr);
    ASSERT_NE(extentsStorage, nullptr);
    ASSERT_NE(attributesStorage, nullptr);
    ASSERT_NE(bitmap, nullptr);

    std::unique_ptr<RebuiltDirectory> rebuilt = builder->TakeRebuiltDirectory();
    ASSERT_NE(rebuilt, nullptr);
    builder.reset();

    // Nothing moved: the same storage, the same bitmap, the header the build was given.
    EXPECT_EQ(firstNode(rebuilt->CatalogTree()), catalogStorage);
    EXPECT_EQ(firstNode(rebuilt->ExtentsTree()), extentsStorage);
    ASSERT_NE(rebuilt->AttributesTree(), nullptr);
    EXPECT_EQ(firstNode(*rebuilt->AttributesTree()), attributesStorage);
    EXPECT_EQ(rebuilt->AllocationBitmap(), bitmap);
    EXPECT_EQ(rebuilt->VolumeHeader(), scavenged.header.bytes);
    EXPECT_TRUE(rebuilt->IsHFSPlus());
    EXPECT_TRUE(rebuilt->HasAttributesTree());

    // The counts and folders of the build.
    EXPECT_EQ(rebuilt->Counts().fileInodes, fileInodes);
    EXPECT_EQ(rebuilt->Counts().fileHardLinks, fileHardLinks);
    EXPECT_EQ(rebuilt->Counts().dirHardLinkEntries, dirLinkEntries);
    EXPECT_EQ(rebuilt->Counts().missingFolders, 0u);
    EXPECT_EQ(rebuilt->RescuedItemsID(), rescued);
    EXPECT_EQ(rebuilt->FileLinkFolderID(), fileLinks);
    EXPECT_EQ(rebuilt->DirLinkFolderID(), dirLinks);
    EXPECT_FALSE(rebuilt->SevereAllocationDamage());
    EXPECT_FALSE(rebuilt->BuildIOErrors());
    EXPECT_EQ(rebuilt->CatalogComparesBinary(), c.kind == bwtest::VolumeKind::CaseSensitive);
    if (c.fill == MakeHardLinkTree) {
      EXPECT_GT(fileInodes, 0u);
      EXPECT_NE(fileLinks, 0u);
    }
    // The trees' sizes in memory at the end of the build: whole nodes of 512 bytes or more.
    const RebuiltDirectory::TreeBytes& bytes = rebuilt->BuiltTreeBytes();
    for (uint64_t size : {bytes.catalog, bytes.extents, bytes.attributes}) {
      EXPECT_GT(size, 0u);
      EXPECT_EQ(size % 512, 0u);
    }

    // The trees read as they did before the builder went.
    const TreeView after = FinalView(*rebuilt);
    ASSERT_EQ(after.listStatus, kNoErr);
    ASSERT_EQ(after.forkStatus, kNoErr);
    EXPECT_EQ(after.listing.lines, built.listing.lines);
    EXPECT_EQ(after.forks, built.forks);
    EXPECT_EQ(after.hints, built.hints);
  }
}

}  // namespace
