// Whole-disk details: the device text and interface kind as a table, and the records of loop
// devices (partition scheme, HFS Plus bits, disk-image marks, writability, transfer limits).
#include <gtest/gtest.h>

#include "DriveList.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "WholeDiskDetails.h"

namespace {

// Each row feeds one vendor, model and interconnect through a device list into a record. The text
// is vendor, space, model, unless the model already begins with the vendor or the two are too long
// together: 24 and 30 bytes leave the model alone. The kind follows the interconnect, but "PGP
// Disk" with an empty interconnect still counts as a disk image.
TEST(WholeDiskDetails, TheDeviceTextAndInterfaceKindComeFromVendorModelAndInterconnect) {
  const struct {
    const char* vendor;
    const char* model;
    const char* interconnect;
    const char* text;
    uint8_t kind;
  } cases[] = {
      {"Apple", "Apple SSD", "SATA", "Apple SSD", kInterfaceSATA},     // the model begins with the vendor
      {"WDC", "WD10EARS", "SATA", "WDC WD10EARS", kInterfaceSATA},
      {"Samsung", "Samsung SSD 870", "USB", "Samsung SSD 870", kInterfaceUSB},
      {"SanDisk ", "  Ultra   Fit ", "USB ", "SanDisk Ultra Fit", kInterfaceUSB},  // spaces cleaned up
      {"Seagate", "", "FireWire", "Seagate", kInterfaceFireWire},
      {"", "Virtual Disk", "File Vault Disk Image", "Virtual Disk", kInterfaceFileVaultImage},
      {"Verbatim Corporation Ltd", "Store n Go External Disk Drive", "ATA", "Store n Go External Disk Drive",
       kInterfaceATA},  // together 45 bytes or more
      {"ACME", "PGP Disk", "", "ACME PGP Disk", kInterfaceDiskImage},
      {"LSI", "RAID 5", "RAID", "LSI RAID 5", kInterfaceRAID},
      {"HL-DT-ST", "DVDRAM", "ATAPI", "HL-DT-ST DVDRAM", kInterfaceATAPI},
      {"QEMU", "HARDDISK", "SCSI", "QEMU HARDDISK", kInterfaceSCSI},
      {"", "Fusion", "FUSION", "Fusion", kInterfaceFusion},
      {"", "Loop", "Disk", "Loop", kInterfaceUnknown},
  };
  // A new list and record for each row keep one row's values from reaching the next.
  for (const auto& c : cases) {
    std::vector<DeviceInfo> list;
    AddDeviceInfo(&list, c.vendor, c.model, c.interconnect);
    DriveInfoClass record;
    SetDeviceTextAndInterface(&record, list);
    char text[128];
    record.CopyDeviceDescription(text);
    EXPECT_STREQ(text, c.text) << c.vendor << " / " << c.model;
    EXPECT_EQ(record.mInterface, c.kind) << c.vendor << " / " << c.model;
  }
  // With no device information at all the record gets a placeholder text and the unknown kind, not
  // an empty string.
  DriveInfoClass empty;
  SetDeviceTextAndInterface(&empty, {});
  char text[128];
  empty.CopyDeviceDescription(text);
  EXPECT_STREQ(text, "[unknown]");
  EXPECT_EQ(empty.mInterface, kInterfaceUnknown);
}

// InitAndAppend puts the records in a shared drive list, and ReadWholeDiskDetails is called
// without arguments. Disposing of that list after each test also ends the use of the pointers
// Record returned.
class WholeDiskRecordsTest : public ::testing::Test {
 protected:
  void TearDown() override { DisposeDriveList(); }
  // The checks are EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value.
  static DriveInfoClass* Record(const std::string& name, const char* fileSystem, uint64_t flags = 0) {
    DriveInfoClass* record = DriveInfoClass::InitAndAppend(name);
    EXPECT_TRUE(record->SetBSDName(name));
    EXPECT_TRUE(record->SetFileSystemName(fileSystem));
    record->mFlags = flags;
    return record;
  }
};

TEST_F(WholeDiskRecordsTest, LoopDeviceRecordsGetTheSchemeTheImageMarksAndTheirLimits) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("sfdisk")) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": sfdisk";
  bwtest::TempDir dir;
  const std::string gpt = dir / "gpt.img";
  // Eight mebibytes leave room for two partitions of 2 MiB and the partition tables.
  bwtest::WriteFileBytes(gpt, std::string(8 << 20, '\0'));
  // The script goes to sfdisk on its standard input: one label line, then one line for each
  // partition.
  ASSERT_EQ(bwtest::RunCommand({"sfdisk", "-q", gpt}, "label: gpt\nsize=2M\nsize=2M\n").exitCode, 0);
  // The bundle and the locked image hold the same zero bytes. They differ in file name and in how
  // they are attached, so the different marks expected below must come from those.
  const std::string bundle = dir / "home.sparsebundle";
  bwtest::WriteFileBytes(bundle, std::string(1 << 20, '\0'));
  const std::string locked = dir / "locked.img";
  bwtest::WriteFileBytes(locked, std::string(1 << 20, '\0'));
  bwtest::LoopDevice disk(gpt, {.partitions = true});
  bwtest::LoopDevice bundleDevice(bundle);
  bwtest::LoopDevice lockedDevice(locked, {.readOnly = true});

  // The records are filled in before the read because it must see what is already known: the file
  // system name, the HFS Plus flag of the second and the scheme of the read-only one.
  DriveInfoClass* first = Record(disk.PartitionName(1), "hfs");
  DriveInfoClass* second = Record(disk.PartitionName(2), "hfs", kDriveHFSPlus);  // embedded: kept
  DriveInfoClass* sparse = Record(bundleDevice.Name(), "");
  DriveInfoClass* readOnly = Record(lockedDevice.Name(), "");
  readOnly->mPartitionScheme = kSchemeMBR;  // a scheme already known is kept
  ASSERT_EQ(ReadWholeDiskDetails(), 0);

  EXPECT_EQ(first->mPartitionScheme, kSchemeGUID);
  // Both bits are masked together to tell the two cases apart: the first record began with no
  // flags and gains both, the second began with kDriveHFSPlus and must not gain the standalone
  // bit.
  EXPECT_EQ(first->mFlags & (kDriveHFSPlus | kDriveHFSPlusStandalone), kDriveHFSPlus | kDriveHFSPlusStandalone);
  EXPECT_EQ(second->mFlags & (kDriveHFSPlus | kDriveHFSPlusStandalone), kDriveHFSPlus);
  for (const DriveInfoClass* record : {first, second, readOnly}) {
    EXPECT_TRUE(record->mFlags & kDriveDiskImage) << record->BSDName();
    EXPECT_FALSE(record->mFlags & kDriveSparseBundle) << record->BSDName();
    EXPECT_EQ(record->mInterface, kInterfaceDiskImage) << record->BSDName();
    EXPECT_GE(record->mMaxReadBlockCount, 256u);
    EXPECT_LE(record->mMaxReadBlockCount, 512u);
  }
  EXPECT_TRUE(sparse->mFlags & kDriveSparseBundle);
  EXPECT_FALSE(sparse->mFlags & kDriveDiskImage);
  // An image of zeros holds no partition table, so no scheme is found.
  EXPECT_EQ(sparse->mPartitionScheme, kSchemeNone);
  EXPECT_FALSE(first->mFlags & kDriveNotWritable);
  // Being read-only shows in two places, the flags and the attributes, and both must agree.
  EXPECT_TRUE(readOnly->mFlags & kDriveNotWritable);
  EXPECT_TRUE(readOnly->mAttributes & kDriveAttributeNotWritable);
  EXPECT_EQ(readOnly->mPartitionScheme, kSchemeMBR);
  EXPECT_FALSE(first->mAttributes & kDriveAttributeEjectable);
}

}  // namespace
