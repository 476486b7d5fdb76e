// The root launcher polkit runs, and rights through pkexec: what the launcher refuses (nothing
// runs then), how it starts a server (in place, empty environment, its caller as parent), and
// how pkexec's answers become statuses.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "AuthLauncher.h"
#include "PolkitAuthorization.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// A copy of the launcher in a folder of root's with fake servers that record how they ran
// into the file named by their first argument.
class LauncherFolder {
 public:
  // Sets the modes with chmod so that the umask has no say in them. The result is the state the
  // launcher accepts, which a refusal case then spoils in one respect. Just one server is written,
  // so the launcher's other server name stands for a missing helper.
  LauncherFolder() {
    mFolder = mDir / "Helpers";
    fs::create_directories(mFolder);
    chmod(mDir.Path().c_str(), 0755);
    chmod(mFolder.c_str(), 0755);
    mLauncher = mFolder + "/BrindlewickAuthLauncher";
    fs::copy_file(BW_AUTH_LAUNCHER, mLauncher);
    chmod(mLauncher.c_str(), 0755);
    WriteServer(kLauncherRebuildServer);
  }
  // The script's first argument is the file it writes, and the whole group's output goes there.
  // The :- expansions print "none" for a variable that is unset or empty, which is how a cleared
  // environment shows in the record.
  void WriteServer(const char* name) {
    std::string path = mFolder + "/" + name;
    bwtest::WriteFileBytes(path,
                           "#!/bin/sh\n{ echo \"uid=$(id -u)\"; echo \"ppid=$PPID\"; echo \"args=$*\"; "
                           "echo \"marker=${BW_LAUNCH_MARKER:-none}\"; echo \"home=${HOME:-none}\"; } > \"$1\"\n");
    chmod(path.c_str(), 0755);
  }
  const std::string& Folder() const { return mFolder; }
  const std::string& Launcher() const { return mLauncher; }
  std::string Record() const { return mDir / "record"; }

 private:
  bwtest::TempDir mDir;
  std::string mFolder;
  std::string mLauncher;
};

// A macro rather than a function because GTEST_SKIP returns from the function it stands in; inside
// a helper it would leave the helper and let the test go on.
#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << bwtest::kSkipNeedsRoot << ": the launcher's checks need root-owned files"

