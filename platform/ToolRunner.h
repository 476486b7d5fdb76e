// Running a system tool for a privileged request: the program at a fixed path with an argument
// vector (never a shell), an empty environment, "/" as its folder, standard input from
// /dev/null or from bytes handed to it, no descriptor but 0-2 inherited, and a process group
// of its own. Its output comes through a non-blocking pipe that the calling thread's run loop
// serves while it waits, so that the loop's other sources (keep-alive requests, cancels) are
// served meanwhile. The first kToolOutputKeep bytes are kept; the rest is read and dropped
// until the end of file. At the deadline the tool's whole process group is killed and reaped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes of a tool's output that are kept for the log.
inline constexpr size_t kToolOutputKeep = 8191;

struct ToolRunOptions {
  // Seconds on the run-loop clock's wall seconds until the tool is given up.
  double deadlineSeconds = 3600;
  // Standard error goes into the output pipe too (otherwise it is inherited).
  bool mergeStandardError = false;
  // Bytes written to the tool's standard input, which is then closed; when false, the tool's
  // standard input is /dev/null. The caller clears its own copy; the runner clears its.
  bool feedStandardInput = false;
  std::string standardInput;
  // A NUL byte follows the bytes (the end mark the privileged tools read).
  bool endInputWithNul = true;
  // The run-loop mode the wait turns in.
  const char* mode = nullptr;
  // The tool's whole environment ("NAME=value" entries); empty: none at all.
  std::vector<std::string> environment;
};

struct ToolRunResult {
  // 0 when the tool was started; otherwise the errno value of the pipe or the fork.
  int startError = 0;
  bool forkFailed = false;  // the fork was what failed
  // The exit status taken as a signed 8-bit value (255 is -1); -1 when a signal ended the tool
  // or it was killed at the deadline.
  int status = 0;
  bool exitedNormally = false;
  bool timedOut = false;
  std::string output;     // the first kToolOutputKeep bytes
  uint64_t outputBytes = 0;  // all bytes read
};

// Runs path with arguments (argument 0 is path itself; `arguments` are those after it) and
// waits as described above. Always returns with the tool ended and reaped.
void RunToolProcess(const std::string& path, const std::vector<std::string>& arguments, ToolRunOptions options,
                    ToolRunResult* result);

// Clears memory that held a secret so that the compiler keeps the clearing.
void ClearSecretBytes(void* bytes, size_t length);
void ClearSecretString(std::string* text);
