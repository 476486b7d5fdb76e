// Renaming an unmounted HFS Plus volume on a loop device: the name libblkid reads back, the
// volume still passing fsck.hfsplus, and the names and volumes refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "MediaProbe.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "VolumeRename.h"

namespace bwtest {
namespace {

TEST(VolumeRename, TheRootFolderTakesTheNewName) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree);
  // Sixty files of 0 to 59 bytes give the catalog records besides the root folder's own, which the
  // rename must leave consistent.
  for (int i = 0; i < 60; ++i) WriteFileBytes(tree + "/file " + std::to_string(i), std::string(i, 'x'));
  for (const bool caseSensitive : {false, true}) {
    SCOPED_TRACE(caseSensitive ? "HFSX" : "HFS Plus");
    const std::string image = dir / (caseSensitive ? "hfsx.img" : "hfsplus.img");
    VolumeSpec spec;
    spec.kind = caseSensitive ? VolumeKind::CaseSensitive : VolumeKind::Plain;
    spec.sizeBytes = 8ull << 20;
    spec.name = "Recovery HD";
    MakeVolume(image, spec);
    const CommandResult filled = RunHfsFixture({"populate", image, tree});
    ASSERT_EQ(filled.exitCode, 0) << filled.err;
    LoopDevice device(image);
    // RenameDisk and ProbeMedia take the bare device name, fsck.hfsplus the full path.
    const std::string name = device.Name();
    // Goes from 11 characters to 20, then to the same name again, then down to one, so growing,
    // unchanged and shrinking names are each tried on the same volume.
    for (const char* newName : {"Brindlewick Recovery", "Brindlewick Recovery", "A"}) {
      ASSERT_EQ(RenameDisk(name.c_str(), newName), 0) << newName;
      MediaProbeResult probe;
      // The label is read back by a separate probe, not by the code that wrote it.
      ASSERT_EQ(ProbeMedia(name.c_str(), &probe), 0);
      EXPECT_EQ(probe.label, newName);
      if (HaveProgram("fsck.hfsplus")) {
        const CommandResult checked = RunCommand({"fsck.hfsplus", "-fn", device.Path()});
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
      }
    }
    // Taken after the renames, so the comparison covers the refusals alone.
    const std::string before = ReadFileBytes(image);
    EXPECT_EQ(RenameDisk(name.c_str(), ""), 22);
    EXPECT_EQ(RenameDisk(name.c_str(), "a:b"), 22);
    // One character over the 255 that an HFS Plus name can hold.
    EXPECT_EQ(RenameDisk(name.c_str(), std::string(256, 'n').c_str()), 22);
    EXPECT_EQ(RenameDisk("../sda", "X"), 22);
    EXPECT_TRUE(ReadFileBytes(image) == before) << "a refused name changed the volume";
  }
  if (HaveProgram("mkfs.ext4")) {
    const std::string image = dir / "ext4.img";
    CreateSparseFile(image, 8ull << 20);
    ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", image}).exitCode, 0);
    LoopDevice device(image);
    // The name is acceptable here and the volume is not, which gives a status different from the
    // 22 of a refused name.
    EXPECT_EQ(RenameDisk(device.Name().c_str(), "X"), 8888);
  }
}

}  // namespace
}  // namespace bwtest
