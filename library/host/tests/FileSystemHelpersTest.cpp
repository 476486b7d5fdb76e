// Whole files, the current folder relative to its volume, and walking folder by folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "DiskTestSupport.h"
#include "host/FileSystemHelpers.h"
#include "TempDir.h"

namespace bwtest {
namespace {

// Puts the current folder back when the test is done with it.
class CurrentFolderScope {
 public:
  // The folder is held as an open descriptor, not as a path, so fchdir can return to it even if it
  // was renamed meanwhile. If open fails, mFD is -1 and the destructor does nothing.
  CurrentFolderScope() : mFD(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~CurrentFolderScope() {
    if (mFD >= 0) {
      // A failed return is only printed, because a destructor has no way to hand back a status.
      if (fchdir(mFD) != 0) perror("fchdir");
      close(mFD);
    }
  }

 private:
  int mFD;
};

// The path with symbolic links resolved, the form getcwd also reports, so the two can be compared
// as text. A path realpath cannot resolve comes back unchanged.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX] = {};
  return realpath(path.c_str(), buffer) ? buffer : path;
}

// Empty when getcwd fails, which can never equal the absolute paths the tests expect.
std::string CurrentFolder() {
  char buffer[PATH_MAX] = {};
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

TEST(LoadWholeFile, ReadsTheFileIntoASectorRoundedBuffer) {
  SharedLogCapture log;
  TempDir dir;
  // 1000 is not a multiple of 512, so the buffer must grow to 1024 bytes and the last 24 must be
  // zeros, while the reported length stays 1000.
  std::string bytes(1000, 'w');
  WriteFileBytes(dir / "data", bytes);
  std::vector<uint8_t> buffer;
  uint64_t length = 0;
  ASSERT_EQ(LoadWholeFile((dir / "data").c_str(), &buffer, &length), 0);
  EXPECT_EQ(length, 1000u);
  ASSERT_EQ(buffer.size(), 1024u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 1000), bytes);
  EXPECT_EQ(std::string(buffer.begin() + 1000, buffer.end()), std::string(24, '\0'));

  // With a null buffer the call still gives the length; the reset makes sure the 1000 comes from
  // this call.
  length = 0;
  EXPECT_EQ(LoadWholeFile((dir / "data").c_str(), nullptr, &length), 0);
  EXPECT_EQ(length, 1000u);

  // The buffer still holds 1024 bytes from the first load, so finding it empty shows that a failed
  // load clears it.
  EXPECT_EQ(LoadWholeFile((dir / "missing").c_str(), &buffer, &length), kNoSuchEntryErr);
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(LogHas(log, "Error creating wrapper system file, 2")) << log.Text();
}

struct WalkCase {
  const char* what;
  std::string path;  // relative to the test folder unless it begins with '/'
  // Zero does not mean the whole path was walked: a file or a symbolic link on the way ends the
  // walk early, still with status 0.
  int status;
  const char* endsIn;  // the current folder afterwards, relative to the test folder
};

TEST(ChangeDirectoryAlongPath, WalksFolderByFolderAndStopsWhereThePathDoes) {
  TempDir dir;
  const std::string base = Resolved(dir.Path());
  for (const char* folder : {"/a", "/a/b", "/a/b/c"}) ASSERT_EQ(mkdir((base + folder).c_str(), 0755), 0);
  WriteFileBytes(base + "/a/file", "f");
  // The link leads back to the base folder, so /a/link/a/b does exist for anyone who follows
  // links. Ending in /a instead of /a/b proves the walk stopped at the link.
  ASSERT_EQ(symlink(base.c_str(), (base + "/a/link").c_str()), 0);
  const WalkCase cases[] = {
      {"absolute", base + "/a/b/c", 0, "/a/b/c"},
      {"runs of slashes", base + "//a///b/", 0, "/a/b"},
      {"relative", "a/b", 0, "/a/b"},
      {"a file on the way", base + "/a/file/x", 0, "/a"},
      {"a symbolic link on the way", base + "/a/link/a/b", 0, "/a"},
      {"a missing folder", base + "/a/none/b", kNoSuchEntryErr, "/a"},
      {"a way back up", base + "/a/b/../../..", kInvalidArgumentErr, "/a/b"},
      {"dots stay", base + "/a/./b", 0, "/a/b"},
      {"a name too long", base + "/a/" + std::string(1024, 'n'), ENAMETOOLONG, "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made before the chdir and destroyed at the end of each round, so the program has left the
    // test folder before TempDir goes.
    CurrentFolderScope keep;
    ASSERT_EQ(chdir(base.c_str()), 0);
    EXPECT_EQ(ChangeDirectoryAlongPath(c.path.c_str()), c.status);
    // The folder reached is checked for failures too: the walk stays in the last folder it
    // entered. With /a/b/../../.. it enters a and b, refuses the first "..", and is left in /a/b.
    EXPECT_EQ(CurrentFolder(), base + c.endsIn);
  }
}

TEST(GetCurrentDirectoryPath, GivesFoldersOnMountedVolumesRelativeToTheirVolume) {
  RuntimeDirScope runtime;
  const std::string volumes = Resolved(runtime.Path()) + "/volumes";
  for (const std::string& folder : {volumes, volumes + "/Data", volumes + "/Data/Users"})
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // The variable gets the link-free path, because the folders below are entered and compared in
  // that form.
  setenv("BRINDLEWICK_RUNTIME_DIR", Resolved(runtime.Path()).c_str(), 1);
  struct Case {
    std::string folder;
    // Null marks a folder that lies on no volume; the full path is then expected even when the
    // relative one is asked for.
    const char* relative;
  };
  const Case cases[] = {
      {volumes + "/Data/Users", "/Users"},
      {volumes + "/Data", "/"},
      {volumes, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    CurrentFolderScope keep;
    ASSERT_EQ(chdir(c.folder.c_str()), 0);
    std::string path;
    // False asks for the path within the volume: volumes/Data/Users gives /Users, and the volume's
    // own top folder gives "/", not an empty string. True, below, gives the full path.
    EXPECT_EQ(GetCurrentDirectoryPath(&path, false), 0);
    EXPECT_EQ(path, c.relative ? c.relative : c.folder);
    EXPECT_EQ(GetCurrentDirectoryPath(&path, true), 0);
    EXPECT_EQ(path, c.folder);
  }
}

}  // namespace
}  // namespace bwtest
