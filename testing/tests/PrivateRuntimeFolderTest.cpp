// A child's own runtime folder: it sees its own folder as the product's runtime folder, and it
// never holds on to what other tests mounted in their folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "PrivateRuntimeFolder.h"
#include "TempDir.h"

namespace {

using bwtest::TempDir;

bool Mounted(pid_t pid, const std::string& point) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/mountinfo");
  for (std::string line; std::getline(info, line);)
    if (line.find(" " + point + " ") != std::string::npos) return true;
  return false;
}

TEST(PrivateRuntimeFolder, TheChildSeesItsOwnFolderAndNoOtherTestsMounts) {
  if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  TempDir other;  // another test's folder, with a volume mounted in it
  const std::string volume = other / "volume";
  ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
  ASSERT_EQ(mount("bwtest", volume.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);

  TempDir dir;
  ASSERT_EQ(mkdir((dir / "runtime").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    const std::string why = bwtest::EnterOwnRuntimeNamespace(dir / "runtime", dir / "run");
    if (why.empty()) {
      std::ofstream("/run/brindlewick/mark") << "child";
    }
    const char answer = why.empty() ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);

  EXPECT_EQ(answer, 'y');
  // What the child wrote in its runtime folder is in the test's own folder.
  EXPECT_EQ(bwtest::ReadFileBytes(dir / "runtime/mark"), "child");
  // The other test's volume is mounted for the machine, not for the child: unmounting it lets
  // it go everywhere at once.
  EXPECT_TRUE(Mounted(getpid(), volume));
  EXPECT_FALSE(Mounted(child, volume));
  EXPECT_EQ(umount2(volume.c_str(), 0), 0) << strerror(errno);

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace
