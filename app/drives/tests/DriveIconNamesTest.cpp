// Which icon-theme name a drive record is shown with, by what the record is.
#include <gtest/gtest.h>

#include "DriveIconNames.h"

namespace {

TEST(DriveIconNames, TheKindOfTheRecordChoosesTheThemeName) {
  // Several rows fit more than one kind and fix which wins: the disk image flag beats the USB bus,
  // and a network file system beats the ejectable attribute. An ejectable USB or FireWire disk
  // keeps its bus icon, while an ejectable SCSI one counts as a removable medium.
  const struct {
    const char* what;
    uint8_t interface;
    uint64_t flags;
    uint32_t attributes;
    const char* fileSystem;
    const char* icon;
  } cases[] = {
      {"internal SATA disk", kInterfaceSATA, kDriveHFSPlus, 0, "hfsplus", "drive-harddisk"},
      {"internal disk of an unknown bus", kInterfaceUnknown, 0, 0, "", "drive-harddisk"},
      {"removable SCSI medium", kInterfaceSCSI, 0, kDriveAttributeEjectable, "", "drive-removable-media"},
      {"USB disk", kInterfaceUSB, 0, kDriveAttributeEjectable, "hfsplus", "drive-harddisk-usb"},
      {"FireWire disk", kInterfaceFireWire, 0, kDriveAttributeEjectable, "", "drive-harddisk-ieee1394"},
      {"optical medium", kInterfaceATAPI, 0, kDriveAttributeEjectable, "", "media-optical"},
      {"disk image by its flag", kInterfaceUSB, kDriveDiskImage, kDriveAttributeEjectable, "", "application-x-cd-image"},
      {"sparse bundle", kInterfaceUnknown, kDriveSparseBundle, 0, "", "application-x-cd-image"},
      {"disk image by its bus", kInterfaceDiskImage, 0, 0, "", "application-x-cd-image"},
      {"encrypted home image", kInterfaceFileVaultImage, 0, 0, "", "application-x-cd-image"},
      {"network volume", kInterfaceUnknown, kDriveMounted, 0, "nfs4", "network-server"},
      {"network volume on an ejectable record", kInterfaceUnknown, 0, kDriveAttributeEjectable, "cifs",
       "network-server"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps the flags or attributes of one row from deciding the icon
    // of the next.
    DriveInfoClass record;
    record.mInterface = c.interface;
    record.mFlags = c.flags;
    record.mAttributes = c.attributes;
    ASSERT_TRUE(record.SetFileSystemName(c.fileSystem)) << c.what;
    EXPECT_STREQ(DriveIconThemeName(&record), c.icon) << c.what;
  }
  // A null record is answered with the plain disk icon, so a caller gets a usable theme name
  // without checking first.
  EXPECT_STREQ(DriveIconThemeName(nullptr), "drive-harddisk");
}

}  // namespace
