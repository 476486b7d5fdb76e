// Listing disks from a sysfs tree, and the names the root reader accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Subprocess.h"
#include "TempDir.h"
#include "host/SmartDiskScan.h"

namespace {

// Builds block/<name>/device below the root, as sysfs lays it out. An empty model or serialFile
// leaves that file out, which is how a disk without a serial number is made.
void MakeDisk(const bwtest::TempDir& root, const std::string& name, const std::string& model, const std::string& serialFile,
              const std::string& serial) {
  std::string device = root / ("block/" + name + "/device");
  ASSERT_EQ(system(("mkdir -p '" + device + "'").c_str()), 0);
  if (!model.empty()) bwtest::WriteFileBytes(device + "/model", model);
  if (!serialFile.empty()) bwtest::WriteFileBytes(device + "/" + serialFile, serial);
}

std::string Vpd80(const std::string& serial) {
  // The header is four bytes: the page code 0x80 in the second and the length in the last. It is
  // built from characters because a C string would end at the first zero.
  std::string page = {'\0', '\x80', '\0', char(serial.size())};
  return page + serial;
}

// Left out are sdb, which has no serial number, loop0, whose name is no disk's, and sdc, whose
// page has code 0x83 instead of 0x80. The rest come back ordered by name, with padding trimmed and
// inner runs of spaces reduced to one.
TEST(SmartDiskScanTest, ListsWholeDisksWithSerialAndModel) {
  bwtest::TempDir root;
  MakeDisk(root, "sda", "WDC WD10EZEX-08W  \n", "vpd_pg80", Vpd80("  WD-WCC6Y   4KJ  "));
  MakeDisk(root, "sdb", "No Serial Disk\n", "", "");
  MakeDisk(root, "nvme0n1", "Samsung SSD 970 EVO 500GB               \n", "serial", "S466NX0M776250H     \n");
  MakeDisk(root, "loop0", "Loop\n", "serial", "L1");
  MakeDisk(root, "sdc", "Bad Page\n", "vpd_pg80", std::string("\0\x83\0\x04" "ABCD", 8));
  // The header claims 0x0100 = 256 bytes but five follow; the serial number is what is there.
  MakeDisk(root, "sdd", "Long Page\n", "vpd_pg80", std::string("\0\x80\x01\0", 4) + "SHORT");
  std::vector<SmartDisk> disks = ScanSmartDisks(root.Path());
  // The checks below index the list, so a wrong size has to end the test here.
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].name, "nvme0n1");
  EXPECT_TRUE(disks[0].nvme);
  EXPECT_EQ(disks[0].model, "Samsung SSD 970 EVO 500GB");
  EXPECT_EQ(disks[0].serial, "S466NX0M776250H");
  EXPECT_EQ(disks[1].name, "sda");
  EXPECT_EQ(disks[1].serial, "WD-WCC6Y 4KJ");
  EXPECT_EQ(disks[1].model, "WDC WD10EZEX-08W");
  EXPECT_EQ(disks[2].name, "sdd");
  EXPECT_EQ(disks[2].serial, "SHORT");
}

TEST(SmartDiskScanTest, NamesOfWholeDisksOnly) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {{"sda", true},        {"sdzz", true},     {"nvme0n1", true}, {"nvme12n3", true}, {"sda1", false},
               {"loop0", false},     {"../sda", false},  {"sda/", false},   {"nvme0", false},   {"nvme0n1p1", false},
               {"nvme0n", false},    {"", false},        {"sd", false},     {"sdA", false},     {"vda", false},
               {"nvme1234n1", false}};
  // Partitions, an NVMe controller without a namespace and anything with a path separator are
  // refused. Digits are limited too: nvme12n3 passes, nvme1234n1 does not.
  for (const auto& c : cases) EXPECT_EQ(IsSmartDiskName(c.name), c.accepted) << c.name;
}

TEST(SmartDiskScanTest, CleaningDeviceTexts) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"  AB   CD  ", "AB CD"}, {"   ", ""}, {"A\tB", "A\tB"}, {"A\x01" "B", "A B"}, {"ABC", "ABC"}};
  // Control characters such as 0x01 become spaces before runs are reduced, but a tab is kept.
  for (const auto& c : cases) EXPECT_EQ(CleanDeviceText(c.in), c.out) << c.in;
}

// The reader checks the name itself instead of relying on its caller: a path or something like an
// option ends with status 120 and no output. An unknown command and a missing name end the same
// way.
TEST(SmartDiskScanTest, ReaderRefusesWhatIsNoWholeDisk) {
  for (const char* name : {"sda1", "loop0", "../sda", "nvme0n1p1", "-d", "/dev/sda"}) {
    bwtest::CommandResult run = bwtest::RunCommand({BW_SMART_READER, "read", name}, {}, 30);
    EXPECT_EQ(run.exitCode, 120) << name;
    EXPECT_TRUE(run.out.empty()) << name;
  }
  EXPECT_EQ(bwtest::RunCommand({BW_SMART_READER, "erase", "sda"}, {}, 30).exitCode, 120);
  EXPECT_EQ(bwtest::RunCommand({BW_SMART_READER, "read"}, {}, 30).exitCode, 120);
}

}  // namespace
