// The rebuild server of a user's application: the real server started for a process that
// runs as a user (the launcher takes root back only for the server, as the privileged
// launcher does) makes its port in that user's folder and serves that process; a root
// process that is not its parent is refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "HurriedRunLoopClock.h"
#include "MessagePort.h"
#include "PlixServerComm.h"
#include "PolkitAuthorization.h"
#include "RebuildLinkTarget.h"
#include "RootServerLaunch.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"
#include "protocol/ServerProtocol.h"

namespace {

constexpr uid_t kNobody = 65534;

// The user's application, in a child of the test: 0 when it was served before and after the
// test's own attempt (told through `ready`, awaited on `resume`), else the step that failed.
int RunUsersApplication(const std::string& log, int ready, int resume) {
  bwtest::HurriedRunLoopClock clock{100};
  SetRunLoopClock(&clock);
  // Everything but the saved user is the user's: the launcher takes root back for the server.
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, 0) != 0 || setresuid(kNobody, kNobody, 0) != 0)
    return 2;
  bwtest::BundleController controller;
  ServerCommOptions options;
  options.serverPath = BW_HURRIED_SERVER_PATH;
  options.userLauncher = [&log](AuthorizationData*, const std::string&, const std::vector<std::string>& arguments,
                                int32_t* pid) { return bwtest::LaunchAsRoot(log, arguments, pid); };
  PlixServerComm link;
  ServerCommInit(&link, &controller, options);
  AuthorizationData authorization;
  authorization.granted = true;
  int result = 0;
  if (ServerCommStart(&link, &authorization) != 0 || !link.serverReady.load()) result = 3;
  if (result == 0 && !ServerCommPing(nullptr, nullptr)) result = 4;
  const char told = static_cast<char>(result);
  if (write(ready, &told, 1) != 1) result = 5;
  // The link answers the server while the test tries its port.
  for (int turn = 0; result == 0 && turn < 6000; ++turn) {
    pollfd p{resume, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) break;
    RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(0.01), true);
  }
  if (result == 0 && !ServerCommPing(nullptr, nullptr)) result = 6;
  // A server this side cannot reach cannot be asked to quit.
  if (result != 0 && link.serverPid.load() > 0) kill(link.serverPid.load(), SIGKILL);
  ServerCommDispose(&link);
  SetRunLoopClock(nullptr);
  return result;
}

TEST(UserServerPort, TheServerServesItsUsersApplicationAndNoOtherRootProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server and change users";
  bwtest::TempDir dir;
  const std::string run = dir / "run";
  ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(chown(run.c_str(), kNobody, kNobody), 0);
  setenv(kMessagePortRuntimeFolderVariable, run.c_str(), 1);
  setenv(bwtest::kServerClockFactorVariable, "100", 1);
  int ready[2], resume[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(resume), 0);
  const std::string log = dir / "server.log";
  const pid_t app = fork();
  ASSERT_GE(app, 0);
  if (app == 0) _exit(RunUsersApplication(log, ready[1], resume[0]));
  close(ready[1]);
  close(resume[0]);

  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  char told = 1;
  ASSERT_EQ(read(ready[0], &told, 1), 1);
  EXPECT_EQ(told, 0) << bwtest::ReadFileBytes(log);

  struct stat st {};
  ASSERT_EQ(lstat((run + "/" + kServerLocalPortName).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Root, but not the server's parent: the connection is dropped unanswered.
  if (told == 0) {
    MessagePortRef port = MessagePortCreateRemote(kServerLocalPortName, [](const MessagePortPeer&) { return true; });
    if (port) {
      MessageBytes reply;
      EXPECT_NE(MessagePortSendRequest(port, kMsgACK2, nullptr, 2, 2, kRunLoopDefaultMode, &reply),
                kMessagePortSuccess);
      EXPECT_TRUE(reply.empty());
      MessagePortInvalidate(port);
    }
  }
  ASSERT_EQ(write(resume[1], "r", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(app, &status, 0), app);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << bwtest::ReadFileBytes(log);
  if (told == 0) {
    EXPECT_NE(bwtest::ReadFileBytes(log).find("Ignoring process " + std::to_string(getpid())), std::string::npos)
        << bwtest::ReadFileBytes(log);
  }
  close(ready[0]);
  close(resume[1]);
  unsetenv(bwtest::kServerClockFactorVariable);
  unsetenv(kMessagePortRuntimeFolderVariable);
}

}  // namespace
