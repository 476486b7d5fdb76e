// The file copy by names inside open folders: items at the bottom of trees whose paths pass
// PATH_MAX, on both sides, copied with their bytes, modes, times and attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "FileCopier.h"
#include "FolderDescriptors.h"
#include "Subprocess.h"
#include "TempDir.h"

using namespace bwtest;

namespace {

// Adds up the bytes reported as written. The test makes a new one for each item, so the sum can be
// compared with that item's size.
class Listener : public FileCopyListener {
 public:
  uint64_t written = 0;
  bool WroteData(uint64_t bytes) override {
    written += bytes;
    return false;
  }
  void SetResourceFork(uint64_t) override {}
  void ReadLinkTarget(uint64_t) override {}
  void LostAttribute(const std::string&, int) override {}
};

// A chain of 40 folders of 200-byte names below root; the bottom one, open.
Descriptor DeepFolder(const std::string& root, char letter) {
  Descriptor folder(open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  for (int level = 0; level < 40 && folder.IsOpen(); ++level) {
    // 197 letters and a number from 100 to 139 make 200 bytes at each level, within the 255 a
    // single name may have.
    const std::string name = std::string(197, letter) + std::to_string(100 + level);
    if (mkdirat(folder.Get(), name.c_str(), 0755) != 0) return Descriptor();
    // Each folder is made and opened relative to the one above, so no call is given the whole
    // path, which would be refused as too long. If a step fails the result is not open, which the
    // caller has to check.
    folder = Descriptor(openat(folder.Get(), name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  }
  return folder;
}

std::string In(const Descriptor& folder, const std::string& name) {
  // A short path to an item in a deep folder, for calls that take only paths. It works only while
  // the folder's descriptor stays open.
  return "/proc/self/fd/" + std::to_string(folder.Get()) + "/" + name;
}

TEST(FileCopier, CopiesItemsPastPathMaxByNameInsideTheirFolders) {
  TempDir dir;
  // Both chains start in the same folder; the letters keep their top names apart.
  Descriptor from = DeepFolder(dir / ".", 's');
  Descriptor to = DeepFolder(dir / ".", 'd');
  ASSERT_TRUE(from.IsOpen() && to.IsOpen());
  // 40 levels of 200 bytes and a slash are 8040 bytes, against a PATH_MAX of 4096 on Linux.
  ASSERT_GT(dir.Path().size() + 40 * 201, size_t(PATH_MAX));
  struct Case {
    std::string name;
    bool link;
    std::string bytes;  // contents, or a link's target
    mode_t mode;
  };
  // Two names and the link's target hold bytes that are not UTF-8 and must arrive unchanged. The
  // target does not exist, so a copy that followed the link would fail.
  const Case cases[] = {
      {"plain", false, "bottom bytes", 0640},
      {"bad \xff\xfe \xc3", false, std::string(200000, 'b'), 0604},
      {"empty", false, "", 0600},
      {"pointer \xe9", true, "../../nowhere \xff", 0},
  };
  // Access time, then modification time. The 7 nanoseconds show a copy that keeps whole seconds
  // only.
  const timespec times[2] = {{1000000000, 0}, {1200000000, 7}};
  FileCopyParts parts;
  parts.stat = parts.xattr = parts.data = parts.noFollowSource = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      ASSERT_EQ(symlinkat(c.bytes.c_str(), from.Get(), c.name.c_str()), 0);
    } else {
      WriteFileBytes(In(from, c.name), c.bytes);
      ASSERT_EQ(fchmodat(from.Get(), c.name.c_str(), c.mode, 0), 0);
      // Only for files: Linux does not allow user attributes on symbolic links.
      ASSERT_EQ(lsetxattr(In(from, c.name).c_str(), "user.kept", "k", 1, 0), 0) << strerror(errno);
    }
    // Set last, since writing the contents changes the modification time. Without the flag the
    // call would follow the link to its missing target.
    ASSERT_EQ(utimensat(from.Get(), c.name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    Listener listener;
    ASSERT_EQ(CopyFilePartsAt(from.Get(), c.name.c_str(), to.Get(), c.name.c_str(), parts, &listener), 0);
    struct stat source {}, copy {};
    ASSERT_EQ(fstatat(from.Get(), c.name.c_str(), &source, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(fstatat(to.Get(), c.name.c_str(), &copy, AT_SYMLINK_NOFOLLOW), 0);
    // The mode includes the type bits, so this also shows that a link was copied as a link.
    EXPECT_EQ(copy.st_mode, source.st_mode);
    EXPECT_EQ(copy.st_size, source.st_size);
    EXPECT_EQ(copy.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, times[1].tv_nsec);
    if (c.link) {
      // readlinkat adds no terminating zero; the zeroed buffer, with its last byte held back,
      // supplies it.
      char target[128] = {};
      EXPECT_EQ(readlinkat(to.Get(), c.name.c_str(), target, sizeof target - 1), ssize_t(c.bytes.size()));
      EXPECT_EQ(std::string(target), c.bytes);
    } else {
      EXPECT_EQ(listener.written, c.bytes.size());
      EXPECT_EQ(ReadFileBytes(In(to, c.name)), c.bytes);
      char value[8] = {};
      EXPECT_EQ(lgetxattr(In(to, c.name).c_str(), "user.kept", value, sizeof value), 1);
    }
  }
  // A destination name is one component in its folder, never a path.
  for (const char* name : {"a/b", ".", "..", ""}) {
    SCOPED_TRACE(name);
    // The source exists and was copied above, so the refusal can only come from the destination
    // name.
    EXPECT_EQ(CopyFilePartsAt(from.Get(), "plain", to.Get(), name, parts, nullptr), EINVAL);
  }
  // The deep trees go with rm, which walks by descriptor.
  EXPECT_EQ(RunCommand({"rm", "-rf", dir / (std::string(197, 's') + "100"), dir / (std::string(197, 'd') + "100")})
                .exitCode,
            0);
}

}  // namespace
