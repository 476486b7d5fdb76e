// The list of disks that report their health: this machine's (which lists none here) and a
// sysfs fixture of SATA, NVMe and serial-less disks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "SmartDeviceList.h"
#include "TempDir.h"
#include "host/SmartDiskScan.h"

namespace {

// MakeSysfs writes these strings as file contents, so numbers stay text. sectors counts units of
// 512 bytes, the factor used in the expected sizes further down.
struct FixtureDisk {
  std::string name;
  std::string serial;  // empty: the disk has none
  std::string model;
  std::string rotational;
  std::string sectors;
  std::string readOnly;
  std::string devicePath;  // the class/block link's target
};

// A sysfs tree with the files the disk scan and the list read.
void MakeSysfs(const std::string& root, const std::vector<FixtureDisk>& disks) {
  // mkdir creates one level at a time, so the root (the empty entry) comes first and /class comes
  // before /class/block.
  for (const char* folder : {"", "/block", "/class", "/class/block"}) mkdir((root + folder).c_str(), 0755);
  for (const FixtureDisk& disk : disks) {
    const std::string block = root + "/block/" + disk.name;
    mkdir(block.c_str(), 0755);
    mkdir((block + "/device").c_str(), 0755);
    mkdir((block + "/queue").c_str(), 0755);
    bwtest::WriteFileBytes(block + "/device/model", disk.model + "\n");
    // Disks whose name begins with "nvme" get the serial number as a plain text file, the others
    // as a binary page. An empty serial writes neither file, which is why sdb must not be listed.
    if (disk.name.compare(0, 4, "nvme") == 0) {
      if (!disk.serial.empty()) bwtest::WriteFileBytes(block + "/device/serial", disk.serial + "\n");
    } else if (!disk.serial.empty()) {
      // Four header bytes, the last one holding the serial's length, then the serial itself:
      // "WD-123  456 " gives 12. The braces build the string byte by byte, so its zero bytes are
      // kept; a plain C string would end at the first one.
      std::string page = {'\0', '\x80', '\0', char(disk.serial.size())};
      bwtest::WriteFileBytes(block + "/device/vpd_pg80", page + disk.serial);
    }
    bwtest::WriteFileBytes(block + "/queue/rotational", disk.rotational + "\n");
    bwtest::WriteFileBytes(block + "/size", disk.sectors + "\n");
    bwtest::WriteFileBytes(block + "/ro", disk.readOnly + "\n");
    // The target does not exist in the fixture, so the link dangles and only its text can be read.
    // A failed ASSERT here leaves MakeSysfs, not the test that called it.
    ASSERT_EQ(symlink(disk.devicePath.c_str(), (root + "/class/block/" + disk.name).c_str()), 0);
  }
}

// The test owns the list through holder, while FindSmartDevice is called without it. Setting up
// and disposing around each test keeps one test's records out of the next.
class SmartDeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override { InitSmartDeviceList(&holder); }
  void TearDown() override { DisposeSmartDeviceList(&holder); }
  std::unique_ptr<SmartDeviceList> holder;
};

TEST_F(SmartDeviceListTest, ThisMachineListsNoDiskAndNothingIsFoundBeforeOrAfterTheBuild) {
  EXPECT_EQ(FindSmartDevice("sda"), nullptr);  // no list yet
  // The expectations below hold only where the scan finds no disk, so a machine with real ones
  // skips them.
  if (!ScanSmartDisks("/sys").empty()) GTEST_SKIP() << "this machine has disks with serial numbers";
  ASSERT_EQ(BuildSmartDeviceList(&holder), 0);
  // A build that finds nothing still leaves a list: empty, but not null.
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(holder->empty());
  EXPECT_EQ(FindSmartDevice("sda"), nullptr);
  EXPECT_EQ(FindSmartDevice("nvme0n1"), nullptr);
}

