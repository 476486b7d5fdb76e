// Programs started as children of this process: starting one with its arguments, its output
// sent to a file or inherited, and waiting for its end.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ChildProgramOptions {
  // Where the child's standard output and error go (opened for appending, made when missing);
  // empty: inherited.
  std::string outputPath;
  // The child leads a process group of its own, so that a terminal's interrupt does not
  // reach it.
  bool ownProcessGroup = false;
};

// Starts the program at path with the arguments (its own name first, as the program is
// given it) and the environment of this process. 0 with the child's ID in *pid, or the errno
// value of the failing call (the output file's open or the fork). A program that cannot be
// run ends the child at once with status 127.
int StartChildProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const ChildProgramOptions& options, int32_t* pid);

enum class ChildProgramState : uint8_t { kRunning, kEnded, kFailed };
// Whether the child has ended, collecting it when it has: its exit status, or 128 + the
// signal that ended it, goes to *exitStatus (optional). With wait, until it ends. kFailed
// when pid is no child of this process (or was collected before).
ChildProgramState CollectChildProgram(int32_t pid, bool wait, int* exitStatus);
