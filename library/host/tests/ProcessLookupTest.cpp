// Finding a running process by name: a child started under a long name of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/ProcessLookup.h"
#include "TempDir.h"

namespace bwtest {
namespace {

TEST(ProcessLookup, FindsAProcessByTheFirstFifteenCharactersOfItsName) {
  TempDir dir;
  // A name of its own keeps the lookup from finding some other sleep process on the machine.
  const std::string program = dir / "bwlookupsleeper-long-name";
  WriteFileBytes(program, ReadFileBytes("/bin/sleep"));
  // The copy needs its execute permission before execl can run it.
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit ends the child without running the test program's exit
    // handlers a second time.
    _exit(127);
  }
  // The kernel keeps "bwlookupsleeper" (15 characters) once the program runs.
  pid_t found = 0;
  char state = 0;
  uint32_t flags = 0;
  bool seen = false;
  // Until execl is done the child still carries the test program's name, so the lookup is repeated
  // for up to 100 times 20 ms, about two seconds.
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = FindProcessByName("bwlookupsleeper-long-name", &found, &state, &flags);
    if (!seen) usleep(20000);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(found, child);
  EXPECT_TRUE(state == 'S' || state == 'R') << state;
  // Letter case is ignored.
  EXPECT_TRUE(FindProcessByName("BWLookupSleeper", &found, nullptr, nullptr));
  EXPECT_EQ(found, child);
  // Only the first 15 characters count, so a different tail still matches; the 14-character name
  // below is a mere prefix and does not.
  EXPECT_TRUE(FindProcessByName("bwlookupsleeper-other-tail", nullptr, nullptr, nullptr));
  EXPECT_FALSE(FindProcessByName("bwlookupsleepe", nullptr, nullptr, nullptr));
  EXPECT_FALSE(FindProcessByName("bwlookupnobody", nullptr, nullptr, nullptr));
  EXPECT_FALSE(FindProcessByName(nullptr, nullptr, nullptr, nullptr));
  // The child would sleep for 30 seconds; it is killed, then waited for so that no zombie stays
  // behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace bwtest
