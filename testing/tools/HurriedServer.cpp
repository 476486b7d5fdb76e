// bwhurriedserver: the rebuild server program for tests and benchmarks. It is the real
// server's program with a run-loop clock whose wall seconds run BW_SERVER_CLOCK_FACTOR times
// faster (10 when unset or unusable, at most 1000), so that whole rebuilds do not wait out the
// steps' minimum durations and the pace of progress messages; time-outs, ping budgets and the
// dates written to a volume stay real. It also lets 'RTlW' run the test tool
// bwservertesttool. The delivered BrindlewickRebuildServer never hurries.
// BW_TEST_PREVIEW_DRIVER (an absolute path) names the preview driver program it starts.
#include <cstdio>
#include <cstdlib>

#include "HurriedRunLoopClock.h"
#include "PrivilegedCommands.h"
#include "PreviewDriverLink.h"
#include "RebuildServer.h"
#include "RunLoopClock.h"

int main(int argc, char** argv) {
  const char* text = getenv(bwtest::kServerClockFactorVariable);
  bool taken = true;
  const double factor = bwtest::ServerClockFactorFromText(text, &taken);
  if (!taken)
    fprintf(stderr, "bwhurriedserver: %s=\"%s\" is no factor from 1 to %g; using %g\n",
            bwtest::kServerClockFactorVariable, text, bwtest::kMaximumServerClockFactor, factor);
  static bwtest::HurriedRunLoopClock clock(factor);
  SetRunLoopClock(&clock);
  AddTestToolPath(BW_SERVER_TEST_TOOL);
  // Tests put a stand-in preview driver in the real one's place (this test program only).
  if (const char* driver = getenv("BW_TEST_PREVIEW_DRIVER"); driver && driver[0] == '/') UsePreviewDriverProgram(driver);
  RebuildServerMain(argc, argv);
}
