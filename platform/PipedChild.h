// A child program whose standard output comes back through a pipe, watched through a pidfd:
// its end is learnt from the pidfd, signals go to the pidfd (never to a pid that may have
// been reused), and its output and end are waited for together with poll.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PipedChild {
 public:
  PipedChild() = default;
  ~PipedChild();  // kills a child still running and collects it
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Starts path with the arguments (argv[0] first) and an empty environment, its standard
  // output a pipe to this process, its standard error this process's. 0 or the errno value
  // of the pipe, the fork or the pidfd. A program that cannot be run ends the child with
  // the exec's errno as its exit status.
  int Start(const std::string& path, const std::vector<std::string>& arguments);
  // Waits up to `seconds` until output or the end arrives (never blocks beyond it).
  void WaitForEvent(double seconds);
  // Reads what the pipe holds now, up to size bytes: 0 with *got (0 at end of file: *eof);
  // EAGAIN when nothing is there; another errno on failure.
  int ReadOutput(void* buffer, size_t size, size_t* got, bool* eof);
  // Whether the child has ended (pidfd readable); collects it then.
  bool HasEnded();
  // Sends SIGKILL through the pidfd. 0 or errno (ESRCH when it has ended).
  int Kill();
  // Collects the child, waiting for it: its exit status, or 128 + the signal that ended it.
  int WaitForExit();
  pid_t Pid() const { return mPid; }
  int ExitStatus() const { return mExitStatus; }

 private:
  void Collect(bool wait);
  pid_t mPid = -1;
  int mPidFd = -1;
  int mReadFd = -1;
  bool mCollected = false;
  int mExitStatus = -1;
};
