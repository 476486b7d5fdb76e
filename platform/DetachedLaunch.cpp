// Detached program starts: double fork, setsid, /dev/null on 0-2, close_range.
#include "DetachedLaunch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void CloseFrom(unsigned int first) {
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < limit; ++fd) close(static_cast<int>(fd));
}

int32_t LaunchDetached(const char* path, const std::vector<std::string>& arguments,
                       const std::vector<std::string>* environment, int32_t* launchedPid);

}  // namespace

int32_t LaunchDetachedProgram(const char* path, int32_t* launchedPid) {
  return LaunchDetachedProgram(path, {}, launchedPid);
}

int32_t LaunchDetachedProgram(const char* path, const std::vector<std::string>& arguments, int32_t* launchedPid) {
  return LaunchDetached(path, arguments, nullptr, launchedPid);
}

int32_t LaunchDetachedProgram(const char* path, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment, int32_t* launchedPid) {
  return LaunchDetached(path, arguments, &environment, launchedPid);
}

namespace {

int32_t LaunchDetached(const char* path, const std::vector<std::string>& arguments,
                       const std::vector<std::string>* environment, int32_t* launchedPid) {
  if (!path) return EINVAL;
  if (launchedPid) *launchedPid = 0;
  // Made before the fork: the child of a threaded process must not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  // The grandchild's process ID comes back through this pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return 3;
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return 3;
  }
  if (child == 0) {
    close(report[0]);
    if (setsid() < 0) _exit(1);
    pid_t program = fork();
    if (program < 0) _exit(1);
    if (program > 0) {
      int32_t id = program;
      ssize_t ignored = write(report[1], &id, sizeof id);
      (void)ignored;
      _exit(0);
    }
    int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(1);
    for (int fd = 0; fd <= 2; ++fd) {
      if (dup2(null, fd) < 0) _exit(1);
    }
    CloseFrom(3);
    if (chdir("/") != 0) _exit(1);
    if (environment) {
      // The program starts with no signal blocked and only the environment given.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(path, argv.data(), envp.data());
    } else {
      execv(path, argv.data());
    }
    _exit(1);
  }
  close(report[1]);
  int32_t program = 0;
  ssize_t n;
  do {
    n = read(report[0], &program, sizeof program);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof program) return 3;
  if (launchedPid) *launchedPid = program;
  return 0;
}

}  // namespace
