/*
 * Runs three system programs as child processes and reduces each outcome to one status code.
 * EraseVolume, CopyPath and ComparePaths first resolve the program through ProgramPath and check
 * their inputs, then hand an argument list to RunAndWait. That starts the child, waits with the
 * caller's deadline and gives the run loop a short turn. Only the erase is repeated after a
 * failure.
 */
#include "SimpleRunners.h"

#include <string>
#include <vector>

#include "FileAccess.h"
#include "FlashToolPrograms.h"
#include "RawDevice.h"
#include "RunLoop.h"
#include "RunnerChild.h"
#include "ToolArguments.h"
#include "core/Log.h"

namespace {

constexpr int kEraseAttempts = 3;
constexpr double kAfterRun = 0.1;
constexpr double kAfterFailedErase = 1.5;
constexpr int32_t kMissingPath = 2;

void TurnRunLoop(double seconds) { RunLoop::Current().RunInMode(kRunLoopDefaultMode, seconds, true); }

// The program's path when it is in the table and on the disk; empty otherwise.
std::string ProgramPath(const char* name) {
  std::string path = FlashToolProgram(name);
  if (path.empty() || !IsExecutablePath(path.c_str())) return {};
  return path;
}

// Runs the program and waits for it (bounded by seconds), then turns the run loop briefly.
int32_t RunAndWait(const std::string& program, const std::vector<std::string>& arguments, ChildOutput output,
                   double seconds, const char* forkWhat) {
  RunnerChild child;
  RunnerChildOptions options;
  options.standardOutput = output;
  const int started = child.Start(program, arguments, options);
  if (started != 0) {
    WriteLogMessage("error forking process to %s\n", forkWhat);
    // A child that never started has no exit status, so the start's own error is the result and
    // the run loop is not turned.
    return started;
  }
  // WaitUntil takes a point on the runner's clock, not a length: at clock 1000 the 600 s erase
  // limit is passed as 1600.
  const int32_t code = child.WaitUntil(RunnerClockSeconds() + seconds);
  TurnRunLoop(kAfterRun);
  return code;
}

}  // namespace

int32_t EraseVolume(const RunnerDeadlines& deadlines, const char* bsdName, const char* volumeName) {
  int32_t result = kFlashProgramMissing;
  // Only result 0 leaves the loop early, so a missing program or a bad argument goes through all
  // three attempts too. Three failed runs ask for 3 x (0.1 + 1.5) = 4.8 s of run loop beside the
  // children's own time.
  for (int attempt = 1; attempt <= kEraseAttempts; ++attempt) {
    const std::string program = ProgramPath(flashprogram::kEraser);
    if (program.empty()) {
      result = kFlashProgramMissing;
    } else if (!bsdName || !volumeName || CheckKernelDeviceName(bsdName, nullptr) != 0) {
      result = kFlashBadArguments;
    } else {
      result = RunAndWait(program, {"-v", volumeName, std::string("/dev/") + bsdName}, ChildOutput::kInherit,
                          deadlines.erase, "erase");
    }
    WriteLogMessage("Erased %s (%d,%d)\n", bsdName ? EscapeLogText(bsdName).c_str() : "", attempt, result);
    if (result == 0) break;
    TurnRunLoop(kAfterFailedErase);
  }
  return result;
}

int32_t CopyPath(const RunnerDeadlines& deadlines, const char* source, const char* destination, bool recursive) {
  const std::string program = ProgramPath(flashprogram::kCopier);
  if (program.empty()) return kFlashProgramMissing;
  if (!source || !destination) return kFlashBadArguments;
  PathFacts facts;
  // This return is not logged, unlike a missing path in ComparePaths.
  if (LookUpPath(source, &facts) != 0) return kMissingPath;
  std::vector<std::string> arguments;
  if (recursive) arguments.emplace_back("-R");
  arguments.emplace_back("-p");
  // Ends the options, so a source starting with "-" is still taken as a path.
  arguments.emplace_back("--");
  arguments.emplace_back(source);
  arguments.emplace_back(destination);
  const int32_t code = RunAndWait(program, arguments, ChildOutput::kInherit, deadlines.copy, "copy");
  if (code != 0) WriteLogMessage("Copy failure (%d), %s\n", code, EscapeLogText(source).c_str());
  return code;
}

int32_t ComparePaths(const RunnerDeadlines& deadlines, const char* path1, const char* path2, bool recursive) {
  const std::string program = ProgramPath(flashprogram::kComparer);
  if (program.empty()) return kFlashProgramMissing;
  if (!path1 || !path2) return kFlashBadArguments;
  PathFacts facts;
  // Kept when either path is missing; diff itself exits with 2 on trouble, so callers see one code
  // for both.
  int32_t code = kMissingPath;
  if (LookUpPath(path1, &facts) == 0 && LookUpPath(path2, &facts) == 0) {
    std::vector<std::string> arguments;
    if (recursive) arguments.emplace_back("-r");
    arguments.emplace_back("--");
    arguments.emplace_back(path1);
    arguments.emplace_back(path2);
    code = RunAndWait(program, arguments, ChildOutput::kDiscard, deadlines.compare, "compare");
  }
  if (code != 0)
    WriteLogMessage("diff failure (%d), %s - %s\n", code, EscapeLogText(path1).c_str(), EscapeLogText(path2).c_str());
  return code;
}
