// The file path object: its component rules as one table, the working-folder lock under
// threads, and its calls by bare name on a real HFS Plus mount and an ext4 volume.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <thread>

#include "BrowserVolumes.h"
#include "DirectoryIterator.h"
#include "FilePath.h"
#include "FileProbes.h"
#include "WorkingFolder.h"

using namespace bwtest;

// Checks FilePath first as plain text, from a table of splits and joins, then through calls that
// enter folders. The working folder belongs to the whole process, so changeWorkingDirectory with
// true as its second argument takes a lock that the same thread gives back with
// unlockWorkingDirectory once its relative work is done. Where such a call fails, the tests unlock
// nothing. Most tests that move the working folder end at "/", so that it does not stay inside a
// folder or mount about to go away.
TEST(FilePathText, SplitsAndJoinsAsTheRulesSay) {
  // The optional fields tell "no path at all" (nullopt) from a path whose text is merely short:
  // the parent of the lone relative component "a" is nullopt, while the parent of "/" is "/"
  // itself.
  struct Case {
    const char* text;
    std::vector<std::string> components;
    std::optional<std::string> string;
    const char* last;
    const char* extension;
    std::optional<std::string> parent;
    std::optional<std::string> added;  // after addPathComponent("b")
  };
  // An empty component stands for a separator with nothing after it. "/a/" splits into "/", "a",
  // "", and adding "b" fills the empty place, giving "/a/b" and not "/a//b". In "a//b" the empty
  // component sits in the middle: the join gives "a/b", but removing "b" leaves "a", "" and so
  // "a/". At the front, "//a" folds to "/a".
  const Case cases[] = {
      {"/a/b", {"/", "a", "b"}, "/a/b", "b", "", "/a", "/a/b/b"},
      {"/a/", {"/", "a", ""}, "/a/", "a", "", "/", "/a/b"},
      {"//a", {"/", "a"}, "/a", "a", "", "/", "/a/b"},
      {"a//b", {"a", "", "b"}, "a/b", "b", "", "a/", "a/b/b"},
      {"/", {"/"}, "/", "/", "", "/", "/b"},
      {"", {"/"}, "/", "/", "", "/", "/b"},
      {"a", {"a"}, "a", "a", "", std::nullopt, "a/b"},
      {"/x/archive.tar.", {"/", "x", "archive.tar."}, "/x/archive.tar.", "archive.tar.", "", "/x", "/x/archive.tar./b"},
      {"/x/.profile", {"/", "x", ".profile"}, "/x/.profile", ".profile", "profile", "/x", "/x/.profile/b"},
      {"/x/photo.jpeg", {"/", "x", "photo.jpeg"}, "/x/photo.jpeg", "photo.jpeg", "jpeg", "/x", "/x/photo.jpeg/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FilePath p(c.text);
    EXPECT_EQ(p.pathComponents(), c.components);
    EXPECT_EQ(p.string(), c.string);
    EXPECT_EQ(p.lastPathComponent(), c.last);
    // The extension is whatever follows the last dot, so ".profile" answers "profile" and
    // "archive.tar." answers nothing. The pane's DisplayName has a different rule for a leading
    // dot.
    EXPECT_EQ(p.pathExtension(), c.extension);
    EXPECT_EQ(p.parent().string(), c.parent);
    // The copy is changed in place and must agree with parent(), which leaves p as it was for the
    // checks that follow.
    FilePath removed = p;
    removed.removeLastPathComponent();
    EXPECT_EQ(removed.string(), c.parent);
    FilePath added = p;
    added.addPathComponent("b");
    EXPECT_EQ(added.string(), c.added);
  }
  EXPECT_TRUE(FilePath("/a/").hasTrailingPathSeparator());
  EXPECT_EQ(FilePath("/a").stringByAppendingPathComponent("c"), "/a/c");
  EXPECT_EQ(FilePath("/a/").stringByAppendingPathComponent("c"), "/a/c");
  EXPECT_TRUE(FilePath("/a/").isEqualToFilePath(FilePath("/a/")));
  EXPECT_FALSE(FilePath("a/b").isAbsolutePath());
  // A default FilePath has no components and no string, unlike FilePath(""), which the table reads
  // as "/".
  EXPECT_FALSE(FilePath().isAbsolutePath());
  EXPECT_EQ(FilePath().string(), std::nullopt);
  // With ":" as the separator a slash is an ordinary character, so the whole text is one
  // component.
  EXPECT_EQ(FilePath("/a/b", ":").pathComponents(), std::vector<std::string>{"/a/b"});
  EXPECT_EQ(FilePath("x:y:", ":").string(), "x:y:");
}

TEST(WorkingFolderLock, ANonOwnersUnlockLeavesTheOwnersHold) {
  TempDir dir;
  ASSERT_TRUE(FilePath::changeWorkingDirectory(FilePath(dir.Path()), true, nullptr));
  // Written by the other thread while this one reads it, hence atomic.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    FilePath::unlockWorkingDirectory();  // not the owner: nothing happens
    // Blocks until the main thread unlocks. A failed assertion here only leaves the lambda, and
    // entered then stays false for the last check to find.
    ASSERT_TRUE(FilePath::changeWorkingDirectory(FilePath("/"), true, nullptr));
    entered = true;
    FilePath::unlockWorkingDirectory();
  });
  // The other thread cannot take the lock while this one holds it; it is given back below.
  for (int i = 0; i < 20; ++i) std::this_thread::yield();
  // The yields give the other thread a chance to try its unlock and reach the lock. However the
  // threads are scheduled, entered must still be false while this thread holds it.
  EXPECT_FALSE(entered.load());
  std::string here;
  ASSERT_EQ(WorkingFolderPath(4096, &here), 0);
  // Had the foreign unlock worked, the other thread could have moved the process to "/" by now.
  EXPECT_EQ(here, dir.Path());
  // Must come before the join: the other thread waits for this lock, and joining first would wait
  // for ever.
  FilePath::unlockWorkingDirectory();
  other.join();
  EXPECT_TRUE(entered.load());
  ASSERT_EQ(chdir("/"), 0);
}

