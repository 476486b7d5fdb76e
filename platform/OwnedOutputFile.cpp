// An output file made for a given user: the safe creation, the complete write and the close.
#include "OwnedOutputFile.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

OwnedOutputFile::~OwnedOutputFile() {
  if (mFD >= 0) close(mFD);
}

namespace {

int Errno() { return errno != 0 ? errno : 1; }

// The folder that is to hold the file, reached from the root (or the current folder for a
// relative path) one component at a time without following a link: a link where a folder
// is named gives ELOOP, any other item ENOTDIR. The last component goes to *name; a path
// that ends in a slash, "." or ".." names no file and gives EEXIST.
int OpenHoldingFolder(const char* path, int* folder, std::string* name) {
  *folder = -1;
  if (path == nullptr || path[0] == 0) return ENOENT;
  std::vector<std::string> parts;
  for (const char* p = path; *p != 0;) {
    const char* end = std::strchr(p, '/');
    if (end == nullptr) end = p + std::strlen(p);
    if (end > p) parts.emplace_back(p, end);
    p = *end == 0 ? end : end + 1;
  }
  const size_t length = std::strlen(path);
  if (parts.empty() || path[length - 1] == '/' || parts.back() == "." || parts.back() == "..") return EEXIST;
  int current = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return Errno();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int error = Errno();
      struct stat st {};
      if (error == ENOTDIR && fstatat(current, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        error = ELOOP;
      close(current);
      return error;
    }
    close(current);
    current = next;
  }
  *folder = current;
  *name = parts.back();
  return 0;
}

// In the folder: a regular file of that name is removed, anything else there is left alone
// (EEXIST); then the file is made afresh, never through a link.
int CreateFreshAt(int folder, const std::string& name, int* fd) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return EEXIST;
    if (unlinkat(folder, name.c_str(), 0) != 0) return Errno();
  }
  *fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  return *fd < 0 ? Errno() : 0;
}

// Makes the file as the thread's file-system identity allows.
int CreateFresh(const char* path, int* fd, int* folder, std::string* name) {
  *fd = -1;
  int result = OpenHoldingFolder(path, folder, name);
  if (result == 0) result = CreateFreshAt(*folder, *name, fd);
  return result;
}

}  // namespace

int OwnedOutputFile::Create(const char* path, uint32_t owner, uint32_t group) {
  if (mFD >= 0) return EBUSY;
  // Only a regular file is replaced; a link, device, FIFO or folder at the path is left alone,
  // and no link on the way to it is followed.
  int folder = -1;
  std::string name;
  const int result = CreateFresh(path, &mFD, &folder, &name);
  if (result == 0 && fchown(mFD, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
    const int error = Errno();
    close(mFD);
    mFD = -1;
    unlinkat(folder, name.c_str(), 0);
    close(folder);
    return error;
  }
  if (folder >= 0) close(folder);
  return result;
}

int OwnedOutputFile::CreateAs(const char* path, uint32_t owner, uint32_t group, const std::vector<uint32_t>& groups) {
  if (mFD >= 0) return EBUSY;
  const int count = getgroups(0, nullptr);
  if (count < 0) return errno != 0 ? errno : 1;
  std::vector<gid_t> saved(static_cast<size_t>(count));
  if (count > 0 && getgroups(count, saved.data()) < 0) return errno != 0 ? errno : 1;
  const std::vector<gid_t> wanted(groups.begin(), groups.end());
  // The system call itself, not the library's wrapper, which would change every thread's.
  if (syscall(SYS_setgroups, wanted.size(), wanted.data()) != 0) return errno != 0 ? errno : 1;
  const int previousGroup = setfsgid(static_cast<gid_t>(group));
  const int previousOwner = setfsuid(static_cast<uid_t>(owner));
  int result = 0;
  if (setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(owner) ||
      setfsgid(static_cast<gid_t>(-1)) != static_cast<int>(group)) {
    result = EPERM;
  } else {
    int folder = -1;
    std::string name;
    result = CreateFresh(path, &mFD, &folder, &name);
    if (folder >= 0) close(folder);
  }
  setfsuid(static_cast<uid_t>(previousOwner));
  setfsgid(static_cast<gid_t>(previousGroup));
  syscall(SYS_setgroups, saved.size(), saved.data());
  return result;
}

int OwnedOutputFile::Write(const void* data, uint64_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = write(mFD, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    p += n;
    length -= uint64_t(n);
  }
  return 0;
}

int OwnedOutputFile::Close() {
  if (mFD < 0) return 0;
  const int closed = close(mFD);
  const int error = errno;
  mFD = -1;
  return closed != 0 ? (error != 0 ? error : 1) : 0;
}
