// Which media are the RAM disks of a system started from the boot disc or a Recovery system,
// on a sysfs tree of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "BootRamDisk.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// class/block/<name> a link into devices/<path>/block/<name>; a partition inside when named.
void AddBlockDevice(const std::string& sys, const std::string& devicePath, const std::string& name,
                    const std::string& partition = {}) {
  const std::string folder = sys + "/devices/" + devicePath + "/block/" + name;
  fs::create_directories(folder);
  fs::create_directories(sys + "/class/block");
  fs::create_symlink("../../devices/" + devicePath + "/block/" + name, sys + "/class/block/" + name);
  if (partition.empty()) return;
  fs::create_directories(folder + "/" + partition);
  bwtest::WriteFileBytes(folder + "/" + partition + "/partition", "1\n");
  fs::create_symlink("../../devices/" + devicePath + "/block/" + name + "/" + partition,
                     sys + "/class/block/" + partition);
}

TEST(BootRamDisk, OnlyRAMDisksOfASystemStartedFromTheBootDiscOrRecoveryAreSkipped) {
  bwtest::TempDir dir;
  const std::string sys = dir.Path();
  AddBlockDevice(sys, "virtual", "zram0");
  AddBlockDevice(sys, "virtual", "ram1", "ram1p1");
  AddBlockDevice(sys, "virtual", "loop4");
  AddBlockDevice(sys, "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", "sda1");

  const struct {
    const char* name;
    bool ramDisk;
  } cases[] = {
      {"zram0", true}, {"ram1", true}, {"ram1p1", true},  // a partition answers for its disk
      {"loop4", false}, {"sda1", false}, {"sdz", false},  // sysfs does not know sdz
      {"../zram0", false},                               // not a kernel name
  };
  for (const auto& c : cases) {
    bool ramDisk = !c.ramDisk;
    ASSERT_EQ(IsRamDiskMedium(c.name, &ramDisk, sys), 0) << c.name;
    EXPECT_EQ(ramDisk, c.ramDisk) << c.name;
    for (const bool booted : {false, true}) {
      bool skip = true;
      ASSERT_EQ(IsBootRamDisk(c.name, booted, &skip, sys), 0) << c.name;
      EXPECT_EQ(skip, booted && c.ramDisk) << c.name << " booted " << booted;
    }
  }
  bool flag = false;
  EXPECT_EQ(IsRamDiskMedium(nullptr, &flag, sys), 22);
  EXPECT_EQ(IsRamDiskMedium("zram0", nullptr, sys), 22);
  EXPECT_EQ(IsBootRamDisk("zram0", true, nullptr, sys), 22);
}

}  // namespace
