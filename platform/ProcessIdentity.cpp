// Process identities from /proc.
#include "ProcessIdentity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

int ReadProcessExecutable(int32_t pid, std::string* path) {
  if (pid <= 0 || !path) return EINVAL;
  path->clear();
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return errno == ENOENT ? ESRCH : errno;
  if (static_cast<size_t>(n) >= sizeof buffer) return ENAMETOOLONG;
  path->assign(buffer, static_cast<size_t>(n));
  return 0;
}

int ReadProcessUser(int32_t pid, uint32_t* uid) {
  if (pid <= 0 || !uid) return EINVAL;
  struct stat st {};
  std::string folder = "/proc/" + std::to_string(pid);
  if (stat(folder.c_str(), &st) != 0) return errno == ENOENT ? ESRCH : errno;
  *uid = st.st_uid;
  return 0;
}

uint32_t CurrentUserID() { return getuid(); }

int ListProcessIDs(std::vector<int32_t>* pids) {
  if (!pids) return EINVAL;
  pids->clear();
  DIR* dir = opendir("/proc");
  if (!dir) return errno;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    pids->push_back(static_cast<int32_t>(pid));
  }
  closedir(dir);
  return 0;
}
