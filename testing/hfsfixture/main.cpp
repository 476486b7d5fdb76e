// hfsfixture: makes and reads test volumes with the project's own library. A test tool,
// never shipped.
#include <cstdio>
#include <cstring>

#include "HfsFixtureCommands.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"

namespace {

// Long library loops poll for a cancel and stop when no progress receiver exists; this tool
// never cancels.
class QuietProgress : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t) override {}
  void SetDeterminate(uint8_t) override {}
  void Idle() override {}
};

int Usage() {
  std::fprintf(stderr,
               "usage: hfsfixture populate IMAGE DIR [--fragment N]\n"
               "       hfsfixture list IMAGE      (hfsfixture list --help: the line format)\n"
               "       hfsfixture cat IMAGE PATH [--rsrc]\n"
               "       hfsfixture journal IMAGE [OPTIONS] --transaction SECTOR:COUNT=CONTENT... [--transaction ...]...\n"
               "                          (options and contents: hfsfixture journal --help)\n"
               "       hfsfixture damage IMAGE KIND [--node N] [--seed S] [--tree FILE]\n"
               "                          (kinds and output: hfsfixture damage --help)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  InitLog("hfsfixture");
  QuietProgress progress;
  const char* command = argv[1];
  if (std::strcmp(command, "populate") == 0) return PopulateCommand(argc - 2, argv + 2);
  if (std::strcmp(command, "list") == 0) return ListCommand(argc - 2, argv + 2);
  if (std::strcmp(command, "cat") == 0) return CatCommand(argc - 2, argv + 2);
  if (std::strcmp(command, "journal") == 0) return JournalCommand(argc - 2, argv + 2);
  if (std::strcmp(command, "damage") == 0) return DamageCommand(argc - 2, argv + 2);
  return Usage();
}

// Under the address sanitizer, no leak check as the tool ends: a one-shot test tool's memory goes
// with it, and the scan of a large volume's records would cost each of the many runs a test makes.
// The library's leaks are checked by the test programs that run its code in their own process.
extern "C" int __lsan_is_turned_off() { return 1; }