TEST(WorkingFolderLock, EveryThreadLandsInItsOwnFolder) {
  TempDir dir;
  constexpr int kThreads = 1000;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(mkdir((dir / std::to_string(i)).c_str(), 0755), 0);
  // The threads only count their failures; the one check is made after they have all been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads start. The captured
    // references stay valid, since all threads are joined before the function returns.
    threads.emplace_back([&, t] {
      // A hundred threads share each of the ten folders: thread 37 and thread 137 both want folder
      // 7.
      const std::string want = dir / std::to_string(t % 10);
      if (!FilePath::changeWorkingDirectory(FilePath(want), true, nullptr)) {
        ++wrong;
        return;
      }
      std::string here;
      // Read before the unlock, because any other thread may move the working folder as soon as
      // the lock is free.
      if (WorkingFolderPath(4096, &here) != 0 || here != want) ++wrong;
      FilePath::unlockWorkingDirectory();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(chdir("/"), 0);
}

namespace {

class FilePathOnVolumes : public BrowserVolumesTest {
 protected:
  // Runs after a failed assertion too, so a test that stopped inside a volume does not keep that
  // mount busy.
  void TearDown() override { (void)chdir("/"); }
};

}  // namespace

TEST_F(FilePathOnVolumes, AsksItemsByTheirBareNames) {
  const FilePath forked(*sSource / "forked");
  const FilePath docs(*sSource / "docs");
  const FilePath pointer(*sSource / "pointer");
  int error = 0;
  EXPECT_TRUE(FilePath::fileExists(forked, &error));
  EXPECT_FALSE(FilePath::fileExists(FilePath(*sSource / "none"), &error));
  // False alone does not say why; the error tells a missing item from a failed look.
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(FilePath::isDirectory(docs, nullptr));
  // The link is judged as itself: it is a symbolic link and not a folder.
  EXPECT_FALSE(FilePath::isDirectory(pointer, nullptr));
  EXPECT_TRUE(FilePath::isSymbolicLink(pointer, nullptr));
  EXPECT_FALSE(FilePath::isAlias(forked, nullptr));
  uint64_t size = 0;
  EXPECT_TRUE(FilePath::sizeOfFileAtFilePath(forked, &size, nullptr));
  EXPECT_EQ(size, 1300u) << "data and resource fork";
  EXPECT_FALSE(FilePath::sizeOfFileAtFilePath(docs, &size, nullptr));
  // The refused call wrote 0 over the 1300 left from the file, so no stale size remains.
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(FilePath::modificationDate(forked).has_value());
  std::string created, modified;
  EXPECT_TRUE(FilePath::dateStringsForFilePath(forked, &created, &modified, nullptr));
  EXPECT_FALSE(modified.empty());

  auto names = FilePath::contentsOfDirectory(FilePath(sSource->Point()), nullptr);
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "docs"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), ".profile"), names->end());
  EXPECT_EQ(std::find(names->begin(), names->end(), "Deleted Users"), names->end());
  EXPECT_FALSE(FilePath::contentsOfDirectory(forked, nullptr)) << "not a folder";
  // The two ".." steps climb from docs/inner/deeper back to docs, and the rest goes down again to
  // the same folder. value_or turns a failed listing into an empty one, so one check covers both.
  EXPECT_FALSE(FilePath::contentsOfDirectory(FilePath(*sSource / "docs/inner/deeper/../../inner/deeper"), nullptr)
                   .value_or(std::vector<std::string>{}).empty());

  // A regular file as the last component leaves the working folder at its folder.
  EXPECT_TRUE(FilePath::changeWorkingDirectory(forked, nullptr));
  std::string here;
  ASSERT_EQ(WorkingFolderPath(4096, &here), 0);
  EXPECT_EQ(here, sSource->Point());
  // A device file answers false without an error.
  error = 0;
  EXPECT_FALSE(FilePath::changeWorkingDirectory(FilePath("/dev/null"), &error));
  EXPECT_EQ(error, 0);

  EXPECT_NE(forked.itemID(), 0u);
  uint32_t device = 0, item = 0;
  EXPECT_TRUE(forked.deviceIDAndItemID(&device, &item, nullptr));
  EXPECT_EQ(item, forked.itemID());
  EXPECT_EQ(forked.volume()->string(), sSource->Point());
  // Both start at the opposite of the expected answer, so an output the call leaves alone fails
  // the test.
  bool itemLocked = true, volumeLocked = false;
  EXPECT_TRUE(FilePath::checkLock(forked, &itemLocked, &volumeLocked, nullptr, nullptr));
  EXPECT_FALSE(itemLocked);
  EXPECT_TRUE(volumeLocked) << "a read-only mount on a read-only loop device";
  // Kept as the browser expects: a folder that cannot be entered reads as not locked.
  EXPECT_TRUE(FilePath::checkLock(FilePath(*sSource / "none/x"), &itemLocked, &volumeLocked, nullptr, &error));
  EXPECT_FALSE(itemLocked);
  // volumeLocked was true after the call before, so this shows that the output is written even
  // when the folder cannot be entered.
  EXPECT_FALSE(volumeLocked);

  uint32_t blocks = 0, blockSize = 0;
  ASSERT_TRUE(forked.blockCount(&blocks, &blockSize, nullptr));
  // Each fork is rounded up to whole blocks by itself. With 4096-byte blocks that is 1 + 1 = 2,
  // where 1300 bytes taken together would need only 1.
  EXPECT_EQ(blocks, (1000 + blockSize - 1) / blockSize + (300 + blockSize - 1) / blockSize);
  uint32_t folderBlocks = 0;
  ASSERT_TRUE(docs.blockCount(&folderBlocks, &blockSize, nullptr));
  EXPECT_EQ(folderBlocks, 6u) << "five notes and the bottom file, a block each";
}

