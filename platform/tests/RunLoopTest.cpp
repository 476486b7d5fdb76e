// The run loop: timed runs on the manual clock, one-source returns, timers, nested runs
// and stop, modes, and sources removed while a pass runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RunLoop.h"
#include "RunLoopClock.h"

namespace {

// A pipe whose read end is a source; Perform drains it and calls the action.
class PipeSource : public RunLoopSource {
 public:
  PipeSource() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    mRead = fds[0];
    mWrite = fds[1];
  }
  ~PipeSource() override {
    close(mRead);
    close(mWrite);
  }
  int Descriptor() const override { return mRead; }
  void Perform(short) override {
    char buffer[64];
    while (read(mRead, buffer, sizeof buffer) > 0) {
    }
    ++performed;
    if (action) action();
  }
  void Signal() { ASSERT_EQ(write(mWrite, "x", 1), 1); }

  int performed = 0;
  std::function<void()> action;

 private:
  int mRead = -1;
  int mWrite = -1;
};

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRunLoopClock(&clock); }
  void TearDown() override {
    for (auto& s : added) RunLoop::Current().RemoveSource(s, kRunLoopDefaultMode);
    for (auto& s : addedCommon) RunLoop::Current().RemoveSource(s, kRunLoopCommonModes);
    SetRunLoopClock(nullptr);
  }
  std::shared_ptr<PipeSource> AddPipe(const char* mode = kRunLoopDefaultMode) {
    auto s = std::make_shared<PipeSource>();
    RunLoop::Current().AddSource(s, mode);
    (std::string(mode) == kRunLoopCommonModes ? addedCommon : added).push_back(s);
    return s;
  }

  ManualRunLoopClock clock;
  std::vector<std::shared_ptr<RunLoopSource>> added, addedCommon;
};

TEST_F(RunLoopTest, TimedRunsTakeTheirWholeTimeOnTheManualClock) {
  const double start = clock.Now();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 7.5, false), kRunLoopRunTimedOut);
  EXPECT_DOUBLE_EQ(clock.Now() - start, 7.5);
  // With a source that never fires, returning after one source still waits the time.
  AddPipe();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 2, true), kRunLoopRunTimedOut);
  EXPECT_DOUBLE_EQ(clock.Now() - start, 9.5);
  // A zero-time run looks once and returns.
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 0, false), kRunLoopRunTimedOut);
  EXPECT_DOUBLE_EQ(clock.Now() - start, 9.5);
}

TEST_F(RunLoopTest, ReturnsAfterOneSourceWhenAsked) {
  auto a = AddPipe();
  auto b = AddPipe();
  a->Signal();
  b->Signal();
  const double start = clock.Now();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 10, true), kRunLoopRunHandledSource);
  EXPECT_EQ(a->performed + b->performed, 1);
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 10, true), kRunLoopRunHandledSource);
  EXPECT_EQ(a->performed, 1);
  EXPECT_EQ(b->performed, 1);
  EXPECT_DOUBLE_EQ(clock.Now(), start);
  // Without returning early, a zero-time run handles everything that is ready.
  a->Signal();
  b->Signal();
  RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  EXPECT_EQ(a->performed, 2);
  EXPECT_EQ(b->performed, 2);
}

TEST_F(RunLoopTest, TimersFireOnTimeAndDoNotEndARunEarly) {
  const double start = clock.Now();
  std::vector<double> once, repeating;
  auto t1 = std::make_shared<RunLoopTimer>(start + 1, 0, [&](RunLoopTimer&) { once.push_back(clock.Now() - start); });
  auto t2 =
      std::make_shared<RunLoopTimer>(start + 0.5, 2, [&](RunLoopTimer&) { repeating.push_back(clock.Now() - start); });
  RunLoop::Current().AddTimer(t1, kRunLoopDefaultMode);
  RunLoop::Current().AddTimer(t2, kRunLoopCommonModes);
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5, true), kRunLoopRunTimedOut);
  EXPECT_EQ(once, std::vector<double>({1.0}));
  EXPECT_EQ(repeating, std::vector<double>({0.5, 2.5, 4.5}));
  EXPECT_FALSE(t1->IsValid());
  // An invalidated timer leaves the loop.
  t2->Invalidate();
  RunLoopRunInMode(kRunLoopDefaultMode, 5, false);
  EXPECT_EQ(repeating.size(), 3u);
  RunLoop::Current().RemoveTimer(t2, kRunLoopCommonModes);
}

