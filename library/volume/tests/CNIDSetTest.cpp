// The ID set (membership against a reference set across many storage blocks, repeated adds,
// use before creation) and the hard-link state of folders on a real file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>

#include "volume/CNIDSet.h"
#include "host/DirectoryHardLinkInfo.h"
#include "SharedLogCapture.h"
#include "TempDir.h"

namespace bwtest {
namespace {

TEST(CNIDSet, AddingTwiceSucceedsAndAbsentIDsAreNotErrors) {
  CNIDSet set;
  ASSERT_EQ(set.Create(), kNoErr);
  bool present = true;
  EXPECT_EQ(set.Contains(16, &present), kNoErr);
  EXPECT_FALSE(present);
  EXPECT_EQ(set.Add(16), kNoErr);
  EXPECT_EQ(set.Add(16), kNoErr);
  EXPECT_EQ(set.Contains(16, &present), kNoErr);
  EXPECT_TRUE(present);
  EXPECT_EQ(set.Contains(17, &present), kNoErr);
  EXPECT_FALSE(present);

  // Created again, the set starts empty.
  ASSERT_EQ(set.Create(), kNoErr);
  EXPECT_EQ(set.Contains(16, &present), kNoErr);
  EXPECT_FALSE(present);
}

TEST(CNIDSet, RefusesUseBeforeCreation) {
  SharedLogCapture log;
  CNIDSet set;
  bool present = true;
  EXPECT_EQ(set.Add(5), kParamErr);
  EXPECT_EQ(set.Contains(5, &present), kParamErr);
  EXPECT_FALSE(present);
  ASSERT_EQ(set.Create(), kNoErr);
  EXPECT_EQ(set.Contains(5, nullptr), kParamErr);
  // Refusals are answers, not unexpected tree errors.
  EXPECT_EQ(log.Text(), "");
}

// Tens of thousands of IDs over the whole unsigned range (the extremes and the sign boundary
// included) fill many 16 KB blocks; membership must match a reference set throughout.
TEST(CNIDSet, MembershipMatchesAReferenceSet) {
  CNIDSet set;
  ASSERT_EQ(set.Create(), kNoErr);
  std::set<uint32_t> reference;
  std::mt19937 rng(1144);
  std::vector<uint32_t> ids = {0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (int i = 0; i < 40000; ++i) ids.push_back(i % 3 == 0 ? uint32_t(rng()) : uint32_t(rng() % 100000));
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(set.Add(ids[i]), kNoErr) << ids[i];
    reference.insert(ids[i]);
    if (i % 5000 == 0 || i + 1 == ids.size()) {
      for (int probe = 0; probe < 2000; ++probe) {
        const uint32_t id = probe % 2 == 0 ? ids[rng() % (i + 1)] : uint32_t(rng() % 200000);
        bool present = false;
        ASSERT_EQ(set.Contains(id, &present), kNoErr);
        ASSERT_EQ(present, reference.count(id) != 0) << id;
      }
    }
  }
  for (uint32_t id : {0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    bool present = false;
    ASSERT_EQ(set.Contains(id, &present), kNoErr);
    EXPECT_TRUE(present) << id;
  }
}

TEST(DirectoryHardLinkInfo, FoldersFilesLinksAndMissingPaths) {
  TempDir dir;
  const std::string folder = dir / "folder";
  const std::string withSubfolders = dir / "parent";
  const std::string file = dir / "file";
  const std::string link = dir / "link";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(withSubfolders.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((withSubfolders + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((withSubfolders + "/b").c_str(), 0755), 0);
  WriteFileBytes(file, "x");
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);

  // The answer follows the folder's link count as the file system reports it.
  for (const std::string& path : {folder, withSubfolders, dir.Path()}) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    bool linked = false;
    uint64_t inode = 0;
    ASSERT_EQ(GetDirectoryHardLinkInfo(path.c_str(), &linked, &inode), kNoErr);
    EXPECT_EQ(linked, st.st_nlink >= 2);
    EXPECT_EQ(inode, uint64_t(st.st_ino));
  }

  struct Case {
    const char* name;
    std::string path;
    bool withOutputs;
    StatusCode expected;
  };
  const Case cases[] = {
      {"a file", file, true, kInvalidArgumentErr},
      {"a link to a folder is not followed", link, true, kInvalidArgumentErr},
      {"a missing path", dir / "missing", true, kNoSuchEntryErr},
      {"no outputs", folder, false, kInvalidArgumentErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool linked = true;
    uint64_t inode = 7;
    EXPECT_EQ(GetDirectoryHardLinkInfo(c.path.c_str(), c.withOutputs ? &linked : nullptr,
                                       c.withOutputs ? &inode : nullptr),
              c.expected);
    if (c.withOutputs) {
      EXPECT_FALSE(linked);
      EXPECT_EQ(inode, 0u);
    }
  }
  bool linked = false;
  uint64_t inode = 0;
  EXPECT_EQ(GetDirectoryHardLinkInfo(nullptr, &linked, &inode), kInvalidArgumentErr);
}

}  // namespace
}  // namespace bwtest
