// The volume list of a disk's messages, from the running system's mount table and the disk's
// partitions in sysfs, on a real partitioned loop device; and the machine identity's hardware
// address from a routing table.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "LoopDevice.h"
#include "MachineIdentity.h"
#include "NotifierTestSupport.h"
#include "Subprocess.h"

using namespace notifytest;

TEST(VolumeList, NamesEachMountedPartitionByItsMountPointInPartitionOrder) {
  BW_REQUIRE_LOOP_DEVICES();
  bwtest::TempDir dir;
  const std::string image = dir / "disk.img";
  bwtest::CreateSparseFile(image, 16 << 20);
  // Three partitions of 4 MiB take 12 of the image's 16 MiB and leave room for alignment and for
  // the GPT copies at both ends.
  ASSERT_EQ(bwtest::RunCommand({"sfdisk", "-q", image}, "label: gpt\n,4M\n,4M\n,4M\n").exitCode, 0);
  bwtest::LoopDevice loop(image, {.partitions = true});
  const NotifiedDevice disk{loop.Name(), "Model", "S1"};
  DaemonNotifier notifier(Texts);
  // With nothing mounted the list is the text table's NotAvailable entry.
  EXPECT_EQ(notifier.CopyDeviceVolumesString(disk), "none");

  // Partition 3 mounted first, partition 2 left unmounted: the list follows the partitions.
  struct Mounted {
    int partition;
    const char* folder;
  };
  std::vector<std::string> mountPoints;
  for (const Mounted& m : {Mounted{3, "Photos"}, Mounted{1, "Backup"}}) {
    const std::string device = "/dev/" + loop.PartitionName(m.partition);
    ASSERT_EQ(bwtest::RunCommand({"mkfs.ext2", "-q", device}).exitCode, 0);
    const std::string folder = dir / m.folder;
    mkdir(folder.c_str(), 0700);
    ASSERT_EQ(mount(device.c_str(), folder.c_str(), "ext2", MS_NOSUID | MS_NODEV, nullptr), 0) << strerror(errno);
    mountPoints.push_back(folder);
  }
  // Each name is the last part of a mount point, joined by the table's CommaSep. Partition 1 comes
  // before 3 although it was mounted later, and unmounted partition 2 leaves no gap.
  EXPECT_EQ(notifier.CopyDeviceVolumesString(disk), "Backup, Photos");
  // A lazy unmount detaches the folder even when something still uses it. It has to come before
  // the loop device and the temporary folder are destroyed at the end of the test.
  for (const auto& m : mountPoints) umount2(m.c_str(), MNT_DETACH);
  EXPECT_EQ(notifier.CopyDeviceVolumesString({"sdzz", "", ""}), "none");
}

// A route counts when its destination is 00000000 and its flags include 1, meaning up: 0003 is up
// with a gateway, 0002 a gateway that is down. Without such a route the status is 0 and the
// address empty; with one whose address cannot be used, the status is 7006.
TEST(MachineIdentityAddress, TakesTheDefaultRoutesInterfaceAddress) {
  struct Case {
    const char* name;
    std::string routes;
    std::string address;  // of the interface "eth7"
    int32_t status;
    std::string expected;
  };
  const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n";
  const std::vector<Case> cases = {
      {"default route", header + "eth7\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\neth7\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n",
       "0a:1b:2c:3d:4e:5f\n", 0, "0A-1B-2C-3D-4E-5F"},
      {"no default route", header + "eth7\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n", "0a:1b:2c:3d:4e:5f\n", 0, ""},
      {"default route down", header + "eth7\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\n", "0a:1b:2c:3d:4e:5f\n", 0, ""},
      {"interface name leaving the folder", header + "../../x\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n",
       "0a:1b:2c:3d:4e:5f\n", 0, ""},
      {"address unreadable", header + "eth7\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n", "", 7006, ""},
      {"address malformed", header + "eth7\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n", "0a:1b:2c:3d:4e\n", 7006, ""},
      {"garbage table", "\x01\x02\n\t\t\t\n" + std::string(300, 'x') + "\n", "0a:1b:2c:3d:4e:5f\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A small proc and sys tree replaces the machine's own, so the result does not depend on the
    // host's network.
    bwtest::TempDir root;
    mkdir((root / "proc").c_str(), 0700);
    mkdir((root / "proc/net").c_str(), 0700);
    bwtest::WriteFileBytes(root / "proc/net/route", c.routes);
    ASSERT_EQ(bwtest::RunCommand({"mkdir", "-p", root / "sys/class/net/eth7"}).exitCode, 0);
    // An empty address in the row means that the file is not created, while the interface's folder
    // still exists.
    if (!c.address.empty()) bwtest::WriteFileBytes(root / "sys/class/net/eth7/address", c.address);
    // A leftover value shows that the function clears its output in the rows that find no address,
    // too.
    std::string address = "stale";
    EXPECT_EQ(GetDefaultRouteMAC(&address, root / "sys", root / "proc"), c.status);
    EXPECT_EQ(address, c.expected);
  }
}