TEST_F(FilePathOnVolumes, LocksAndUnlocksItemsOnExt4) {
  Ext4Volume& target = *sTarget;
  WriteFileBytes(target / "file", "x");
  const FilePath file(target / "file");
  EXPECT_TRUE(FilePath::unlockItem(file, nullptr)) << "nothing to unlock";
  EXPECT_TRUE(FilePath::lockItem(file, kLockFlags, nullptr));
  bool itemLocked = false, volumeLocked = true;
  uint32_t lockFlags = 0;
  EXPECT_TRUE(FilePath::checkLock(file, &itemLocked, &volumeLocked, &lockFlags, nullptr));
  EXPECT_TRUE(itemLocked);
  EXPECT_FALSE(volumeLocked);
  EXPECT_EQ(lockFlags, kLockFlags);
  // The flags have to go before the unlink below, which an immutable file refuses even to root.
  EXPECT_TRUE(FilePath::unlockItem(file, nullptr));
  EXPECT_EQ(unlink((target / "file").c_str()), 0);
  EXPECT_TRUE(FilePath::hasWritePermission(FilePath(target.Point()), false, nullptr)) << "root may write";
}

TEST(FilePathDepth, ItemsPastPathMaxAreReachedByTheirBareNames) {
  // 70 folders of 100-byte names: about 7,000 bytes, past PATH_MAX; entering takes runs of
  // components, so each call stays short.
  TempDir dir;
  std::string path = dir.Path();
  const std::string part(100, 'q');
  int fd = open(path.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  // Built one level at a time from an open descriptor, because a single call with the whole path
  // would fail with ENAMETOOLONG once it passes PATH_MAX.
  for (int level = 0; level < 70; ++level) {
    ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
    int next = openat(fd, part.c_str(), O_DIRECTORY | O_RDONLY);
    // Closed before next is checked, so a failed open does not leave the old descriptor behind.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    // Each level adds 101 bytes, so 70 levels add 7,070 to the temporary folder's own path.
    path += "/" + part;
  }
  int file = openat(fd, "end", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "deep", 4), 4);
  close(file);
  close(fd);
  ASSERT_GT(path.size(), size_t(PATH_MAX));
  int error = 0;
  EXPECT_TRUE(FilePath::isDirectory(FilePath(path), &error)) << error;
  EXPECT_TRUE(FilePath::fileExists(FilePath(path + "/end"), &error)) << error;
  uint64_t size = 0;
  EXPECT_TRUE(FilePath::sizeOfFileAtFilePath(FilePath(path + "/end"), &size, &error)) << error;
  EXPECT_EQ(size, 4u);
  EXPECT_FALSE(FilePath::fileExists(FilePath(path + "/missing"), &error));
  // A missing item at this depth must read as missing, not as a path that is too long.
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(DirectoryIterator::deleteDirectory(FilePath(dir.Path() + "/" + part), false, &error)) << error;
}

