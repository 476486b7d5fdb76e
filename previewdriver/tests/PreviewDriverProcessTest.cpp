// The driver process as the rebuild server meets it: started by a starter process, spoken to
// through its control port by this test (which passes as the server: its executable is the
// one named at the driver's start, and it holds the memory the maps point into), its media
// read through their real loop devices.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DiskArbitration.h"
#include "ExecutablePath.h"
#include "FaultyDisk.h"
#include "FuseSession.h"
#include "LoopDevice.h"
#include "LoopDevices.h"
#include "MessagePort.h"
#include "PreviewController.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "core/ByteOrder.h"
#include "host/PreviewMediaNames.h"
#include "protocol/PreviewCommands.h"

namespace {

// Runs the driver as a process of its own and checks what senders and readers see of it. The
// fixture forks a starter that forks the driver, so that a test can end the starter by itself; the
// driver's process ID comes back through a pipe, and the port is tried until it answers. Tests
// send commands, find the media by looking through the loop devices in /sys/block, and compare
// device contents with Expected. TearDown ends the driver before it releases the starter, then
// searches the driver's log for sanitizer reports.
constexpr uint64_t kOriginalSectors = 2048;  // 1 MiB
constexpr char kReplyMode[] = "PreviewDriverTestReply";
constexpr char kPeerProbeVariable[] = "BW_PREVIEW_PEER_PROBE";

// The sector number is added to a pattern of period 251, which does not divide 512, so
// neighbouring sectors differ: byte 0 is 0 and byte 512 is 1 + 10 = 11. A read from the wrong
// sector shows up in the compare.
uint8_t OriginalByte(uint64_t i) { return static_cast<uint8_t>(i / 512 + i % 251); }

// Sends 'VERS' through the port: 0 when answered 500 and 64, 2 when the port cannot be
// reached, 3 when the driver dropped the connection or sent nothing back.
int ProbeVersion() {
  // This side accepts whichever peer answers, so that the outcome depends on the driver's check of
  // the caller alone.
  MessagePortRef remote = MessagePortCreateRemote(kPreviewControllerPortName, [](const MessagePortPeer&) { return true; });
  if (!remote) return 2;
  MessageBytes reply;
  const int32_t status = MessagePortSendRequest(remote, kPreviewVersionMessage, nullptr, 5, 5, kReplyMode, &reply);
  if (status != kMessagePortSuccess || reply.size() != 8) return 3;
  uint32_t numbers[2];
  std::memcpy(numbers, reply.data(), 8);
  // 4 marks a reply of the right length with other numbers, apart from the dropped connection that
  // gives 3.
  return numbers[0] == 500 && numbers[1] == 64 ? 0 : 4;
}

// A copy of this program started with the variable set probes the port and ends: it is root
// in another program.
const bool kProbeRun = [] {
  // The initializer runs before main, so a copy started with the variable set leaves here with the
  // probe's result as its exit status and runs no test. In an ordinary run the variable is unset
  // and the initializer does nothing.
  if (getenv(kPeerProbeVariable)) _exit(ProbeVersion());
  return false;
}();

// The condition is tried before the clock is read, so it runs at least once however short the
// wait. The limit is checked between tries; a condition that blocks can overrun it.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Loop devices whose backing file is a medium of the runtime folder: (original, kind) → device.
std::map<std::pair<std::string, std::string>, std::string> MediaDevices(const std::string& runtime) {
  std::map<std::pair<std::string, std::string>, std::string> media;
  DIR* folder = opendir("/sys/block");
  if (!folder) return media;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // rfind with position 0 is a prefix test: other block devices are passed over before their
    // backing file is asked for.
    if (name.rfind("loop", 0) != 0) continue;
    std::string kind, original;
    if (PreviewMediumOfBackingFile(runtime, LoopDeviceBackingFile(name), &kind, &original)) {
      // Keyed by original and kind, so the size of the map counts media: a start that publishes
      // the preview and the locked original adds two entries.
      media[{original, kind}] = name;
    }
  }
  closedir(folder);
  return media;
}

// The spaces around the path make it match a whole field of mountinfo, so a longer path with the
// same beginning does not count. The kernel writes a space inside a path as an octal escape, so
// the path given here must contain none.
bool IsMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + path + " ") != std::string::npos) return true;
  }
  return false;
}

