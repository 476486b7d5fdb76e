// bwdrivelistbench: how long building the drive list takes. It starts the (hurried) rebuild
// server as its application's link, with the run loop on the same hurried clock so that the
// warm-up's turns pass quickly, builds the list a number of times and prints the wall time of
// each build, the median, and the records of the last build.
//
//   bwdrivelistbench [--runs N] [--factor F] [--server PATH] [--records PATH]
// --records writes every field of the last build's records to PATH, one record a line, to
// compare the lists two builds made.
// Needs root (the server takes user id 0). The runtime folder is a fresh temporary one.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DriveList.h"
#include "DriveListBuild.h"
#include "HurriedRunLoopClock.h"
#include "MessagePort.h"
#include "PlixServerComm.h"
#include "RebuildLinkTarget.h"
#include "RunLoopClock.h"
#include "TempDir.h"

#ifndef BW_HURRIED_SERVER_PATH
#define BW_HURRIED_SERVER_PATH ""
#endif
#ifndef BW_TEST_BUNDLE_DIR
#define BW_TEST_BUNDLE_DIR ""
#endif

namespace {

struct BenchController final : ServerCommController {
  RebuildLinkTarget* RebuilderObject() override { return nullptr; }
  std::string CreateAppBundlePath() override { return BW_TEST_BUNDLE_DIR; }
  void RebuildOpFinished(const uint8_t*, size_t) override {}
  bool UserRequestedCancel() override { return false; }
  DriveInfoClass* FindDriveByBSDName(const std::string&) override { return nullptr; }
  bool PreviewDiskExists() override { return false; }
};

double MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One line per record, every field the build sets.
bool WriteRecords(const std::string& path) {
  FILE* out = fopen(path.c_str(), "w");
  if (!out) return false;
  for (const auto& r : GetDriveList()) {
    std::string display;
    r->CopyDisplayName(&display);
    char fileSystem[64] = {};
    r->CopyFileSystemName(fileSystem);
    std::string volume;
    for (int i = 1; i <= r->mVolumeName[0]; ++i) volume += static_cast<char>(r->mVolumeName[i]);
    fprintf(out,
            "%s|%s|%s|%s|%s|%s|attr=%u flags=%llu created=%u id=%d bs=%u bc=%llu maxr=%llu maxw=%llu err=%d/%u "
            "if=%u guid=%s scheme=%u unreadable=%u%u%u%u sys=%u %u.%u.%u smart=%u files=%lld folders=%lld "
            "free=%lld dir=%lld/%lld cs=%u total=%lld\n",
            r->BSDName().c_str(), display.c_str(), fileSystem, volume.c_str(), r->MountPath().c_str(),
            r->mIconPath.value_or("-").c_str(), r->mAttributes, static_cast<unsigned long long>(r->mFlags),
            r->mCreationDate, r->mPartitionID, r->mBlockSize, static_cast<unsigned long long>(r->mBlockCount),
            static_cast<unsigned long long>(r->mMaxReadBlockCount),
            static_cast<unsigned long long>(r->mMaxWriteBlockCount), r->mErrorCode, r->mErrorLine, r->mInterface,
            r->mContentGUID, r->mPartitionScheme, r->mMainHeaderUnreadable, r->mAltHeaderUnreadable,
            r->mEmbeddedHeaderUnreadable, r->mEmbeddedAltHeaderUnreadable, r->mHasSystemVersion,
            r->mSystemVersionMajor, r->mSystemVersionMinor, r->mSystemVersionBugFix, r->mSmartStatus,
            static_cast<long long>(r->mFileCount), static_cast<long long>(r->mFolderCount),
            static_cast<long long>(r->mFreeBytes), static_cast<long long>(r->mDirectoryTotalBytes),
            static_cast<long long>(r->mDirectoryUsedBytes), r->mCoreStorageDiskCount,
            static_cast<long long>(r->mTotalBlocks));
  }
  return fclose(out) == 0;
}

int Usage() {
  fprintf(stderr, "usage: bwdrivelistbench [--runs N] [--factor F] [--server PATH] [--records PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double factor = 100;
  std::string server = BW_HURRIED_SERVER_PATH;
  std::string recordsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--runs") runs = atoi(argv[++i]);
    else if (arg == "--factor") factor = atof(argv[++i]);
    else if (arg == "--server") server = argv[++i];
    else if (arg == "--records") recordsPath = argv[++i];
    else return Usage();
  }
  if (runs < 1 || runs > 1000 || !(factor >= 1)) return Usage();

  bwtest::TempDir dir;
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  const std::string factorText = std::to_string(static_cast<int>(factor));
  setenv(bwtest::kServerClockFactorVariable, factorText.c_str(), 1);
  bwtest::HurriedRunLoopClock clock(factor);
  SetRunLoopClock(&clock);

  BenchController controller;
  PlixServerComm link;
  ServerCommOptions options;
  options.serverPath = server;
  options.inheritEnvironment = true;
  options.serverOutputPath = dir / "server.log";
  ServerCommInit(&link, &controller, options);
  int status = 0;
  // Quits and reaps the server on every way out.
  struct Dispose {
    PlixServerComm* link;
    ~Dispose() {
      DisposeDriveList();
      ServerCommDispose(link);
      SetRunLoopClock(nullptr);
    }
  } dispose{&link};
  const int32_t started = ServerCommStart(&link, nullptr);
  if (started != 0) {
    fprintf(stderr, "bwdrivelistbench: the server did not start (%d)\n", started);
    return 1;
  }

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const double start = MonotonicNow();
    status = BuildDriveList("Unknown Disk");
    times.push_back(MonotonicNow() - start);
    if (status != 0) {
      fprintf(stderr, "bwdrivelistbench: the build failed (%d)\n", status);
      return 1;
    }
    printf("build %d: %.3f s\n", run + 1, times.back());
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  printf("records: %zu\n", GetDriveList().size());
  if (!recordsPath.empty() && !WriteRecords(recordsPath)) {
    fprintf(stderr, "bwdrivelistbench: cannot write %s\n", recordsPath.c_str());
    return 1;
  }
  printf("median: %.3f s\n", sorted[sorted.size() / 2]);
  return 0;
}
