// The read-only FUSE session over a small file system kept in memory, mounted for real: what
// stat, listings (resumed across many answers), reads, link targets, extended attributes and
// volume figures show, that every change is refused as read-only, and that errors reach the
// caller as the file system gave them (unknown codes as I/O errors).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <map>
#include <thread>

#include "DiskArbitration.h"
#include "FuseSession.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "core/StatusCodes.h"

namespace {

// Mounts a small made-up tree through the kernel and checks it with ordinary system calls. The
// fixture runs the session on a second thread, so calls the test makes on paths under the mount
// point are answered from MemoryFileSystem, which knows items only by the inode numbers below.
// Expected values are worked out from those same numbers. A test may begin only once the mount
// table shows the mount point. At the end the unmount has to come before the join, because the
// session lasts as long as the mount does.
constexpr uint64_t kRoot = 2;
constexpr uint64_t kBig = 3;       // a 3 MiB file
constexpr uint64_t kLink = 4;      // a symbolic link
constexpr uint64_t kBroken = 5;    // a file whose reads fail
constexpr uint64_t kOdd = 6;       // a file whose attributes fail with a code the kernel would misread
constexpr uint64_t kManyFolder = 7;
// The inode of "n0"; "n2999" has 3099. The range must stay clear of the single numbers above,
// since GetAttributes tells items apart by inode alone.
constexpr uint64_t kFirstMany = 100;
constexpr int kManyCount = 3000;    // entries enough for many listing answers

// The i * 7 part repeats every 256 bytes and would make all 4096-byte blocks alike; adding i /
// 4096 shifts each block by one. Byte 0 is 0 and byte 4096 is 1, so a block delivered in its
// neighbour's place shows up in the comparison.
std::string BigBytes() {
  std::string s(3u << 20, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return s;
}

class MemoryFileSystem : public FuseFileSystem {
 public:
  MemoryFileSystem() : mBig(BigBytes()) {}
  uint64_t RootInode() const override { return kRoot; }

  // A parent that is no folder has no entries and so ends in "no such entry". A name that is found
  // hands on whatever GetAttributes returns, which is how the code 33 of "odd" comes out of a
  // lookup.
  int Lookup(uint64_t parent, const std::string& name, FuseItemAttributes* item) override {
    for (const auto& [n, inode] : Entries(parent))
      if (n == name) return GetAttributes(inode, item);
    return kNoSuchEntryErr;
  }
  int GetAttributes(uint64_t inode, FuseItemAttributes* item) override {
    *item = FuseItemAttributes();
    item->inode = inode;
    item->userID = 501;
    item->groupID = 20;
    // Differs for each inode, so attributes handed out for the wrong item are noticed: "n2999"
    // gets 1600003099.
    item->modifySeconds = 1600000000 + static_cast<int64_t>(inode);
    item->accessSeconds = 1500000000;
    item->changeSeconds = 1400000000;
    if (inode == kRoot || inode == kManyFolder) {
      item->mode = S_IFDIR | 0755;
      item->linkCount = 2;
    } else if (inode == kBig) {
      item->mode = S_IFREG | 0640;
      item->size = mBig.size();
      item->linkCount = 2;
    } else if (inode == kLink) {
      item->mode = S_IFLNK | 0755;
      // One more than the eight characters ReadLink gives. lstat is expected to show this number
      // and readlink the real length, so neither is derived from the other.
      item->size = 9;
    } else if (inode == kBroken || (inode >= kFirstMany && inode < kFirstMany + kManyCount)) {
      // The link count stays as FuseItemAttributes starts it; the tests expect that to be seen as
      // 1. The size matches the ten digits Read serves.
      item->mode = S_IFREG | 0644;
      item->size = 10;
    } else if (inode == kOdd) {
      return 33;  // a component's own code, no errno value
    } else {
      return kNoSuchEntryErr;
    }
    return kNoErr;
  }
  // A position is the index of the next entry to give: entry i is passed on with i + 1, so a
  // listing resumed at 1000 starts with "n1000". This works because Entries builds the same order
  // each time. "." and ".." are not given here, though the listing test expects them first.
  int ReadFolder(uint64_t inode, uint64_t position, const FolderEntrySink& add) override {
    auto entries = Entries(inode);
    for (uint64_t i = position; i < entries.size(); ++i) {
      FuseItemAttributes item;
      // "odd" has no attributes to give, so it is listed with its inode only; the folder stays
      // readable although a stat of that item fails.
      if (entries[i].second != kOdd) GetAttributes(entries[i].second, &item);
      item.inode = entries[i].second;
      if (!add(entries[i].first, item, i + 1)) break;
    }
    return kNoErr;
  }
  // The handle is tied to the inode (30 for "big"), and Read refuses any other pairing. A session
  // that lost or mixed up handles would therefore fail its reads.
  int Open(uint64_t inode, uint64_t* handle) override {
    *handle = inode * 10;
    return kNoErr;
  }
  int Read(uint64_t inode, uint64_t handle, uint64_t offset, size_t size, char* buffer, size_t* done) override {
    *done = 0;
    if (handle != inode * 10) return kInvalidArgumentErr;
    if (inode == kBroken) return kIOErrno;
    std::string content = inode == kBig ? mBig : std::string("0123456789");
    // At or past the end is success with nothing read, not an error. The check also keeps the
    // subtraction below from wrapping around.
    if (offset >= content.size()) return kNoErr;
    *done = std::min(size, content.size() - offset);
    std::memcpy(buffer, content.data() + offset, *done);
    return kNoErr;
  }
  void Release(uint64_t, uint64_t) override {}
  int ReadLink(uint64_t inode, std::string* target) override {
    if (inode != kLink) return kInvalidArgumentErr;
    *target = "many/n17";
    return kNoErr;
  }
  int ListAttributes(uint64_t inode, std::vector<std::string>* names) override {
    names->clear();
    if (inode == kBig) *names = {"com.apple.FinderInfo", "user.note"};
    return kNoErr;
  }
  // fullSize is the whole length even when value is cut to maxSize: for the 32-byte attribute and
  // a maxSize of 8, value holds 8 bytes, fullSize says 32 and the result is still success.
  int GetAttribute(uint64_t inode, const std::string& name, size_t maxSize, std::string* value,
                   uint64_t* fullSize) override {
    if (inode != kBig || (name != "com.apple.FinderInfo" && name != "user.note")) return kNoAttributeErrno;
    std::string v = name == "user.note" ? "a note" : std::string(32, 'F');
    *fullSize = v.size();
    *value = v.substr(0, maxSize);
    return kNoErr;
  }
  int GetVolumeFigures(FuseVolumeFigures* figures) override {
    figures->blockSize = 4096;
    figures->totalBlocks = 1000;
    figures->freeBlocks = 250;
    figures->files = 3010;
    return kNoErr;
  }

 private:
  // Any inode that is not one of the two folders gives an empty list, so callers need no check of
  // their own.
  std::vector<std::pair<std::string, uint64_t>> Entries(uint64_t folder) const {
    std::vector<std::pair<std::string, uint64_t>> entries;
    if (folder == kRoot) {
      entries = {{"big", kBig}, {"link", kLink}, {"broken", kBroken}, {"odd", kOdd}, {"many", kManyFolder}};
    } else if (folder == kManyFolder) {
      for (int i = 0; i < kManyCount; ++i) entries.push_back({"n" + std::to_string(i), kFirstMany + i});
    }
    return entries;
  }
  std::string mBig;
};

// A mount table that can't be read counts as "not mounted", so SetUp just keeps waiting. The
// target must match the path exactly.
bool IsMountedAt(const std::string& target) {
  std::vector<MountTableEntry> table;
  if (ReadMountTable(&table) != 0) return false;
  for (const auto& e : table)
    if (e.target == target) return true;
  return false;
}

class FuseSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << bwtest::kSkipNeedsRoot << ": not root";
    std::string why;
    if (!FuseAvailable(&why)) GTEST_SKIP() << bwtest::kSkipNeedsFuse << ": " << why;
    mPoint = mDir / "mnt";
    ASSERT_EQ(mkdir(mPoint.c_str(), 0755), 0);
    FuseMountRequest request;
    request.source = "bwtestmemory";
    request.mountPoint = mPoint;
    request.subtype = "memory";
    request.blockDevice = false;
    request.background = false;
    // The request is captured by copy because the local one is gone once SetUp returns, while the
    // session goes on. mResult is set only when RunFuseSession returns, so it means nothing before
    // the join.
    mThread = std::thread([this, request] { mResult = RunFuseSession(&mFS, request, &mMessage); });
    // Waits up to 200 * 25 ms = 5 s. Without this the test could look at the plain empty folder
    // beneath the mount.
    for (int i = 0; i < 200 && !IsMountedAt(mPoint); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(IsMountedAt(mPoint)) << mMessage;
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped SetUp too, when no thread was started; a test may also
    // have joined the thread itself.
    if (!mThread.joinable()) return;
    // A test that stopped at a failed assertion may have left a file open, which makes the plain
    // unmount fail as busy; the lazy one takes the mount out of the tree all the same.
    if (umount2(mPoint.c_str(), 0) != 0) umount2(mPoint.c_str(), MNT_DETACH);
    mThread.join();
  }
  std::string P(const std::string& rel) const { return mPoint + "/" + rel; }

  bwtest::TempDir mDir;
  std::string mPoint;
  // The session thread holds a pointer to this, so it must outlive that thread.
  MemoryFileSystem mFS;
  std::thread mThread;
  int mResult = -1;
  std::string mMessage;
};

TEST_F(FuseSessionTest, ShowsItemsAsTheFileSystemDescribesThem) {
  struct Case {
    const char* path;
    mode_t mode;
    uint64_t inode;
    off_t size;
    nlink_t links;
  } cases[] = {
      {"", S_IFDIR | 0755, kRoot, 0, 2},
      {"big", S_IFREG | 0640, kBig, 3 << 20, 2},
      {"link", S_IFLNK | 0755, kLink, 9, 1},
      {"many/n2999", S_IFREG | 0644, kFirstMany + 2999, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    // lstat, as stat would follow "link" and report "many/n17" instead.
    ASSERT_EQ(lstat(P(c.path).c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_ino, c.inode);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_EQ(st.st_nlink, c.links);
    EXPECT_EQ(st.st_uid, 501u);
    EXPECT_EQ(st.st_gid, 20u);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(1600000000 + c.inode));
    EXPECT_EQ(st.st_atime, 1500000000);
    EXPECT_EQ(st.st_ctime, 1400000000);
  }
  struct stat st {};
  EXPECT_NE(lstat(P("missing").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  // The lookup fails with 33, which must not reach the caller as an errno value of that number.
  EXPECT_NE(lstat(P("odd").c_str(), &st), 0);
  EXPECT_EQ(errno, EIO);

  char target[64] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it for the
  // comparison below.
  ASSERT_EQ(readlink(P("link").c_str(), target, sizeof target - 1), 8);
  EXPECT_STREQ(target, "many/n17");

  struct statvfs sv {};
  ASSERT_EQ(statvfs(mPoint.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_blocks, 1000u);
  EXPECT_EQ(sv.f_bfree, 250u);
  EXPECT_TRUE(sv.f_flag & ST_RDONLY);
}

TEST_F(FuseSessionTest, ListingsResumeAcrossAnswersInOrder) {
  DIR* d = opendir(P("many").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  std::map<std::string, ino_t> inodes;
  while (dirent* e = readdir(d)) {
    names.push_back(e->d_name);
    inodes[e->d_name] = e->d_ino;
  }
  closedir(d);
  ASSERT_EQ(names.size(), static_cast<size_t>(kManyCount + 2));
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  for (int i = 0; i < kManyCount; ++i) {
    ASSERT_EQ(names[i + 2], "n" + std::to_string(i));
    ASSERT_EQ(inodes[names[i + 2]], kFirstMany + i);
  }
  // A listing read part of the way, then picked up after a seek to where it was.
  d = opendir(P("many").c_str());
  ASSERT_NE(d, nullptr);
  long at = 0;
  for (int i = 0; i < 1502; ++i) {
    ASSERT_NE(readdir(d), nullptr);
    // The 1002 entries read by now are ".", ".." and "n0" to "n999", so the position noted is that
    // of "n1000". Reading goes on to "n1499" before the seek, which makes it a real step back.
    if (i == 1001) at = telldir(d);
  }
  seekdir(d, at);
  dirent* e = readdir(d);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->d_name, "n1000");
  closedir(d);
}

TEST_F(FuseSessionTest, ReadsAndAttributesComeFromTheFileSystem) {
  std::string want = BigBytes();
  int fd = open(P("big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The 100 spare bytes let a file that is served too long show up as a wrong length.
  std::string got(want.size() + 100, '\0');
  size_t total = 0;
  for (ssize_t n; (n = read(fd, got.data() + total, got.size() - total)) > 0;) total += size_t(n);
  close(fd);
  got.resize(total);
  EXPECT_TRUE(got == want) << "read " << total << " bytes";

  fd = open(P("broken").c_str(), O_RDONLY);
  // Opening must succeed: only Read fails for this inode, so the error has to arrive through read
  // itself.
  ASSERT_GE(fd, 0);
  char buffer[16];
  EXPECT_EQ(read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);

  char list[128];
  ssize_t n = listxattr(P("big").c_str(), list, sizeof list);
  ASSERT_GT(n, 0);
  // Each name ends in a null byte: 20 + 1 and 9 + 1 make 31. The length is given because the
  // string would otherwise stop at the first null.
  EXPECT_EQ(std::string(list, size_t(n)), std::string("com.apple.FinderInfo\0user.note\0", 31));
  EXPECT_EQ(getxattr(P("big").c_str(), "com.apple.FinderInfo", nullptr, 0), 32);
  char value[64];
  EXPECT_EQ(getxattr(P("big").c_str(), "user.note", value, sizeof value), 6);
  EXPECT_EQ(std::string(value, 6), "a note");
  // The file system reports success here, so the refusal has to come from comparing the full 32
  // bytes with the 8 offered.
  EXPECT_EQ(getxattr(P("big").c_str(), "com.apple.FinderInfo", value, 8), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(getxattr(P("big").c_str(), "user.other", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(FuseSessionTest, EveryChangeIsRefusedAsReadOnly) {
  const std::string big = P("big"), fresh = P("fresh");
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"open for writing", [&] { return open(big.c_str(), O_WRONLY); }},
      {"open to truncate", [&] { return open(big.c_str(), O_RDONLY | O_TRUNC); }},
      {"create", [&] { return open(fresh.c_str(), O_CREAT | O_WRONLY, 0644); }},
      {"mkdir", [&] { return mkdir(fresh.c_str(), 0755); }},
      {"unlink", [&] { return unlink(big.c_str()); }},
      {"rmdir", [&] { return rmdir(P("many").c_str()); }},
      {"rename", [&] { return rename(big.c_str(), fresh.c_str()); }},
      {"symlink", [&] { return symlink("big", fresh.c_str()); }},
      {"link", [&] { return link(big.c_str(), fresh.c_str()); }},
      {"chmod", [&] { return chmod(big.c_str(), 0600); }},
      {"chown", [&] { return chown(big.c_str(), 0, 0); }},
      {"truncate", [&] { return truncate(big.c_str(), 0); }},
      {"utimes", [&] { return utimensat(AT_FDCWD, big.c_str(), nullptr, 0); }},
      {"setxattr", [&] { return setxattr(big.c_str(), "user.note", "x", 1, 0); }},
      {"removexattr", [&] { return removexattr(big.c_str(), "user.note"); }},
      {"mknod", [&] { return mknod(fresh.c_str(), S_IFIFO | 0644, 0); }},
  };
  for (const auto& c : cases) {
    // Cleared so that the EROFS of the case before can't pass for this one's.
    errno = 0;
    int r = c.call();
    // Only the open calls can return a positive number, a descriptor to close; for the others 0
    // means success, and closing 0 would shut standard input.
    if (r >= 0 && r != 0) close(r);
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(errno, EROFS) << c.what << ": " << strerror(errno);
  }
  // Unmounting ends the session cleanly.
  ASSERT_EQ(umount2(mPoint.c_str(), 0), 0);
  // Joined before mResult is read, since the session thread writes it; TearDown then finds nothing
  // left to join.
  mThread.join();
  EXPECT_EQ(mResult, 0) << mMessage;
}

}  // namespace