TEST_F(SmartDeviceListTest, FixtureDisksBecomeRecordsAsTheDaemonKnowsThem) {
  bwtest::TempDir dir;
  const std::string sys = dir / "sys";
  MakeSysfs(sys, {
      {"sda", "WD-123  456 ", " A  B ", "1", "1953525168", "0",
       "../../devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda"},
      {"sdb", "", "No Serial", "1", "100", "0", "../../devices/pci0000:00/0000:00:1f.2/ata2/host1/block/sdb"},
      {"nvme0n1", "S4EW", "Fast SSD", "0", "2000", "1", "../../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1"},
  });
  // The callback below reads this map by reference, so a change made here later shows up in the
  // next build.
  std::map<std::string, std::string> volumes = {{"sda", "Data, Backup"}};
  SmartDeviceSources sources;
  sources.sysRoot = sys;
  // A disk missing from the map is no error: it gets the placeholder text, a count of 0 and status
  // 0.
  sources.volumeNames = [&](const std::string& disk, std::string* names, uint16_t* count) {
    auto found = volumes.find(disk);
    if (found == volumes.end()) {
      *names = kSmartNoVolumesText;
      *count = 0;
      return 0;
    }
    *names = found->second;
    *count = 2;
    return 0;
  };
  ASSERT_EQ(BuildSmartDeviceList(&holder, sources), 0);
  ASSERT_EQ(holder->size(), 2u) << "the disk without a serial number is not listed";

  struct Expected {
    const char* disk;
    const char* serial;
    const char* model;
    uint16_t kind;
    const char* type;
    const char* medium;
    uint64_t size;
    bool writable;
    const char* interconnect;
    const char* volumes;
    int32_t count;
  };
  // Sizes are sectors times 512: 2000 gives 1024000 bytes. Runs of spaces shrink to one and the
  // serial loses its trailing space, but the model keeps one, even for "Fast SSD", whose file ends
  // in a newline. A read-only value of "1" makes the disk not writable.
  const Expected rows[] = {
      {"sda", "WD-123 456", "A B ", kSmartKindSATA, "SATA Device", "Rotational", 1953525168ull * 512, true, "SATA",
       "Data, Backup", 2},
      {"nvme0n1", "S4EW", "Fast SSD ", kSmartKindNVMe, "NVMe Device", "Solid State", 2000ull * 512, false, "NVMe",
       "[Not Available]", 0},
  };
  for (const Expected& row : rows) {
    SCOPED_TRACE(row.disk);
    const SmartDeviceRecord* record = FindSmartDevice(row.disk);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->deviceClass, 1);
    EXPECT_EQ(record->smartSupported, 1);
    EXPECT_EQ(record->serialNumber, row.serial);
    EXPECT_EQ(record->modelName, row.model);
    EXPECT_EQ(record->kind, row.kind);
    EXPECT_EQ(record->typeText, row.type);
    EXPECT_EQ(record->mediumType, row.medium);
    EXPECT_EQ(record->size, row.size);
    EXPECT_EQ(record->writable, row.writable);
    EXPECT_EQ(record->interconnectText, row.interconnect);
    EXPECT_EQ(record->locationText, "Internal");
    EXPECT_EQ(record->volumeNames, row.volumes);
    EXPECT_EQ(record->volumeCount, row.count);
  }
  EXPECT_EQ(FindSmartDevice("sdb"), nullptr);
  EXPECT_EQ(FindSmartDevice("sd"), nullptr) << "names are compared whole";

  // A rebuild starts from nothing: a disk gone from sysfs leaves the list.
  volumes.clear();
  sources.sysRoot = dir / "nothing";
  // A sysfs root that does not exist counts as no disks: the build returns 0 and the earlier
  // records can no longer be found.
  ASSERT_EQ(BuildSmartDeviceList(&holder, sources), 0);
  EXPECT_TRUE(holder->empty());
  EXPECT_EQ(FindSmartDevice("sda"), nullptr);
}

TEST_F(SmartDeviceListTest, TypeTextsFollowClassKindAndSupport) {
  struct Row {
    uint8_t deviceClass;
    uint16_t kind;
    bool supported;
    const char* text;
  };
  // Class 2 gives one text whatever the kind and support. In class 1 the kind picks the text and
  // the support flag its variant. Kind 3 without support, kind 0xFF and class 3 give an empty
  // text.
  const Row rows[] = {
      {2, 7, true, "Thunderbolt Device"},
      {2, 0, false, "Thunderbolt Device"},
      {1, 0, true, "ATA Device (Master)"},
      {1, 0, false, "ATA Device (Master, does not support S.M.A.R.T.)"},
      {1, 1, true, "ATA Device (Slave)"},
      {1, 1, false, "ATA Device (Slave, does not support S.M.A.R.T.)"},
      {1, 2, true, "SATA Device"},
      {1, 2, false, "SATA (Does not support S.M.A.R.T.)"},
      {1, 3, true, "Thunderbolt via Target Disk Mode"},
      {1, 3, false, ""},
      {1, 4, true, "NVMe Device"},
      {1, 0xFF, true, ""},
      {3, 2, true, ""},
  };
  // The class is cast to int for the failure text because a uint8_t would be printed as a
  // character.
  for (const Row& row : rows)
    EXPECT_EQ(SmartDeviceTypeText(row.deviceClass, row.kind, row.supported), row.text)
        << int(row.deviceClass) << "/" << row.kind << "/" << row.supported;
}

}  // namespace