// pread of the device as a reader would: the bytes, or the errno of the failure.
int ReadDevice(int fd, uint64_t offset, size_t length, std::string* bytes) {
  bytes->assign(length, '\0');
  size_t done = 0;
  // pread may deliver less than asked, so the loop goes on from where it stopped. A return of 0
  // means the device ended inside the range and is reported as EIO, which keeps the loop from
  // spinning.
  while (done < length) {
    const ssize_t n = pread(fd, bytes->data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A length of 0 stands for the rest of a device of kOriginalSectors, 1,048,576 bytes from offset
// 0. For a device of another size the caller has to pass the length.
int ReadWholeDevice(const std::string& name, std::string* bytes, uint64_t offset = 0, size_t length = 0) {
  const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (length == 0) length = kOriginalSectors * 512 - offset;
  const int status = ReadDevice(fd, offset, length, bytes);
  close(fd);
  return status;
}

// Ends a sender when an ASSERT leaves the test early. A test that has reaped the sender itself
// sets pid to -1, because the number may by then belong to another process; the check for pid > 0
// also matters since kill(-1) would signal nearly every process.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

class PreviewDriverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    std::string why;
    if (!FuseAvailable(&why)) GTEST_SKIP() << bwtest::kSkipNeedsFuse << ": " << why;
    if (const char* old = getenv(kMessagePortRuntimeFolderVariable)) mOldRuntime = old;
    mRuntime = mDir / "run";
    mLogPath = mDir / "driver.log";
    // Set before StartDriver forks, so that the driver inherits it and both sides use the same
    // runtime folder, a fresh one for each test.
    setenv(kMessagePortRuntimeFolderVariable, mRuntime.c_str(), 1);
    // The driver is a grandchild. As a subreaper this process becomes its parent once the starter
    // has ended, which is what lets waitpid on mDriver work; otherwise the driver would pass to an
    // outer reaper.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string bytes(kOriginalSectors * 512, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(OriginalByte(i));
    mOriginalBytes = bytes;
    bwtest::WriteFileBytes(mDir / "original.img", bytes);
    bwtest::LoopOptions options;
    options.readOnly = true;
    mOriginal = std::make_unique<bwtest::LoopDevice>(mDir / "original.img", options);
    // Maps carry raw addresses into this vector, so it must not be resized after this point: a
    // reallocation would leave the records pointing at freed memory. Its 256 KiB are 512 sectors.
    mMemory.resize(256 * 1024);
    for (size_t i = 0; i < mMemory.size(); ++i) mMemory[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
    StartDriver();
  }

  // Runs after a skipped or failed SetUp too, hence the tests for -1 and for an empty runtime path
  // before each step.
  void TearDown() override {
    mRemote.reset();
    if (mDriver > 0 && mDriverFD >= 0 && !DriverEnded()) {
      kill(mDriver, SIGTERM);
      WaitForDriverEnd(10);
    }
    // Closing the write end comes before the wait: the starter sits in a read that returns when
    // this end closes, and waiting first would block for good.
    if (mStarterRelease >= 0) close(mStarterRelease);
    if (mStarter > 0) waitpid(mStarter, nullptr, 0);
    // Reaps the driver if it has ended and come over from the starter; WNOHANG keeps a driver that
    // is still running from hanging the teardown.
    if (mDriver > 0) waitpid(mDriver, nullptr, WNOHANG);
    if (mDriverFD >= 0) close(mDriverFD);
    // Under the sanitizers the driver reports its faults and leaks on standard error.
    std::string log;
    try {
      // The log does not exist when the driver was never started; the exception is swallowed and
      // the empty text passes the check.
      log = bwtest::ReadFileBytes(mLogPath);
    } catch (...) {
    }
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    // A failed test leaves no mount behind.
    if (!mRuntime.empty() && IsMountPoint(PreviewMediaFolder(mRuntime))) {
      // A lazy unmount detaches the folder even while something still uses it, as a driver that
      // did not end would.
      umount2(PreviewMediaFolder(mRuntime).c_str(), MNT_DETACH);
    }
    if (mOldRuntime) {
      setenv(kMessagePortRuntimeFolderVariable, mOldRuntime->c_str(), 1);
    } else {
      unsetenv(kMessagePortRuntimeFolderVariable);
    }
  }

  // A starter process starts the driver and stays until EndStarter.
  void StartDriver() {
    int pidPipe[2], releasePipe[2];
    // Close-on-exec keeps both pipes out of the driver program, which would otherwise hold their
    // ends open for as long as it runs.
    ASSERT_EQ(pipe2(pidPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(releasePipe, O_CLOEXEC), 0);
    const std::string self = GetExecutablePath();
    mStarter = fork();
    ASSERT_GE(mStarter, 0);
    if (mStarter == 0) {
      // The starter gives up its copy of the write end. While it held one, its own read below
      // could never see the end of the pipe.
      close(releasePipe[1]);
      const pid_t driver = fork();
      if (driver == 0) {
        const int log = open(mLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // The copy made by dup2 does not carry close-on-exec, so descriptor 2 survives execl and
        // the driver's messages reach the log.
        if (log >= 0) dup2(log, 2);
        execl(BW_PREVIEW_DRIVER_PROGRAM, BW_PREVIEW_DRIVER_PROGRAM, "--server", self.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      (void)!write(pidPipe[1], &driver, sizeof driver);
      char c;
      // No byte is ever written to this pipe: read returns 0 when the test closes its end, and a
      // signal merely repeats the wait. It also returns if the test process dies, so no starter is
      // left over.
      while (read(releasePipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    // Without this close the read of the process ID would block if the starter died before
    // writing; now it returns 0 and the assertion fails.
    close(pidPipe[1]);
    close(releasePipe[0]);
    mStarterRelease = releasePipe[1];
    ASSERT_EQ(read(pidPipe[0], &mDriver, sizeof mDriver), static_cast<ssize_t>(sizeof mDriver));
    close(pidPipe[0]);
    // The driver is not a direct child, so waitpid cannot watch it yet. A process descriptor can,
    // and it keeps meaning this driver even if its number is used again.
    mDriverFD = static_cast<int>(syscall(SYS_pidfd_open, mDriver, 0));
    ASSERT_GE(mDriverFD, 0);
    // The socket of a killed driver may still be there: the port is ready once it answers.
    ASSERT_TRUE(WaitFor(
        [&] {
          // Ends the wait early when the driver has died, instead of trying the port for the full
          // ten seconds; the assertion after the wait then reports it.
          if (DriverEnded()) return true;
          mRemote = MessagePortCreateRemote(kPreviewControllerPortName,
                                            [](const MessagePortPeer& peer) { return peer.uid == 0; });
          return mRemote != nullptr;
        },
        10));
    ASSERT_FALSE(DriverEnded()) << "the driver ended at its start";
    ASSERT_TRUE(mRemote);
  }

  // The descriptor and the process ID are set to -1 so that TearDown neither closes nor waits a
  // second time. From here on the driver ends by itself as soon as it has no preview left.
  void EndStarter() {
    close(mStarterRelease);
    mStarterRelease = -1;
    waitpid(mStarter, nullptr, 0);
    mStarter = -1;
  }

  // A process descriptor becomes readable when its process ends, whether or not it has been
  // reaped. The timeout of 0 makes this a look without waiting.
  bool DriverEnded() const {
    pollfd p{mDriverFD, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  bool WaitForDriverEnd(double seconds) {
    return WaitFor([&] { return DriverEnded(); }, seconds);
  }

  PreviewResult Send(const std::vector<uint8_t>& command) {
    uint32_t id = 0;
    // The command's first four bytes double as the message ID, just as they lie in memory. For a
    // command in the other byte order the ID is therefore swapped too; the driver hands anything
    // but the version and status messages to its command handler, which works from the body.
    if (command.size() >= 4) std::memcpy(&id, command.data(), 4);
    MessageBytes reply;
    const int32_t status = MessagePortSendRequest(mRemote, id, &command, 5, 10, kReplyMode, &reply);
    EXPECT_EQ(status, kMessagePortSuccess);
    if (status != kMessagePortSuccess || reply.size() != 4) return 0xFFFFFFFF;
    uint32_t result;
    std::memcpy(&result, reply.data(), 4);
    return result;
  }
  std::string Status(const std::string& name) {
    MessageBytes data(name.begin(), name.end());
    MessageBytes reply;
    EXPECT_EQ(MessagePortSendRequest(mRemote, kPreviewStatusMessage, &data, 5, 10, kReplyMode, &reply),
              kMessagePortSuccess);
    return std::string(reply.begin(), reply.end());
  }

  // The default flags ask for both media: 0x01 publishes the preview and 0x02 the locked original.
  PreviewStartCommand Start(std::vector<PreviewExtentRecord64> map, uint32_t flags = 0x03) const {
    PreviewStartCommand start;
    start.flags = flags;
    start.bsdName = mOriginal->Name();
    start.map = std::move(map);
    return start;
  }
  PreviewResult SendStart(const PreviewStartCommand& start) {
    return Send(EncodePreviewStart(start, HostPreviewByteOrder()));
  }
  PreviewResult SendStop(const std::string& name) {
    PreviewStopCommand stop;
    stop.bsdName = name;
    return Send(EncodePreviewStop(stop, HostPreviewByteOrder()));
  }
  // After 'STOP': the medium goes once nothing holds its device any more (a device watcher
  // of the system may look at a new device for a while).
  bool WaitForNoPreview(const std::string& name) {
    // Waits for the devices and for the status, since a stopped preview still reports "Stopped"
    // while its medium exists. It looks at the media of the whole runtime folder, so it suits
    // tests that have no other preview up.
    return WaitFor([&] { return MediaDevices(mRuntime).empty() && Status(name).empty(); }, 10);
  }
  PreviewResult SendTerminate() { return Send(EncodePreviewTerminate(HostPreviewByteOrder())); }

  // A child of this test (root, the server's program) sends the start and stays until
  // killed; *result is what it was answered.
  pid_t StartSender(const PreviewStartCommand& start, uint32_t* result) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    // The child gets a copy of mMemory at the same addresses, so a map built with MemoryAt in the
    // test is equally valid in the child.
    const pid_t sender = fork();
    if (sender == 0) {
      close(ready[0]);
      // The child makes a connection of its own: the peer credentials belong to the process that
      // connected, and through the inherited mRemote the driver would take the test for the
      // sender.
      MessagePortRef remote =
          MessagePortCreateRemote(kPreviewControllerPortName, [](const MessagePortPeer&) { return true; });
      const std::vector<uint8_t> command = EncodePreviewStart(start, HostPreviewByteOrder());
      MessageBytes reply;
      // 1 stands for no usable answer, both here and when the test's read of the pipe comes back
      // short.
      uint32_t answer = 1;
      if (remote &&
          MessagePortSendRequest(remote, FourCC("STRP"), &command, 5, 10, kReplyMode, &reply) == kMessagePortSuccess &&
          reply.size() == 4)
        std::memcpy(&answer, reply.data(), 4);
      (void)!write(ready[1], &answer, 4);
      // The sender has to stay alive: the driver reads its memory when the medium is read and
      // takes the preview down when it ends.
      pause();
      _exit(0);
    }
    // With the parent's write end closed, a child that dies before answering ends the read below
    // instead of blocking it.
    close(ready[1]);
    if (sender > 0 && read(ready[0], result, 4) != 4) *result = 1;
    close(ready[0]);
    return sender;
  }

  uint64_t MemoryAt(size_t offset) const { return reinterpret_cast<uintptr_t>(mMemory.data()) + offset; }

  // What a map reads as, from the original, zeros and this test's memory.
  std::string Expected(const std::vector<PreviewExtentRecord64>& map) const {
    std::string bytes;
    for (const PreviewExtentRecord64& r : map) {
      for (uint64_t i = 0; i < r.sectorCount * 512; ++i) {
        // The original is addressed by the position on the medium, a memory record from the
        // address of its own first byte. For {16, 256, MemoryAt(0)} the medium's byte 8192 is
        // mMemory[0]. Memory is read at the time of the call, so a string built earlier keeps the
        // older contents.
        const uint64_t at = r.startSector * 512 + i;
        if (r.source == kPreviewSourceOriginal) {
          bytes.push_back(static_cast<char>(OriginalByte(at)));
        } else if (r.source == kPreviewSourceZeros) {
          bytes.push_back('\0');
        } else {
          bytes.push_back(static_cast<char>(*reinterpret_cast<const uint8_t*>(r.source + i)));
        }
      }
    }
    return bytes;
  }

  std::string Device(const std::string& kind) const {
    const auto media = MediaDevices(mRuntime);
    auto found = media.find({mOriginal->Name(), kind});
    return found == media.end() ? std::string() : found->second;
  }

  // Declared first and so destroyed last: mOriginal goes before the folder that holds its image.
  bwtest::TempDir mDir;
  std::optional<std::string> mOldRuntime;
  std::string mRuntime;
  std::string mLogPath;  // what the driver writes on standard error
  std::string mOriginalBytes;
  std::unique_ptr<bwtest::LoopDevice> mOriginal;
  std::vector<uint8_t> mMemory;
  pid_t mStarter = -1;
  pid_t mDriver = -1;
  // A process descriptor, not a file: it is polled to learn whether the driver has ended.
  int mDriverFD = -1;
  // The write end of the starter's pipe; the starter lives as long as this stays open.
  int mStarterRelease = -1;
  MessagePortRef mRemote;
};

TEST_F(PreviewDriverProcessTest, StartStopStartServesTheNewMapAndTerminateEndsOnlyWithoutMedia) {
  MessageBytes reply;
  ASSERT_EQ(MessagePortSendRequest(mRemote, kPreviewVersionMessage, nullptr, 5, 10, kReplyMode, &reply),
            kMessagePortSuccess);
  ASSERT_EQ(reply.size(), 8u);
  uint32_t numbers[2];
  std::memcpy(numbers, reply.data(), 8);
  EXPECT_EQ(numbers[0], 500u);
  EXPECT_EQ(numbers[1], 64u);

  // Original, then memory, then zeros, then the original to the end.
  const std::vector<PreviewExtentRecord64> first = {
      {0, 16, 0}, {16, 256, MemoryAt(0)}, {272, 8, kPreviewSourceZeros}, {280, kOriginalSectors - 280, 0}};
  // The records adjoin, as a map must: 16 + 256 = 272, 272 + 8 = 280, and the last runs on to
  // 2048. The memory record holds 128 KiB, more than the 32 KiB one read of the sender's memory
  // takes, so serving it needs several chunks.
  ASSERT_EQ(SendStart(Start(first)), kIOReturnSuccess);
  EXPECT_EQ(Status(mOriginal->Name()), "Running");
  const std::string preview = Device(kPreviewDiskMediumName);
  const std::string locked = Device(kLockedOriginalMediumName);
  ASSERT_FALSE(preview.empty());
  ASSERT_FALSE(locked.empty());
  for (const std::string& device : {preview, locked}) {
    std::ifstream dio("/sys/block/" + device + "/loop/dio");
    std::string mode;
    std::getline(dio, mode);
    EXPECT_EQ(mode, "1") << device << " serves in direct-I/O mode";
  }
  std::string bytes;
  ASSERT_EQ(ReadWholeDevice(preview, &bytes), 0);
  EXPECT_TRUE(bytes == Expected(first));
  ASSERT_EQ(ReadWholeDevice(locked, &bytes), 0);
  EXPECT_TRUE(bytes == mOriginalBytes);
  // Read-only everywhere: the files and the devices.
  const std::string file = PreviewMediumPath(mRuntime, mOriginal->Name(), kPreviewDiskMediumName);
  errno = 0;
  // The test runs as root, which file modes do not hold back, so the refusal has to come from the
  // file system being read-only.
  EXPECT_LT(open(file.c_str(), O_RDWR | O_CLOEXEC), 0);
  EXPECT_EQ(errno, EROFS);
  // The kernel may open a read-only device for writing; nothing is written through it.
  const int writable = open(("/dev/" + preview).c_str(), O_RDWR | O_CLOEXEC);
  if (writable >= 0) {
    EXPECT_LT(pwrite(writable, "x", 1, 0), 0);
    close(writable);
  }

  EXPECT_EQ(SendTerminate(), kIOReturnBusy);
  ASSERT_EQ(ReadWholeDevice(preview, &bytes, 0, 4096), 0) << "a refused 'TERM' keeps the media serving";

  ASSERT_EQ(SendStop(mOriginal->Name()), kIOReturnSuccess);
  EXPECT_TRUE(WaitForNoPreview(mOriginal->Name()));
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  EXPECT_EQ(SendStop(mOriginal->Name()), kIOReturnSuccess) << "'STOP' of a name without a preview";

  // The memory changes and a new map points elsewhere in it: the new preview serves both.
  // This start and its stop come in the other byte order.
  const PreviewByteOrder other = HostPreviewByteOrder() == PreviewByteOrder::kLittleEndian
                                     ? PreviewByteOrder::kBigEndian
                                     : PreviewByteOrder::kLittleEndian;
  // Part of the second map covers sectors the first one served from memory. Data kept from the
  // earlier preview would differ from Expected(second), which reads the vector as it is now.
  for (size_t i = 0; i < mMemory.size(); ++i) mMemory[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::vector<PreviewExtentRecord64> second = {{0, 64, MemoryAt(4096)}, {64, kOriginalSectors - 64, 0}};
  ASSERT_EQ(Send(EncodePreviewStart(Start(second, 0x01), other)), kIOReturnSuccess);
  const std::string again = Device(kPreviewDiskMediumName);
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(Device(kLockedOriginalMediumName).empty()) << "flag 0x01 alone publishes no locked original";
  ASSERT_EQ(ReadWholeDevice(again, &bytes), 0);
  EXPECT_TRUE(bytes == Expected(second));
  PreviewStopCommand stop;
  stop.bsdName = mOriginal->Name();
  ASSERT_EQ(Send(EncodePreviewStop(stop, other)), kIOReturnSuccess);
  EXPECT_TRUE(WaitForNoPreview(mOriginal->Name()));

  EXPECT_EQ(SendTerminate(), kIOReturnSuccess);
  ASSERT_TRUE(WaitForDriverEnd(10));
  EXPECT_TRUE(MediaDevices(mRuntime).empty());
  EXPECT_FALSE(IsMountPoint(PreviewMediaFolder(mRuntime)));
  // The port's socket is a file of the runtime folder named after the port; an orderly end removes
  // it.
  EXPECT_NE(access((mRuntime + "/" + kPreviewControllerPortName).c_str(), F_OK), 0);
}

TEST_F(PreviewDriverProcessTest, RefusedStartsLeaveTheEarlierPreviewServing) {
  const std::vector<PreviewExtentRecord64> map = {{0, 32, MemoryAt(0)}, {32, kOriginalSectors - 32, 0}};
  ASSERT_EQ(SendStart(Start(map)), kIOReturnSuccess);
  const std::string preview = Device(kPreviewDiskMediumName);
  ASSERT_FALSE(preview.empty());
  const std::string expected = Expected(map);

  // A second loop device, free of previews, as another original.
  bwtest::LoopOptions options;
  options.readOnly = true;
  // Both loop devices rest on the same image, but the driver tells originals apart by device name,
  // so this one counts as not previewed.
  bwtest::LoopDevice other(mDir / "original.img", options);
  // Address space this process holds but cannot read: unlike a range given back, no other
  // mapping (the sanitizers' allocator, a thread's stack) can land there while the test runs.
  uint8_t* unmapped = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(unmapped, MAP_FAILED);
  // A failed ASSERT returns from the test body, so the mapping is given back by a destructor
  // rather than by a last statement.
  struct Unmap {
    void* at;
    ~Unmap() { munmap(at, 8192); }
  } unmapAtEnd{unmapped};

  const auto start = [&](const std::string& name, std::vector<PreviewExtentRecord64> records, uint32_t flags) {
    PreviewStartCommand command = Start(std::move(records), flags);
    command.bsdName = name;
    return EncodePreviewStart(command, HostPreviewByteOrder());
  };
  // A loop device resting on the preview's own device.
  const bwtest::CommandResult stacked = bwtest::RunCommand({"losetup", "-r", "-f", "--show", "/dev/" + preview});
  ASSERT_EQ(stacked.exitCode, 0) << stacked.err;
  // losetup prints the path and a newline; the name is what lies between the last slash and that
  // newline, so "/dev/loop7" gives "loop7".
  const std::string stackedName = stacked.out.substr(stacked.out.rfind('/') + 1, stacked.out.find('\n') - stacked.out.rfind('/') - 1);
  // The stacked loop keeps the preview's device open. It is detached when the test body ends,
  // ahead of TearDown, so that the preview's device can be let go.
  struct Detach {
    std::string name;
    ~Detach() { bwtest::RunCommand({"losetup", "-d", "/dev/" + name}); }
  } stackedGuard{stackedName};
  std::vector<uint8_t> unterminated = start(other.Name(), {{0, 8, 0}}, 0x01);
  unterminated.resize(unterminated.size() - 48);
  std::vector<uint8_t> unknown = EncodePreviewTerminate(HostPreviewByteOrder());
  // The command keeps its length and changes in one bit of its code, so the code is the one reason
  // left to refuse it.
  unknown[0] ^= 0x20;

  struct Case {
    const char* what;
    std::vector<uint8_t> command;
    PreviewResult result;
  };
  // The first case is answered with success although its map differs from the running one. The
  // checks in the loop then show that the earlier map is still served: a repeated start from the
  // same sender does not replace it.
  const Case cases[] = {
      {"the same sender again", start(mOriginal->Name(), {{0, 8, 0}}, 0x03), kIOReturnSuccess},
      {"an empty map", start(other.Name(), {}, 0x01), kIOReturnError},
      {"flags without 0x01 or 0x02", start(other.Name(), {{0, 8, 0}}, 0x10), kIOReturnError},
      {"no such device", start("nosuchdisk9", {{0, 8, 0}}, 0x01), kIOReturnError},
      {"a preview of the preview itself", start(preview, {{0, 8, 0}}, 0x01), kIOReturnError},
      {"a preview of a device over the preview", start(stackedName, {{0, 8, 0}}, 0x01), kIOReturnError},
      {"a map past the original", start(other.Name(), {{0, kOriginalSectors + 1, 0}}, 0x01), kIOReturnBadArgument},
      {"memory the sender cannot read",
       start(other.Name(), {{0, 8, 0}, {8, 16, reinterpret_cast<uintptr_t>(unmapped)}}, 0x01),
       kIOReturnBadArgument},
      {"a gap in the map", start(other.Name(), {{0, 8, 0}, {9, 8, 0}}, 0x01), kIOReturnBadArgument},
      {"an unterminated map", unterminated, kIOReturnBadArgument},
      {"a refused name", start("../loop0", {{0, 8, 0}}, 0x01), kIOReturnBadArgument},
      {"shorter than its fixed part", std::vector<uint8_t>(unterminated.begin(), unterminated.begin() + 20),
       kIOReturnBadArgument},
      {"an unknown code", unknown, kIOReturnBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(c.command), c.result);
    const auto media = MediaDevices(mRuntime);
    // Two media, because the first start used flags 0x03: the preview and the locked original.
    EXPECT_EQ(media.size(), 2u) << "a refused or repeated start leaves nothing of its own";
    EXPECT_EQ(Device(kPreviewDiskMediumName), preview);
    std::string bytes;
    ASSERT_EQ(ReadWholeDevice(preview, &bytes), 0);
    EXPECT_TRUE(bytes == expected);
  }

  // Another sender (a child of this test, root, the same program) asking for the previewed
  // name is refused; for a free name it is served.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MessagePortRef remote = MessagePortCreateRemote(kPreviewControllerPortName, [](const MessagePortPeer&) { return true; });
    // The child leaves by _exit on each path, so the guards copied from the parent do not run and
    // detach the parent's stacked loop. The different codes tell in the printed status which step
    // failed.
    if (!remote) _exit(10);
    const auto result = [&](const std::vector<uint8_t>& command) {
      MessageBytes reply;
      if (MessagePortSendRequest(remote, FourCC("STRP"), &command, 5, 10, kReplyMode, &reply) != kMessagePortSuccess ||
          reply.size() != 4)
        return uint32_t(1);
      uint32_t value;
      std::memcpy(&value, reply.data(), 4);
      return value;
    };
    if (result(start(mOriginal->Name(), {{0, 8, 0}}, 0x01)) != kIOReturnError) _exit(11);
    if (result(start(other.Name(), {{0, 8, 0}}, 0x01)) != kIOReturnSuccess) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // That sender has ended: its preview goes, this one stays.
  EXPECT_TRUE(WaitFor([&] { return MediaDevices(mRuntime).size() == 2; }, 10));
  EXPECT_EQ(Device(kPreviewDiskMediumName), preview);
}

TEST_F(PreviewDriverProcessTest, MapOfTheMostRecordsIsServedAndOneMoreRefused) {
  // A sparse original of 200,000 sectors with marked sectors around 150,000; the map takes
  // even sectors from the original and odd ones as zeros, one record each.
  constexpr uint64_t kSectors = 200000;
  const std::string image = mDir / "large.img";
  bwtest::CreateSparseFile(image, kSectors * 512);
  // The marks run from 1 to 253 and are never 0, so a sector of the original cannot be mistaken
  // for a record of zeros.
  std::string marks(64 * 512, '\0');
  for (size_t i = 0; i < marks.size(); ++i) marks[i] = static_cast<char>(1 + i % 253);
  {
    // Opening with in and out keeps the existing file; out alone would cut the sparse image to
    // nothing. The block closes the stream, and so flushes it, before the loop device is made over
    // the image.
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(150000 * 512);
    out.write(marks.data(), static_cast<std::streamsize>(marks.size()));
  }
  bwtest::LoopOptions options;
  options.readOnly = true;
  bwtest::LoopDevice large(image, options);
  PreviewStartCommand start = Start({}, 0x01);
  start.bsdName = large.Name();
  // Makes one record fewer than the limit, each of one sector; the last record then covers the
  // rest of the original. The compare below needs the limit to lie beyond sector 150,063, where
  // the marks end, and no higher than 200,000.
  for (uint64_t i = 0; i + 1 < kPreviewMaxExtentRecords; ++i) {
    start.map.push_back({i, 1, i % 2 == 0 ? kPreviewSourceOriginal : kPreviewSourceZeros});
  }
  start.map.push_back({kPreviewMaxExtentRecords - 1, kSectors - (kPreviewMaxExtentRecords - 1), 0});
  ASSERT_EQ(start.map.size(), kPreviewMaxExtentRecords);
  ASSERT_EQ(SendStart(start), kIOReturnSuccess);
  const auto media = MediaDevices(mRuntime);
  auto found = media.find({large.Name(), kPreviewDiskMediumName});
  ASSERT_NE(found, media.end());
  std::string bytes;
  ASSERT_EQ(ReadWholeDevice(found->second, &bytes, 150000 * 512, marks.size()), 0);
  for (size_t sector = 0; sector < 64; ++sector) {
    // 150,000 is even, so the index within the marks has the same parity as the sector on the
    // medium: even ones come from the original.
    const std::string expected = sector % 2 == 0 ? marks.substr(sector * 512, 512) : std::string(512, '\0');
    EXPECT_TRUE(bytes.substr(sector * 512, 512) == expected) << "sector " << 150000 + sector;
  }

  PreviewStartCommand tooMany = start;
  // Names an original without a preview, because a second start of the large one by the same
  // sender would be answered with success whatever its map.
  tooMany.bsdName = mOriginal->Name();
  // Cutting the last record to one sector keeps the map contiguous when another is added after it,
  // so the count is what is wrong with it.
  tooMany.map.back().sectorCount = 1;
  tooMany.map.push_back({kPreviewMaxExtentRecords, 1, 0});
  // The map also runs past this original of 2048 sectors, which alone would give
  // kIOReturnBadArgument; kIOReturnError shows that the count is refused first.
  EXPECT_EQ(SendStart(tooMany), kIOReturnError);
  EXPECT_EQ(MediaDevices(mRuntime).size(), 1u);
  ASSERT_EQ(SendStop(large.Name()), kIOReturnSuccess);
}

TEST_F(PreviewDriverProcessTest, DriverStartsOverTheStaleMountOfAKilledOne) {
  const std::vector<PreviewExtentRecord64> map = {{0, 8, MemoryAt(0)}, {8, kOriginalSectors - 8, 0}};
  ASSERT_EQ(SendStart(Start(map, 0x01)), kIOReturnSuccess);
  const std::string folder = PreviewMediaFolder(mRuntime);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the media are the owner's alone";
  EXPECT_EQ(st.st_uid, 0u);

  mRemote.reset();
  // SIGKILL leaves the driver no chance to unmount its folder or remove its socket, which is the
  // state the second start has to cope with.
  ASSERT_EQ(kill(mDriver, SIGKILL), 0);
  ASSERT_TRUE(WaitForDriverEnd(10));
  // The starter has to end first: until then the killed driver is the starter's child, and the
  // waitpid that follows could not reap it.
  EndStarter();
  waitpid(mDriver, nullptr, 0);
  close(mDriverFD);
  mDriverFD = -1;
  EXPECT_TRUE(IsMountPoint(folder)) << "the killed driver's mount is left behind";
  // Its medium's device lets go by itself: nothing held it.
  EXPECT_TRUE(WaitFor([&] { return MediaDevices(mRuntime).empty(); }, 10));

  StartDriver();
  ASSERT_EQ(SendStart(Start(map, 0x01)), kIOReturnSuccess);
  const std::string preview = Device(kPreviewDiskMediumName);
  ASSERT_FALSE(preview.empty());
  std::string bytes;
  ASSERT_EQ(ReadWholeDevice(preview, &bytes), 0);
  EXPECT_TRUE(bytes == Expected(map));
  ASSERT_EQ(SendStop(mOriginal->Name()), kIOReturnSuccess);
  EXPECT_TRUE(WaitForNoPreview(mOriginal->Name()));
  EXPECT_EQ(SendTerminate(), kIOReturnSuccess);
  ASSERT_TRUE(WaitForDriverEnd(10));
  // The stale mount and the new one share this path, so one look covers both.
  EXPECT_FALSE(IsMountPoint(folder)) << "neither mount is left";
}

TEST_F(PreviewDriverProcessTest, PeersOtherThanRootInTheServerProgramAreDropped) {
  // The port's folder and socket opened to everyone, so that only the driver's own check
  // can refuse.
  ASSERT_EQ(chmod(mDir.Path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(mRuntime.c_str(), 0711), 0);
  ASSERT_EQ(chmod((mRuntime + "/" + kPreviewControllerPortName).c_str(), 0777), 0);
  // Shows first that the port answers at all; without it the refusals below could come from a port
  // that serves nobody.
  EXPECT_EQ(ProbeVersion(), 0) << "root in the server's program is served";

  const pid_t nobody = fork();
  ASSERT_GE(nobody, 0);
  if (nobody == 0) {
    // The group goes first, since a process that has given up root may no longer change it. The
    // executable stays the server's, so this child fails on its user alone.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
    _exit(ProbeVersion());
  }
  int status = 0;
  ASSERT_EQ(waitpid(nobody, &status, 0), nobody);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;

  // The same program copied elsewhere is another program.
  const std::string copy = mDir / "other-program";
  ASSERT_EQ(bwtest::RunCommand({"cp", GetExecutablePath(), copy}).exitCode, 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The copy inherits the variable through execl and probes before its main. It is still root,
    // so this one fails on the path of its executable alone.
    setenv(kPeerProbeVariable, "1", 1);
    execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
    _exit(21);
  }
  ASSERT_EQ(waitpid(other, &status, 0), other);
  // 3 means that it connected and was dropped; 2 would be a port out of reach and 21 a copy that
  // could not be run.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
  EXPECT_FALSE(DriverEnded());
}

TEST_F(PreviewDriverProcessTest, SenderKilledFailsHeldReadsRemovesMediaAndDriverEndsWithStarter) {
  const std::vector<PreviewExtentRecord64> map = {{0, 8, MemoryAt(0)}, {8, kOriginalSectors - 8, 0}};
  uint32_t result = 1;
  const pid_t sender = StartSender(Start(map), &result);
  ASSERT_GT(sender, 0);
  KillOnExit senderGuard{sender};
  ASSERT_EQ(result, kIOReturnSuccess);
  const std::string preview = Device(kPreviewDiskMediumName);
  ASSERT_FALSE(preview.empty());

  // This test holds the device and has read it (the child's memory is this test's copy).
  const int held = open(("/dev/" + preview).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string bytes;
  ASSERT_EQ(ReadDevice(held, 0, 64 * 1024, &bytes), 0);
  EXPECT_TRUE(bytes == Expected(map).substr(0, 64 * 1024));

  ASSERT_EQ(kill(sender, SIGKILL), 0);
  ASSERT_EQ(waitpid(sender, nullptr, 0), sender);
  // Already reaped above, so the guard must not signal this number any more.
  senderGuard.pid = -1;
  // The driver learns of the sender's end through its run loop, so the change of status takes a
  // moment and is waited for.
  EXPECT_TRUE(WaitFor([&] { return Status(mOriginal->Name()) == "Stopped"; }, 10));
  // Every read fails now, of what was read before too, while the device is still held.
  EXPECT_EQ(ReadDevice(held, 0, 4096, &bytes), EIO);
  // This range belongs to the original and needs nothing from the sender's memory, yet it fails as
  // well: the end of the sender stops the whole medium.
  EXPECT_EQ(ReadDevice(held, 512 * 1024, 4096, &bytes), EIO);
  EXPECT_FALSE(Device(kPreviewDiskMediumName).empty()) << "the medium stays while its device is held";
  close(held);
  EXPECT_TRUE(WaitFor([&] { return MediaDevices(mRuntime).empty(); }, 10));
  EXPECT_TRUE(WaitFor([&] { return Status(mOriginal->Name()).empty(); }, 10));
  EXPECT_FALSE(DriverEnded()) << "its starter still lives";

  // With its previews gone the driver was kept alive by the starter alone, so ending that one is
  // enough to end it.
  EndStarter();
  ASSERT_TRUE(WaitForDriverEnd(10));
  EXPECT_FALSE(IsMountPoint(PreviewMediaFolder(mRuntime)));
}

TEST_F(PreviewDriverProcessTest, SenderKilledUnmountsItsMountedPreview) {
  if (!bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.hfsplus";
  const std::string image = mDir / "hfs.img";
  bwtest::CreateSparseFile(image, 8 << 20);
  const bwtest::CommandResult made = bwtest::RunCommand({"mkfs.hfsplus", "-v", "Preview", image});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  bwtest::LoopOptions options;
  options.readOnly = true;
  bwtest::LoopDevice volume(image, options);
  // The 8 MiB volume is one record of 16,384 sectors from the original. No memory of the sender is
  // involved, yet its end still takes the preview down.
  PreviewStartCommand start = Start({{0, (8 << 20) / 512, 0}}, 0x01);
  start.bsdName = volume.Name();
  uint32_t result = 1;
  const pid_t sender = StartSender(start, &result);
  ASSERT_GT(sender, 0);
  KillOnExit senderGuard{sender};
  ASSERT_EQ(result, kIOReturnSuccess);
  const auto media = MediaDevices(mRuntime);
  auto found = media.find({volume.Name(), kPreviewDiskMediumName});
  ASSERT_NE(found, media.end());
  // Mounted the way the server mounts a preview (read-only, through FUSE where the kernel
  // has no HFS).
  std::string mountPoint;
  // The mount holds the preview's device, so the medium cannot go until the driver has unmounted
  // it.
  ASSERT_EQ(MountDeviceVolume(found->second.c_str(), &mountPoint), 0);
  ASSERT_TRUE(IsMountPoint(mountPoint));

  ASSERT_EQ(kill(sender, SIGKILL), 0);
  ASSERT_EQ(waitpid(sender, nullptr, 0), sender);
  senderGuard.pid = -1;
  EXPECT_TRUE(WaitFor(
      [&] { return !IsMountPoint(mountPoint) && MediaDevices(mRuntime).empty() && Status(volume.Name()).empty(); }, 10))
      << "the preview is unmounted, its device let go and its driver gone";
  // Reached with a mount still there if the wait above failed; it must not outlive the test.
  if (IsMountPoint(mountPoint)) UnmountMountPoint(mountPoint, true);
}

TEST_F(PreviewDriverProcessTest, StopWhileDeviceHeldFailsItsReadsAndKeepsTheMediumUntilReleased) {
  const std::vector<PreviewExtentRecord64> map = {{0, kOriginalSectors, 0}};
  ASSERT_EQ(SendStart(Start(map, 0x01)), kIOReturnSuccess);
  const std::string preview = Device(kPreviewDiskMediumName);
  ASSERT_FALSE(preview.empty());
  const int held = open(("/dev/" + preview).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string bytes;
  ASSERT_EQ(ReadDevice(held, 0, 128 * 1024, &bytes), 0);
  EXPECT_TRUE(bytes == mOriginalBytes.substr(0, 128 * 1024));

  ASSERT_EQ(SendStop(mOriginal->Name()), kIOReturnSuccess);
  // The same bytes were read a moment ago through the same descriptor, so this also shows that no
  // cached page still answers.
  EXPECT_EQ(ReadDevice(held, 0, 4096, &bytes), EIO);
  EXPECT_EQ(Status(mOriginal->Name()), "Stopped");
  EXPECT_EQ(Device(kPreviewDiskMediumName), preview);
  EXPECT_EQ(SendStart(Start(map, 0x01)), kIOReturnError) << "the stopped medium still exists";
  EXPECT_EQ(SendTerminate(), kIOReturnBusy);
  close(held);
  EXPECT_TRUE(WaitForNoPreview(mOriginal->Name()));
  // Once the device is released the name is free again, and the start refused above succeeds
  // unchanged.
  ASSERT_EQ(SendStart(Start(map, 0x01)), kIOReturnSuccess);
  ASSERT_EQ(SendStop(mOriginal->Name()), kIOReturnSuccess);
}

TEST_F(PreviewDriverProcessTest, FaultyOriginalReadErrorGivesEIOAndStopWaitsForTheReadInFlight) {
  std::string why;
  if (!bwtest::FaultyDisk::Available(&why)) GTEST_SKIP() << bwtest::kSkipNeedsFuse << ": " << why;
  bwtest::FaultyDisk faulty(mDir / "original.img");
  constexpr uint64_t kBad = 300 * 512;
  // The failing range starts at byte 153,600, sector 300, and covers 4096 / 512 = 8 sectors, the
  // numbers looked for in the log at the end.
  faulty.FailReads(kBad, 4096, -1);
  PreviewStartCommand start = Start({{0, kOriginalSectors, 0}}, 0x01);
  start.bsdName = faulty.Name();
  ASSERT_EQ(SendStart(start), kIOReturnSuccess);
  const auto media = MediaDevices(mRuntime);
  auto found = media.find({faulty.Name(), kPreviewDiskMediumName});
  ASSERT_NE(found, media.end());
  // O_DIRECT keeps the page cache of the preview device out of it, so that a read reaches the
  // driver with just the offset and length given here. In return the buffer has to be aligned,
  // hence posix_memalign.
  const int fd = open(("/dev/" + found->second).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* buffer = nullptr;
  ASSERT_EQ(posix_memalign(&buffer, 4096, 8192), 0);
  errno = 0;
  EXPECT_LT(pread(fd, buffer, 4096, static_cast<off_t>(kBad)), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pread(fd, buffer, 8192, 0), 8192) << "the rest of the original reads";
  EXPECT_EQ(std::memcmp(buffer, mOriginalBytes.data(), 8192), 0);

  // A slow read is in flight when 'STOP' arrives: the answer comes once it has ended (the
  // read outlasts the driver's wait for a held device to be let go).
  constexpr uint64_t kSlow = 1024 * 512;
  faulty.DelayReads(kSlow, 4096, 800);
  std::chrono::steady_clock::time_point readEnded;
  ssize_t slowRead = 0;
  std::thread reader([&] {
    slowRead = pread(fd, buffer, 4096, static_cast<off_t>(kSlow));
    readEnded = std::chrono::steady_clock::now();
  });
  // Gives the reader time to have its read under way; a 'STOP' that came first would make that
  // read fail instead of waiting for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const PreviewResult stopped = SendStop(faulty.Name());
  const auto stopAnswered = std::chrono::steady_clock::now();
  // The reader writes slowRead and readEnded without a lock, so they may be looked at only after
  // the join.
  reader.join();
  EXPECT_EQ(stopped, kIOReturnSuccess);
  EXPECT_EQ(slowRead, 4096) << "the read in flight is served whole";
  EXPECT_LE(readEnded, stopAnswered);
  errno = 0;
  EXPECT_LT(pread(fd, buffer, 4096, 0), 0) << "no read after 'STOP'";
  EXPECT_EQ(errno, EIO);
  free(buffer);
  close(fd);
  EXPECT_NE(bwtest::ReadFileBytes(mLogPath).find("Preview read error 5: sector 300, count 8"), std::string::npos)
      << "the failure is logged with its sector and count";
}

}  // namespace
