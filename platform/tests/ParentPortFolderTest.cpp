// The port folder a root server uses for its parent: the folder rules (a link, another
// user's folder, one others may write in, a missing one), the socket made there for the
// parent's user, and the parent's user read from the kernel after the parent dropped to
// another user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "MessagePort.h"
#include "ParentPortFolder.h"
#include "RunLoop.h"
#include "TempDir.h"

namespace {

// Checks which folder a root process accepts for a port shared with its parent, and under which
// user the socket made there ends up. The fixture points the runtime folder variable at a path in
// a temporary directory; a test puts a folder there, opens it with OpenUserPortFolder or
// OpenParentPortFolder, and passes the opened folder to EchoPort. The tests need root, because
// they give folders to another user and change process ids.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uint32_t kEcho = 0x4543484F;  // 'ECHO'
constexpr char kPortName[] = "com.test.parent";

// getpid() is asked at each call, so in a forked child this accepts that child and no longer the
// test process.
bool OnlyMe(const MessagePortPeer& peer) { return peer.pid == getpid(); }

// Sends the request's bytes back unchanged, so a reply equal to the request proves the round trip.
// The port is not scheduled here: a caller that wants requests answered must add it to a run loop.
// The result can be null and is checked by the callers.
MessagePortRef EchoPort(const MessagePortFolder& folder) {
  return MessagePortCreateLocalIn(
      folder, kPortName,
      [](const MessagePortRef&, uint32_t, const MessageBytes& data) -> std::optional<MessageBytes> { return data; },
      OnlyMe, nullptr);
}

class ParentPortFolderTest : public ::testing::Test {
 public:
  // The 1 overwrites a value inherited from outside. Forked children inherit the setting too.
  void SetUp() override { setenv(kMessagePortRuntimeFolderVariable, runtime.c_str(), 1); }
  void TearDown() override { unsetenv(kMessagePortRuntimeFolderVariable); }

  // mkdir's mode is reduced by the umask, so chmod sets the exact bits: with umask 022, 0770 would
  // become 0750 and no longer be group-writable. The path must not exist yet. A failed ASSERT
  // leaves only this helper, not the test.
  void MakeFolder(mode_t mode, uid_t owner) {
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(chmod(runtime.c_str(), mode), 0);
    ASSERT_EQ(chown(runtime.c_str(), owner, owner), 0);
  }

