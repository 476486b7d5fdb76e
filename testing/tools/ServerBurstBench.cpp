// bwburstbench: how long the rebuild server takes to go through a burst of small messages.
// For each size it starts the server as its application, writes that many MiB of 16-byte
// 'ApNo' messages in one burst on one connection, followed by a keep-alive request, and
// prints the time from the first byte written to the keep-alive's answer.
//
//   bwburstbench [--server PATH] [--bundle PATH] MIB ...
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PlixServerComm.h"
#include "RawPortConnection.h"
#include "RunLoop.h"
#include "protocol/ServerProtocol.h"

#ifndef BW_REBUILD_SERVER_PATH
#define BW_REBUILD_SERVER_PATH ""
#endif
#ifndef BW_TEST_BUNDLE_DIR
#define BW_TEST_BUNDLE_DIR ""
#endif

namespace {

double MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds for one burst of `mebibytes`, or a negative value when the run failed.
double TimeBurst(const std::string& server, const std::string& bundle, double mebibytes) {
  ServerCommOptions options;
  options.serverPath = server;
  options.bundlePath = bundle;
  options.serverOutputPath = "/dev/null";
  options.inheritEnvironment = true;
  PlixServerComm link;
  ServerCommInit(&link, nullptr, options);
  // Quits and reaps the server on every way out.
  struct Dispose {
    PlixServerComm* link;
    ~Dispose() { ServerCommDispose(link); }
  } dispose{&link};
  if (ServerCommStart(&link, nullptr) != 0) return -1;
  RawPortConnection raw(kServerLocalPortName);
  if (!raw.Connected()) return -1;

  const size_t frames = static_cast<size_t>(mebibytes * 1024 * 1024 / 16);
  MessageBytes burst;
  burst.reserve(frames * 16 + 16);
  for (size_t i = 0; i < frames; ++i)
    RawPortConnection::AppendFrame(&burst, kMsgApNo, false, static_cast<uint32_t>(i + 1));
  const uint32_t probe = static_cast<uint32_t>(frames + 1);
  RawPortConnection::AppendFrame(&burst, kMsgACK2, true, probe);

  const double start = MonotonicNow();
  size_t offset = 0;
  while (offset < burst.size()) {
    if (!raw.WriteSome(burst, &offset)) return -1;
    if (offset < burst.size()) RunLoopRunInMode(kRunLoopDefaultMode, 0.001, false);
  }
  MessageBytes answer;
  if (!raw.ReadReply(probe, 600, &answer) || !IsKeepAliveAnswer(answer)) return -1;
  return MonotonicNow() - start;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = BW_REBUILD_SERVER_PATH;
  std::string bundle = BW_TEST_BUNDLE_DIR;
  std::vector<double> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--server" || a == "--bundle") && i + 1 < argc) {
      (a == "--server" ? server : bundle) = argv[++i];
    } else if (atof(a.c_str()) > 0) {
      sizes.push_back(atof(a.c_str()));
    } else {
      fprintf(stderr, "usage: bwburstbench [--server PATH] [--bundle PATH] MIB ...\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1, 2, 4, 8};

  char folder[] = "/tmp/bwburstbench.XXXXXX";
  if (!mkdtemp(folder)) return 2;
  setenv(kMessagePortRuntimeFolderVariable, (std::string(folder) + "/run").c_str(), 1);
  int failures = 0;
  for (double mib : sizes) {
    double seconds = TimeBurst(server, bundle, mib);
    if (seconds < 0) {
      printf("burst %6.1f MiB: failed\n", mib);
      ++failures;
    } else {
      printf("burst %6.1f MiB (%9zu messages): %8.3f s  %8.1f MiB/s\n", mib,
             static_cast<size_t>(mib * 1024 * 1024 / 16), seconds, mib / seconds);
    }
    fflush(stdout);
  }
  std::string cleanup = std::string(folder) + "/run";
  rmdir(cleanup.c_str());
  rmdir(folder);
  return failures == 0 ? 0 : 1;
}
