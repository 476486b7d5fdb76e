// The tree walk and the tree deletion on real volumes: the HFS Plus source mounted by
// bwhfsmount, and ext4 trees with subfolders, locked files, unreadable folders and a volume
// mounted inside them.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "BrowserVolumes.h"
#include "DirectoryIterator.h"
#include "FileProbes.h"

using namespace bwtest;

namespace {

// Records every item as "level path" (path below the starting folder's parent), and stops
// after stopAfter items when that is not 0.
class Recorder : public DirectoryIteratorDelegate {
 public:
  // The key holds just the last component of the folder, not the whole path, so an item at any
  // depth is looked up as "folder/item". Two folders of the same name would share keys, which is
  // why the trees walked here use distinct names where it matters.
  bool directoryIterator(const FilePath& folder, uint64_t level, const FullFSItemAttrs& attrs, bool isDir,
                         const char* name, void*, int32_t userInfoID) override {
    std::string where = folder.lastPathComponent() + "/" + name;
    items[where] = level;
    if (isDir) folders.insert(where);
    // A set is enough: if it ends up holding one value, each call carried the same ID.
    ids.insert(userInfoID);
    if (isDir && std::string(name) == "Library") libraryFlags = FinderFlagsOf(attrs.directory.finderInfo);
    // Returning true ends the walk. The count is of distinct keys in the map, and a stopAfter of 0
    // never stops.
    return stopAfter != 0 && items.size() >= stopAfter;
  }
  std::map<std::string, uint64_t> items;
  std::set<std::string> folders;
  std::set<int32_t> ids;
  size_t stopAfter = 0;
  uint16_t libraryFlags = 0;
};

class DirectoryIteratorOnVolumes : public BrowserVolumesTest {
 protected:
  // A tree on ext4: a/b/c/d with files at each level.
  static std::string MakeExt4Tree(const std::string& name) {
    // The target volume is shared by the suite, so each test passes a name of its own; a leftover
    // tree of the same name would make the mkdir checks fail.
    const std::string root = *sTarget / name;
    std::string at = root;
    // The empty first part makes the root itself. After that the path grows by one folder per
    // turn: root, root/b, root/b/c, root/b/c/d, each with its own "file".
    for (const char* part : {"", "/b", "/c", "/d"}) {
      at += part;
      EXPECT_EQ(mkdir(at.c_str(), 0755), 0) << at;
      WriteFileBytes(at + "/file", "contents");
    }
    EXPECT_EQ(mkdir((root + "/b/sibling").c_str(), 0755), 0);
    return root;
  }
};

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a link counts as existing even when its target is gone.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST_F(DirectoryIteratorOnVolumes, WalksTheHFSMountInPreOrder) {
  const std::string point = sSource->Point();
  // Items directly in the volume's root are recorded under the mount point's own name, so their
  // expected keys start with it.
  const std::string top = FilePath(point).lastPathComponent();
  Recorder all;
  int error = 0;
  // The 0 sets no depth limit, and the first false leaves hidden items out; the second walk below
  // passes 1 and true instead. The 7 should come back in each delegate call.
  ASSERT_TRUE(DirectoryIterator::iterateDirectory(FilePath(point), 0, true, false, false, &all, nullptr, 7, &error))
      << error;
  EXPECT_EQ(all.items.count(top + "/Library"), 1u) << "Library is never hidden";
  EXPECT_TRUE(all.libraryFlags & kFinderInvisibleBit) << "and its record carries the Finder's invisible bit";
  EXPECT_EQ(all.items.count(top + "/.profile"), 0u) << "a dot file is hidden";
  EXPECT_EQ(all.items.count(top + "/Deleted Users"), 0u);
  // Indexing a missing key yields 0, so these level checks also fail when the item was not
  // reported at all.
  EXPECT_EQ(all.items[top + "/docs"], 1u);
  // Levels count from the starting folder: docs is 1, inner 2, deeper 3 and bottom 4.
  EXPECT_EQ(all.items["deeper/bottom"], 4u);
  EXPECT_EQ(all.ids, std::set<int32_t>{7});

  Recorder one;
  ASSERT_TRUE(DirectoryIterator::iterateDirectory(FilePath(point), 1, true, true, false, &one, nullptr, 0, &error));
  for (const auto& [path, level] : one.items) EXPECT_EQ(level, 1u) << path;
  EXPECT_EQ(one.items.count(top + "/.profile"), 1u) << "hidden items wanted";
  EXPECT_EQ(one.items.count("docs/inner"), 0u) << "no subfolder opened";

  Recorder first;
  first.stopAfter = 1;
  // The return value stays true although the delegate cut the walk short: a stop is not an error.
  ASSERT_TRUE(DirectoryIterator::iterateDirectory(FilePath(point), 0, true, true, false, &first, nullptr, 0, &error));
  EXPECT_EQ(first.items.size(), 1u) << "a delegate's stop ends the whole walk";

  Recorder missing;
  // Cleared first so that the ENOENT below can only come from this call.
  error = 0;
  EXPECT_FALSE(DirectoryIterator::iterateDirectory(FilePath(*sSource / "none"), 0, true, true, false, &missing,
                                                   nullptr, 0, &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(missing.items.empty());
}

TEST_F(DirectoryIteratorOnVolumes, WalksAndDeletesExt4FoldersWithSubfolders) {
  // Linux counts a folder's subfolders in its link count: none of them is a directory hard link.
  const std::string root = MakeExt4Tree("nested");
  struct stat st {};
  ASSERT_EQ(stat((root + "/b").c_str(), &st), 0);
  // An ext4 folder starts with two links and gains one for each subfolder. Here b holds c and
  // sibling, which makes 4. If this did not hold, the test would prove nothing about link counts.
  ASSERT_GT(st.st_nlink, 2u);
  Recorder walk;
  int error = 0;
  ASSERT_TRUE(DirectoryIterator::iterateDirectory(FilePath(root), 0, true, true, false, &walk, nullptr, 0, &error));
  EXPECT_EQ(walk.items["d/file"], 4u);
  EXPECT_EQ(walk.folders.count("b/sibling"), 1u);
  ASSERT_TRUE(DirectoryIterator::deleteDirectory(FilePath(root), false, &error)) << error;
  EXPECT_FALSE(Exists(root));
}

TEST_F(DirectoryIteratorOnVolumes, AFolderWhoseParentCannotBeEnteredIsNotDeletedAndSaysSo) {
  const std::string root = MakeExt4Tree("unreached");
  int error = 0;
  // Two ways for the parent to be out of reach: here a folder on the path is missing, and below a
  // regular file stands where a folder should be. The second case asks just for some error, not a
  // particular one.
  EXPECT_FALSE(DirectoryIterator::deleteDirectory(FilePath(root + "/missing/b"), false, &error));
  EXPECT_EQ(error, ENOENT);
  error = 0;
  EXPECT_FALSE(DirectoryIterator::deleteDirectory(FilePath(root + "/b/file/c"), false, &error));
  EXPECT_NE(error, 0);
  EXPECT_TRUE(Exists(root + "/b"));
  ASSERT_TRUE(DirectoryIterator::deleteDirectory(FilePath(root), false, &error)) << error;
}

TEST_F(DirectoryIteratorOnVolumes, DeletesATreeWithLockedItems) {
  const std::string root = MakeExt4Tree("locked");
  // One locked file deep in the tree and one locked empty folder. Nothing here unlocks them again,
  // so the deletion has to get past the flags by itself.
  for (const std::string& locked : {root + "/b/c/file", root + "/b/sibling"})
    ASSERT_EQ(setFileFlags(locked.c_str(), kLockFlags), 0) << locked;
  int error = 0;
  ASSERT_TRUE(DirectoryIterator::deleteDirectory(FilePath(root), false, &error)) << error;
  EXPECT_FALSE(Exists(root));
}

TEST_F(DirectoryIteratorOnVolumes, LeavesAVolumeMountedInsideTheTreeAlone) {
  const std::string root = MakeExt4Tree("holding");
  const std::string inner = root + "/b/mounted";
  ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
  // The tmpfs is a separate file system inside the ext4 tree, which gives the walk and the
  // deletion a volume boundary to respect.
  ASSERT_EQ(mount("tmpfs", inner.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0) << strerror(errno);
  WriteFileBytes(inner + "/kept", "kept");
  Recorder walk;
  int error = 0;
  EXPECT_TRUE(DirectoryIterator::iterateDirectory(FilePath(root), 0, true, true, false, &walk, nullptr, 0, &error));
  // The mount point itself is not reported either, not merely its contents, and the walk still
  // counts as a success.
  EXPECT_EQ(walk.items.count("b/mounted"), 0u);
  EXPECT_EQ(walk.items.count("mounted/kept"), 0u);
  // The deletion removes the rest and fails only at the mount point's own folder.
  EXPECT_FALSE(DirectoryIterator::deleteDirectory(FilePath(root), false, &error));
  EXPECT_TRUE(Exists(inner + "/kept"));
  EXPECT_FALSE(Exists(root + "/b/c"));
  // Once unmounted, the mount point is an ordinary empty folder again, so the second deletion can
  // finish what the first had to leave.
  ASSERT_EQ(umount2(inner.c_str(), 0), 0);
  EXPECT_TRUE(DirectoryIterator::deleteDirectory(FilePath(root), false, &error)) << error;
}

TEST_F(DirectoryIteratorOnVolumes, ReportsAnUnreadableFolderThenLeavesItOut) {
  const std::string root = MakeExt4Tree("closed");
  ASSERT_EQ(chmod((root + "/b/c").c_str(), 0311), 0);  // may be entered, not read
  ASSERT_EQ(chmod((root + "/b/sibling").c_str(), 0000), 0);
  // The walk runs as nobody in a child process; its exit status tells what it saw. Nobody
  // may pass through the suite's folder to the volume.
  ASSERT_EQ(chmod(sDir->Path().c_str(), 0711), 0);
  // The rights have to be dropped in a child because the test needs root again afterwards, and
  // root would pass the folder modes set above unhindered.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process would no longer have the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    Recorder walk;
    int error = 0;
    bool ok = DirectoryIterator::iterateDirectory(FilePath(root), 0, true, true, false, &walk, nullptr, 0, &error);
    // The child leaves through _exit with a number of its own for each broken expectation, so the
    // test framework's exit handlers do not run twice and the parent's failure message shows which
    // check failed.
    if (!ok) _exit(11);
    if (!walk.items.count("b/c") || !walk.items.count("b/sibling")) _exit(12);  // reported
    if (walk.items.count("c/file") || walk.items.count("c/d")) _exit(13);       // not entered
    if (!walk.items.count("b/file")) _exit(14);                                 // the walk went on
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int error = 0;
  // Back in the parent, which kept its rights, the closed folders are no obstacle to the deletion.
  EXPECT_TRUE(DirectoryIterator::deleteDirectory(FilePath(root), false, &error)) << error;
}
