// The FUSE file server over a small file system, mounted for real: reads of one file made from
// several threads at once reach the file system at the same time and each gets its own bytes,
// and Stop ends the serving threads also while a file of the mount is held open, after which
// the holder's reads fail instead of waiting for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "FuseFileServer.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "core/StatusCodes.h"

namespace {

constexpr uint64_t kServedRoot = 1;
constexpr uint64_t kServedFile = 2;
constexpr uint64_t kServedFileBytes = 8u << 20;

char ServedByte(uint64_t position) { return static_cast<char>(position * 13 + (position >> 10) * 3 + 1); }

// One folder holding "data", whose bytes are ServedByte of their position. Reads may be slowed,
// and the most reads under way at one time are counted.
class PatternFileSystem : public FuseFileSystem {
 public:
  uint64_t RootInode() const override { return kServedRoot; }
  int Lookup(uint64_t parent, const std::string& name, FuseItemAttributes* item) override {
    if (parent != kServedRoot || name != "data") return kNoSuchEntryErr;
    return GetAttributes(kServedFile, item);
  }
  int GetAttributes(uint64_t inode, FuseItemAttributes* item) override {
    *item = FuseItemAttributes();
    item->inode = inode;
    if (inode == kServedRoot) {
      item->mode = S_IFDIR | 0500;
      item->linkCount = 2;
    } else if (inode == kServedFile) {
      item->mode = S_IFREG | 0400;
      item->size = kServedFileBytes;
    } else {
      return kNoSuchEntryErr;
    }
    return kNoErr;
  }
  int ReadFolder(uint64_t inode, uint64_t position, const FolderEntrySink& add) override {
    if (inode != kServedRoot) return kNotAFolderErrno;
    FuseItemAttributes item;
    GetAttributes(kServedFile, &item);
    if (position == 0) add("data", item, 1);
    return kNoErr;
  }
  int Open(uint64_t inode, uint64_t* handle) override {
    *handle = inode;
    return inode == kServedFile ? kNoErr : kIsAFolderErrno;
  }
  int Read(uint64_t inode, uint64_t, uint64_t offset, size_t size, char* buffer, size_t* done) override {
    *done = 0;
    if (inode != kServedFile) return kIOErrno;
    const int now = ++mUnderWay;
    int most = mMostUnderWay.load();
    while (now > most && !mMostUnderWay.compare_exchange_weak(most, now)) {
    }
    if (mSlow) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t end = std::min<uint64_t>(kServedFileBytes, offset + size);
    for (uint64_t p = offset; p < end; ++p) buffer[p - offset] = ServedByte(p);
    *done = end > offset ? end - offset : 0;
    --mUnderWay;
    return kNoErr;
  }
  void Release(uint64_t, uint64_t) override {}
  int ReadLink(uint64_t, std::string*) override { return kInvalidArgumentErr; }
  int ListAttributes(uint64_t, std::vector<std::string>* names) override {
    names->clear();
    return kNoErr;
  }
  int GetAttribute(uint64_t, const std::string&, size_t, std::string*, uint64_t*) override {
    return kNoAttributeErrno;
  }
  int GetVolumeFigures(FuseVolumeFigures* figures) override {
    *figures = FuseVolumeFigures();
    return kNoErr;
  }

  std::atomic<bool> mSlow{false};
  std::atomic<int> mUnderWay{0};
  std::atomic<int> mMostUnderWay{0};
};

class FuseFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!FuseAvailable(&why)) GTEST_SKIP() << bwtest::kSkipNeedsFuse << ": " << why;
    if (geteuid() != 0) GTEST_SKIP() << bwtest::kSkipNeedsRoot;
    mMount = mDir / "mnt";
    ASSERT_EQ(PrepareOwnerOnlyMountFolder(mMount), 0);
    std::string message;
    ASSERT_EQ(mServer.Start(&mFileSystem, mMount, "bwtest-fileserver", &message), 0) << message;
    EXPECT_NE(mServer.DeviceNumber(), 0u);
  }
  void TearDown() override {
    mServer.Stop();
    if (!mMount.empty()) RemoveMountFolder(mMount);
  }

  bwtest::TempDir mDir;
  std::string mMount;
  PatternFileSystem mFileSystem;
  FuseFileServer mServer;
};

// Reads length bytes at offset through fd; whether every byte is the file system's.
bool ReadsServedBytes(int fd, uint64_t offset, size_t length) {
  std::vector<char> got(length);
  if (pread(fd, got.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) return false;
  for (size_t i = 0; i < length; ++i) {
    if (got[i] != ServedByte(offset + i)) return false;
  }
  return true;
}

TEST_F(FuseFileServerTest, ReadsFromSeveralThreadsAreServedAtOnceEachWithItsBytes) {
  const int fd = open((mMount + "/data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  mFileSystem.mSlow = true;
  // Reads of different sizes at odd offsets, several per thread, all over the file.
  constexpr int kReaders = 6;
  std::vector<std::future<bool>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::async(std::launch::async, [fd, r] {
      bool all = true;
      for (int turn = 0; turn < 4; ++turn) {
        const uint64_t offset = (static_cast<uint64_t>(r * 4 + turn) * 331777) % (kServedFileBytes - (1 << 20));
        all = ReadsServedBytes(fd, offset, 4096 + static_cast<size_t>(r) * 70001) && all;
      }
      return all;
    }));
  }
  for (int r = 0; r < kReaders; ++r) EXPECT_TRUE(readers[r].get()) << "reader " << r;
  EXPECT_GT(mFileSystem.mMostUnderWay.load(), 1) << "the reads were served one after the other";
  // The end of the file reads short, past it nothing.
  std::vector<char> tail(8192);
  EXPECT_EQ(pread(fd, tail.data(), tail.size(), static_cast<off_t>(kServedFileBytes - 100)), 100);
  EXPECT_EQ(pread(fd, tail.data(), tail.size(), static_cast<off_t>(kServedFileBytes)), 0);
  close(fd);
}

TEST_F(FuseFileServerTest, StopEndsWhileAFileIsHeldAndTheHolderReadsFailFromThen) {
  const int fd = open((mMount + "/data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ReadsServedBytes(fd, 12345, 100000));
  // Stop runs on a thread of its own: should it wait for ever, the test says so and ends.
  std::promise<void> stopped;
  std::thread stopper([this, &stopped] {
    mServer.Stop();
    stopped.set_value();
  });
  if (stopped.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "Stop still waits while a file of the mount is held";
    std::_Exit(1);
  }
  stopper.join();
  EXPECT_FALSE(mServer.IsRunning());
  std::vector<char> got(4096);
  errno = 0;
  EXPECT_LT(pread(fd, got.data(), got.size(), 0), 0) << "the held file reads nothing any more";
  EXPECT_NE(errno, 0);
  close(fd);
  // The folder is no mount point any more, and the server starts again on it.
  struct stat folder {};
  struct stat above {};
  ASSERT_EQ(stat(mMount.c_str(), &folder), 0);
  ASSERT_EQ(stat(mDir.Path().c_str(), &above), 0);
  EXPECT_EQ(folder.st_dev, above.st_dev);
  std::string message;
  ASSERT_EQ(mServer.Start(&mFileSystem, mMount, "bwtest-fileserver", &message), 0) << message;
  const int again = open((mMount + "/data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(ReadsServedBytes(again, 0, 65536));
  close(again);
}

}  // namespace
