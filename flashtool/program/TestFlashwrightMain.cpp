// bwtestflashwright: Flashwright for tests. It is the delivered program's code with its
// program table replaced by the file that BW_TEST_FLASHTOOL_PROGRAMS names (which must load),
// and three entries of that file read as settings: "maker-executable" (the executable path the
// maker's bundle is found from), "temporary-root" (the image method's scratch folder) and
// "standin-destination" ("/dev/<name>": the device whose ext4
// volume stands in for the HFS Plus destination) and "after-ditto-copy" (a program run with the
// tree copy's root as its argument before the copy is verified, to change it as a faulty copy
// would be). The delivered Flashwright reads none of them.
//
// Its run-loop clock runs BW_FLASHWRIGHT_CLOCK_FACTOR times faster than the system's (10 when
// unset): the tool's pauses between steps, the settling turns around mounts and the pace of its
// progress lines are run-loop turns, and they shrink by that factor. What must stay real stays
// real: the deadlines of the children it runs (the runners' own monotonic clock), the mount and
// unmount time-outs (the system's monotonic seconds) and every date. The delivered Flashwright
// never hurries.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BuildSequence.h"
#include "FlashToolPrograms.h"
#include "RunLoopClock.h"

namespace {

constexpr char kClockFactorVariable[] = "BW_FLASHWRIGHT_CLOCK_FACTOR";
constexpr double kDefaultClockFactor = 10;
constexpr double kMaximumClockFactor = 1000;

// The system's clock with its run-loop seconds running `factor` times faster: a turn of the
// run loop for s seconds waits s / factor seconds of real time (less when a descriptor is ready).
class HurriedTurnClock final : public RunLoopClock {
 public:
  explicit HurriedTurnClock(double factor) : mFactor(factor), mStart(mSystem.Now()) {}
  double Now() override { return mStart + std::max(0.0, mSystem.Now() - mStart) * mFactor; }
  int64_t WallSeconds() override { return mSystem.WallSeconds(); }
  int Wait(pollfd* fds, nfds_t count, double seconds) override {
    return mSystem.Wait(fds, count, std::max(0.0, seconds) / mFactor);
  }

 private:
  SystemRunLoopClock mSystem;
  double mFactor;
  double mStart;
};

// The factor the variable asks for: a number from 1 to kMaximumClockFactor; the default when it
// is unset, and (said on stderr) when it is no such number.
double ClockFactor() {
  const char* text = getenv(kClockFactorVariable);
  if (!text || !*text) return kDefaultClockFactor;
  char* end = nullptr;
  const double factor = strtod(text, &end);
  if (end == text || *end != '\0' || std::isnan(factor) || factor < 1 || factor > kMaximumClockFactor) {
    fprintf(stderr, "bwtestflashwright: %s=\"%s\" is no factor from 1 to %g; using %g\n", kClockFactorVariable, text,
            kMaximumClockFactor, kDefaultClockFactor);
    return kDefaultClockFactor;
  }
  return factor;
}

// Runs program with the copy's root as its only argument and waits for it.
void RunAfterCopy(const std::string& program, const std::string& copyRoot) {
  const pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), program.c_str(), copyRoot.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child > 0) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* table = getenv("BW_TEST_FLASHTOOL_PROGRAMS");
  if (!table || LoadFlashToolProgramTable(table) != 0) {
    fprintf(stderr, "bwtestflashwright: BW_TEST_FLASHTOOL_PROGRAMS must name a program table\n");
    return 64;
  }
  static HurriedTurnClock clock(ClockFactor());
  SetRunLoopClock(&clock);
  BuildSettings settings;
  settings.executablePath = FlashToolProgram("maker-executable");
  if (const std::string root = FlashToolProgram("temporary-root"); !root.empty()) settings.imageCopy.temporaryRoot = root;
  const std::string standIn = FlashToolProgram("standin-destination");
  if (standIn.rfind("/dev/", 0) == 0) settings.standInDestination = standIn.substr(5);
  if (const std::string after = FlashToolProgram("after-ditto-copy"); !after.empty())
    settings.ditto.afterCopy = [after](const std::string& copyRoot) { RunAfterCopy(after, copyRoot); };
  const int code = FlashwrightMain(argc, argv, settings) & 0xFF;
  SetRunLoopClock(nullptr);
  return code;
}
