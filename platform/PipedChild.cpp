// A child program with its output on a pipe, watched and signalled through a pidfd.
#include "PipedChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

int Errno() { return errno != 0 ? errno : EIO; }

// Called through syscall, so no C library wrapper is needed.
int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int SignalPidFd(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : Errno();
}

}  // namespace

PipedChild::~PipedChild() {
  // The kill must come first: collecting waits without a limit, and a child that goes on running
  // would block the destructor.
  if (mPid > 0 && !mCollected) {
    Kill();
    Collect(true);
  }
  if (mReadFd >= 0) ::close(mReadFd);
  if (mPidFd >= 0) ::close(mPidFd);
}

int PipedChild::Start(const std::string& path, const std::vector<std::string>& arguments) {
  // mPid is kept after the child is collected, so an object runs one child in its life and a later
  // Start gives EBUSY.
  if (mPid > 0) return EBUSY;
  int fds[2];
  // Both ends close on exec. The copy that dup2 puts on standard output does not carry that flag,
  // so the program keeps just that one.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errno();
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = Errno();
    ::close(fds[0]);
    ::close(fds[1]);
    return error;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    // Signals this process reads through the run loop are blocked here; the program gets
    // them as usual.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp);
    ::_exit(errno != 0 ? (errno & 0xFF) : 1);
  }
  ::close(fds[1]);
  // Set before the pidfd is opened, since Collect on the failure path below needs it.
  mPid = pid;
  mReadFd = fds[0];
  ::fcntl(mReadFd, F_SETFL, ::fcntl(mReadFd, F_GETFL) | O_NONBLOCK);
  mPidFd = OpenPidFd(pid);
  if (mPidFd < 0) {
    int error = Errno();
    ::kill(pid, SIGKILL);  // still unreaped, so the pid cannot have been reused
    Collect(true);
    return error;
  }
  return 0;
}

void PipedChild::WaitForEvent(double seconds) {
  // poll ignores a negative descriptor. The pidfd of an ended child stays readable, so it is left
  // out once collected or each wait would return at once.
  pollfd fds[2] = {{mReadFd, POLLIN, 0}, {mCollected ? -1 : mPidFd, POLLIN, 0}};
  // Whole milliseconds: 0.25 becomes 250, and zero or less only polls.
  int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000);
  ::poll(fds, 2, ms);
}

int PipedChild::ReadOutput(void* buffer, size_t size, size_t* got, bool* eof) {
  *got = 0;
  *eof = false;
  if (mReadFd < 0) {
    *eof = true;
    return 0;
  }
  for (;;) {
    ssize_t n = ::read(mReadFd, buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Both names for an empty pipe become EAGAIN, the one value callers have to test for.
      return errno == EAGAIN || errno == EWOULDBLOCK ? EAGAIN : Errno();
    }
    *got = static_cast<size_t>(n);
    *eof = n == 0;
    return 0;
  }
}

bool PipedChild::HasEnded() {
  if (mPid <= 0 || mCollected) return true;
  pollfd fd{mPidFd, POLLIN, 0};
  if (::poll(&fd, 1, 0) > 0) {
    // The readable pidfd says the child has ended, so this wait returns without blocking.
    Collect(true);
    return true;
  }
  return false;
}

int PipedChild::Kill() {
  if (mPid <= 0 || mCollected || mPidFd < 0) return ESRCH;
  return SignalPidFd(mPidFd, SIGKILL);
}

int PipedChild::WaitForExit() {
  Collect(true);
  return mExitStatus;
}

void PipedChild::Collect(bool wait) {
  if (mPid <= 0 || mCollected) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(mPid, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != mPid) return;
  // Recorded so that the pid is never waited for again; once reaped, the number may belong to
  // another process.
  mCollected = true;
  // An exit with 3 gives 3, and an end by SIGKILL (9) gives 137. Until a child is collected the
  // status stays -1.
  if (WIFEXITED(status)) mExitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) mExitStatus = 128 + WTERMSIG(status);
}
