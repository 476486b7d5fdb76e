// Benchmark driver: plays the application, starts the file tests server through the link,
// runs the file checks (0x7D | 0x1000) on a folder and prints the run's wall time in seconds
// and the server's peak resident memory in KiB ("SECONDS KIB STATUS").
//   bwfiletestsbench SERVER VOLUME
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "PlixFileTestsComm.h"
#include "RunLoop.h"
#include "protocol/FileTestsProtocol.h"

using namespace filetests;

namespace {

struct Waiter final : FileTestsMessageSink {
  void HandleProgressMessage(uint32_t, uint32_t, uint32_t) override {}
  void HandleReportMessage(const std::vector<uint8_t>&) override {}
  void HandleDone(const std::vector<uint8_t>& message) override {
    auto m = DecodeMessage(message);
    status = m ? static_cast<int32_t>(m->param1) : -1;
    done = true;
  }
  bool done = false;
  int32_t status = 0;
};

long PeakKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bwfiletestsbench SERVER VOLUME\n");
    return 64;
  }
  char runtime[] = "/dev/shm/bwftbench-XXXXXX";
  if (!mkdtemp(runtime)) return 1;
  const std::string bundle = std::string(runtime) + "/B";
  std::system(("mkdir -p '" + bundle + "/Contents/Helpers'").c_str());
  if (symlink(argv[1], (bundle + "/Contents/Helpers/BrindlewickFileTestsServer").c_str()) != 0) return 1;
  setenv("BRINDLEWICK_RUNTIME_DIR", runtime, 1);
  SetFileTestsBundlePath(bundle);
  SetFileTestsServerEnvironment({std::string("BRINDLEWICK_RUNTIME_DIR=") + runtime});
  Waiter waiter;
  SetFileTestingObject(&waiter);
  PlixFileTestsComm link;
  FileTestsCommInit(&link);
  if (int32_t status = FileTestsCommStart(&link, nullptr)) {
    std::fprintf(stderr, "start failed: %d\n", status);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  if (FileTestsCommStartTests(&link, argv[2], false, true, true) != 0) return 1;
  // Each turn returns as soon as a message was handled, so the time ends with 'done'.
  while (!waiter.done && !link.serverEnded) RunLoopRunInMode(kRunLoopDefaultMode, 1.0, true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = PeakKiB(link.serverPid);
  std::printf("%.3f %ld %d\n", seconds, peak, waiter.status);
  FileTestsCommDispose(&link);
  std::system(("rm -rf '" + std::string(runtime) + "'").c_str());
  return waiter.done ? 0 : 1;
}
