// bwdoibench: how long the Directory Optimization Index calculator takes over one device and
// how much memory it needs. It starts the (hurried) rebuild server as its application's link,
// has the server mount the device's volume (bwhfsmount for HFS Plus), runs the calculator a
// number of times through the server, every node read a 'Read', and prints each run's wall
// time and memory peak, the median time and the largest peak. The peak is the process's
// resident high-water mark during the run less its resident size before it (memory the
// allocator already held is not counted again); the whole process's high-water mark, the link
// and the server's buffers included, bounds it from above.
//
//   bwdoibench --device NAME [--runs N] [--server PATH]
// Needs root (the server takes user id 0). The runtime folder is a fresh temporary one.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DOICalculator.h"
#include "DiskArbitration.h"
#include "DriveList.h"
#include "HurriedRunLoopClock.h"
#include "MessagePort.h"
#include "PlixServerComm.h"
#include "RebuildLinkTarget.h"
#include "RunLoopClock.h"
#include "ServerDiskDevice.h"
#include "ServerMountService.h"
#include "TempDir.h"

#ifndef BW_HURRIED_SERVER_PATH
#define BW_HURRIED_SERVER_PATH ""
#endif
#ifndef BW_TEST_BUNDLE_DIR
#define BW_TEST_BUNDLE_DIR ""
#endif

namespace {

struct DOIBenchController final : ServerCommController {
  RebuildLinkTarget* RebuilderObject() override { return nullptr; }
  std::string CreateAppBundlePath() override { return BW_TEST_BUNDLE_DIR; }
  void RebuildOpFinished(const uint8_t*, size_t) override {}
  bool UserRequestedCancel() override { return false; }
  DriveInfoClass* FindDriveByBSDName(const std::string&) override { return nullptr; }
  bool PreviewDiskExists() override { return false; }
};

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A "VmRSS:" or "VmHWM:" figure of this process in KiB; 0 when it cannot be read.
uint64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, field.size(), field) == 0) return strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

// Starts the high-water mark afresh at the current resident size.
bool ResetPeak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return bool(refs);
}

int Usage() {
  fprintf(stderr, "usage: bwdoibench --device NAME [--runs N] [--server PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string device;
  std::string server = BW_HURRIED_SERVER_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--runs") runs = atoi(argv[++i]);
    else if (arg == "--device") device = argv[++i];
    else if (arg == "--server") server = argv[++i];
    else return Usage();
  }
  if (runs < 1 || runs > 1000 || device.empty()) return Usage();

  bwtest::TempDir dir;
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  setenv(bwtest::kServerClockFactorVariable, "100", 1);
  bwtest::HurriedRunLoopClock clock(100);
  SetRunLoopClock(&clock);

  DOIBenchController controller;
  PlixServerComm link;
  ServerCommOptions options;
  options.serverPath = server;
  options.inheritEnvironment = true;
  options.serverOutputPath = dir / "server.log";
  ServerCommInit(&link, &controller, options);
  // Unmounts, quits and reaps the server on every way out.
  struct Dispose {
    PlixServerComm* link;
    std::string mountPoint;
    ~Dispose() {
      if (!mountPoint.empty()) UnmountMountPoint(mountPoint, true);
      ServerCommDispose(link);
      SetRunLoopClock(nullptr);
    }
  } dispose{&link, {}};
  const int32_t started = ServerCommStart(&link, nullptr);
  if (started != 0) {
    fprintf(stderr, "bwdoibench: the server did not start (%d)\n", started);
    return 1;
  }
  const int32_t mounted = RequestVolumeMount(&link, device.c_str(), true, &dispose.mountPoint);
  if (mounted != 0) {
    fprintf(stderr, "bwdoibench: the server did not mount %s (%d)\n", device.c_str(), mounted);
    return 1;
  }
  printf("mounted at %s\n", dispose.mountPoint.c_str());

  std::vector<double> times;
  uint64_t largestPeak = 0;
  uint64_t processPeak = 0;
  for (int run = 0; run < runs; ++run) {
    const bool peakKnown = ResetPeak();
    const uint64_t before = StatusKiB("VmRSS:");
    uint32_t outOfOrder = 0, total = 0, all = 0;
    const double start = Now();
    StatusCode status;
    {
      DOICalculatorClass calculator(device.c_str(), ServerDiskDevice(&link, device.c_str(), nullptr));
      status = calculator.Compute(&outOfOrder, &total, &all);
    }
    times.push_back(Now() - start);
    const uint64_t peak = StatusKiB("VmHWM:");
    const uint64_t used = peakKnown && peak > before ? peak - before : 0;
    largestPeak = std::max(largestPeak, used);
    processPeak = std::max(processPeak, peak);
    if (status != 0) {
      fprintf(stderr, "bwdoibench: the calculator failed (%d)\n", status);
      return 1;
    }
    printf("run %d: %.3f s, peak %.2f MiB, %u of %u sampled records out of order, %u records\n", run + 1,
           times.back(), static_cast<double>(used) / 1024, outOfOrder, total, all);
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  printf("median: %.3f s\n", sorted[sorted.size() / 2]);
  printf("peak: %.2f MiB\n", static_cast<double>(largestPeak) / 1024);
  printf("process peak: %.2f MiB\n", static_cast<double>(processPeak) / 1024);
  return 0;
}
