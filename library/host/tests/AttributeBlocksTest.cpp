// The common attribute block written to a file and read back, its Finder information checked
// in disk order with the system's own getxattr; and the bounded byte copy.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "TempDir.h"
#include "host/AttributeBlocks.h"

TEST(AttributeBlocks, AFileTakesTheBlockAndGivesItBack) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  bwtest::TempDir dir;
  const std::string file = dir / "file";
  bwtest::WriteFileBytes(file, "x");
  // A trial attribute finds out whether this file system stores user attributes; without them the
  // Finder information could not be written.
  if (setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  CommonAttributeBlock block;
  ASSERT_EQ(GetCommonAttributeBlock(file.c_str(), &block, true), 0);
  EXPECT_EQ(block.length, kCommonAttributeBlockSize);
  // memcpy stores these in host byte order. On a little-endian machine the block holds "TXET", and
  // the setter has to turn it round for the disk.
  const uint32_t type = 0x54455854, creator = 0x74747874;  // 'TEXT', 'ttxt' in host order
  memcpy(block.finderInfo, &type, 4);
  memcpy(block.finderInfo + 4, &creator, 4);
  const uint16_t finderFlags = 0x4000;
  memcpy(block.finderInfo + 8, &finderFlags, 2);
  block.owner = 65534;
  block.group = 65534;
  block.accessMode = 0640;
  // The 5 nanoseconds show below whether the time is kept finer than seconds.
  block.modificationTime = {1000000000, 5};
  block.accessTime = {1000000001, 0};
  ASSERT_EQ(SetCommonAttributeBlock(file.c_str(), &block, true), 0);

  char disk[32] = {};
  ASSERT_EQ(getxattr(file.c_str(), "user.com.apple.FinderInfo", disk, sizeof disk), 32);
  // The length is given because the text ends in a NUL: the flags 0x4000 are 40 then 00 on disk.
  EXPECT_EQ(std::string(disk, 10), std::string("TEXTttxt\x40\x00", 10)) << "big-endian on disk";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);

  CommonAttributeBlock back;
  ASSERT_EQ(GetCommonAttributeBlock(file.c_str(), &back, true), 0);
  // Ten bytes cover type, creator and flags, the part set above.
  EXPECT_EQ(memcmp(back.finderInfo, block.finderInfo, 10), 0) << "host order again";
  EXPECT_EQ(back.accessMode & 07777, 0640u);

  FinderInfoReply reply;
  memcpy(reply.finderInfo, back.finderInfo, 32);
  // Clearing both flag bytes takes byte 8 of the attribute from 0x40 to 0, which shows that the
  // second write replaced the stored value.
  reply.finderInfo[8] = reply.finderInfo[9] = 0;
  ASSERT_EQ(SetFinderInfoAttribute(file.c_str(), &reply, true), 0);
  ASSERT_EQ(getxattr(file.c_str(), "user.com.apple.FinderInfo", disk, sizeof disk), 32);
  EXPECT_EQ(disk[8], 0);
  EXPECT_EQ(GetCommonAttributeBlock(nullptr, &back, true), kParamErr);
  EXPECT_EQ(SetCommonAttributeBlock(file.c_str(), nullptr, true), kParamErr);
  EXPECT_EQ(SetFinderInfoAttribute(file.c_str(), nullptr, true), kParamErr);
}

TEST(AttributeBlocks, BoundedCopyTakesTheSmallerSizeAndAddsNoTerminator) {
  const char source[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  char destination[6] = {'.', '.', '.', '.', '.', '.'};
  // Ten bytes offered, room for four: the two dots left behind show that nothing, not even a NUL,
  // is written past the limit.
  CopyBoundedBytes(source, sizeof source, destination, 4);
  EXPECT_EQ(std::string(destination, 6), "abcd..");
  // Now the source is the smaller: only a and b are rewritten, and c and d survive.
  CopyBoundedBytes(source, 2, destination, 4);
  EXPECT_EQ(std::string(destination, 6), "abcd..");
  // A null source or a zero size copies nothing.
  CopyBoundedBytes(nullptr, 2, destination, 4);
  CopyBoundedBytes(source, 0, destination, 4);
  EXPECT_EQ(std::string(destination, 6), "abcd..");
}
