// Mounting a user's volumes through the real server: 'MtVl' mounts ext4 and HFS Plus loop
// volumes under its volumes folder, 'UMtH' takes them down, the session mounts through them
// once the service is installed, and what the server must refuse.
#include <gtest/gtest.h>

#include "DiskArbitration.h"
#include "RealServerSuite.h"
#include "ServerMountService.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "protocol/ServerProtocol.h"

namespace {

class ServerMountTest : public bwtest::RealServerSuite {
 protected:
  // The device's mounts as the mount table lists them (empty when there is none).
  static std::vector<MountTableEntry> Mounts(const std::string& bsdName) {
    std::vector<MountTableEntry> mounts;
    EXPECT_EQ(FindDeviceMounts(bsdName.c_str(), &mounts), 0);
    return mounts;
  }
};

TEST_F(ServerMountTest, Ext4AndHFSPlusVolumesMountUnderTheVolumesFolderAndUnmount) {
  const struct {
    const char* what;
    std::vector<std::string> format;
  } cases[] = {
      {"ext4", {"mkfs.ext4", "-q", "-F", "-L", "Linux"}},
      {"HFS Plus", {"mkfs.hfsplus", "-v", "Mac HD"}},
  };
  for (const auto& c : cases) {
    const std::string image = Image("volume.img", 8 << 20);
    std::vector<std::string> format = c.format;
    format.push_back(image);
    Run(format);
    bwtest::LoopDevice loop(image);
    const std::string name = loop.Name();

    std::string mountPoint;
    ASSERT_EQ(RequestVolumeMount(link, name.c_str(), false, &mountPoint), 0) << c.what;
    struct Unmount {
      std::string path;
      ~Unmount() { UnmountMountPoint(path, true); }
    } cleanup{mountPoint};
    EXPECT_EQ(mountPoint.rfind(VolumesFolder() + "/", 0), 0u) << c.what << ": " << mountPoint;
    const std::vector<MountTableEntry> mounts = Mounts(name);
    ASSERT_EQ(mounts.size(), 1u) << c.what;
    EXPECT_EQ(mounts[0].target, mountPoint) << c.what;
    EXPECT_TRUE(mounts[0].noSuid) << c.what;
    EXPECT_TRUE(mounts[0].noDev) << c.what;

    // A mounted device is refused, and nothing else is mounted.
    std::string again;
    EXPECT_EQ(RequestVolumeMount(link, name.c_str(), false, &again), kBusyErr) << c.what;
    EXPECT_EQ(again, "");
    EXPECT_EQ(Mounts(name).size(), 1u) << c.what;

    // 'UMtH' refuses a mount point that is not the device's, then takes the volume down.
    EXPECT_EQ(RequestVolumeUnmount(link, name.c_str(), "/", false), kInvalidArgumentErr) << c.what;
    EXPECT_EQ(RequestVolumeUnmount(link, name.c_str(), mountPoint, false), 0) << c.what;
    EXPECT_TRUE(Mounts(name).empty()) << c.what;
  }
}

TEST_F(ServerMountTest, NamesThatAreNoDeviceAreRefused) {
  const std::string image = Image("named.img", 4 << 20);
  Run({"mkfs.ext4", "-q", "-F", image});
  bwtest::LoopDevice loop(image);
  const struct {
    std::string name;
    int32_t status;
  } cases[] = {
      {"../" + loop.Name(), kInvalidArgumentErr},
      {"mapper/" + loop.Name(), kInvalidArgumentErr},
      {"", kInvalidArgumentErr},
      {"loop-none", kInvalidArgumentErr},
      {std::string(64, 'l'), kInvalidArgumentErr},  // does not fit its field
  };
  for (const auto& c : cases) {
    std::string mountPoint;
    EXPECT_EQ(RequestVolumeMount(link, c.name.c_str(), false, &mountPoint), c.status) << c.name;
    EXPECT_EQ(mountPoint, "") << c.name;
  }
  // A request whose name fills its field with no terminator.
  MountVolumeRequest request{};
  memset(request.mDeviceName, 'l', sizeof request.mDeviceName);
  MessageBytes reply;
  ASSERT_EQ(ServerCommSendRequest(link, kMsgMtVl, EncodeRecord(request), &reply), 0);
  int32_t status = 0;
  ASSERT_TRUE(DecodeStatus(reply, &status));
  EXPECT_EQ(status, kInvalidArgumentErr);
  EXPECT_TRUE(Mounts(loop.Name()).empty());
}

TEST_F(ServerMountTest, TheSessionMountsThroughTheServerOnceInstalled) {
  const std::string image = Image("session.img", 8 << 20);
  Run({"mkfs.hfsplus", "-v", "Session", image});
  bwtest::LoopDevice loop(image);
  InstallServerMountService();
  struct Restore {
    ~Restore() { SetDiskArbMountService({}); }
  } restore;
  DiskArbClass session;
  ASSERT_EQ(session.Init(), 0);
  ASSERT_EQ(session.Mount(loop.Name().c_str(), 30), 0);
  const std::vector<MountTableEntry> mounts = Mounts(loop.Name());
  ASSERT_EQ(mounts.size(), 1u);
  struct Unmount {
    std::string path;
    ~Unmount() { UnmountMountPoint(path, true); }
  } cleanup{mounts[0].target};
  EXPECT_EQ(mounts[0].target.rfind(VolumesFolder() + "/", 0), 0u) << mounts[0].target;
  EXPECT_EQ(session.Unmount(loop.Name().c_str(), 30, false, false), 0);
  EXPECT_TRUE(Mounts(loop.Name()).empty());
  if (gDiskArb == &session) gDiskArb = nullptr;
}

TEST_F(ServerMountTest, AnotherUsersProcessIsNotServed) {
  const std::string image = Image("peer.img", 4 << 20);
  Run({"mkfs.ext4", "-q", "-F", image});
  bwtest::LoopDevice loop(image);
  MountVolumeRequest request{};
  ASSERT_TRUE(FitRecordText(request.mDeviceName, loop.Name().c_str()));
  const MessageBytes payload = EncodeRecord(request);
  EXPECT_EQ(bwtest::AnswersToAStranger(65534, kMsgMtVl, payload), 0);
  EXPECT_TRUE(Mounts(loop.Name()).empty());
}

}  // namespace
