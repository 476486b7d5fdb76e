#include "BoundedChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace {

std::vector<pid_t>& LeftChildren() {
  static std::vector<pid_t> left;
  return left;
}

double Monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

[[noreturn]] void ExecChild(const std::string& path, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment, int outFd) {
  setpgid(0, 0);
  int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(127);
  if (dup2(null, 0) < 0 || dup2(outFd, 1) < 0 || dup2(null, 2) < 0) _exit(127);
  // Every descriptor above 2 is closed, so the child holds nothing of ours.
  if (close_range(3, ~0u, 0) != 0) {
    long maximum = sysconf(_SC_OPEN_MAX);
    if (maximum < 0 || maximum > 65536) maximum = 65536;
    for (int fd = 3; fd < maximum; ++fd) close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(path.c_str(), argv.data(), envp.data());
  _exit(127);
}

}  // namespace

BoundedChildResult RunBoundedChild(const std::string& path, const std::vector<std::string>& arguments,
                                   double deadlineSeconds, size_t maxOutput, const std::vector<std::string>& environment,
                                   const BoundedChildWaitCheck& keepWaiting) {
  BoundedChildResult result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  pid_t pid = fork();
  if (pid < 0) {
    result.startError = errno;
    close(pipeFds[0]);
    close(pipeFds[1]);
    return result;
  }
  if (pid == 0) ExecChild(path, arguments, environment, pipeFds[1]);
  setpgid(pid, pid);
  close(pipeFds[1]);
  result.started = true;
  const double deadline = Monotonic() + deadlineSeconds;
  int readFd = pipeFds[0];
  fcntl(readFd, F_SETFL, O_NONBLOCK);
  char buffer[16384];
  bool eof = false;
  bool givenUp = false;
  while (!eof) {
    double left = deadline - Monotonic();
    if (left <= 0) break;
    if (keepWaiting && !keepWaiting()) {
      givenUp = true;
      break;
    }
    pollfd entry{readFd, POLLIN, 0};
    int ready = poll(&entry, 1, std::min(int(left * 1000) + 1, 50));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t got = read(readFd, buffer, sizeof buffer);
    if (got == 0) {
      eof = true;
    } else if (got > 0) {
      size_t room = maxOutput > result.output.size() ? maxOutput - result.output.size() : 0;
      result.output.append(buffer, std::min(room, size_t(got)));
      if (size_t(got) > room) result.truncated = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      eof = true;
    }
  }
  close(readFd);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exited = WIFEXITED(status);
      result.status = result.exited ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (done < 0 && errno != EINTR) return result;
    if (givenUp || Monotonic() >= deadline) break;
    if (keepWaiting && !keepWaiting()) break;
    struct timespec pause {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  result.timedOut = true;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  if (waitpid(pid, &status, WNOHANG) != pid) LeftChildren().push_back(pid);
  return result;
}

size_t ReapLeftChildren() {
  std::vector<pid_t>& left = LeftChildren();
  for (size_t i = 0; i < left.size();) {
    int status = 0;
    pid_t done = waitpid(left[i], &status, WNOHANG);
    if (done == left[i] || (done < 0 && errno == ECHILD)) {
      left.erase(left.begin() + long(i));
    } else {
      ++i;
    }
  }
  return left.size();
}
