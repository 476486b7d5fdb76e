// Loop devices over real volume images: attached read-write and read-only, the volume read
// back through the device, writes reaching the image or refused, and every way of letting
// the device go (detach, the attachment's end, the process's end, another holder) leaving
// no device bound to the image.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "FileAccess.h"
#include "LoopDevice.h"
#include "LoopDevices.h"
#include "RawDevice.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

std::string ReadAttribute(const std::string& path) {
  std::string text = bwtest::ReadFileBytes(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The backing file sysfs shows for a loop device; "" when it shows none. Other processes
// attach and detach devices all the time: a device's sysfs folder may go between any two
// looks at it, which only means that the device is bound to nothing.
std::string BackingFileOf(const std::string& name) {
  const int fd = open(("/sys/block/" + name + "/loop/backing_file").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[4096];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  std::string path(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// The backing file of a device just attached, waited for (a bounded number of looks) until it
// shows the image: a loaded machine may be slow to publish it.
std::string BackingFileOfNew(const std::string& name, const std::string& image) {
  std::string path;
  for (int look = 0; look < 100; ++look) {
    path = BackingFileOf(name);
    if (path == image) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return path;
}

// The loop devices the kernel has bound to the image (by its path).
std::vector<std::string> DevicesBoundTo(const std::string& image) {
  std::vector<std::string> names;
  DIR* dir = opendir("/sys/block");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("loop", 0) != 0) continue;
    if (BackingFileOf(name).rfind(image, 0) == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::string ReadAt(const std::string& path, off_t offset, size_t length) {
  std::string bytes(length, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = pread(fd, bytes.data(), length, offset);
  close(fd);
  return n == static_cast<ssize_t>(length) ? bytes : std::string();
}

// A fresh HFS Plus volume made by mkfs.hfsplus (the test skips when the tool is missing).
class LoopDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    std::string why;
    if (!bwtest::HaveVolumeTools(&why)) GTEST_SKIP() << why;
    mImage = mDir / "volume.img";
    bwtest::MakeVolume(mImage, {bwtest::VolumeKind::Plain, 8ull << 20});
    mHeader = ReadAt(mImage, 1024, 512);
    ASSERT_EQ(mHeader.substr(0, 2), "H+");
  }

  bwtest::TempDir mDir;
  std::string mImage;
  std::string mHeader;
};

TEST_F(LoopDevicesTest, AnImageIsServedReadWriteOrReadOnlyAndLetGoOnDetach) {
  const std::string marker(512, 'M');
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    const std::string bootBlocks = ReadAt(mImage, 0, 512);
    LoopAttachment loop;
    ASSERT_EQ(loop.Attach(mImage, readOnly), 0);
    ASSERT_TRUE(loop.IsAttached());
    const std::string name = loop.Name();
    ASSERT_EQ(name.rfind("loop", 0), 0u) << name;
    EXPECT_EQ(loop.Path(), "/dev/" + name);
    struct stat st {};
    ASSERT_EQ(stat(loop.Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(BackingFileOfNew(name, mImage), mImage);
    EXPECT_EQ(ReadAttribute("/sys/block/" + name + "/ro"), readOnly ? "1" : "0");
    EXPECT_EQ(ReadAttribute("/sys/block/" + name + "/loop/autoclear"), "1");
    EXPECT_EQ(ReadAt(loop.Path(), 1024, 512), mHeader);

    // The boot blocks lie outside the volume's structures: a write there reaches the image
    // through a read-write device and is refused by a read-only one.
    int fd = open(loop.Path().c_str(), O_RDWR | O_CLOEXEC);
    if (readOnly) {
      // The kernel may let the device open for writing; the write itself is refused.
      if (fd >= 0) {
        EXPECT_LT(pwrite(fd, marker.data(), marker.size(), 0), 0);
        close(fd);
      }
    } else {
      ASSERT_GE(fd, 0) << strerror(errno);
      EXPECT_EQ(pwrite(fd, marker.data(), marker.size(), 0), static_cast<ssize_t>(marker.size()));
      EXPECT_EQ(fsync(fd), 0);
      close(fd);
    }

    EXPECT_EQ(loop.Detach(), 0);
    EXPECT_FALSE(loop.IsAttached());
    EXPECT_TRUE(loop.Name().empty());
    EXPECT_NE(BackingFileOf(name), mImage);
    EXPECT_TRUE(DevicesBoundTo(mImage).empty());
    EXPECT_EQ(ReadAt(mImage, 0, 512), readOnly ? bootBlocks : marker);
    EXPECT_EQ(ReadAt(mImage, 1024, 512), mHeader);
    EXPECT_EQ(loop.Detach(), 0) << "a second detach has nothing to do";
  }
}

TEST_F(LoopDevicesTest, DetachWaitsUntilAnotherHolderClosesTheDevice) {
  LoopAttachment loop;
  ASSERT_EQ(loop.Attach(mImage, true), 0);
  const std::string name = loop.Name();
  int holder = open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0) << strerror(errno);

  std::future<int> detached = std::async(std::launch::async, [&loop] { return loop.Detach(); });
  EXPECT_EQ(detached.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "detach returned while the device was still held";
  EXPECT_EQ(BackingFileOfNew(name, mImage), mImage);
  close(holder);
  EXPECT_EQ(detached.get(), 0);
  EXPECT_TRUE(DevicesBoundTo(mImage).empty());
}

TEST_F(LoopDevicesTest, TheDeviceGoesWithTheAttachmentOrItsProcess) {
  // The kernel lets a device go once its last opener closes it; udev's probe of a new device
  // may still hold it for a moment.
  auto goneSoon = [this] {
    for (int i = 0; i < 100; ++i) {
      if (DevicesBoundTo(mImage).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  std::string name;
  {
    LoopAttachment loop;
    ASSERT_EQ(loop.Attach(mImage, false), 0);
    name = loop.Name();
    EXPECT_EQ(BackingFileOfNew(name, mImage), mImage);
  }
  EXPECT_TRUE(goneSoon()) << name;

  // A process that ends without detaching leaves no device behind.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    LoopAttachment* leaked = new LoopAttachment;
    char ok = leaked->Attach(mImage, false) == 0 ? 1 : 0;
    if (write(fds[1], &ok, 1) != 1) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  char ok = 0;
  EXPECT_EQ(read(fds[0], &ok, 1), 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ok, 1) << "the child could not attach";
  EXPECT_TRUE(goneSoon());
}

// Other programs attach and detach devices while this one looks at its own: every look
// finds its device, and none trips over a device that goes away in the middle of it.
TEST_F(LoopDevicesTest, DevicesAreFoundWhileOthersComeAndGo) {
  const std::string other = mDir / "other.img";
  bwtest::WriteFileBytes(other, std::string(1 << 20, 'o'));
  LoopAttachment loop;
  ASSERT_EQ(loop.Attach(mImage, true), 0);
  PathFacts image;
  ASSERT_EQ(LookUpPath(mImage.c_str(), &image), 0);

  std::atomic<bool> churning{true};
  std::atomic<int> running{4};
  std::vector<std::thread> churners;
  for (int t = 0; t < 4; ++t)
    churners.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        LoopAttachment passing;
        if (passing.Attach(other, true) == 0) passing.Release();
      }
      if (--running == 0) churning = false;
    });
  // The first wrong answer, if any (a look goes on until the others have finished).
  std::string wrong;
  for (size_t looks = 0; churning || looks < 10; ++looks) {
    const std::vector<std::string> bound = DevicesBoundTo(mImage);
    if (wrong.empty() && bound != std::vector<std::string>{loop.Name()})
      wrong = "sysfs shows " + std::to_string(bound.size()) + " devices over the image";
    if (wrong.empty() && LoopDeviceBackedBy(image.fileDevice, image.fileInode) != loop.Name())
      wrong = "the device over the image was not found by its file";
    if (wrong.empty() && LoopDeviceBackingFile(loop.Name()) != mImage) wrong = "the device's backing file was not read";
  }
  for (auto& t : churners) t.join();
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(loop.Detach(), 0);
  for (int look = 0; look < 100 && !DevicesBoundTo(other).empty(); ++look)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(DevicesBoundTo(other).empty());
}

// Attaches started at once are handed the same free device; the losers must find another one
// rather than answer "busy".
TEST_F(LoopDevicesTest, AttachesRacingForTheSameFreeDeviceAllSucceed) {
  constexpr int kThreads = 8;
  std::vector<std::string> images;
  for (int t = 0; t < kThreads; ++t) {
    images.push_back(mDir / ("racer" + std::to_string(t) + ".img"));
    bwtest::WriteFileBytes(images.back(), std::string(1 << 20, 'r'));
  }
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::atomic<int> lastFailure{0};
  std::vector<std::thread> racers;
  for (int t = 0; t < kThreads; ++t)
    racers.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int round = 0; round < 15; ++round) {
        LoopAttachment loop;
        const int status = loop.Attach(images[t], true);
        if (status != 0) {
          ++failures;
          lastFailure = status;
        }
        loop.Detach();
      }
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(failures, 0) << "last refusal: " << std::strerror(lastFailure);
}

TEST(LoopAttachment, WhatIsNoImageFileIsRefusedBeforeAnyDeviceIsTaken) {
  bwtest::TempDir dir;
  struct Case {
    const char* what;
    std::string path;
    bool readOnly;
    int status;
  };
  const Case cases[] = {
      {"an empty path", "", false, EINVAL},
      {"a missing file", dir / "missing.img", true, ENOENT},
      {"a folder", dir.Path(), true, EINVAL},
      {"a character device", "/dev/null", true, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopAttachment loop;
    EXPECT_EQ(loop.Attach(c.path, c.readOnly), c.status);
    EXPECT_FALSE(loop.IsAttached());
    EXPECT_TRUE(loop.Name().empty());
  }
}

TEST_F(LoopDevicesTest, ASecondAttachOfOneAttachmentIsRefused) {
  LoopAttachment loop;
  ASSERT_EQ(loop.Attach(mImage, true), 0);
  const std::string name = loop.Name();
  EXPECT_EQ(loop.Attach(mImage, false), EINVAL);
  EXPECT_EQ(loop.Name(), name);
  EXPECT_EQ(DevicesBoundTo(mImage), std::vector<std::string>{name});
}

TEST_F(LoopDevicesTest, TheDeviceAnImageBacksIsFoundByTheFileEvenAfterARename) {
  PathFacts image;
  ASSERT_EQ(LookUpPath(mImage.c_str(), &image), 0);
  ASSERT_EQ(image.kind, PathKind::kRegularFile);
  EXPECT_EQ(image.sizeBytes, 8ull << 20);
  EXPECT_EQ(LoopDeviceBackedBy(image.fileDevice, image.fileInode), "");
  LoopAttachment loop;
  ASSERT_EQ(loop.Attach(mImage, true), 0);
  EXPECT_EQ(LoopDeviceBackedBy(image.fileDevice, image.fileInode), loop.Name());
  // The device that is to be left out is not reported.
  EXPECT_EQ(LoopDeviceBackedBy(image.fileDevice, image.fileInode, loop.Name()), "");
  // Renamed, the file is no longer where sysfs says; the device still reports its inode.
  const std::string moved = mDir / "moved.img";
  ASSERT_EQ(rename(mImage.c_str(), moved.c_str()), 0);
  EXPECT_EQ(LoopDeviceBackedBy(image.fileDevice, image.fileInode), loop.Name());
  // Another file is backed by nothing.
  const std::string other = mDir / "other.img";
  bwtest::WriteFileBytes(other, std::string(4096, 'x'));
  PathFacts otherFacts;
  ASSERT_EQ(LookUpPath(other.c_str(), &otherFacts), 0);
  EXPECT_EQ(LoopDeviceBackedBy(otherFacts.fileDevice, otherFacts.fileInode), "");
}

TEST_F(LoopDevicesTest, ADeviceIsSizedNamedAndReadAtAnyOffset) {
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    LoopAttachment loop;
    ASSERT_EQ(loop.Attach(mImage, readOnly), 0);
    PathFacts node;
    ASSERT_EQ(LookUpPath(loop.Path().c_str(), &node), 0);
    EXPECT_EQ(node.kind, PathKind::kBlockDevice);
    EXPECT_EQ(node.kernelName, loop.Name());
    uint64_t bytes = 0, maxTransfer = 0;
    bool deviceReadOnly = !readOnly;
    ASSERT_EQ(QueryRawDeviceAccess(loop.Name().c_str(), &bytes, &deviceReadOnly, &maxTransfer), 0);
    EXPECT_EQ(bytes, 8ull << 20);
    EXPECT_EQ(deviceReadOnly, readOnly);
    EXPECT_GE(maxTransfer, 4096u);
    // The header at byte 1024, an unaligned piece, and a read that runs past the end.
    char header[512] = {};
    ASSERT_EQ(ReadRawDeviceBytes(loop.Name().c_str(), 1024, header, sizeof header), 512);
    EXPECT_EQ(std::string(header, sizeof header), mHeader);
    char piece[7] = {};
    ASSERT_EQ(ReadRawDeviceBytes(loop.Name().c_str(), 1025, piece, sizeof piece), 7);
    EXPECT_EQ(std::string(piece, sizeof piece), mHeader.substr(1, 7));
    char tail[1024] = {};
    EXPECT_EQ(ReadRawDeviceBytes(loop.Name().c_str(), (8ull << 20) - 100, tail, sizeof tail), 100);
  }
}

TEST(RawDeviceFacts, NamesThatAreNoKernelBlockDeviceAreRefusedAndMissingPathsReported) {
  for (const char* name : {"", "../loop0", "no-such-device9", "null"}) {
    SCOPED_TRACE(name);
    uint64_t bytes = 1, maxTransfer = 1;
    bool readOnly = false;
    EXPECT_EQ(QueryRawDeviceAccess(name, &bytes, &readOnly, &maxTransfer), EINVAL);
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(readOnly);
    char buffer[16];
    EXPECT_EQ(ReadRawDeviceBytes(name, 0, buffer, sizeof buffer), -1);
  }
  PathFacts facts;
  EXPECT_EQ(LookUpPath("/no/such/path", &facts), ENOENT);
  ASSERT_EQ(LookUpPath("/dev/null", &facts), 0);
  EXPECT_EQ(facts.kind, PathKind::kOther);
  EXPECT_TRUE(facts.kernelName.empty());
}

}  // namespace
