// A session that code of this process puts on an image file: the steps work on that file and
// take no device from a request, while a session of the server's requests alone never opens
// an image file, whatever path a request names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "protocol/ServerStatusCodes.h"

namespace {

using bwtest::ServerFixture;

// Both helpers send a one-way request and then wait for the answering message, as a client would.
// If no answer comes in time the test fails, yet a zeroed response is still returned.
class ImageSessionTest : public ServerFixture {
 protected:
  VolumeInfoBlockResponse CheckVolume(const std::string& deviceName) {
    VolumeInfoBlockRequest request{};
    SetRecordText(request.mDeviceName, deviceName.c_str());
    request.mGranularity = 1;
    SendOneWay(kMsgVIB1, EncodeRecord(request));
    ServerCommMessage result;
    VolumeInfoBlockResponse response{};
    EXPECT_TRUE(ServerCommWaitForMessage(link.get(), kMsgVIB2, 30, &result));
    EXPECT_TRUE(DecodeRecord(result.data, &response));
    return response;
  }
  // The device name and the image go in separately: the name is what the server has to judge, the
  // image only serves to fill in the rest of the request.
  RebuildBTreesResponse RebuildOn(const std::string& deviceName, const std::string& image) {
    SendOneWay(kMsgBtrR, EncodeRecord(rebuildrun::RequestForImage(deviceName, image)));
    ServerCommMessage result;
    RebuildBTreesResponse response{};
    EXPECT_TRUE(ServerCommWaitForMessage(link.get(), kMsgBtrD, 120, &result));
    EXPECT_TRUE(DecodeRecord(result.data, &response));
    return response;
  }
};

TEST_F(ImageSessionTest, TheStepsWorkOnTheImageAndRefuseADeviceARequestNames) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const std::string image = env.dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "On Image"});
  // Set before the session is started, since the session is expected to hold the image as soon as
  // the start request is through.
  server->mSessionVolumeImage = image;
  SendOneWay(kMsgRebS, StartRequest());
  RebuildProcessHandlerClass* session = server->mSessionPtr;
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->mVolume.IsImageFile());

  // Named devices (a real kernel name among them) are refused and the volume stays the image.
  for (const std::string& named : {std::string("loop0"), std::string("sda"), image}) {
    SCOPED_TRACE(named);
    EXPECT_EQ(CheckVolume(named).mResult.mPrivateErr, kInvalidArgumentErr);
    EXPECT_EQ(RebuildOn(named, image).mResult.mPrivateErr, kInvalidArgumentErr);
    // Checked after each refusal, because a request that had replaced the volume would spoil the
    // following rounds and the steps below.
    ASSERT_TRUE(session->mVolume.IsImageFile());
    EXPECT_EQ(session->mVolume.Label(), image);
  }
  // With an empty name the same two steps run on the session's image, and they still succeed after
  // the refusals above.
  const VolumeInfoBlockResponse checked = CheckVolume("");
  EXPECT_EQ(checked.mResult.mPrivateErr, 0) << env.Log();
  EXPECT_EQ(LoadU16(checked.mVolumeHeader + vhdr::kSignature), vhdr::kHFSPlusSignature);
  const RebuildBTreesResponse built = RebuildOn("", image);
  EXPECT_EQ(built.mResult.mPrivateErr, 0) << env.Log();
  EXPECT_EQ(built.mResult.mOSErr, 0);
  // The rebuild step leaves its results on the session, so they are looked at before the finishing
  // message is sent.
  EXPECT_NE(session->mRebuiltPtr, nullptr);
  EXPECT_NE(session->mFindingsPtr, nullptr);
  EXPECT_TRUE(session->mVolume.IsImageFile());
  SendOneWay(kMsgRebF);
}

// The counterpart without mSessionVolumeImage: the image exists and is a valid volume, so the
// refusal comes from how it is named and not from what it holds.
TEST_F(ImageSessionTest, ARequestNamingAnImageFileIsRefused) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const std::string image = env.dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "On Image"});
  SendOneWay(kMsgRebS, StartRequest());
  RebuildProcessHandlerClass* session = server->mSessionPtr;
  ASSERT_NE(session, nullptr);
  // The full path, the bare file name and a path climbing out of a folder are all tried, in both
  // steps.
  for (const std::string& named : {image, std::string("volume.img"), "../../.." + image}) {
    SCOPED_TRACE(named);
    EXPECT_EQ(CheckVolume(named).mResult.mPrivateErr, kInvalidArgumentErr);
    EXPECT_EQ(RebuildOn(named, image).mResult.mPrivateErr, kInvalidArgumentErr);
    EXPECT_FALSE(session->mVolume.IsImageFile());
    // A refused name must leave no trace in the session, or a later step could pick the path up.
    EXPECT_TRUE(session->mVolumeImagePath.empty());
  }
  SendOneWay(kMsgRebF);
}

}  // namespace
