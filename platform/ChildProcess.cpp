// Child programs through fork, exec and waitpid.
#include "ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

int StartChildProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const ChildProgramOptions& options, int32_t* pid) {
  if (path.empty() || arguments.empty() || !pid) return EINVAL;
  // Everything the child needs is made before the fork: after it only calls that are safe
  // in a child of a threaded process remain.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int outFd = -1;
  if (!options.outputPath.empty()) {
    outFd = open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (outFd < 0) return errno != 0 ? errno : EIO;
  }
  const pid_t child = fork();
  if (child == 0) {
    if (options.ownProcessGroup) setpgid(0, 0);
    if (outFd >= 0) {
      dup2(outFd, STDOUT_FILENO);
      dup2(outFd, STDERR_FILENO);
    }
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  const int forkError = child < 0 ? errno : 0;
  if (outFd >= 0) close(outFd);
  if (child < 0) return forkError != 0 ? forkError : EAGAIN;
  *pid = static_cast<int32_t>(child);
  return 0;
}

ChildProgramState CollectChildProgram(int32_t pid, bool wait, int* exitStatus) {
  if (pid <= 0) return ChildProgramState::kFailed;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(pid), &status, wait ? 0 : WNOHANG);
    if (r == static_cast<pid_t>(pid)) {
      if (exitStatus)
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return ChildProgramState::kEnded;
    }
    if (r == 0) return ChildProgramState::kRunning;
    if (errno != EINTR) return ChildProgramState::kFailed;
  }
}
