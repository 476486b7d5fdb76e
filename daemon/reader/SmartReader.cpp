// BrindlewickSmartReader: the root program that reads one disk's health report for the
// daemon. It takes a verb ("enable" or "read") and the kernel name of one whole disk, checks
// that sysfs lists that name as a disk, and runs smartctl on it with a fixed argument vector,
// an empty environment and a deadline of its own. The report goes to standard output, cut at
// a bound; the exit status is smartctl's, or one of the reader's own.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BoundedChild.h"
#include "SmartCheck.h"
#include "host/SmartDiskScan.h"

namespace {

constexpr char kSmartctl[] = "/usr/sbin/smartctl";
constexpr double kDeadlineSeconds = 45;

bool ListedAsDisk(const std::string& name) {
  if (!IsSmartDiskName(name)) return false;
  std::error_code error;
  std::filesystem::path entry = std::filesystem::path("/sys/block") / name;
  return std::filesystem::exists(entry / "device", error) && !std::filesystem::exists(entry / "partition", error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !ListedAsDisk(argv[2])) {
    fprintf(stderr, "BrindlewickSmartReader: expected \"enable\" or \"read\" and a whole disk\n");
    return kSmartReaderRefused;
  }
  const std::string device = std::string("/dev/") + argv[2];
  const std::string standby = "standby," + std::to_string(kSmartStandbyStatus);
  std::vector<std::string> arguments;
  if (strcmp(argv[1], "read") == 0) {
    arguments = {"--json=c", "-n", standby, "-H", "-A", device};
  } else if (strcmp(argv[1], "enable") == 0) {
    arguments = {"--json=c", "-n", standby, "-s", "on", "-S", "on", device};
  } else {
    fprintf(stderr, "BrindlewickSmartReader: expected \"enable\" or \"read\" and a whole disk\n");
    return kSmartReaderRefused;
  }
  BoundedChildResult run = RunBoundedChild(kSmartctl, arguments, kDeadlineSeconds, kSmartReportMaxBytes);
  if (!run.started) return kSmartReaderNoTool;
  if (run.timedOut) return kSmartReaderTimedOut;
  fwrite(run.output.data(), 1, run.output.size(), stdout);
  fflush(stdout);
  if (!run.exited) return kSmartReaderNoTool;
  return run.status;
}