TEST_F(RunLoopTest, StopEndsOnlyTheInnermostRun) {
  auto outer = AddPipe();
  auto inner = AddPipe();
  RunLoopRunResult nestedResult = kRunLoopRunTimedOut;
  inner->action = [] { RunLoop::Current().Stop(); };
  outer->action = [&] {
    inner->Signal();
    nestedResult = RunLoopRunInMode(kRunLoopDefaultMode, 30, false);
  };
  outer->Signal();
  const double start = clock.Now();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 3, false), kRunLoopRunTimedOut);
  EXPECT_EQ(nestedResult, kRunLoopRunStopped);
  EXPECT_DOUBLE_EQ(clock.Now() - start, 3.0);

  // A stop while nothing runs has no effect on the next run.
  RunLoop::Current().Stop();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 1, false), kRunLoopRunTimedOut);

  // A stop is for the run in progress when it is made: a run nested in that one later is
  // not ended by it, and the run it was made in ends once control is back there.
  outer->action = [&] {
    RunLoop::Current().Stop();
    nestedResult = RunLoopRunInMode(kRunLoopDefaultMode, 2, false);
  };
  outer->Signal();
  const double later = clock.Now();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 30, false), kRunLoopRunStopped);
  EXPECT_EQ(nestedResult, kRunLoopRunTimedOut);
  EXPECT_DOUBLE_EQ(clock.Now() - later, 2.0);
}

TEST_F(RunLoopTest, ASourceRemovedDuringAPassIsNotPerformed) {
  auto a = AddPipe();
  auto b = AddPipe();
  a->action = [&] { RunLoop::Current().RemoveSource(b, kRunLoopDefaultMode); };
  b->action = [&] { RunLoop::Current().RemoveSource(a, kRunLoopDefaultMode); };
  a->Signal();
  b->Signal();
  RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  EXPECT_EQ(a->performed + b->performed, 1);
}

TEST_F(RunLoopTest, ModesChooseTheSources) {
  auto privateSource = AddPipe("private");
  auto common = AddPipe(kRunLoopCommonModes);
  auto plain = AddPipe();
  privateSource->Signal();
  common->Signal();
  plain->Signal();
  RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  EXPECT_EQ(privateSource->performed, 0);
  EXPECT_EQ(common->performed, 1);
  EXPECT_EQ(plain->performed, 1);
  common->Signal();
  plain->Signal();
  RunLoopRunInMode("private", 0, false);
  EXPECT_EQ(privateSource->performed, 1);
  EXPECT_EQ(common->performed, 2);
  EXPECT_EQ(plain->performed, 1);
  RunLoop::Current().RemoveSource(privateSource, "private");
}

}  // namespace

// The system clock waits at least as long as asked, to below a millisecond, and no longer
// than it takes a descriptor to become ready.
TEST(SystemRunLoopClockTest, WaitsLastTheirTimeOrUntilADescriptorIsReady) {
  SystemRunLoopClock clock;
  for (double seconds : {0.0, 0.0003, 0.0021, 0.05, 1.25}) {
    SCOPED_TRACE(seconds);
    const double start = MonotonicSeconds();
    EXPECT_EQ(clock.Wait(nullptr, 0, seconds), 0);
    EXPECT_GE(MonotonicSeconds() - start, seconds);
  }
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  pollfd ready{fds[0], POLLIN, 0};
  const double start = MonotonicSeconds();
  EXPECT_EQ(clock.Wait(&ready, 1, 3600), 1);
  EXPECT_LT(MonotonicSeconds() - start, 60);
  EXPECT_TRUE(ready.revents & POLLIN);
  close(fds[0]);
  close(fds[1]);
}