  bwtest::TempDir dir;
  // Only a path, nothing is created, which the "missing" case relies on. It is built from dir, so
  // dir must be declared first.
  std::string runtime = dir / "run";
};

TEST_F(ParentPortFolderTest, OnlyTheUsersOwnFolderThatOthersCannotWriteIsUsed) {
  struct Case {
    const char* name;
    std::function<void(ParentPortFolderTest&)> setUp;
    uid_t user;
    const char* refusal;  // null: accepted
  };
  // 0703 gives others write and search but the group nothing, so it tests the bit for others
  // alone; 0755 lets everyone read and still passes.
  const Case cases[] = {
      {"missing", [](ParentPortFolderTest&) {}, 0, "is missing"},
      {"a link to the user's folder",
       [](ParentPortFolderTest& t) {
         // The target would be accepted by itself, so the refusal can only come from the link.
         ASSERT_EQ(mkdir((t.dir / "real").c_str(), 0700), 0);
         ASSERT_EQ(symlink((t.dir / "real").c_str(), t.runtime.c_str()), 0);
       },
       0, "is a link or no folder"},
      {"a file", [](ParentPortFolderTest& t) { bwtest::WriteFileBytes(t.runtime, "x"); }, 0, "is a link or no folder"},
      {"another user's", [](ParentPortFolderTest& t) { t.MakeFolder(0700, kNobody); }, 0, "belongs to user 65534, not 0"},
      {"root's, for a user", [](ParentPortFolderTest& t) { t.MakeFolder(0700, 0); }, kNobody, "belongs to user 0"},
      {"group-writable", [](ParentPortFolderTest& t) { t.MakeFolder(0770, 0); }, 0, "may be written by other"},
      {"writable by others", [](ParentPortFolderTest& t) { t.MakeFolder(0703, kNobody); }, kNobody,
       "may be written by other"},
      {"root's own", [](ParentPortFolderTest& t) { t.MakeFolder(0700, 0); }, 0, nullptr},
      {"readable by others", [](ParentPortFolderTest& t) { t.MakeFolder(0755, 0); }, 0, nullptr},
      {"the user's own", [](ParentPortFolderTest& t) { t.MakeFolder(0700, kNobody); }, kNobody, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link and not its target, hence the second call for "real". A path that
    // is not there is no error.
    std::filesystem::remove_all(runtime);
    std::filesystem::remove_all(dir / "real");
    c.setUp(*this);
    if (HasFatalFailure()) return;

    OwnedPortFolder folder;
    std::string error;
    // The user's number doubles as the group's, which fits both 0 and 65534.
    const int status = OpenUserPortFolder(c.user, c.user, &folder, &error);
    if (c.refusal) {
      EXPECT_NE(status, 0);
      EXPECT_FALSE(folder.IsOpen());
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
      continue;
    }
    ASSERT_EQ(status, 0) << error;
    MessagePortRef local = EchoPort(folder.Folder());
    ASSERT_TRUE(local);
    // One thread plays both ends: the port has to be in the mode the send below waits in, or
    // nobody would answer.
    MessagePortScheduleWithRunLoop(local, RunLoop::Current(), kRunLoopDefaultMode);
    struct stat st {};
    ASSERT_EQ(lstat((runtime + "/" + kPortName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The process is still root here, so for kNobody this shows that the socket was handed over to
    // the user.
    EXPECT_EQ(st.st_uid, c.user);
    EXPECT_EQ(st.st_gid, c.user);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Reached through the folder's descriptor, and gone with the port.
    MessagePortRef remote = MessagePortCreateRemoteIn(folder.Folder(), kPortName, OnlyMe);
    ASSERT_TRUE(remote);
    MessageBytes data{1, 2, 3}, reply;
    EXPECT_EQ(MessagePortSendRequest(remote, kEcho, &data, 5, 5, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
    EXPECT_EQ(reply, data);
    MessagePortInvalidate(remote);
    MessagePortInvalidate(local);
    EXPECT_NE(lstat((runtime + "/" + kPortName).c_str(), &st), 0);
  }
}

TEST_F(ParentPortFolderTest, AFolderSwappedAfterItWasOpenedIsNotUsed) {
  MakeFolder(0700, kNobody);
  OwnedPortFolder folder;
  std::string error;
  ASSERT_EQ(OpenUserPortFolder(kNobody, kNogroup, &folder, &error), 0) << error;
  // The user moves the folder away and puts a link to root's files in its place.
  ASSERT_EQ(rename(runtime.c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "roots").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "roots").c_str(), runtime.c_str()), 0);
  MessagePortRef local = EchoPort(folder.Folder());
  ASSERT_TRUE(local);
  struct stat st {};
  // The path now leads to "roots". A socket in "moved" shows that the port was made in the folder
  // opened earlier, not looked up by path again.
  EXPECT_EQ(lstat((dir / "moved/" + kPortName).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_NE(lstat((dir / "roots/" + kPortName).c_str(), &st), 0);
  MessagePortInvalidate(local);
}

// The parent's user is read from the kernel: a parent that started this process as root
// and then became another user is that user; a process that is not the parent is refused.
TEST_F(ParentPortFolderTest, TheParentsUserIsTheOneItRunsAsNow) {
  MakeFolder(0700, kNobody);
  // The middle process plays the parent, since it cannot take root back after dropping it and the
  // test process must stay root. The children report through exit codes, a different one for each
  // failure.
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    int gate[2];
    if (pipe(gate) != 0) _exit(10);
    const pid_t server = fork();
    if (server < 0) _exit(11);
    if (server == 0) {
      // With this copy closed, a middle process that dies early gives end of file and exit code 12
      // instead of an endless wait.
      close(gate[1]);
      char go = 0;
      if (read(gate[0], &go, 1) != 1) _exit(12);
      const pid_t parent = getppid();
      auto current = [] { return static_cast<int32_t>(getppid()); };
      OwnedPortFolder folder;
      std::string error;
      // Not the parent: refused, whatever that process is.
      if (OpenParentPortFolder(1, current, &folder, &error) == 0) _exit(13);
      // The right pid is given, but the current parent is reported as 1, as if the parent had
      // changed; the mismatch must be refused.
      if (OpenParentPortFolder(parent, [] { return int32_t(1); }, &folder, &error) == 0) _exit(14);
      if (OpenParentPortFolder(parent, current, &folder, &error) != 0) _exit(15);
      if (folder.Folder().owner != kNobody || folder.Folder().group != kNogroup) _exit(16);
      MessagePortRef port = EchoPort(folder.Folder());
      if (!port) _exit(17);
      _exit(0);
    }
    close(gate[0]);
    // The group goes first, because without root it could no longer be changed. The byte is
    // written only afterwards, so the server looks when the new user is in place.
    if (setresgid(kNogroup, kNogroup, kNogroup) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(18);
    if (write(gate[1], "g", 1) != 1) _exit(19);
    int status = 0;
    if (waitpid(server, &status, 0) != server || !WIFEXITED(status)) _exit(20);
    _exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
