// What the device manager's database says of a probed device, read as libblkid's probe would
// give it (udevd does not run where the tests run, so its properties are given as a table).
#include <gtest/gtest.h>

#include "IORegistry.h"
#include "MediaProbe.h"

namespace {

// Each row goes through the same conversion and is compared field by field, so a new case needs
// only a new row. Failures print the row's description, since every check runs even after an
// earlier one failed.
TEST(MediaProbeDatabase, UdevPropertiesReadAsTheProbeGivesThem) {
  const struct {
    const char* what;
    std::map<std::string, std::string> properties;
    bool probed;
    // Filled by position: file system, label, the table on the device itself, the table that lists
    // it, then the entry's type, UUID and name. A whole GPT disk therefore has "gpt" third, a GPT
    // partition has it fourth.
    MediaProbeResult expected;
    // Null skips the content check for that row.
    const char* content;  // the registry's content name of the medium
  } cases[] = {
      {"GPT partition holding HFS Plus",
       {{"DEVNAME", "/dev/sdb2"}, {"ID_FS_TYPE", "hfsplus"}, {"ID_FS_LABEL", "Untitled_Plus"},
        {"ID_FS_LABEL_ENC", "Untitled\\x20Plus"}, {"ID_PART_ENTRY_SCHEME", "gpt"},
        {"ID_PART_ENTRY_TYPE", "48465300-0000-11AA-AA11-00306543ECAC"},
        {"ID_PART_ENTRY_UUID", "5D0A9E4C-1111-4A2B-9C3D-0123456789AB"}, {"ID_PART_ENTRY_NAME", "Mac\\x20HD"}},
       true,
       {"hfsplus", "Untitled Plus", "", "gpt", "48465300-0000-11aa-aa11-00306543ecac",
        "5d0a9e4c-1111-4a2b-9c3d-0123456789ab", "Mac HD"},
       "48465300-0000-11AA-AA11-00306543ECAC"},
      {"whole disk with a GUID map", {{"ID_PART_TABLE_TYPE", "gpt"}}, true, {"", "", "gpt", "", "", "", ""}, nullptr},
      {"MBR partition", {{"ID_PART_ENTRY_SCHEME", "dos"}, {"ID_PART_ENTRY_TYPE", "0x83"}, {"ID_FS_TYPE", "ext4"}},
       true, {"ext4", "", "", "dos", "0x83", "", ""}, "Linux"},
      {"unpartitioned LUKS volume", {{"ID_FS_TYPE", "crypto_LUKS"}}, true, {"crypto_LUKS", "", "", "", "", "", ""},
       nullptr},
      {"a label without its encoded form", {{"ID_FS_TYPE", "vfat"}, {"ID_FS_LABEL", "USB"}}, true,
       {"vfat", "USB", "", "", "", "", ""}, nullptr},
      {"an encoded NUL ends the label", {{"ID_FS_TYPE", "hfs"}, {"ID_FS_LABEL_ENC", "ab\\x00cd"}}, true,
       {"hfs", "ab", "", "", "", "", ""}, nullptr},
      {"a broken escape stays as it is", {{"ID_FS_TYPE", "hfs"}, {"ID_FS_LABEL_ENC", "a\\xZZ\\x4"}}, true,
       {"hfs", "a\\xZZ\\x4", "", "", "", "", ""}, nullptr},
      {"never probed", {{"DEVNAME", "/dev/sdc"}, {"ID_FS_LABEL", "stale"}}, false, {}, nullptr},
  };
  for (const auto& c : cases) {
    MediaProbeResult result;
    // A stale label makes the "never probed" row prove that the result is cleared even when the
    // answer is false.
    result.label = "left over";
    EXPECT_EQ(MediaProbeFromDeviceProperties(c.properties, &result), c.probed) << c.what;
    EXPECT_EQ(result.fileSystemType, c.expected.fileSystemType) << c.what;
    // The encoded label wins over the plain one: "Untitled\x20Plus" is expected as "Untitled
    // Plus", not "Untitled_Plus".
    EXPECT_EQ(result.label, c.expected.label) << c.what;
    EXPECT_EQ(result.partitionScheme, c.expected.partitionScheme) << c.what;
    EXPECT_EQ(result.partitionEntryScheme, c.expected.partitionEntryScheme) << c.what;
    EXPECT_EQ(result.partitionType, c.expected.partitionType) << c.what;
    EXPECT_EQ(result.partitionUUID, c.expected.partitionUUID) << c.what;
    EXPECT_EQ(result.partitionName, c.expected.partitionName) << c.what;
    if (c.content) {
      // Looked up from the converted values, so the lowercase GPT type must still lead to the
      // uppercase content name, and "dos" with "0x83" to "Linux".
      EXPECT_EQ(ContentNameForPartitionType(result.partitionEntryScheme, result.partitionType), c.content) << c.what;
    }
  }
  // Without a result to fill, the answer is false even though a file system type is present.
  EXPECT_FALSE(MediaProbeFromDeviceProperties({{"ID_FS_TYPE", "ext4"}}, nullptr));
  MediaProbeResult refused;
  // A name with a path in it is refused with EINVAL.
  EXPECT_EQ(ProbeMediaPreferringDatabase("../sda", &refused), EINVAL);
}

}  // namespace
