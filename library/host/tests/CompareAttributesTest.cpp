// The attributes two copies of an item are compared by: any kind of item, a final link
// examined itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/AttributeLists.h"
#include "TempDir.h"

namespace bwtest {
namespace {

TEST(CompareAttributes, ReadsFilesFoldersAndLinksThemselves) {
  TempDir dir;
  const std::string file = dir / "file";
  // A size far from the link's own 4 bytes, so the two cannot be mixed up.
  WriteFileBytes(file, std::string(1000, 'x'));
  // chmod sets the mode exactly, whatever umask the test runs under.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  std::filesystem::create_symlink("file", dir / "link");
  std::filesystem::create_directory(dir / "folder");

  CompareAttributeBlock block;
  ASSERT_EQ(GetCompareAttributes(file.c_str(), &block), kNoErr);
  EXPECT_EQ(block.dataLength, 1000);
  EXPECT_EQ(block.accessMask & 0777, 0640u);
  EXPECT_EQ(block.linkCount, 1u);
  EXPECT_EQ(block.owner, geteuid());

  ASSERT_EQ(GetCompareAttributes((dir / "link").c_str(), &block), kNoErr);
  EXPECT_EQ(block.dataLength, 4) << "the link's own length (its target \"file\"), not the file's";

  // For a folder only a nonzero type is checked, since its size and link count depend on the file
  // system.
  ASSERT_EQ(GetCompareAttributes((dir / "folder").c_str(), &block), kNoErr);
  EXPECT_NE(block.objectType, 0u);

  // A missing item gives the system's errno value, while a missing argument gives
  // kInvalidArgumentErr, so a caller can tell the two apart.
  EXPECT_EQ(GetCompareAttributes((dir / "missing").c_str(), &block), ENOENT);
  EXPECT_EQ(GetCompareAttributes(nullptr, &block), kInvalidArgumentErr);
  EXPECT_EQ(GetCompareAttributes(file.c_str(), nullptr), kInvalidArgumentErr);
}

}  // namespace
}  // namespace bwtest
