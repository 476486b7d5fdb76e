// The name and attributes of mounted volumes, looked up by device and by mount point, with the
// header's figures read through the real server and judged against the image's own bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DiskArbitration.h"
#include "MountedVolumes.h"
#include "RealServerSuite.h"
#include "ServerMountService.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

class MountedVolumesTest : public bwtest::RealServerSuite {};

TEST_F(MountedVolumesTest, AMountedVolumeGivesItsNameAndItsHeadersFigures) {
  // A signature of 0 marks a volume without an HFS header, for which only the general figures are
  // checked. The -J option creates a journal, which the file count of 2 and attribute bit 13 below
  // depend on.
  const struct {
    const char* what;
    std::vector<std::string> format;
    const char* name;
    uint16_t signature;
  } cases[] = {
      {"HFS Plus", {"mkfs.hfsplus", "-J", "-v", "Mac HD"}, "Mac HD", vhdr::kHFSPlusSignature},
      {"ext4", {"mkfs.ext4", "-q", "-F", "-L", "Linux"}, "Linux", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Image("mounted.img", 16 << 20);
    std::vector<std::string> format = c.format;
    format.push_back(image);
    Run(format);
    // A fatal failure inside a helper returns only from that helper, so the test has to stop
    // itself before it attaches an image that was not formatted.
    if (HasFatalFailure()) return;
    bwtest::LoopDevice loop(image);
    const std::string device = loop.Name();

    // Not mounted: no name, and no failure.
    char cName[kVolumeNameCStringSize] = "left over";
    VolumeUnicodeName unicodeName;
    unicodeName.length = 9;
    std::string name = "left over";
    EXPECT_EQ(GetVolumeNameForBSDName(device.c_str(), cName, &unicodeName, &name), 0);
    EXPECT_STREQ(cName, "");
    EXPECT_EQ(unicodeName.length, 0);
    EXPECT_EQ(name, "");

    std::string mountPoint;
    ASSERT_EQ(RequestVolumeMount(link, device.c_str(), true, &mountPoint), 0);
    // Runs at the end of each turn, before loop is destroyed, so the volume is no longer mounted
    // when the next case uses the same image name.
    struct Unmount {
      std::string path;
      ~Unmount() { UnmountMountPoint(path, true); }
    } cleanup{mountPoint};

    EXPECT_EQ(GetVolumeNameForBSDName(device.c_str(), cName, &unicodeName, &name), 0);
    EXPECT_STREQ(cName, c.name);
    EXPECT_EQ(name, c.name);
    // The length must be right before the loop below uses it to index the characters.
    ASSERT_EQ(unicodeName.length, strlen(c.name));
    for (size_t i = 0; i < strlen(c.name); ++i) EXPECT_EQ(unicodeName.unicode[i], c.name[i]) << i;
    // Each output is optional; with none wanted the call still succeeds.
    EXPECT_EQ(GetVolumeNameForBSDName(device.c_str(), nullptr, nullptr, nullptr), 0);

    MountedVolumeAttributes attributes;
    // The added "/." names the same folder in another spelling, and the result must still be the
    // plain mount point.
    ASSERT_EQ(GetVolumeAttributes((mountPoint + "/.").c_str(), &attributes), 0);
    EXPECT_EQ(attributes.mountPoint, mountPoint);
    EXPECT_EQ(attributes.deviceName, device);
    EXPECT_EQ(attributes.name, c.name);
    EXPECT_TRUE(attributes.readOnly);
    EXPECT_EQ(attributes.signature, c.signature);
    EXPECT_GT(attributes.volumeSize, 0);
    // The image has 16 MiB, or 16777216 bytes, and the volume cannot be larger than that.
    EXPECT_LE(attributes.volumeSize, 16 << 20);
    EXPECT_GT(attributes.spaceFree, 0);
    EXPECT_LT(attributes.spaceFree, attributes.volumeSize);
    if (c.signature != 0) {
      // The image's own header says what the attributes must.
      const std::string bytes = bwtest::ReadFileBytes(image);
      const uint8_t* header = reinterpret_cast<const uint8_t*>(bytes.data()) + vhdr::kOffsetInVolume;
      // HFS Plus stores its header fields big-endian, so they are loaded byte by byte rather than
      // read as native integers.
      const uint32_t blockSize = LoadBE32(header + vhdr::kBlockSize);
      EXPECT_EQ(attributes.minimumAllocation, blockSize);
      // The block count is widened before the multiplication. In 32 bits, 2^20 blocks of 4096
      // bytes would already wrap to 0.
      EXPECT_EQ(attributes.volumeSize, int64_t{LoadBE32(header + vhdr::kTotalBlocks)} * blockSize);
      EXPECT_EQ(attributes.spaceFree, int64_t{LoadBE32(header + vhdr::kFreeBlocks)} * blockSize);
      EXPECT_EQ(attributes.fileCount, LoadBE32(header + vhdr::kFileCount));
      EXPECT_EQ(attributes.fileCount, 2u);  // the journal's two files
      EXPECT_EQ(attributes.folderCount, LoadBE32(header + vhdr::kFolderCount));
      EXPECT_EQ(attributes.creationDate, LoadBE32(header + vhdr::kCreateDate));
      EXPECT_NE(attributes.creationDate, 0u);
      EXPECT_NE(attributes.headerAttributes & (1u << 13), 0u);  // journaled
    } else {
      // Figures that only an HFS header supplies stay 0 for ext4.
      EXPECT_EQ(attributes.fileCount, 0u);
      EXPECT_EQ(attributes.creationDate, 0u);
    }
  }
}

TEST_F(MountedVolumesTest, MissingArgumentsAndPlacesWithoutAMountAreRefused) {
  MountedVolumeAttributes attributes;
  // A stale value, to show further down that refused calls leave the attributes cleared.
  attributes.fileCount = 7;
  EXPECT_EQ(GetVolumeAttributes(nullptr, &attributes), kParamErr);
  EXPECT_EQ(GetVolumeAttributes("/", nullptr), kParamErr);
  EXPECT_EQ(GetVolumeAttributes(dir->Path().c_str(), &attributes), kNoSuchEntryErr);  // a folder, no mount point
  EXPECT_EQ(attributes.fileCount, 0u);
  const std::string missing = *dir / "missing";
  // A path that does not exist gives the same error as an existing folder that is not a mount
  // point.
  EXPECT_EQ(GetVolumeAttributes(missing.c_str(), &attributes), kNoSuchEntryErr);

  // The name must be a plain device name. Those with slashes could lead to another path, and the
  // last one even begins like a real device.
  const struct {
    const char* name;
  } refused[] = {{nullptr}, {""}, {"../sda"}, {"no-such-device"}, {"loop0/../sda"}};
  for (const auto& r : refused) {
    std::string name = "left over";
    EXPECT_EQ(GetVolumeNameForBSDName(r.name, nullptr, nullptr, &name), kInvalidArgumentErr)
        << (r.name ? r.name : "null");
    // The name is cleared on refusal too, so a caller that ignores the status does not see an old
    // one.
    EXPECT_EQ(name, "");
  }
}

}  // namespace
