// Walking a mounted volume's folders by descriptor.
#include "FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

WalkFolder::~WalkFolder() { Close(); }

// Closes what was open first, so one object can be reused and a failed open leaves it closed.
// parentFD must therefore not be this object's own descriptor.
int WalkFolder::OpenFrom(int parentFD, const char* name) {
  Close();
  if (!name || !*name) return EINVAL;
  const int fd = openat(parentFD, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    const int error = errno;
    close(fd);
    return error;
  }
  mDir = dir;
  mFD = fd;
  return 0;
}

// AT_FDCWD makes a relative path start at the working directory. Links before the last component
// are followed here.
int WalkFolder::Open(const char* path) { return OpenFrom(AT_FDCWD, path); }

int WalkFolder::OpenChild(const WalkFolder& parent, const char* name) {
  if (parent.mFD < 0) return EBADF;
  // Only a single component is accepted, so the child cannot lie outside parent. A refusal here
  // returns before OpenFrom, so a folder already open stays open.
  if (!name || std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return EINVAL;
  return OpenFrom(parent.mFD, name);
}

int WalkFolder::Next(WalkEntry* entry, bool* done) {
  *done = false;
  if (!mDir) return EBADF;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* d = readdir(static_cast<DIR*>(mDir));
    if (!d) {
      if (errno != 0) return errno;
      *done = true;
      return 0;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    *entry = WalkEntry{};
    entry->name = d->d_name;
    struct stat st {};
    if (fstatat(mFD, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A failed look-up does not end the walk: the entry is still delivered with 0 returned, its
      // kind taken from d_type. A file system that reports DT_UNKNOWN gives kOther.
      entry->statError = errno;
      entry->kind = d->d_type == DT_DIR ? WalkEntryKind::kFolder
                    : d->d_type == DT_REG ? WalkEntryKind::kFile
                                          : WalkEntryKind::kOther;
      return 0;
    }
    entry->kind = S_ISDIR(st.st_mode) ? WalkEntryKind::kFolder
                  : S_ISREG(st.st_mode) ? WalkEntryKind::kFile
                                        : WalkEntryKind::kOther;
    entry->inode = st.st_ino;
    entry->linkCount = st.st_nlink;
    return 0;
  }
}

int WalkFolder::Inode(uint64_t* inode) const {
  struct stat st {};
  if (mFD < 0) return EBADF;
  if (fstat(mFD, &st) != 0) return errno;
  *inode = st.st_ino;
  return 0;
}

int WalkFolder::Close() {
  int error = 0;
  if (mDir) {
    // closedir also closes mFD, which is the same descriptor. Both fields are reset even on an
    // error, so a second Close does nothing and returns 0.
    if (closedir(static_cast<DIR*>(mDir)) != 0) error = errno;
  }
  mDir = nullptr;
  mFD = -1;
  return error;
}

int InodeNoFollow(const char* path, uint64_t* inode) {
  struct stat st {};
  if (!path || lstat(path, &st) != 0) return path ? errno : EINVAL;
  *inode = st.st_ino;
  return 0;
}