TEST(AuthLauncher, RefusalsRunNothing) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // after the launcher's own name; the record path is added
    std::function<void(LauncherFolder&)> spoil;
    int status;
  };
  // The first four rows fail on the name and expect kLauncherUsage. The others pass a name the
  // launcher knows and expect kLauncherUnsafe, because the file or its folder is not as required.
  const Case cases[] = {
      {"no name", {}, nullptr, kLauncherUsage},
      {"unknown name", {"sh"}, nullptr, kLauncherUsage},
      {"a path", {"/bin/sh"}, nullptr, kLauncherUsage},
      {"a relative path", {"../Helpers/BrindlewickRebuildServer"}, nullptr, kLauncherUsage},
      {"helper missing", {kLauncherFileTestsServer}, nullptr, kLauncherUnsafe},
      {"helper writable by group",
       {kLauncherRebuildServer},
       [](LauncherFolder& f) { chmod((f.Folder() + "/" + kLauncherRebuildServer).c_str(), 0775); },
       kLauncherUnsafe},
      {"helper writable by others",
       {kLauncherRebuildServer},
       [](LauncherFolder& f) { chmod((f.Folder() + "/" + kLauncherRebuildServer).c_str(), 0757); },
       kLauncherUnsafe},
      {"helper owned by another user",
       {kLauncherRebuildServer},
       [](LauncherFolder& f) { EXPECT_EQ(chown((f.Folder() + "/" + kLauncherRebuildServer).c_str(), 65534, 65534), 0); },
       kLauncherUnsafe},
      {"folder writable by others",
       {kLauncherRebuildServer},
       [](LauncherFolder& f) { chmod(f.Folder().c_str(), 0777); },
       kLauncherUnsafe},
      {"helper a symbolic link",
       {kLauncherRebuildServer},
       [](LauncherFolder& f) {
         // The link leads to the untouched helper, still root's and 0755, so the refusal must come
         // from the link itself and not from its target.
         std::string path = f.Folder() + "/" + kLauncherRebuildServer;
         fs::rename(path, f.Folder() + "/real");
         fs::create_symlink(f.Folder() + "/real", path);
       },
       kLauncherUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps one case's spoiled modes or owner from causing the next
    // one's refusal.
    LauncherFolder folder;
    if (c.spoil) c.spoil(folder);
    std::vector<std::string> argv{folder.Launcher()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // Left out for the "no name" case, where the record path would itself be taken as the server's
    // name.
    if (!c.arguments.empty()) argv.push_back(folder.Record());
    bwtest::CommandResult r = bwtest::RunCommand(argv, {}, 30);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_NE(r.err.find("BrindlewickAuthLauncher: "), std::string::npos);
    // A fake server that ran would have created the record, so its absence shows that nothing was
    // started.
    EXPECT_FALSE(fs::exists(folder.Record()));
  }
}

TEST(AuthLauncher, StartsTheServerInPlaceWithAnEmptyEnvironment) {
  REQUIRE_ROOT();
  LauncherFolder folder;
  EXPECT_EQ(bwtest::RunCommand({folder.Launcher(), "--check"}, {}, 30).exitCode, 0);
  EXPECT_EQ(bwtest::RunCommand({folder.Launcher(), "--check", "x"}, {}, 30).exitCode, kLauncherUsage);

  // Placed in this process's environment so that "marker=none" in the record proves it was dropped
  // on the way to the server.
  setenv("BW_LAUNCH_MARKER", "leaked", 1);
  AuthorizationRef auth;
  ASSERT_EQ(AuthorizationCreate(folder.Launcher(), &auth, "/nonexistent/pkexec"), 0);  // as root: not needed
  std::string message;
  EXPECT_EQ(AuthorizationCopyRights(auth.get(), &message), 0);  // as root nothing is asked
  int32_t pid = 0;
  ASSERT_EQ(AuthorizationExecuteWithPrivileges(auth.get(), kLauncherRebuildServer, {folder.Record(), "-x"}, &pid), 0);
  int status = 0;
  // waitpid accepts only a child of this process, and waiting also ensures that the script has
  // finished the record before it is read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unsetenv("BW_LAUNCH_MARKER");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string record = bwtest::ReadFileBytes(folder.Record());
  // The parent must be this test's own process: had the launcher started the server as a child
  // instead of replacing itself, ppid would name the launcher. The second argument, -x, must
  // arrive unchanged and after the record path.
  EXPECT_EQ(record, "uid=0\nppid=" + std::to_string(getpid()) + "\nargs=" + folder.Record() +
                        " -x\nmarker=none\nhome=none\n");
}

TEST(Authorization, CreateNeedsTheLauncherAndPkexec) {
  bwtest::TempDir dir;
  AuthorizationRef auth;
  EXPECT_EQ(AuthorizationCreate(dir / "missing", &auth), -1);
  EXPECT_FALSE(auth);
  std::string notExecutable = dir / "launcher";
  bwtest::WriteFileBytes(notExecutable, "x");
  // With no execute bit for anyone the file is not executable even for root, so the result is the
  // same whoever runs the test.
  chmod(notExecutable.c_str(), 0644);
  EXPECT_EQ(AuthorizationCreate(notExecutable, &auth), -1);
}

// pkexec's exit statuses as a non-root caller sees them: a stand-in pkexec answers each status
// the way the real one does (126 the dialog was dismissed, 127 not authorized).
TEST(Authorization, PkexecAnswersBecomeStatuses) {
  REQUIRE_ROOT();  // to become nobody in a child
  bwtest::TempDir dir;
  chmod(dir.Path().c_str(), 0755);
  std::string launcher = dir / "launcher";
  bwtest::WriteFileBytes(launcher, "#!/bin/sh\nexit 0\n");
  chmod(launcher.c_str(), 0755);
  struct Case {
    int exitStatus;
    int32_t result;
  };
  for (const Case c : {Case{0, 0}, Case{126, kAuthorizationCanceled}, Case{127, kAuthorizationDenied},
                       Case{1, kAuthorizationDenied}}) {
    SCOPED_TRACE(c.exitStatus);
    std::string pkexec = dir / "pkexec";
    // Prints its second argument, so the message checked below also shows that --check was passed
    // in that place.
    bwtest::WriteFileBytes(pkexec, "#!/bin/sh\necho \"Not authorized: $2\" >&2\nexit " +
                                       std::to_string(c.exitStatus) + "\n");
    chmod(pkexec.c_str(), 0755);
    // Giving up root cannot be undone, so a child does it; the parent stays root and can prepare
    // the next case.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, since after setuid the process would no longer have the right to
      // change it.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
      AuthorizationRef auth;
      if (AuthorizationCreate(launcher, &auth, pkexec.c_str()) != 0) _exit(101);
      std::string message;
      int32_t status = AuthorizationCopyRights(auth.get(), &message);
      bool messageOK = c.exitStatus == 0 || message == "Not authorized: --check";
      // The outcome travels as an exit status because a failed expectation in the child would not
      // reach the parent's results: 100, 101 and 102 tell which stage failed. _exit skips the exit
      // handlers and buffered output copied from the parent.
      _exit(status == c.result && messageOK ? 0 : 102);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
