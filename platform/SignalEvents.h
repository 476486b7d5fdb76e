// Signals as run-loop events. The listed signals are blocked and read from a signalfd by
// the run loop, so that nothing but the kernel's own bookkeeping happens when one arrives.
// Synchronous faults (a bad access, an illegal instruction) cannot wait for the run loop:
// a minimal handler reports them on standard error and ends the process.
#pragma once
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include "RunLoop.h"

// The number of the signal with this name ("SIGTERM") on this system; 0 when the system
// has no such signal ("SIGEMT" on Linux).
int SignalNumberForName(const char* name);

class SignalSource final : public RunLoopSource {
 public:
  using Handler = std::function<void(int signalNumber)>;
  // Blocks the signals for the calling thread and hands each one that arrives to the
  // handler on the run loop. Null when the signalfd cannot be made.
  static std::shared_ptr<SignalSource> Create(const std::vector<int>& signals, Handler handler);
  // Closes the signalfd and restores the signal mask that was in force before.
  ~SignalSource() override;

  int Descriptor() const override { return mFd; }
  void Perform(short revents) override;

  SignalSource(int fd, const void* previousMask, Handler handler);

 private:
  int mFd;
  unsigned char mPreviousMask[128];
  Handler mHandler;
};

// For a program that checks a flag between its waits rather than turning a run loop for
// signals: from now on an interrupt, a termination request or a hang-up sets *flag to 1 (the
// handler does nothing else). One flag per process; a later call replaces it. False when a
// handler cannot be installed.
bool SetFlagOnTerminationSignals(volatile std::sig_atomic_t* flag);

// Installs, for each signal, a handler that writes messageFormat to standard error (its
// one "%d" replaced by the signal number) and ends the process with _exit(signal number).
// The handler runs on a stack of its own (for the calling thread), so that it also reports
// a stack overflow.
// Under the address sanitizer nothing is installed, so that the sanitizer reports the fault.
bool InstallFaultExitHandler(const std::vector<int>& signals, const char* messageFormat);
// Restores the dispositions that InstallFaultExitHandler replaced.
void RemoveFaultExitHandler();
