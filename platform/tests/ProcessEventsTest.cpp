// Signals read from the run loop, the fault handler, processes watched through a pidfd,
// and the process table.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "ProcessExitSource.h"
#include "ProcessTable.h"
#include "RunLoop.h"
#include "SignalEvents.h"
#include "Sanitizers.h"

namespace {

// Tests signals, faults, process ends and the process table with real signals and forked children.
// Pipes keep the processes in step: they hold a child until the parent has looked at it, or carry
// a child's error output back. A source's callback runs only when the current run loop turns, so
// tests add the source, run the loop and then check what was recorded. Children leave through
// _exit and never return into the test code.
TEST(SignalEvents, SignalsAreMappedByName) {
  struct Case {
    const char* name;
    int number;
  };
  // Unknown names and the empty string give 0, which is no signal's number.
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT},   {"SIGHUP", SIGHUP},
                        {"SIGTSTP", SIGTSTP}, {"SIGSEGV", SIGSEGV}, {"SIGSYS", SIGSYS},
                        {"SIGEMT", 0},        {"SIGNOPE", 0},       {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(SignalNumberForName(c.name), c.number) << c.name;
  EXPECT_EQ(SignalNumberForName(nullptr), 0);
}

// With a null set pthread_sigmask changes nothing and only reports the calling thread's mask.
bool Blocked(int signalNumber) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signalNumber) == 1;
}

TEST(SignalEvents, ASignalArrivesAsARunLoopEventAndTheMaskIsRestored) {
  ASSERT_FALSE(Blocked(SIGUSR1));
  std::vector<int> seen;
  {
    auto source = SignalSource::Create({SIGUSR1, SIGUSR2}, [&](int s) { seen.push_back(s); });
    ASSERT_TRUE(source);
    EXPECT_TRUE(Blocked(SIGUSR1));
    RunLoop::Current().AddSource(source, kRunLoopDefaultMode);
    // Both signals stay pending because they are blocked; unblocked, their default action would
    // end the process.
    pthread_kill(pthread_self(), SIGUSR2);
    pthread_kill(pthread_self(), SIGUSR1);
    // Nothing happens until the run loop turns.
    EXPECT_TRUE(seen.empty());
    // The run may return after one source, yet both signals are expected, so a single turn must
    // deliver them all.
    RunLoopRunInMode(kRunLoopDefaultMode, 1, true);
    RunLoop::Current().RemoveSource(source, kRunLoopDefaultMode);
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), SIGUSR1), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), SIGUSR2), seen.end());
  EXPECT_FALSE(Blocked(SIGUSR1));
}

// Grows the stack until it overflows.
int OverflowTheStack(int depth) {
  // The volatile buffer and the addition after the call keep each frame on the stack, so the
  // recursion cannot become a loop. The INT32_MAX end is out of reach: 2^31 frames of 4 KiB would
  // take 8 TiB.
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth == INT32_MAX) return pad[0];
  return OverflowTheStack(depth + 1) + pad[0];
}

TEST(SignalEvents, AFaultEndsTheProcessWithTheSignalNumberAndItsMessage) {
  struct Case {
    const char* what;
    void (*fault)();
  };
  const Case cases[] = {
      {"a raised fault", [] { raise(SIGSEGV); }},
      {"a stack overflow", [] { (void)OverflowTheStack(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
      dup2(pipeFds[1], STDERR_FILENO);
      // The handler must run on a stack of its own for the overflow case, as the normal one is
      // used up. %d becomes the signal number, 11 for SIGSEGV.
      InstallFaultExitHandler({SIGSEGV, SIGBUS}, "Fault %d here.\n");
      c.fault();
      // Reached only if the fault did not end the child; 100 cannot be mistaken for 11.
      _exit(100);
    }
    // While this copy is open the read loop would never see end of file.
    close(pipeFds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
#if defined(BW_ADDRESS_SANITIZER)
    // Under the address sanitizer no handler is installed: the sanitizer reports the fault.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == SIGSEGV);
    EXPECT_NE(text.find("AddressSanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("Fault 11 here."), std::string::npos) << text;
#else
    ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    EXPECT_EQ(WEXITSTATUS(status), SIGSEGV);
    EXPECT_EQ(text, "Fault 11 here.\n");
#endif
  }
}

TEST(ProcessExitSource, ReportsOnceWhenTheProcessEnds) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    // Otherwise the child's own copy would keep its read waiting after the parent closes the pipe.
    close(go[1]);
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  close(go[0]);
  int reports = 0;
  auto source = ProcessExitSource::Create(child, [&](pid_t pid) {
    EXPECT_EQ(pid, child);
    ++reports;
  });
  ASSERT_TRUE(source);
  RunLoop::Current().AddSource(source, kRunLoopDefaultMode);
  RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
  EXPECT_EQ(reports, 0);
  EXPECT_FALSE(source->HasExited());
  close(go[1]);
  // Waits at most 100 turns of 0.1 seconds, about 10 seconds. The extra run afterwards would catch
  // a second report.
  for (int i = 0; i < 100 && reports == 0; ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.1, true);
  RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(source->HasExited());
  RunLoop::Current().RemoveSource(source, kRunLoopDefaultMode);
  // The child is reaped only now, so its pid stayed valid until here; afterwards Create must
  // refuse it.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessExitSource::Create(child, nullptr));
  EXPECT_FALSE(ProcessExitSource::Create(0, nullptr));
}

TEST(ProcessTable, ReadsParentsAndNamesWithParenthesesInThem) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    // /proc/PID/stat puts the name in parentheses, so a reader stopping at the first ")" would get
    // just "odd". The 12 characters fit the kernel's limit of 15.
    prctl(PR_SET_NAME, "odd) (name x");
    (void)!write(ready[1], "r", 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c;
  // Waits until the child has renamed itself; an earlier look could find the old name.
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  std::vector<ProcessEntry> all;
  ASSERT_EQ(ReadProcessTable(&all), 0);
  const ProcessEntry* found = nullptr;
  bool foundSelf = false;
  for (const auto& p : all) {
    if (p.pid == child) found = &p;
    if (p.pid == getpid()) foundSelf = p.parent == getppid();
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->parent, getpid());
  EXPECT_EQ(found->name, "odd) (name x");
  EXPECT_TRUE(foundSelf);

  (void)!write(done[1], "d", 1);
  waitpid(child, nullptr, 0);
}

}  // namespace
