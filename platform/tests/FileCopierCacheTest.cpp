// The file copy keeps the copied data out of the file-system cache (at most the last 8 MiB
// window of a destination stays, being written) and reports a destination whose write-back
// fails as a failed copy. On real ext4 volumes over loop devices: tmpfs has no write-back and
// keeps every page.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FaultyDisk.h"
#include "FileCopier.h"
#include "FolderDescriptors.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"

using namespace bwtest;

namespace {

constexpr off_t kMiB = 1 << 20;
constexpr off_t kWindow = 8 * kMiB;

// A fresh ext4 volume on a loop device (or on the given device), mounted in dir until the end.
class MountedExt4 {
 public:
  MountedExt4(const TempDir& dir, const std::string& image, const std::string& device) : mPoint(dir / "volume") {
    if (mkdir(mPoint.c_str(), 0755) != 0) {
      mWhy = strerror(errno);
      return;
    }
    if (mount(device.c_str(), mPoint.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) {
      mWhy = "mount ext4 " + image + ": " + strerror(errno);
      return;
    }
    mMounted = true;
  }
  ~MountedExt4() {
    if (mMounted) umount2(mPoint.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mMounted; }
  const std::string& Why() const { return mWhy; }
  std::string operator/(const std::string& name) const { return mPoint + "/" + name; }

 private:
  std::string mPoint;
  std::string mWhy;
  bool mMounted = false;
};

std::string MakeExt4Image(const TempDir& dir, off_t bytes) {
  const std::string image = dir / "ext4.img";
  Descriptor made(open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!made.IsOpen() || ftruncate(made.Get(), bytes) != 0) return {};
  made.Close();
  CommandResult result = RunCommand({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=1,lazy_journal_init=1", image});
  return result.exitCode == 0 ? image : std::string();
}

// A file of length bytes of a pattern that differs from page to page, written to the disk.
void WritePatternFile(const std::string& path, off_t length) {
  Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.IsOpen()) << strerror(errno);
  std::vector<char> block(kMiB);
  for (off_t at = 0; at < length; at += kMiB) {
    for (size_t i = 0; i < block.size(); i += 4096) std::snprintf(&block[i], 32, "page %lld", (long long)(at + i));
    const size_t piece = static_cast<size_t>(std::min<off_t>(kMiB, length - at));
    ASSERT_EQ(write(file.Get(), block.data(), piece), ssize_t(piece));
  }
  ASSERT_EQ(fsync(file.Get()), 0);
}

// How many bytes of the file the cache holds.
off_t CachedBytes(const std::string& path) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat s {};
  if (!file.IsOpen() || fstat(file.Get(), &s) != 0 || s.st_size == 0) return 0;
  void* map = mmap(nullptr, static_cast<size_t>(s.st_size), PROT_READ, MAP_SHARED, file.Get(), 0);
  if (map == MAP_FAILED) return -1;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> resident(static_cast<size_t>((s.st_size + page - 1) / page));
  off_t cached = -1;
  if (mincore(map, static_cast<size_t>(s.st_size), resident.data()) == 0) {
    cached = 0;
    for (unsigned char r : resident) cached += (r & 1) ? page : 0;
  }
  munmap(map, static_cast<size_t>(s.st_size));
  return cached;
}

FileCopyParts DataAndStat() {
  FileCopyParts parts;
  parts.stat = parts.xattr = parts.data = parts.noFollowSource = true;
  return parts;
}

TEST(FileCopierCache, LeavesAtMostTheLastWindowOfACopyInTheCache) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string image = MakeExt4Image(dir, 256 * kMiB);
  ASSERT_FALSE(image.empty());
  LoopDevice loop(image);
  MountedExt4 volume(dir, image, loop.Path());
  ASSERT_TRUE(volume.Mounted()) << volume.Why();
  // Around the window's edges, and a file of several windows with a part-window tail.
  const off_t lengths[] = {5, kWindow - 1, kWindow, kWindow + 1, 2 * kWindow, 5 * kWindow + 4097};
  for (off_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string source = volume / "source", copy = volume / "copy";
    WritePatternFile(source, length);
    unlink(copy.c_str());
    ASSERT_EQ(CopyFileParts(source.c_str(), copy.c_str(), DataAndStat(), nullptr), 0);
    // Measured before the bytes are read back, which brings them in again.
    const off_t sourceCached = CachedBytes(source), copyCached = CachedBytes(copy);
    EXPECT_EQ(RunCommand({"cmp", source, copy}).exitCode, 0);
    EXPECT_GE(sourceCached, 0);
    EXPECT_GE(copyCached, 0);
    EXPECT_LE(sourceCached, kWindow) << "the source's pages were kept";
    // The last window, and the page the window's edge cuts.
    EXPECT_LE(copyCached, kWindow + 4096) << "the copy's pages were kept";
  }
}

// A destination volume whose disk refuses every write: the data reaches the cache, its
// write-back fails, and the copy says so instead of reporting the file copied.
TEST(FileCopierCache, ReportsADestinationWhoseWriteBackFails) {
  BW_REQUIRE_FAULTY_DISK();
  TempDir dir;
  const std::string image = MakeExt4Image(dir, 128 * kMiB);
  ASSERT_FALSE(image.empty());
  FaultyDisk disk(image);
  MountedExt4 volume(dir, image, "/dev/" + disk.Name());
  ASSERT_TRUE(volume.Mounted()) << volume.Why();
  const std::string source = dir / "source";
  WritePatternFile(source, 3 * kWindow);
  sync();
  // The volume is unmounted (a write of its own) with the disk mended, whatever happens here.
  struct Mend {
    FaultyDisk& disk;
    ~Mend() { disk.ClearFaults(); }
  } mend{disk};
  disk.FailWritesAfter(0);
  const std::string copy = volume / "copy";
  const int status = CopyFileParts(source.c_str(), copy.c_str(), DataAndStat(), nullptr);
  EXPECT_NE(status, 0) << "the copy was reported whole although its data never reached the disk";
  if (status != 0) {
    EXPECT_TRUE(status == EIO || status == EROFS) << strerror(status);
  }
}

}  // namespace
