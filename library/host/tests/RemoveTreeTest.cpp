// Removing a tree entry by entry: files, links (never followed), nested and deep folders, the
// working folder given back on success and on failure, and a failure's errno value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "host/RemoveTree.h"
#include "TempDir.h"

namespace bwtest {
namespace {

namespace fs = std::filesystem;

// Sets or clears the inode's immutable flag; false when the file system takes none.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// Keeps the working folder of the test program and puts it back at the end.
class WorkingFolderGuard {
 public:
  WorkingFolderGuard() : mPath(fs::current_path()) {}
  ~WorkingFolderGuard() { fs::current_path(mPath); }
  const fs::path& Path() const { return mPath; }

 private:
  fs::path mPath;
};

TEST(RemoveTree, RemovesEverythingAndComesBack) {
  TempDir dir;
  WorkingFolderGuard guard;
  const std::string outside = dir / "outside";
  fs::create_directories(outside);
  WriteFileBytes(outside + "/keep", "kept");
  const std::string tree = dir / "tree";
  fs::create_directories(tree + "/a/b/c");
  WriteFileBytes(tree + "/file", "x");
  WriteFileBytes(tree + "/a/b/c/deep", "y");
  fs::create_directory_symlink(outside, tree + "/a/link-to-folder");
  fs::create_symlink(tree + "/missing", tree + "/dangling");

  fs::current_path(dir.Path());
  EXPECT_EQ(RemoveTree(tree.c_str()), kNoErr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(fs::current_path(), fs::path(dir.Path())) << "the working folder must come back";
  EXPECT_EQ(ReadFileBytes(outside + "/keep"), "kept") << "a link to a folder is removed, not followed";

  // A relative path, from a working folder of its own.
  fs::create_directories(dir / "rel/x");
  EXPECT_EQ(RemoveTree("rel"), kNoErr);
  EXPECT_FALSE(fs::exists(dir / "rel"));
  EXPECT_EQ(fs::current_path(), fs::path(dir.Path()));
}

TEST(RemoveTree, FailuresKeepTheWorkingFolderAndGiveTheirCode) {
  TempDir dir;
  WorkingFolderGuard guard;
  fs::current_path(dir.Path());
  EXPECT_EQ(RemoveTree((dir / "missing").c_str()), ENOENT);
  EXPECT_EQ(fs::current_path(), fs::path(dir.Path()));
  EXPECT_EQ(RemoveTree(nullptr), kParamErr);
  EXPECT_EQ(RemoveTree(""), kParamErr);

  // A FIFO is left where it is, so its folder cannot go.
  const std::string tree = dir / "tree";
  fs::create_directories(tree + "/inner");
  ASSERT_EQ(mkfifo((tree + "/inner/fifo").c_str(), 0600), 0);
  EXPECT_EQ(RemoveTree(tree.c_str()), ENOTEMPTY);
  EXPECT_EQ(fs::current_path(), fs::path(dir.Path()));
  EXPECT_TRUE(fs::exists(tree + "/inner/fifo"));

  // A file that cannot be removed (immutable: needs root) deep inside the tree.
  if (geteuid() != 0) return;
  const std::string locked = dir / "locked";
  fs::create_directories(locked + "/sub");
  WriteFileBytes(locked + "/sub/file", "z");
  if (!SetImmutable(locked + "/sub/file", true)) GTEST_SKIP() << "the file system takes no immutable flag";
  EXPECT_EQ(RemoveTree(locked.c_str()), EPERM);
  EXPECT_EQ(fs::current_path(), fs::path(dir.Path()));
  EXPECT_TRUE(SetImmutable(locked + "/sub/file", false));
}

TEST(RemoveTree, RemovesATreeDeeperThanAPathCanName) {
  TempDir dir;
  WorkingFolderGuard guard;
  const std::string tree = dir / "deep";
  fs::create_directory(tree);
  fs::current_path(tree);
  const std::string name(200, 'd');
  for (int level = 0; level < 30; ++level) {  // about 6000 bytes of path
    fs::create_directory(name);
    fs::current_path(name);
  }
  WriteFileBytes("bottom", "b");
  fs::current_path(dir.Path());
  EXPECT_EQ(RemoveTree(tree.c_str()), kNoErr);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(fs::current_path(), fs::path(dir.Path()));
}

}  // namespace
}  // namespace bwtest