TEST(FilePathTrail, EnteringAlongATrailLandsWhereThePathLeads) {
  // Each step may change the tree, then enters a path while a trail is held; the folder
  // entered must be the one the path names now, as a fresh look from "/" finds it.
  TempDir dir;
  const std::string root = dir.Path();
  // Parents stand before their children, since mkdir makes one level only.
  for (const char* folder : {"a", "a/b", "a/b/c", "a/b2", "x", "x/y", "x/y/z", "gone", "gone/in"})
    ASSERT_EQ(mkdir((root + "/" + folder).c_str(), 0755), 0) << folder;
  // The target is absolute and in another branch: a/link/z is really x/y/z, and the ".." of that
  // folder is x/y, not a/link.
  ASSERT_EQ(symlink((root + "/x/y").c_str(), (root + "/a/link").c_str()), 0);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string path;
    int error;  // 0: entered
  };
  // The order matters: each step starts from the trail the earlier ones left. gone/in is entered
  // once before it is replaced, so that a remembered folder can go stale.
  const std::vector<Step> steps = {
      {"deep", nullptr, "a/b/c", 0},
      {"a sibling, up one level", nullptr, "a/b2", 0},
      {"back down", nullptr, "a/b/c", 0},
      {"through a link to another branch", nullptr, "a/link/z", 0},
      {"up past the link's folder", nullptr, "a/b", 0},
      {"a folder kept on the trail", nullptr, "gone/in", 0},
      {"that folder removed and made again",
       [&] {
         // Removed from the inside out, as rmdir takes only empty folders, and made again from the
         // outside in.
         for (const char* folder : {"gone/in", "gone"}) ASSERT_EQ(rmdir((root + "/" + folder).c_str()), 0);
         for (const char* folder : {"gone", "gone/in"}) ASSERT_EQ(mkdir((root + "/" + folder).c_str(), 0755), 0);
       },
       "gone/in", 0},
      {"a missing folder", nullptr, "a/missing/c", ENOENT},
      {"a file on the way", [&] { close(open((root + "/a/file").c_str(), O_CREAT | O_WRONLY, 0644)); }, "a/file/c", ENOTDIR},
      {"after failures", nullptr, "x/y/z", 0},
  };
  // Never passed to a call: it works by being alive, and it spans the whole loop so that one
  // step's trail is there for the next.
  FilePath::FolderTrail trail;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.change) step.change();
    int error = 0;
    const bool entered = FilePath::changeWorkingDirectory(FilePath(root + "/" + step.path + "/"), true, &error);
    if (step.error != 0) {
      EXPECT_FALSE(entered);
      EXPECT_EQ(error, step.error);
      continue;
    }
    ASSERT_TRUE(entered) << error;
    struct stat here {}, named {};
    // Looked at while the lock is still held, so "." is surely the folder just entered.
    ASSERT_EQ(stat(".", &here), 0);
    // Given back before the next assertion, which could otherwise leave the test with the lock
    // held.
    FilePath::unlockWorkingDirectory();
    ASSERT_EQ(stat((root + "/" + step.path).c_str(), &named), 0);
    EXPECT_EQ(here.st_ino, named.st_ino);
    // An inode number is unique only within its device, so both have to match.
    EXPECT_EQ(here.st_dev, named.st_dev);
    EXPECT_EQ(here.st_nlink, named.st_nlink) << "a removed folder has no links left";
  }
  ASSERT_EQ(chdir("/"), 0);
}
