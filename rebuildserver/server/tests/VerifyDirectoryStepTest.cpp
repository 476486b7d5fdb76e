// The verify step on a preview mounted with bwhfsmount: the counts of files, folders and
// visible items for a table of volumes (folders whose names begin with '.', the special
// folders, a directory hard link met twice with and without the link set), the write-back
// answers of a full volume, and a step without a mounted preview.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "DirLinkVolumes.h"
#include "MountSupport.h"
#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"
#include "WriteBackSupport.h"
#include "protocol/ServerStatusCodes.h"

namespace {

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

class VerifyDirectoryStepTest : public bwtest::ServerFixture {
 protected:
  void SetUp() override {
    BW_REQUIRE_HFS_MOUNT();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ServerFixture::SetUp();
  }
  // Rebuilds the image in this process, mounts it as the preview and verifies.
  VerifyDirResponse Verify(const bwtest::TempDir& dir, const std::string& image, bool os10_5) {
    server->mSessionVolumeImage = image;
    SendOneWay(kMsgRebS, StartRequest());
    RebuildProcessHandlerClass* session = server->mSessionPtr;
    EXPECT_NE(session, nullptr);
    VerifyDirResponse response{};
    if (!session) return response;
    SendOneWay(kMsgBtrR, EncodeRecord(rebuildrun::RequestForImage("", image)));
    ServerMessage result;
    RebuildBTreesResponse built{};
    EXPECT_TRUE(link->WaitForMessage(kMsgBtrD, 120, &result));
    EXPECT_TRUE(DecodeRecord(result.data, &built));
    EXPECT_EQ(built.mResult.mPrivateErr, 0) << env.Log();
    bwtest::HFSMount mount(image, dir);
    EXPECT_TRUE(mount.Mounted()) << mount.Result().err;
    session->mPreviewDeviceName = mount.Loop().Name();
    session->mPreviewMountFolder = mount.Point();
    VerifyDirRequest request{};
    SetRecordText(request.mDeviceName, mount.Loop().Name().c_str());
    request.mGranularity = 1;
    request.mIsOS10_5OrLater = os10_5 ? 1 : 0;
    SendOneWay(kMsgDrVy, EncodeRecord(request));
    EXPECT_TRUE(link->WaitForMessage(kMsgVyDn, 60, &result));
    EXPECT_TRUE(DecodeRecord(result.data, &response));
    SendOneWay(kMsgRebF);
    return response;
  }
};

struct CountCase {
  const char* what;
  std::function<void(const std::string&)> fill;
  bool os10_5;
  uint32_t files, folders, visible;
};

TEST_F(VerifyDirectoryStepTest, ThePreviewIsCountedAsTheUserSeesIt) {
  const CountCase cases[] = {
      {"a .Spotlight-V100 of 10 files and a folder of 3",
       [](const std::string& root) {
         MakeFolder(root + "/.Spotlight-V100");
         for (int i = 0; i < 10; ++i) WriteText(root + "/.Spotlight-V100/store" + std::to_string(i), "s");
         MakeFolder(root + "/Docs");
         for (int i = 0; i < 3; ++i) WriteText(root + "/Docs/file" + std::to_string(i), "d");
       },
       true, 13, 2, 4},
      {"special folders are not visible, their contents are",
       [](const std::string& root) {
         MakeFolder(root + "/Trash");
         WriteText(root + "/Trash/thrown", "t");
         MakeFolder(root + "/Temporary Items");
         MakeFolder(root + "/Desktop Folder");
         WriteText(root + "/Desktop Folder/note", "n");
         MakeFolder(root + "/Plain");
       },
       true, 2, 4, 3},
      {"names beginning with a dot are not visible, nor their folders' direct contents",
       [](const std::string& root) {
         MakeFolder(root + "/.hidden");
         MakeFolder(root + "/.hidden/inner");
         WriteText(root + "/.hidden/inner/deep", "d");
         WriteText(root + "/.hidden/direct", "d");
         WriteText(root + "/.dotfile", "d");
         WriteText(root + "/shown", "s");
       },
       true, 4, 2, 2},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir dir;
    const std::string image = rebuildrun::PopulatedImage(dir, bwtest::VolumeKind::Plain, 0, c.fill);
    const VerifyDirResponse response = Verify(dir, image, c.os10_5);
    EXPECT_EQ(response.mResult.mPrivateErr, 0) << env.Log();
    EXPECT_EQ(response.mFileCount, c.files);
    EXPECT_EQ(response.mFolderCount, c.folders);
    EXPECT_EQ(response.mNumVisibleItems, c.visible);
    EXPECT_EQ(response.mCanReplaceDirectory, 1);
    EXPECT_EQ(response.mCanDoSafeCopy, 1);
  }
}

TEST_F(VerifyDirectoryStepTest, ADirectoryHardLinkMetTwiceIsEnteredOnce) {
  for (bool os10_5 : {true, false}) {
    SCOPED_TRACE(os10_5);
    bwtest::TempDir dir;
    bwtest::LinkedItems items;
    const std::string image = bwtest::MakeLinkedVolume(dir, 2, &items);
    bwtest::TempDir mountDir;
    const VerifyDirResponse response = Verify(mountDir, image, os10_5);
    EXPECT_EQ(response.mResult.mPrivateErr, 0) << env.Log();
    // "Other", the two files of the linked folder once; the folder once, or once for each
    // link where links are not told apart.
    EXPECT_EQ(response.mFileCount, 3u);
    EXPECT_EQ(response.mFolderCount, os10_5 ? 1u : 2u);
    EXPECT_EQ(response.mNumVisibleItems, os10_5 ? 4u : 5u);
  }
}

TEST_F(VerifyDirectoryStepTest, AFullVolumeCanOnlyBeWrittenInPlace) {
  // A volume of 4096-byte blocks whose filler takes every block the other files leave.
  bwtest::TempDir dir;
  const std::string probe = dir / "probe";
  ASSERT_EQ(mkdir(probe.c_str(), 0755), 0);
  const uint32_t free =
      bwtest::ImageFreeBlocks(bwtest::MakePopulatedImage(probe, bwtest::VolumeKind::Plain, 4ull << 20, 4096, 2, 5));
  std::string image;
  for (uint32_t spare = 0; spare < 8 && free > spare && image.empty(); ++spare) {
    const std::string attempt = dir / ("full" + std::to_string(spare));
    ASSERT_EQ(mkdir(attempt.c_str(), 0755), 0);
    try {
      const std::string made =
          bwtest::MakePopulatedImage(attempt, bwtest::VolumeKind::Plain, 4ull << 20, 4096, 2, 5, 0, free - spare);
      if (bwtest::ImageFreeBlocks(made) <= 1) image = made;
    } catch (const std::exception&) {
      // no room for that filler: one block more is left
    }
  }
  ASSERT_FALSE(image.empty()) << "no full volume could be made";
  const VerifyDirResponse response = Verify(dir, image, true);
  EXPECT_EQ(response.mResult.mPrivateErr, 0) << env.Log();
  EXPECT_EQ(response.mCanDoSafeCopy, 0);
  EXPECT_EQ(response.mCanReplaceDirectory, 1);
  EXPECT_EQ(response.mCanFitOverOriginal, 1);
}

}  // namespace
