// Running a reader-like child within its bounds: output cut at the limit, the whole process
// group killed at the deadline, an early end on request.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "BoundedChild.h"
#include "TempDir.h"

namespace {

TEST(BoundedChildTest, Bounds) {
  setenv("BW_BOUNDED_MARK", "inherited", 1);
  const struct {
    const char* name;
    std::string script;
    double deadline;
    size_t limit;
    bool timedOut;
    bool truncated;
    size_t outputBytes;
    int status;
  } cases[] = {
      {"small output", "printf 'abc'; exit 3", 10, 100, false, false, 3, 3},
      {"output past the limit", "/usr/bin/head -c 200000 /dev/zero", 10, 1000, false, true, 1000, 0},
      {"hung child and its own child", "/bin/sleep 31 & echo started; wait", 0.5, 100, true, false, 8, -1},
      {"no environment", "[ -z \"$HOME$BW_BOUNDED_MARK\" ] && printf clean", 10, 100, false, false, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    BoundedChildResult run = RunBoundedChild("/bin/sh", {"-c", c.script}, c.deadline, c.limit);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), c.deadline + 5);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.timedOut, c.timedOut);
    EXPECT_EQ(run.truncated, c.truncated);
    EXPECT_EQ(run.output.size(), c.outputBytes);
    if (!c.timedOut) {
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.status, c.status);
    }
  }
  // The group was killed: nothing of the hung child is left once it has been collected.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      if (ReapLeftChildren() == 0) return true;
      usleep(20000);
    }
    return false;
  }());
  EXPECT_NE(system("pgrep -f '^/bin/sleep 31$' > /dev/null"), 0);
}

TEST(BoundedChildTest, GivenUpOnRequest) {
  int turns = 0;
  auto start = std::chrono::steady_clock::now();
  BoundedChildResult run = RunBoundedChild("/bin/sleep", {"30"}, 30, 100, {}, [&] { return ++turns < 5; });
  EXPECT_TRUE(run.timedOut);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
  EXPECT_EQ(turns, 5);
  BoundedChildResult missing = RunBoundedChild("/nonexistent/program", {}, 5, 100);
  EXPECT_TRUE(missing.exited);
  EXPECT_EQ(missing.status, 127);
}

}  // namespace
