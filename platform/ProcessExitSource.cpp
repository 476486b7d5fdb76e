// The pidfd source.
#include "ProcessExitSource.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

std::shared_ptr<ProcessExitSource> ProcessExitSource::Create(pid_t pid, Handler onExit) {
  if (pid <= 0) return nullptr;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return nullptr;
  return std::make_shared<ProcessExitSource>(fd, pid, std::move(onExit));
}

ProcessExitSource::~ProcessExitSource() {
  if (mFd >= 0) close(mFd);
}

bool ProcessExitSource::HasExited() {
  if (!mExited && mFd >= 0) {
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) mExited = true;
  }
  return mExited;
}

void ProcessExitSource::Perform(short revents) {
  if (mExited || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
  mExited = true;
  if (mOnExit) mOnExit(mPid);
}
