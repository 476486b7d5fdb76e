// The runners' shared helpers and the simple runners, with the scripted stand-in program of
// testing/ in place of the system programs (and the real cp and diff where their own
// behaviour is what is judged): searching captured output, turning a wait into a code,
// capturing within a buffer while echoing everything, erasing, copying and comparing, and
// children that fail, die by a signal, stop themselves or hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FakePrograms.h"
#include "FlashToolPrograms.h"
#include "ProcessHelpers.h"
#include "RunLoopClock.h"
#include "RunnerChild.h"
#include "SimpleRunners.h"
#include "TempDir.h"
#include "ToolArguments.h"

namespace bwtest {
namespace {

namespace fs = std::filesystem;

// Checks the process layer from the bottom up: pure functions on buffers and wait statuses first,
// then a child started directly and read through its pipe, then erase, copy and compare calls that
// pick their program from the table. One convention for codes runs through it: an exit status is
// read as a signed byte, a signal gives its number, and a missing program gives 19. In the runner
// tests Fake writes a program's script, UseTable makes it the one to run, and Runs returns the
// command lines received so far, so the table must be set before a runner is called.
TEST(FindInBuffer, SearchesWithoutCaseAndReportsTheEnd) {
  struct Case {
    const char* what;
    std::string buffer;
    int32_t length;  // -1: the buffer's size
    const char* word;
    bool found;
    long after;      // offset of the after-match position; -1: none (null); -2: left unchanged
  };
  // A match that ends at the last byte still reports a position, one past the end: "restore FAIL"
  // gives 12. Only a buffer that is exactly the word gives null. A length of 5 hides the last
  // letter of "xxfail", so nothing is found.
  const Case cases[] = {
      {"word at the end", "restore FAIL", -1, "fail", true, 12},
      {"word at the start", "Fail: no", -1, "fail", true, 4},
      {"exactly the word", "fail", -1, "fail", true, -1},
      {"shorter than the word", "fai", -1, "fail", false, -2},
      {"length cuts the word", "xxfail", 5, "fail", false, -2},
      {"first of two", "error one error two", -1, "ERROR", true, 5},
      {"absent", "all went well", -1, "fail", false, -2},
      {"empty length", "fail", 0, "fail", false, -2},
  };
  for (const Case& c : cases) {
    const char* marker = "unchanged";
    const char* after = marker;
    const int32_t length = c.length < 0 ? static_cast<int32_t>(c.buffer.size()) : c.length;
    EXPECT_EQ(FindInBuffer(c.buffer.data(), length, c.word, &after), c.found) << c.what;
    if (c.after == -2) {
      // Both sides are char pointers, so this compares addresses: a failed search must not write
      // to the caller's pointer at all.
      EXPECT_EQ(after, marker) << c.what;
    } else if (c.after == -1) {
      EXPECT_EQ(after, nullptr) << c.what;
    } else {
      EXPECT_EQ(after, c.buffer.data() + c.after) << c.what;
    }
  }
  // A null buffer or word counts as not found, and a caller that does not need the position may
  // pass null for it even when the word is found.
  EXPECT_FALSE(FindInBuffer(nullptr, 4, "fail", nullptr));
  EXPECT_FALSE(FindInBuffer("fail", 4, nullptr, nullptr));
  EXPECT_TRUE(FindInBuffer("a fail", 6, "fail", nullptr));

  const std::string a(100, 'a');
  std::string b = a;
  // Only the last byte differs, so a length of 100 sees it and 99 does not. Zero and negative
  // lengths compare nothing and count as equal.
  b[99] = 'b';
  EXPECT_EQ(BuffersDiffer(a.data(), b.data(), 100), 1);
  EXPECT_EQ(BuffersDiffer(a.data(), b.data(), 99), 0);
  EXPECT_EQ(BuffersDiffer(a.data(), b.data(), 0), 0);
  EXPECT_EQ(BuffersDiffer(a.data(), b.data(), -5), 0);
}

TEST(DecodeWaitStatus, EveryOutcomeHasItsCode) {
  struct Case {
    const char* what;
    // These stand for what the wait call returned, the status it filled in and the errno it left.
    // The error matters only when the wait itself failed.
    int32_t waitResult, status, error;
    int32_t code;
  };
  // The exit status is taken as a signed byte, so 255 becomes -1 and 128 becomes -128. A stopped
  // child has neither exited nor been killed, and it gives the stop signal's number so that it
  // cannot pass for a 0.
  const Case cases[] = {
      {"exit 0", 1, W_EXITCODE(0, 0), 0, 0},
      {"exit 1", 1, W_EXITCODE(1, 0), 0, 1},
      {"exit 255 reads -1", 1, W_EXITCODE(255, 0), 0, -1},
      {"exit 128 reads -128", 1, W_EXITCODE(128, 0), 0, -128},
      {"killed", 1, SIGKILL, 0, 9},
      {"aborted", 1, SIGABRT, 0, 6},
      {"a lost child is an error", -1, 0, ECHILD, ECHILD},
      {"an interrupted wait is an error", -1, 0, EINTR, EINTR},
      {"a stopped child is no success", 1, W_STOPCODE(SIGSTOP), 0, SIGSTOP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeWaitStatus(c.waitResult, c.status, c.error), c.code) << c.what;
  }
}

// Each test gets a folder of stand-ins with a program table pointing at them, and a run loop
// whose pauses take no real time.
class FlashRunners : public testing::Test, public FakePrograms {
 protected:
  void SetUp() override { SetRunLoopClock(&mClock); }
  // The clock lives in the fixture, so it must be withdrawn before the fixture is destroyed.
  void TearDown() override { SetRunLoopClock(nullptr); }

