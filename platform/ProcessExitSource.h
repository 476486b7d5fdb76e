// Watching another process through a pidfd: a run-loop source that reports once, when the
// process has ended (the parent of a server, the server of the application).
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>

#include "RunLoop.h"

class ProcessExitSource final : public RunLoopSource {
 public:
  using Handler = std::function<void(pid_t pid)>;
  // Null when the process does not exist or cannot be watched.
  static std::shared_ptr<ProcessExitSource> Create(pid_t pid, Handler onExit);
  ~ProcessExitSource() override;

  int Descriptor() const override { return mExited ? -1 : mFd; }
  void Perform(short revents) override;
  bool HasExited();

  ProcessExitSource(int fd, pid_t pid, Handler onExit) : mFd(fd), mPid(pid), mOnExit(std::move(onExit)) {}

 private:
  int mFd;
  pid_t mPid;
  Handler mOnExit;
  bool mExited = false;
};
