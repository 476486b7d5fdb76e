// Another process's memory: reading a live child's buffer, a read failing once the child is
// gone, reads across unreadable pages, and the readable ranges from /proc/PID/maps.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ProcessMemory.h"

namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// A forked child that fills a buffer with its own bytes (different from the parent's copy)
// and then waits until it is killed.
class ChildWithBuffer {
 public:
  explicit ChildWithBuffer(size_t length) : mBuffer(length, 0xAA) {
    int ready[2];
    if (pipe(ready) != 0) return;
    mPid = fork();
    if (mPid == 0) {
      close(ready[0]);
      for (size_t i = 0; i < mBuffer.size(); ++i) mBuffer[i] = static_cast<uint8_t>(i * 7 + 3);
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    if (mPid > 0 && read(ready[0], &byte, 1) != 1) mPid = -1;
    close(ready[0]);
  }
  ~ChildWithBuffer() { Kill(); }

  pid_t Pid() const { return mPid; }
  uint64_t Address() const { return reinterpret_cast<uintptr_t>(mBuffer.data()); }
  uint8_t Expected(size_t i) const { return static_cast<uint8_t>(i * 7 + 3); }
  void Kill() {
    if (mPid <= 0) return;
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
    mPid = -1;
  }

 private:
  std::vector<uint8_t> mBuffer;
  pid_t mPid = -1;
};

TEST(ProcessMemory, ReadsAChildsBufferUntilTheChildIsGone) {
  ChildWithBuffer child(200 * 1024);
  ASSERT_GT(child.Pid(), 0);
  ProcessMemory memory;
  ASSERT_EQ(memory.Open(child.Pid()), 0);
  EXPECT_FALSE(memory.HasExited());

  std::vector<uint8_t> got(200 * 1024, 0);
  ASSERT_EQ(memory.Read(child.Address(), got.data(), got.size()), 0);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], child.Expected(i)) << "byte " << i;
  }
  // A piece from the middle, and nothing at all.
  uint8_t piece[100];
  ASSERT_EQ(memory.Read(child.Address() + 5000, piece, sizeof piece), 0);
  EXPECT_EQ(piece[0], child.Expected(5000));
  EXPECT_EQ(memory.Read(child.Address(), piece, 0), 0);

  ProcessReadableRanges ranges;
  ASSERT_EQ(ranges.Load(memory), 0);
  EXPECT_TRUE(ranges.Contains(child.Address(), 200 * 1024));

  child.Kill();
  EXPECT_TRUE(memory.HasExited());
  EXPECT_EQ(memory.Read(child.Address(), got.data(), 512), ESRCH);
  EXPECT_EQ(ranges.Load(memory), ESRCH);
  EXPECT_EQ(ranges.RangeCount(), 0u);
}

TEST(ProcessMemory, ReadFailsWhenTheChildIsKilledButNotYetReaped) {
  ChildWithBuffer child(4096);
  ASSERT_GT(child.Pid(), 0);
  ProcessMemory memory;
  ASSERT_EQ(memory.Open(child.Pid()), 0);
  ASSERT_EQ(kill(child.Pid(), SIGKILL), 0);
  // The pidfd turns readable once the child has ended, before anyone reaps it.
  for (int i = 0; i < 500 && !memory.HasExited(); ++i) usleep(10000);
  ASSERT_TRUE(memory.HasExited());
  uint8_t byte = 0;
  EXPECT_EQ(memory.Read(child.Address(), &byte, 1), ESRCH);
}

TEST(ProcessMemory, OpeningRefusesWhatIsNoProcess) {
  ProcessMemory memory;
  EXPECT_EQ(memory.Open(0), EINVAL);
  EXPECT_EQ(memory.Open(-5), EINVAL);
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  EXPECT_EQ(memory.Open(gone), ESRCH);
  EXPECT_FALSE(memory.IsOpen());
  uint8_t byte = 0;
  EXPECT_EQ(memory.Read(0x1000, &byte, 1), EBADF);
  ProcessReadableRanges ranges;
  EXPECT_EQ(ranges.Load(memory), EBADF);
}

// Three pages of this process: readable, not accessible, readable; then the first two
// joined by making the second read-only (two mappings side by side).
TEST(ProcessMemory, ReadsAndRangesFollowThePagesProtection) {
  uint8_t* pages =
      static_cast<uint8_t*>(mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  memset(pages, 0x5A, 3 * kPage);
  ASSERT_EQ(mprotect(pages + kPage, kPage, PROT_NONE), 0);
  const uint64_t base = reinterpret_cast<uintptr_t>(pages);

  ProcessMemory memory;
  ASSERT_EQ(memory.Open(getpid()), 0);
  ProcessReadableRanges ranges;
  ASSERT_EQ(ranges.Load(memory), 0);

  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t length;
    bool readable;
  };
  const Case cases[] = {
      {"first page", 0, kPage, true},
      {"third page", 2 * kPage, kPage, true},
      {"last byte of the first page", kPage - 1, 1, true},
      {"into the closed page", kPage - 1, 2, false},
      {"closed page", kPage, kPage, false},
      {"all three", 0, 3 * kPage, false},
  };
  std::vector<uint8_t> buffer(3 * kPage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ranges.Contains(base + c.offset, c.length), c.readable);
    EXPECT_EQ(memory.Read(base + c.offset, buffer.data(), c.length), c.readable ? 0 : EFAULT);
  }

  ASSERT_EQ(mprotect(pages + kPage, kPage, PROT_READ), 0);
  ASSERT_EQ(ranges.Load(memory), 0);
  EXPECT_TRUE(ranges.Contains(base, 3 * kPage));
  EXPECT_EQ(memory.Read(base, buffer.data(), 3 * kPage), 0);
  EXPECT_EQ(buffer[2 * kPage + 7], 0x5A);

  ASSERT_EQ(munmap(pages, 3 * kPage), 0);
  ASSERT_EQ(ranges.Load(memory), 0);
  EXPECT_FALSE(ranges.Contains(base, 1));
  EXPECT_EQ(memory.Read(base, buffer.data(), 1), EFAULT);
  // Ranges that wrap the address space or lie at its very end are never readable.
  EXPECT_FALSE(ranges.Contains(~uint64_t(0) - 10, 100));
  EXPECT_EQ(memory.Read(~uint64_t(0) - 10, buffer.data(), 100), EFAULT);
}

}  // namespace
