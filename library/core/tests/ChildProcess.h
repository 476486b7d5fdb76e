// Runs a piece of a test in a forked child process: for code that must run in a process of
// its own (a fresh log set-up, several programs appending at once) or that might hang.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace bwtest {

// The child's exit status (what fn returned), 128 + signal when it died of one, or -1 when it
// could not be started or ran past the timeout (it is then killed). The child's standard error
// goes to stderrPath when one is given.
inline int RunInChild(const std::function<int()>& fn, int timeoutSeconds = 30, const std::string& stderrPath = {}) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!stderrPath.empty()) {
      int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(125);
    }
    _exit(fn());
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (done < 0 || now.tv_sec - start.tv_sec > timeoutSeconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace bwtest
