// Process table from /proc/<pid>/stat.
#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>

namespace {

// Parses "pid (name) state ppid pgrp session tty tpgid flags ...". The name may hold
// blanks and parentheses: it runs to the last ')'.
bool ParseStat(const std::string& text, ProcessEntry* entry) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  entry->name = text.substr(open + 1, close - open - 1);
  const char* p = text.c_str() + close + 1;
  char* end = nullptr;
  // Fields after the name: state, then ppid, pgrp, session, tty_nr, tpgid, then flags.
  while (*p == ' ') ++p;
  if (*p == '\0') return false;
  entry->state = *p++;
  for (int field = 0; field < 5; ++field) {
    long value = strtol(p, &end, 10);
    if (end == p) return false;
    if (field == 0) entry->parent = static_cast<pid_t>(value);
    p = end;
  }
  unsigned long flags = strtoul(p, &end, 10);
  if (end == p) return false;
  entry->flags = static_cast<uint32_t>(flags);
  return true;
}

}  // namespace

int ReadProcessTable(std::vector<ProcessEntry>* processes) {
  if (!processes) return EINVAL;
  processes->clear();
  DIR* proc = opendir("/proc");
  if (!proc) return errno;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) continue;
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(pid);
    if (ParseStat(std::string(buffer, static_cast<size_t>(n)), &entry)) processes->push_back(std::move(entry));
  }
  closedir(proc);
  return 0;
}

int ForceQuitProcess(pid_t pid) { return kill(pid, SIGKILL) == 0 ? 0 : errno; }

int ForceQuitProcessIf(pid_t pid, const std::function<bool(pid_t parent, const std::string& executable)>& accept) {
  return SignalProcessIf(pid, SIGKILL, [&](pid_t parent, uid_t, const std::string& executable) {
    return accept(parent, executable);
  });
}

int SignalProcessIf(pid_t pid, int signal,
                    const std::function<bool(pid_t parent, uid_t user, const std::string& executable)>& accept) {
  if (pid <= 0) return ESRCH;
  // The handle keeps naming this process: once the facts are read and it still runs, the
  // signal cannot reach another that took its ID meanwhile.
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return errno;
  int result = 0;
  ProcessEntry entry;
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::string stat = folder + "/stat";
  const int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[1024];
  const ssize_t n = fd >= 0 ? read(fd, buffer, sizeof buffer - 1) : -1;
  if (fd >= 0) close(fd);
  char executable[PATH_MAX + 1];
  const std::string link = folder + "/exe";
  const ssize_t length = readlink(link.c_str(), executable, PATH_MAX);
  struct stat owner {};
  if (n <= 0 || !ParseStat(std::string(buffer, static_cast<size_t>(n)), &entry) || length <= 0 ||
      ::stat(folder.c_str(), &owner) != 0) {
    result = ESRCH;
  } else if (syscall(SYS_pidfd_send_signal, handle, 0, nullptr, 0) != 0) {
    result = errno;  // ended while it was looked at: what was read may be another's
  } else if (!accept(entry.parent, owner.st_uid, std::string(executable, static_cast<size_t>(length)))) {
    result = EPERM;
  } else if (syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) != 0) {
    result = errno;
  }
  close(handle);
  return result;
}
