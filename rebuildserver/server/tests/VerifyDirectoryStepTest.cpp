// The verify step on a preview mounted with bwhfsmount: the counts of files, folders and
// visible items for a table of volumes (folders whose names begin with '.', the special
// folders, a directory hard link met twice with and without the link set) and for Mac-made
// volumes as The Sleuth Kit lists them, the write-back answers of a full volume, and steps that
// count nothing: an empty preview, one cancelled, and no mounted preview.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "DirLinkVolumes.h"
#include "Fixtures.h"
#include "Judges.h"
#include "MountSupport.h"
#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"
#include "RebuildServer.h"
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
  // Rebuilds the image in this process, mounts it as the preview (unless told not to) and
  // verifies; with cancel a cancel request follows the step's request before the server reads
  // either.
  VerifyDirResponse Verify(const bwtest::TempDir& dir, const std::string& image, bool os10_5, bool mountIt = true,
                           bool cancel = false) {
    server->mSessionVolumeImage = image;
    SendOneWay(kMsgRebS, StartRequest());
    RebuildProcessHandlerClass* session = server->mSessionPtr;
    EXPECT_NE(session, nullptr);
    VerifyDirResponse response{};
    if (!session) return response;
    SendOneWay(kMsgBtrR, EncodeRecord(rebuildrun::RequestForImage("", image)));
    ServerCommMessage result;
    RebuildBTreesResponse built{};
    EXPECT_TRUE(ServerCommWaitForMessage(link.get(), kMsgBtrD, 120, &result));
    EXPECT_TRUE(DecodeRecord(result.data, &built));
    EXPECT_EQ(built.mResult.mPrivateErr, 0) << env.Log();
    std::unique_ptr<bwtest::HFSMount> mount;
    VerifyDirRequest request{};
    if (mountIt) {
      mount = std::make_unique<bwtest::HFSMount>(image, dir);
      EXPECT_TRUE(mount->Mounted()) << mount->Result().err;
      session->mPreviewDeviceName = mount->Loop().Name();
      session->mPreviewMountFolder = mount->Point();
      SetRecordText(request.mDeviceName, mount->Loop().Name().c_str());
    }
    request.mGranularity = 1;
    request.mIsOS10_5OrLater = os10_5 ? 1 : 0;
    if (cancel) {
      // The cancel is read in the step's first yield, which the clock lets come at once.
      env.clock.Advance(kYieldInterval + 1);
      EXPECT_EQ(ServerCommSendRequest(link.get(), kMsgDrVy, EncodeRecord(request), nullptr), kMessagePortSuccess);
      EXPECT_EQ(ServerCommSendRequest(link.get(), kMsgCNCL, {}, nullptr), kMessagePortSuccess);
      ServerCommPump(0);
    } else {
      SendOneWay(kMsgDrVy, EncodeRecord(request));
    }
    EXPECT_TRUE(ServerCommWaitForMessage(link.get(), kMsgVyDn, 60, &result));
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

struct SeenCounts {
  uint32_t files = 0, folders = 0, visible = 0;
};

// What the verification counts of a volume, from The Sleuth Kit's listing of it: every regular
// file and folder but the special files, the private folders of hard links with what they hold
// and the journal files (none of which a mount shows), each link of a file hard link; symbolic
// links and other kinds are not counted; an item is seen by a user
// unless its name or its folder's name begins with '.', or it is one of the root's special
// folders (whose items are seen).
SeenCounts CountsFromFls(const std::vector<bwtest::FlsEntry>& entries) {
  static const std::set<std::string> specials = {"Trash", "Desktop Folder", "Temporary Items",
                                                 "TheVolumeSettingsFolder", "TheFindByContentFolder"};
  SeenCounts counts;
  for (const bwtest::FlsEntry& e : entries) {
    const std::string& path = e.path;
    if (e.deleted || path.empty() || path[0] == '$' || path.rfind("^^^^HFS+ Private Data", 0) == 0 ||
        path.rfind(".HFS+ Private Directory Data", 0) == 0 || path == ".journal" || path == ".journal_info_block")
      continue;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string parentName = parent.substr(parent.rfind('/') == std::string::npos ? 0 : parent.rfind('/') + 1);
    const bool parentSpecial = parent.find('/') == std::string::npos && specials.count(parent);
    const bool special = parent.empty() && specials.count(name);
    const bool hidden = name[0] == '.' || (!parentSpecial && !parentName.empty() && parentName[0] == '.');
    if (e.type == "d/d") ++counts.folders;
    else if (e.type == "r/r") ++counts.files;
    else continue;
    if (!hidden && !special) ++counts.visible;
  }
  return counts;
}

TEST_F(VerifyDirectoryStepTest, MacMadeVolumesCountAsTheSleuthKitListsThem) {
  for (const char* name : {"hfsp-small.img", "hfsplus_zlib.partition4.hfs", "test-disk-image-hfsp-j.partition4.hfs"}) {
    SCOPED_TRACE(name);
    bwtest::TempDir dir;
    const std::string image = bwtest::UnpackImage(bwtest::MacMadeImage(name), dir);
    const SeenCounts expected = CountsFromFls(bwtest::Fls(image));
    ASSERT_GT(expected.files, 0u);
    const VerifyDirResponse response = Verify(dir, image, true);
    EXPECT_EQ(response.mResult.mPrivateErr, 0) << env.Log();
    EXPECT_EQ(response.mFileCount, expected.files);
    EXPECT_EQ(response.mFolderCount, expected.folders);
    EXPECT_EQ(response.mNumVisibleItems, expected.visible);
  }
}

// A preview with nothing in it counts nothing and says so without an error; cancelled before
// any count came back it answers the cancel; without a mounted preview there is nothing to
// count.
TEST_F(VerifyDirectoryStepTest, AStepThatCountsNothingSaysWhy) {
  struct NothingCase {
    const char* what;
    bool mounted, cancel;
    int32_t code;
  } cases[] = {
      {"an empty preview", true, false, 0},
      {"an empty preview, cancelled", true, true, kUserCanceledErr},
      {"no mounted preview", false, false, kNoCountsErr},
  };
  for (const NothingCase& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir dir;
    const std::string image = rebuildrun::PopulatedImage(dir, bwtest::VolumeKind::Plain, 0, [](const std::string&) {});
    const VerifyDirResponse response = Verify(dir, image, true, c.mounted, c.cancel);
    EXPECT_EQ(response.mResult.mPrivateErr, c.code) << env.Log();
    EXPECT_EQ(response.mResult.mOSErr, c.code);
    EXPECT_EQ(response.mFileCount + response.mFolderCount + response.mNumVisibleItems, 0u);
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
