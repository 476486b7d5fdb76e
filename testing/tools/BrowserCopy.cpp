// bwbrowsercopy: the preview browser's copy task run without windows, for benchmarks:
//   bwbrowsercopy SOURCE... TARGET-FOLDER
// Each problem is printed as its copy log line; the privilege question is answered Continue.
// Exit status 0 when nothing failed, 1 when an item failed, 2 for a wrong command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "FileCopyTask.h"
#include "StackedThread.h"

namespace {

class PrintingHost : public FileCopyTaskHost {
 public:
  void showCopyWindow() override {}
  void initWindowForPreflight() override {}
  void incrementPreflightCount(const std::string&) override {}
  bool copyWindowStopped() override { return false; }
  void initCopyProgress(uint64_t) override {}
  void startCopyFeedbackTimer() override {}
  void stopCopyFeedbackTimer() override {}
  void updateCopyProgress(CopyFeedbackParams*) override {}
  void closeCopyWindow() override {}
  int showPrivilegeAlert() override { return 1000; }
  void displayAlert(const std::string& message, int osError) override {
    std::fprintf(stderr, "bwbrowsercopy: %s (error %d)\n", message.c_str(), osError);
    failed = true;
  }
  void addLogMessage(const LogMessage& message) override {
    std::fputs(LogFileLine(message).c_str(), stderr);
    if (message.messageType == kLogMessageError) failed = true;
  }
  uint64_t currentModifierFlags() override { return 0; }
  void copyCompletedItem(const FilePath&) override {}
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bwbrowsercopy SOURCE... TARGET-FOLDER\n");
    return 2;
  }
  // The browser hands the task absolute paths only: a relative one would end the preflight
  // early with nothing copied, so each argument is made absolute against the working folder.
  auto absolute = [](const char* text) {
    std::filesystem::path path = std::filesystem::absolute(text).lexically_normal();
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();  // "dir/"
    return FilePath(path.string());
  };
  std::vector<FilePath> sources;
  for (int i = 1; i + 1 < argc; ++i) sources.push_back(absolute(argv[i]));
  PrintingHost host;
  FileCopyTask task(sources, absolute(argv[argc - 1]), &host);
  StackedThread copyThread;
  if (copyThread.Start(kCopyThreadStackBytes, [&] { task.start(); }) != 0) {
    std::fprintf(stderr, "bwbrowsercopy: the copy thread could not be started\n");
    return 1;
  }
  copyThread.Join();
  std::fprintf(stderr, "bwbrowsercopy: %llu files, %llu bytes, %llu errors\n",
               static_cast<unsigned long long>(task.feedback().numFilesCopied.load()),
               static_cast<unsigned long long>(task.feedback().numBytesCopied.load()),
               static_cast<unsigned long long>(task.feedback().numErrors.load()));
  return host.failed ? 1 : 0;
}
