// Child processes for the tests: spawned with pipes, no shell in between. posix_spawn shares the
// test's memory until the exec rather than copying its page tables as fork does, which matters
// for the many short children of a test whose process is large (a sanitized one above all).
#include "Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bwtest {
namespace {

std::string SearchPath() {
  const char* p = getenv("PATH");
  std::string path = p ? p : "/usr/bin:/bin";
  return path + ":/usr/sbin:/sbin:/usr/local/sbin";
}

std::string Resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = SearchPath();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

CommandResult Run(const std::vector<std::string>& argv, const std::string& stdinData, int outFile,
                  int timeoutSeconds) {
  CommandResult result;
  if (argv.empty()) return result;
  std::string exe = Resolve(argv[0]);
  if (exe.empty()) {
    result.err = "program not found: " + argv[0];
    return result;
  }
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) return result;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outFile >= 0 ? outFile : outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // As a child that could not run its program ends.
    close(inPipe[0]);
    close(inPipe[1]);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    result.exitCode = 127;
    result.err = "cannot run " + exe + ": " + strerror(spawned);
    return result;
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);

  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int inFd = inPipe[1];
  if (stdinData.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  double deadline = Now() + timeoutSeconds;
  bool killed = false;
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd >= 0) { outIdx = n; fds[n++] = {outFd, POLLIN, 0}; }
    if (errFd >= 0) { errIdx = n; fds[n++] = {errFd, POLLIN, 0}; }
    if (inFd >= 0) { inIdx = n; fds[n++] = {inFd, POLLOUT, 0}; }
    double left = deadline - Now();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int r = poll(fds, n, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        fd = -1;
      }
    };
    drain(outIdx, outFd, result.out);
    drain(errIdx, errFd, result.err);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inFd, stdinData.data() + written, stdinData.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = stdinData.size();
      if (written >= stdinData.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    result.exitCode = 128 + SIGKILL;
    result.err += "\n[killed after " + std::to_string(timeoutSeconds) + " s]";
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& stdinData,
                         int timeoutSeconds) {
  return Run(argv, stdinData, -1, timeoutSeconds);
}

CommandResult RunCommandToFile(const std::vector<std::string>& argv, const std::string& outPath,
                               int timeoutSeconds) {
  int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    CommandResult r;
    r.err = "cannot create " + outPath + ": " + strerror(errno);
    return r;
  }
  CommandResult r = Run(argv, {}, fd, timeoutSeconds);
  close(fd);
  return r;
}

bool HaveProgram(const std::string& name) { return !Resolve(name).empty(); }

CommandResult RunHfsutils(const std::string& home, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", "HOME=" + home});
  return RunCommand(argv);
}

}  // namespace bwtest
