// What a process sets or asks about itself, on the Linux process calls.
#include "ProcessSelf.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

int32_t CurrentProcessID() { return static_cast<int32_t>(getpid()); }

bool RunsAsRoot() { return geteuid() == 0; }

int SetProcessUserID(uint32_t user) { return setuid(static_cast<uid_t>(user)) == 0 ? 0 : errno; }

int SetProcessGroupID(uint32_t group) { return setgid(static_cast<gid_t>(group)) == 0 ? 0 : errno; }

int SetProcessPriority(int niceValue) { return setpriority(PRIO_PROCESS, 0, niceValue) == 0 ? 0 : errno; }

int GetProcessPriority(int* niceValue) {
  // -1 is also a valid priority: only errno tells a failure.
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return errno;
  *niceValue = value;
  return 0;
}

int GetOpenFilesLimit(uint64_t* soft, uint64_t* hard) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  if (soft) *soft = limit.rlim_cur;
  if (hard) *hard = limit.rlim_max;
  return 0;
}

int SetOpenFilesSoftLimit(uint64_t soft) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  limit.rlim_cur = static_cast<rlim_t>(soft);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

int32_t ParentProcessID() { return static_cast<int32_t>(getppid()); }

int LastSystemError() { return errno; }

void ClearLastSystemError() { errno = 0; }

void ExitProcessNow(int status) { _exit(status); }
