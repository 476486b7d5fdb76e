// Rights through pkexec.
#include "PolkitAuthorization.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool IsExecutableFile(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// argv for pkexec (or, as root, the launcher alone) followed by the launcher's arguments.
std::vector<std::string> CommandFor(const AuthorizationData& auth, const std::vector<std::string>& launcherArguments) {
  // For "--check" an ordinary user gets pkexec, launcher, "--check"; root gets launcher,
  // "--check".
  std::vector<std::string> command;
  if (geteuid() != 0) command.push_back(auth.pkexecPath);
  command.push_back(auth.launcherPath);
  command.insert(command.end(), launcherArguments.begin(), launcherArguments.end());
  return command;
}

// fork + exec; stderrFd (or -1) becomes the child's standard error.
pid_t Spawn(const std::vector<std::string>& command, int stderrFd) {
  // The pointers lead into the strings of command, which must stay alive and unchanged until the
  // exec.
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The copy on descriptor 2 stays open across the exec, while the pipe's own descriptors close
  // there.
  if (stderrFd >= 0) dup2(stderrFd, 2);
  execv(argv[0], argv.data());
  // _exit skips the exit handlers and buffered output inherited from the parent.
  _exit(127);
}

}  // namespace

int32_t AuthorizationCreate(const std::string& launcherPath, AuthorizationRef* authorization, const char* pkexecPath) {
  if (!authorization) return -1;
  // Emptied first, so a failed call leaves the caller no older authorization.
  authorization->reset();
  if (!IsExecutableFile(launcherPath)) return -1;
  // Root runs the launcher directly and so needs no pkexec.
  if (geteuid() != 0 && (!pkexecPath || !IsExecutableFile(pkexecPath))) return -1;
  auto data = std::make_unique<AuthorizationData>();
  data->launcherPath = launcherPath;
  data->pkexecPath = pkexecPath ? pkexecPath : "";
  *authorization = std::move(data);
  return 0;
}

int32_t AuthorizationCopyRights(AuthorizationData* authorization, std::string* message) {
  if (message) message->clear();
  if (!authorization) return kAuthorizationInternal;
  if (geteuid() == 0) {
    authorization->granted = true;
    return 0;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return kAuthorizationInternal;
  pid_t pid = Spawn(CommandFor(*authorization, {"--check"}), pipeFds[1]);
  // While this process held the writing end open, the read loop below would never see the end of
  // the output.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return kAuthorizationInternal;
  }
  // pkexec's message, kept short: it goes into one log line.
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit so that the child never blocks on a full pipe. The size is
    // tested before appending, so the text can reach 4095 + 512 = 4607 bytes.
    if (text.size() < 4096) text.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (message) *message = text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    authorization->granted = true;
    return 0;
  }
  // pkexec exits with 126 when the user dismisses the dialog. Other failures count as denied,
  // including the 127 from Spawn when the exec fails.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) return kAuthorizationCanceled;
  return kAuthorizationDenied;
}

int32_t AuthorizationExecuteWithPrivileges(AuthorizationData* authorization, const std::string& name,
                                           const std::vector<std::string>& arguments, int32_t* pid) {
  if (!authorization || !pid) return EINVAL;
  std::vector<std::string> launcherArguments{name};
  launcherArguments.insert(launcherArguments.end(), arguments.begin(), arguments.end());
  pid_t child = Spawn(CommandFor(*authorization, launcherArguments), -1);
  // Only a failed fork shows here; a failed exec shows later as exit status 127 of the child,
  // which is the caller's to wait for.
  if (child < 0) return errno;
  *pid = child;
  return 0;
}
