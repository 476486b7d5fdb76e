// A system program run step by step for a caller that watches it from its own loop: fork and
// exec of the program's absolute path with a fixed argument vector (never a shell), in a
// process group of its own, with standard output and error inherited, piped back or thrown
// away. Its end is learnt without ever reporting a stopped child as ended, waits retry when a
// signal interrupts them, and at a deadline the child's whole process group is killed.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class ChildOutput : uint8_t { kInherit, kPipe, kDiscard };

struct RunnerChildOptions {
  ChildOutput standardOutput = ChildOutput::kInherit;
  // kPipe: into the same pipe as standard output when that is piped, else a pipe of its own.
  ChildOutput standardError = ChildOutput::kInherit;
  // The child gets no environment at all (otherwise this process's).
  bool emptyEnvironment = false;
  // The child starts in "/".
  bool startInRootFolder = false;
  // The exit status of a child whose exec fails: its errno value when negative.
  int execFailureStatus = -1;
};

// One code for a wait's outcome: waitResult -1 gives errorNumber (ECHILD included: the child
// was lost, which is no success); a normal exit gives the exit status as a signed byte (255 is
// -1); a signal that ended the child gives its number; a stopped child (which these waits never
// ask about) gives its stop signal, never 0.
int32_t DecodeWaitStatus(int32_t waitResult, int32_t statusWord, int32_t errorNumber);

class RunnerChild {
 public:
  RunnerChild() = default;
  // A child still running is killed with its group and collected.
  ~RunnerChild();
  RunnerChild(const RunnerChild&) = delete;
  RunnerChild& operator=(const RunnerChild&) = delete;

  // Starts path with argv[0] = path and the arguments after it. 0, or the errno value of the
  // pipe or the fork (nothing left running then).
  int Start(const std::string& path, const std::vector<std::string>& arguments, const RunnerChildOptions& options);

  // One read of at most size bytes from the output pipe, never blocking: the byte count; 0 at
  // the end of the output (or without a pipe); -1 with *error set (EAGAIN: nothing there now).
  ssize_t ReadOutput(void* buffer, size_t size, int* error);
  // Waits up to seconds (real time) until output or the child's end arrives.
  void WaitForEvent(double seconds);

  // Whether the child has ended, collecting it then (its code into *code, DecodeWaitStatus).
  bool HasEnded(int32_t* code);
  // Waits for the end, at most until deadlineSeconds of MonotonicSeconds(); past it the
  // process group is killed (SIGKILL), the child collected, and its code is that signal.
  int32_t WaitUntil(double deadlineSeconds);
  // Sends the signal to the child's process group; 0 or errno (ESRCH when it is gone).
  int SignalGroup(int signal);

  bool Started() const { return mPid > 0; }
  bool Ended() const { return mCollected; }
  int32_t Code() const { return mCode; }

 private:
  void CloseDescriptors();
  bool Collect(bool block);

  pid_t mPid = -1;
  int mPidFd = -1;
  int mReadFd = -1;
  bool mCollected = false;
  int32_t mCode = 0;
};

// The current time in seconds that WaitUntil's deadlines are given in.
double RunnerClockSeconds();