  ManualRunLoopClock mClock;
  const TempDir& mDir = Dir();
  // Starts with the default limits; a test shortens one only where a child never ends by itself.
  RunnerDeadlines mDeadlines;
};

TEST_F(FlashRunners, CaptureTakesOnlyWhatFitsButEchoesEverything) {
  const std::string program = Fake("talker", {"out 123456789"});  // ten bytes with the newline
  struct Case {
    uint32_t captured;
    uint32_t capacity;
    bool taken;
  };
  // Output is taken whole or not at all, and only if one byte is left for the terminator. With ten
  // new bytes, 89 + 10 = 99 fits into 100, but 90 + 10 = 100 does not; likewise 11 bytes of room
  // suffice from empty and 10 do not.
  for (const Case& c : {Case{90, 100, false}, Case{89, 100, true}, Case{0, 11, true}, Case{0, 10, false}}) {
    RunnerChild child;
    RunnerChildOptions options;
    options.standardOutput = ChildOutput::kPipe;
    ASSERT_EQ(child.Start(program, {}, options), 0);
    // Waiting for the end first makes sure all ten bytes are in the pipe, so a single read returns
    // them together. That works only because so little output cannot fill the pipe and block the
    // child.
    ASSERT_EQ(child.WaitUntil(RunnerClockSeconds() + 30), 0);
    CaptureBuffer capture(c.capacity);
    // Pretends that earlier reads had already captured this much.
    capture.length = c.captured;
    testing::internal::CaptureStdout();
    const ssize_t read = ReadPipeOnce(child, &capture, true);
    const std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, 10);
    EXPECT_EQ(echoed, "123456789\n") << "echoed whether or not it was captured";
    EXPECT_EQ(capture.length, c.captured + (c.taken ? 10u : 0u)) << c.captured << "+10 into " << c.capacity;
    EXPECT_EQ(capture.bytes[capture.Capacity() - 1], '\0') << "the last byte stays a terminator";
    EXPECT_EQ(ReadPipeOnce(child, &capture, true), 0) << "then the end of the output";
  }
}

TEST_F(FlashRunners, DrainingAFloodKeepsTheCaptureBounded) {
  const std::string program = Fake("flood", {"bytes 300000", "err to standard error too", "exit 3"});
  RunnerChild child;
  RunnerChildOptions options;
  options.standardOutput = ChildOutput::kPipe;
  options.standardError = ChildOutput::kPipe;
  ASSERT_EQ(child.Start(program, {}, options), 0);
  CaptureBuffer capture(8192);
  // Read while it runs (the pipe would fill otherwise), then what is left.
  int32_t code = 0;
  // With 300000 bytes to write, the child blocks once the pipe is full, so waiting for its end
  // without reading would never finish. The inner loop empties the pipe after each event, and its
  // results go unchecked because the capture is expected to fill up.
  while (!child.HasEnded(&code)) {
    child.WaitForEvent(1);
    while (ReadPipeOnce(child, &capture, false) > 0) {
    }
  }
  // The child can end with output still in the pipe, so a last drain follows the loop.
  EXPECT_EQ(DrainPipe(child, &capture, false, RunnerClockSeconds() + 30), 0);
  EXPECT_EQ(code, 3);
  EXPECT_LT(capture.length, 8192u);
  EXPECT_GT(capture.length, 0u);
  // Building a string from the text stops at the first zero byte, so equal sizes prove that the
  // terminator sits exactly at the captured length.
  EXPECT_EQ(std::string(capture.Text()).size(), capture.length) << "terminated right after what was captured";
}

TEST_F(FlashRunners, EraseMakesThreeAttemptsThenGivesTheLastCode) {
  // No eraser at all: three attempts, each logged, and 19.
  UseTable({});
  EXPECT_EQ(EraseVolume(mDeadlines, "loop0", "Empty Disk"), kFlashProgramMissing);
  // A table entry whose file does not exist gives the same code as having no entry.
  UseTable({{flashprogram::kEraser, mDir / "not-there"}});
  EXPECT_EQ(EraseVolume(mDeadlines, "loop0", "Empty Disk"), kFlashProgramMissing);

  const std::string eraser = Fake(flashprogram::kEraser, {"out erasing", "exit 1"});
  UseTable({{flashprogram::kEraser, eraser}});
  // The eraser is in place here, so these codes come from the check of the name and not from a
  // missing program.
  EXPECT_EQ(EraseVolume(mDeadlines, "../sda", "Empty Disk"), kFlashBadArguments);
  EXPECT_EQ(EraseVolume(mDeadlines, "", "Empty Disk"), kFlashBadArguments);
  EXPECT_TRUE(Runs(flashprogram::kEraser).empty()) << "a refused name reaches no program";

  // Skipping this late still lets the checks above run on systems without loop devices.
  if (!fs::exists("/sys/class/block/loop0")) GTEST_SKIP() << "needs-loop-devices: no loop0";
  testing::internal::CaptureStdout();
  EXPECT_EQ(EraseVolume(mDeadlines, "loop0", "Empty Disk"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "erasing\nerasing\nerasing\n") << "its output is the tool's";
  // The three attempts use identical arguments, with "/dev/" added to the bare name by the runner.
  const std::vector<std::string> expected(3, "-v\tEmpty Disk\t/dev/loop0");
  EXPECT_EQ(Runs(flashprogram::kEraser), expected);

  // Rewrites the script under the same name, so the table set above still leads to it.
  Fake(flashprogram::kEraser, {"exit 0"});
  EXPECT_EQ(EraseVolume(mDeadlines, "loop0", "Brindlewick Recovery"), 0);
  // The recorded runs add up over the test: three failed attempts plus this one.
  EXPECT_EQ(Runs(flashprogram::kEraser).size(), 4u) << "a success ends the attempts";
}

TEST_F(FlashRunners, ChildrenThatDieStopOrHangGiveTheirSignal) {
  if (!fs::exists("/sys/class/block/loop0")) GTEST_SKIP() << "needs-loop-devices: no loop0";
  struct Case {
    const char* what;
    std::vector<std::string> script;
    double deadline;  // short only where the child never ends by itself
    int32_t code;
  };
  // A child that stops or hangs never ends by itself, so it is killed at the deadline and gives 9,
  // the number of SIGKILL. The others end at once, and their long deadline only guards against a
  // stuck test.
  const Case cases[] = {
      {"killed by a signal", {"signal 6"}, 120, 6},
      {"exits 255", {"exit 255"}, 120, -1},
      {"stops itself, then outlives its deadline", {"stop"}, 0.2, 9},
      {"hangs past its deadline", {"hang"}, 0.2, 9},
  };
  for (const Case& c : cases) {
    mDeadlines.erase = c.deadline;
    const std::string eraser = Fake(flashprogram::kEraser, c.script);
    UseTable({{flashprogram::kEraser, eraser}});
    EXPECT_EQ(EraseVolume(mDeadlines, "loop0", "Empty Disk"), c.code) << c.what;
  }
}

TEST_F(FlashRunners, AnInterruptedWaitGoesOn) {
  // A signal handler without restart makes the wait return EINTR while the child still runs.
  struct sigaction action {};
  // The flags stay zero, so SA_RESTART is not set and the handler, though it does nothing,
  // interrupts system calls.
  action.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  const std::string program = Fake("slow", {"bytes 1", "exit 7"});
  RunnerChild child;
  RunnerChildOptions options;
  options.standardOutput = ChildOutput::kDiscard;
  ASSERT_EQ(child.Start(program, {}, options), 0);
  itimerval timer{{0, 1000}, {0, 1000}};  // every millisecond
  setitimer(ITIMER_REAL, &timer, nullptr);
  // Had the wait given up at the first interruption, the result would be EINTR or a deadline kill
  // instead of the child's own 7.
  const int32_t code = child.WaitUntil(RunnerClockSeconds() + 30);
  // The timer has to stop before the old handler returns, because the default action of SIGALRM
  // ends the whole test process.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(code, 7);
}

TEST_F(FlashRunners, CopyAndCompareWithTheSystemsPrograms) {
  UseTable({{flashprogram::kCopier, "/usr/bin/cp"}, {flashprogram::kComparer, "/usr/bin/diff"}});
  const std::string source = mDir / "App.app";
  fs::create_directories(source + "/Contents/MacOS");
  WriteFileBytes(source + "/Contents/Info.plist", "<plist/>");
  WriteFileBytes(source + "/Contents/MacOS/App", "binary");
  const std::string copy = mDir / "Copy.app";
  EXPECT_EQ(CopyPath(mDeadlines, source.c_str(), copy.c_str(), true), 0);
  EXPECT_EQ(ComparePaths(mDeadlines, source.c_str(), copy.c_str(), true), 0);
  // The changed file lies two folders down, so finding it shows that the comparison goes into
  // subfolders.
  WriteFileBytes(copy + "/Contents/MacOS/App", "changed");
  EXPECT_EQ(ComparePaths(mDeadlines, source.c_str(), copy.c_str(), true), 1);
  // Tells a failed comparison from a found difference: 1 means the trees differ, 2 that one could
  // not be read.
  EXPECT_EQ(ComparePaths(mDeadlines, source.c_str(), (mDir / "none").c_str(), true), 2);
  EXPECT_EQ(CopyPath(mDeadlines, (mDir / "none").c_str(), copy.c_str(), true), 2);

  // A name beginning with a dash stays a path.
  const std::string dashed = mDir / "-R";
  WriteFileBytes(dashed, "d");
  const fs::path before = fs::current_path();
  // Only a relative name can begin with the dash, so the test has to move into the folder. The
  // working folder belongs to the whole process and is put back right after the copy; the check in
  // between is non-fatal, so a failure there cannot skip that.
  fs::current_path(mDir.Path());
  EXPECT_EQ(CopyPath(mDeadlines, "-R", "plain-copy", false), 0);
  fs::current_path(before);
  EXPECT_EQ(ReadFileBytes(mDir / "plain-copy"), "d");

  // The stand-ins' codes pass through; a missing program is 19.
  const std::string comparer = Fake(flashprogram::kComparer, {"out a difference", "exit 2"});
  UseTable({{flashprogram::kComparer, comparer}});
  EXPECT_EQ(ComparePaths(mDeadlines, source.c_str(), copy.c_str(), false), 2);
  // The "--" ends the options, which is what keeps a dashed name a path. With the last argument
  // false, no other option is passed.
  EXPECT_EQ(Runs(flashprogram::kComparer), std::vector<std::string>{"--\t" + source + "\t" + copy});
  // The table set above names only a comparer, since each call replaces the whole table, so the
  // copier is missing here.
  EXPECT_EQ(CopyPath(mDeadlines, source.c_str(), copy.c_str(), true), kFlashProgramMissing);
}

}  // namespace
}  // namespace bwtest
