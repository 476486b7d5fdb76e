// What the tests of a user's application and of the link's threads share: a controller that
// only gives the test bundle, and starting the real (hurried) server as root from a process
// that may have dropped to another user.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "HurriedRunLoopClock.h"
#include "PlixServerComm.h"
#include "PrivateRuntimeFolder.h"
#include "RawPortConnection.h"
#include "RebuildLinkTarget.h"
#include "RunLoop.h"

namespace bwtest {

struct BundleController final : ServerCommController {
  RebuildLinkTarget* RebuilderObject() override { return nullptr; }
  std::string CreateAppBundlePath() override { return BW_TEST_BUNDLE_DIR; }
  void RebuildOpFinished(const uint8_t*, size_t) override {}
  bool UserRequestedCancel() override { return false; }
  DriveInfoClass* FindDriveByBSDName(const std::string&) override { return nullptr; }
  bool PreviewDiskExists() override { return false; }
};

// Starts the server as a child that is root again, its output going to `log`. Without
// `rootRuntime` it inherits the test's runtime-folder variable. With it, the server gets a clean
// environment, as the privileged launcher gives it: it finds its parent's folder from the
// parent's user alone, and its own is root's, /run/brindlewick, which is `rootRuntime` in a
// mount namespace of the server's (the machine's runtime folder is left alone, and what the
// server mounts there goes when it and its children end).
inline int32_t LaunchAsRoot(const std::string& log, const std::vector<std::string>& arguments, int32_t* pid,
                            const std::string& rootRuntime = {}) {
  const bool cleanEnvironment = !rootRuntime.empty();
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0) _exit(126);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    if (cleanEnvironment) {
      const std::string staging = rootRuntime + ".run";
      const std::string why = mkdir(staging.c_str(), 0700) == 0 ? EnterOwnRuntimeNamespace(rootRuntime, staging)
                                                                 : "cannot make " + staging;
      if (!why.empty()) {
        dprintf(2, "The test server has no runtime folder of its own: %s\n", why.c_str());
        _exit(126);
      }
    }
    std::vector<std::string> words{BW_HURRIED_SERVER_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (cleanEnvironment) {
      char factor[64];
      snprintf(factor, sizeof factor, "%s=20", kServerClockFactorVariable);
      char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
      char* environment[] = {factor, path, nullptr};
      execve(BW_HURRIED_SERVER_PATH, argv.data(), environment);
    } else {
      execv(BW_HURRIED_SERVER_PATH, argv.data());
    }
    _exit(127);
  }
  *pid = child;
  return 0;
}

// How many of the server's two ports answer a request (code and payload) from a process of
// `user` that is not the server's parent: a child forked for it, while the calling thread's run
// loop keeps serving the application's port. -1 when the child did not end normally.
inline int AnswersToAStranger(uid_t user, uint32_t code, const MessageBytes& payload = {}) {
  const pid_t child = fork();
  if (child == 0) {
    if (user != 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(90);
    int answered = 0;
    for (const char* name : {kServerLocalPortName, kServerRemotePortName}) {
      RawPortConnection raw(name);
      if (!raw.Connected()) continue;
      MessageBytes frame;
      RawPortConnection::AppendFrame(&frame, code, true, 1, payload);
      size_t offset = 0;
      while (offset < frame.size() && raw.WriteSome(frame, &offset)) {
      }
      MessageBytes reply;
      if (raw.ReadReply(1, 0.5, &reply)) ++answered;
    }
    _exit(answered);
  }
  if (child < 0) return -1;
  int status = -1;
  for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i)
    RunLoopRunInMode(kRunLoopDefaultMode, 0.01, false);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bwtest
