// The tool runner: fork and exec with a prepared argument vector, the output pipe as a
// run-loop source, the deadline on the run loop's clock, and the process group's end.
#include "ToolRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ProcessExitSource.h"
#include "RunLoop.h"
#include "RunLoopClock.h"

namespace {

// Reads the tool's output whenever the pipe is ready: keeps the first bytes, drops the rest,
// and stops watching at the end of file or a read error.
class ToolOutputSource final : public RunLoopSource {
 public:
  ToolOutputSource(int fd, ToolRunResult* result) : mFd(fd), mResult(result) {}
  int Descriptor() const override { return mDone ? -1 : mFd; }
  void Perform(short) override {
    if (mDone) return;
    char chunk[16384];
    // Bounded per turn, so that a tool writing without pause cannot hold the run loop.
    for (int turns = 0; turns < 64; ++turns) {
      ssize_t n = read(mFd, chunk, sizeof chunk);
      if (n > 0) {
        mResult->outputBytes += static_cast<uint64_t>(n);
        const size_t room = kToolOutputKeep - std::min(kToolOutputKeep, mResult->output.size());
        mResult->output.append(chunk, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      mDone = true;  // end of file, or an error that ends the reading
      return;
    }
  }
  bool Done() const { return mDone; }

 private:
  int mFd;
  ToolRunResult* mResult;
  bool mDone = false;
};

void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

void ClearSecretBytes(void* bytes, size_t length) {
  if (!bytes || length == 0) return;
  explicit_bzero(bytes, length);
}

void ClearSecretString(std::string* text) {
  if (!text) return;
  ClearSecretBytes(text->data(), text->size());
  text->clear();
  text->shrink_to_fit();
}

void RunToolProcess(const std::string& path, const std::vector<std::string>& arguments, ToolRunOptions options,
                    ToolRunResult* result) {
  ToolRunResult local;
  if (!result) result = &local;
  *result = ToolRunResult{};
  const char* mode = options.mode ? options.mode : kRunLoopDefaultMode;

  // Everything the child needs is made before the fork: after it, the child only calls
  // functions that are safe there.
  std::vector<const char*> argv;
  argv.push_back(path.c_str());
  for (const auto& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> envp;
  for (const auto& e : options.environment) envp.push_back(e.c_str());
  envp.push_back(nullptr);

  int output[2] = {-1, -1};
  int input[2] = {-1, -1};
  if (pipe2(output, O_CLOEXEC) != 0) {
    result->startError = errno != 0 ? errno : EIO;
    ClearSecretString(&options.standardInput);
    return;
  }
  if (options.feedStandardInput && pipe2(input, O_CLOEXEC) != 0) {
    result->startError = errno != 0 ? errno : EIO;
    CloseIfOpen(&output[0]);
    CloseIfOpen(&output[1]);
    ClearSecretString(&options.standardInput);
    return;
  }
  const int nullInput = options.feedStandardInput ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // The server blocks and catches signals for its run loop; the tool starts with none
    // blocked and every one at its default.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) sigaction(signalNumber, &defaults, nullptr);
    const int in = options.feedStandardInput ? input[0] : nullInput;
    if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(127);
    if (dup2(output[1], STDOUT_FILENO) < 0) _exit(127);
    if (options.mergeStandardError && dup2(output[1], STDERR_FILENO) < 0) _exit(127);
    if (chdir("/") != 0) _exit(127);
    // Only the three standard descriptors go on into the tool.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(path.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    _exit(1);
  }
  const int forkError = errno;
  CloseIfOpen(&output[1]);
  CloseIfOpen(&input[0]);
  if (nullInput >= 0) close(nullInput);
  if (pid < 0) {
    result->startError = forkError != 0 ? forkError : EAGAIN;
    result->forkFailed = true;
    CloseIfOpen(&output[0]);
    CloseIfOpen(&input[1]);
    ClearSecretString(&options.standardInput);
    return;
  }
  // Set from both sides, so that the group exists whichever runs first.
  setpgid(pid, pid);

  fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
  auto reader = std::make_shared<ToolOutputSource>(output[0], result);
  auto exitWatch = ProcessExitSource::Create(pid, nullptr);
  RunLoop& loop = RunLoop::Current();
  loop.AddSource(reader, mode);
  if (exitWatch) loop.AddSource(exitWatch, mode);

  if (options.feedStandardInput) {
    // One turn first, as the tool starts; then the bytes and their end.
    loop.RunInMode(mode, 0, false);
    const std::string& bytes = options.standardInput;
    size_t written = 0;
    // A tool that does not read its input cannot hold the server: the pipe takes a small
    // input whole, and a write that would block ends the feeding.
    fcntl(input[1], F_SETFL, fcntl(input[1], F_GETFL) | O_NONBLOCK);
    // A tool that ended before reading must not end this process: the write fails instead.
    struct sigaction ignorePipe {}, previousPipe {};
    ignorePipe.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignorePipe, &previousPipe);
    const size_t total = bytes.size() + (options.endInputWithNul ? 1 : 0);
    while (written < total) {
      const char* from = written < bytes.size() ? bytes.data() + written : "";
      const size_t length = written < bytes.size() ? bytes.size() - written : 1;
      ssize_t n = write(input[1], from, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    sigaction(SIGPIPE, &previousPipe, nullptr);
    CloseIfOpen(&input[1]);
    ClearSecretString(&options.standardInput);
  }

  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = static_cast<double>(clock.WallSeconds()) + options.deadlineSeconds;
  auto exited = [&] {
    if (exitWatch) return exitWatch->HasExited();
    siginfo_t info{};
    // Looked at without reaping: the tool's ID (and its group's) stays taken until the end.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  for (;;) {
    if (reader->Done() && exited()) break;
    const double now = static_cast<double>(clock.WallSeconds());
    if (now >= deadline) {
      result->timedOut = true;
      break;
    }
    // Without a pidfd the end is looked for at each turn; the turns then stay short.
    const double turn = exitWatch ? std::min(deadline - now, 1.0) : 0.1;
    loop.RunInMode(mode, clock.WallTurnSeconds(turn), true);
  }
  loop.RemoveSource(reader, mode);
  if (exitWatch) loop.RemoveSource(exitWatch, mode);

  // The tool (not yet reaped, so its group's ID cannot go to another process) and whatever
  // it started in its group and still runs end here.
  const bool endedByItself = exited();
  if (!endedByItself || !reader->Done()) kill(-pid, SIGKILL);
  if (!endedByItself) kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  CloseIfOpen(&output[0]);
  CloseIfOpen(&input[1]);

  if (waited == pid && endedByItself && WIFEXITED(status)) {
    result->exitedNormally = true;
    result->status = static_cast<int8_t>(static_cast<uint8_t>(WEXITSTATUS(status)));
  } else {
    result->status = -1;
  }
}
