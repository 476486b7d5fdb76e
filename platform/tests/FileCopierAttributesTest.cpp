// The file copy's extended attributes and access-control lists, read back from the copy.
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FileCopier.h"
#include "FolderDescriptors.h"
#include "TempDir.h"

using namespace bwtest;

namespace {

// Keeps what the copy reports about attributes: the size given for the resource fork and the names
// of those it could not carry over, so that a loss shows even when the copy returns 0.
class AttributeListener : public FileCopyListener {
 public:
  bool WroteData(uint64_t) override { return false; }
  void SetResourceFork(uint64_t bytes) override { fork = bytes; }
  void ReadLinkTarget(uint64_t) override {}
  void LostAttribute(const std::string& name, int) override { lost.push_back(name); }
  uint64_t fork = 0;
  std::vector<std::string> lost;
};

// Every attribute of a file is copied with its whole value, the largest Linux passes among them
// (tmpfs takes 64 KiB values); an access-control list goes with the file that has one, and a
// file without one gets none.
TEST(FileCopier, CopiesEveryAttributeWholeAndTheAccessListOnlyWhereThereIsOne) {
  TempDir dir;
  const std::string volume = dir / "volume";
  ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
  // Mounting needs privileges the test may not have, in which case it is skipped rather than
  // failed.
  if (mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << strerror(errno);
  // Declared after dir, so it is destroyed first and the volume is detached before the temporary
  // folder goes. This also holds when an ASSERT leaves the test early.
  struct Unmount {
    std::string point;
    ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{volume};
  struct Attribute {
    const char* name;
    std::string value;
  };
  // The sizes sit at the limits: 65536 bytes, one byte less, one byte and none. The Finder
  // information is 8 + 24 = 32 bytes and ends in zeros, which would be lost if values were handled
  // as C strings.
  const std::vector<Attribute> attributes = {
      {"user.com.apple.FinderInfo", std::string("TEXTttxt") + std::string(24, '\0')},
      {"user.com.apple.ResourceFork", std::string(65536, 'r')},
      {"user.just-under", std::string(65535, 'u')},
      {"user.empty", ""},
      {"user.plain", "p"},
  };
  const std::string source = volume + "/source", listed = volume + "/listed", bare = volume + "/bare";
  WriteFileBytes(source, "data");
  WriteFileBytes(bare, "bare");
  for (const auto& a : attributes)
    ASSERT_EQ(setxattr(source.c_str(), a.name, a.value.data(), a.value.size(), 0), 0) << a.name << strerror(errno);
  // The entry for user 65534 is what mode bits cannot express. A list with such a named entry also
  // needs the mask, "m::".
  acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::r--");
  ASSERT_NE(acl, nullptr);
  // The result is kept so that the list is freed before the ASSERT can return.
  const int set = acl_set_file(source.c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
  ASSERT_EQ(set, 0) << strerror(errno);
  Descriptor folder(open(volume.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(folder.IsOpen());
  FileCopyParts parts;
  parts.acl = parts.stat = parts.xattr = parts.data = parts.noFollowSource = true;

  AttributeListener listener;
  ASSERT_EQ(CopyFilePartsAt(folder.Get(), "source", folder.Get(), "listed", parts, &listener), 0);
  EXPECT_TRUE(listener.lost.empty());
  EXPECT_EQ(listener.fork, 65536u);
  for (const auto& a : attributes) {
    SCOPED_TRACE(a.name);
    // Larger than the largest value, then cut to the length returned. An empty attribute gives 0
    // and a missing one -1, so the check below tells them apart.
    std::string value(70000, '\0');
    const ssize_t got = getxattr(listed.c_str(), a.name, value.data(), value.size());
    ASSERT_GE(got, 0) << strerror(errno);
    value.resize(static_cast<size_t>(got));
    EXPECT_EQ(value, a.value);
  }
  acl_t copied = acl_get_file(listed.c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(copied, nullptr);
  mode_t mode = 0;
  // 1 means that the list holds more than the owner, group and other entries of a mode; 0 would
  // mean that the named user was dropped.
  EXPECT_EQ(acl_equiv_mode(copied, &mode), 1) << "the copy's access list only restates its mode";
  acl_free(copied);

  // With no buffer listxattr returns the bytes its names would take. An access list would count
  // too, as it is listed under system.posix_acl_access.
  ASSERT_EQ(CopyFilePartsAt(folder.Get(), "bare", folder.Get(), "bare copy", parts, nullptr), 0);
  EXPECT_EQ(ReadFileBytes(volume + "/bare copy"), "bare");
  // No attribute, no access list: nothing but the mode.
  EXPECT_EQ(listxattr((volume + "/bare copy").c_str(), nullptr, 0), 0);
}

}  // namespace
