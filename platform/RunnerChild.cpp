// Children run by fork and execv/execve, watched through a pidfd, killed by process group.
#include "RunnerChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>

namespace {

int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Points descriptor target at what the option asks for in the child. False when that fails.
bool RouteInChild(ChildOutput output, int target, int pipeWrite, int nullFd) {
  switch (output) {
    case ChildOutput::kInherit:
      return true;
    case ChildOutput::kPipe:
      return dup2(pipeWrite, target) >= 0;
    case ChildOutput::kDiscard:
      return nullFd >= 0 && dup2(nullFd, target) >= 0;
  }
  return false;
}

}  // namespace

int32_t DecodeWaitStatus(int32_t waitResult, int32_t statusWord, int32_t errorNumber) {
  if (waitResult == -1) return errorNumber != 0 ? errorNumber : ECHILD;
  if (WIFEXITED(statusWord)) return static_cast<int8_t>(WEXITSTATUS(statusWord));
  if (WIFSIGNALED(statusWord)) return WTERMSIG(statusWord);
  if (WIFSTOPPED(statusWord)) return WSTOPSIG(statusWord);
  return statusWord != 0 ? statusWord : ECHILD;
}

double RunnerClockSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

RunnerChild::~RunnerChild() {
  if (mPid > 0 && !mCollected) {
    SignalGroup(SIGKILL);
    Collect(true);
  }
  CloseDescriptors();
}

void RunnerChild::CloseDescriptors() {
  if (mReadFd >= 0) close(mReadFd);
  if (mPidFd >= 0) close(mPidFd);
  mReadFd = mPidFd = -1;
}

int RunnerChild::Start(const std::string& path, const std::vector<std::string>& arguments,
                       const RunnerChildOptions& options) {
  if (mPid > 0 || path.empty() || path[0] != '/') return EINVAL;
  const bool piped = options.standardOutput == ChildOutput::kPipe || options.standardError == ChildOutput::kPipe;
  int fds[2] = {-1, -1};
  if (piped && pipe2(fds, O_CLOEXEC) != 0) return errno;

  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> argvStrings;
  argvStrings.reserve(arguments.size() + 1);
  argvStrings.push_back(path);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* emptyEnvironment[] = {nullptr};

  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    if (piped) {
      close(fds[0]);
      close(fds[1]);
    }
    return error;
  }
  if (pid == 0) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    bool ok = nullFd >= 0 && dup2(nullFd, STDIN_FILENO) >= 0;
    ok = ok && RouteInChild(options.standardOutput, STDOUT_FILENO, fds[1], nullFd);
    ok = ok && RouteInChild(options.standardError, STDERR_FILENO, fds[1], nullFd);
    if (ok && options.startInRootFolder) ok = chdir("/") == 0;
    int error = errno;
    if (ok) {
      if (options.emptyEnvironment) {
        execve(path.c_str(), argv.data(), emptyEnvironment);
      } else {
        execv(path.c_str(), argv.data());
      }
      error = errno;
    }
    _exit(options.execFailureStatus >= 0 ? options.execFailureStatus : (error & 0xFF));
  }
  // Also here, so that a signal to the group cannot come before the child made it.
  setpgid(pid, pid);
  mPid = pid;
  mCollected = false;
  mPidFd = OpenPidFd(pid);
  if (piped) {
    close(fds[1]);
    mReadFd = fds[0];
    fcntl(mReadFd, F_SETFL, fcntl(mReadFd, F_GETFL) | O_NONBLOCK);
  }
  return 0;
}

ssize_t RunnerChild::ReadOutput(void* buffer, size_t size, int* error) {
  if (error) *error = 0;
  if (mReadFd < 0) return 0;
  for (;;) {
    const ssize_t n = read(mReadFd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error) *error = errno;
    return -1;
  }
}

void RunnerChild::WaitForEvent(double seconds) {
  pollfd fds[2];
  nfds_t count = 0;
  if (mReadFd >= 0) fds[count++] = {mReadFd, POLLIN, 0};
  if (mPidFd >= 0 && !mCollected) fds[count++] = {mPidFd, POLLIN, 0};
  const int ms = seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds * 1000));
  if (count == 0) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    return;
  }
  poll(fds, count, ms);
}

bool RunnerChild::Collect(bool block) {
  if (mPid <= 0) return false;
  if (mCollected) return true;
  int status = 0;
  pid_t result;
  // Without WUNTRACED a stopped child is not reported: only its end counts.
  do {
    result = waitpid(mPid, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  mCode = DecodeWaitStatus(result < 0 ? -1 : 0, status, result < 0 ? errno : 0);
  mCollected = true;
  if (mPidFd >= 0) {
    close(mPidFd);
    mPidFd = -1;
  }
  return true;
}

bool RunnerChild::HasEnded(int32_t* code) {
  const bool ended = Collect(false);
  if (ended && code) *code = mCode;
  return ended;
}

int32_t RunnerChild::WaitUntil(double deadlineSeconds) {
  if (mPid <= 0) return ECHILD;
  while (!Collect(false)) {
    const double left = deadlineSeconds - RunnerClockSeconds();
    if (left <= 0) {
      SignalGroup(SIGKILL);
      Collect(true);
      // The code is that of its end: SIGKILL unless it ended by itself just before.
      return mCode;
    }
    if (mPidFd >= 0) {
      pollfd fd{mPidFd, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::ceil(std::min(left, 1.0) * 1000)));
    } else {
      WaitForEvent(std::min(left, 0.05));
    }
  }
  return mCode;
}

int RunnerChild::SignalGroup(int signal) {
  if (mPid <= 0 || mCollected) return ESRCH;
  // The group first (the child leads it); a child that has not yet made its group is
  // reached by its own pid.
  if (kill(-mPid, signal) == 0) return 0;
  return kill(mPid, signal) == 0 ? 0 : errno;
}
