// Which file systems the kernel lists, read from a list file of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "KernelFileSystems.h"
#include "TempDir.h"

namespace bwtest {
namespace {

TEST(KernelFileSystems, OnlyAWholeListedTypeCounts) {
  TempDir dir;
  const std::string list = dir / "filesystems";
  WriteFileBytes(list, "nodev\tsysfs\nnodev\tproc\n\text4\n\thfs\nnodev\tfuse\n");
  const struct {
    const char* type;
    bool expected;
  } cases[] = {{"ext4", true}, {"hfs", true}, {"proc", true}, {"hfsplus", false}, {"ext", false},
               {"nodev", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(KernelHasFileSystem(c.type, list), c.expected) << (c.type ? c.type : "null");
  EXPECT_FALSE(KernelHasFileSystem("ext4", dir / "missing"));
}

}  // namespace
}  // namespace bwtest
