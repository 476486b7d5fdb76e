// The working folder over chdir, fchdir, getcwd, opendir and readdir.
#include "WorkingFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

int EnterFolder(const char* nameOrPath) {
  if (!nameOrPath || !*nameOrPath) return EINVAL;
  return chdir(nameOrPath) == 0 ? 0 : errno;
}

int KeepWorkingFolder(Descriptor* folder) {
  if (!folder) return EINVAL;
  int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  *folder = Descriptor(fd);
  return 0;
}

int ReturnToFolder(const Descriptor& folder) {
  if (!folder.IsOpen()) return EBADF;
  return fchdir(folder.Get()) == 0 ? 0 : errno;
}

int WorkingFolderPath(size_t maxLength, std::string* path) {
  if (!path || maxLength == 0) return EINVAL;
  std::vector<char> buffer(maxLength);
  if (!getcwd(buffer.data(), buffer.size())) return errno;
  *path = buffer.data();
  return 0;
}

FolderStream::~FolderStream() { Close(); }

void FolderStream::Close() {
  if (mDir) closedir(mDir);
  mDir = nullptr;
}

int FolderStream::Open(const char* name) {
  Close();
  if (!name || !*name) return EINVAL;
  int fd = openat(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  mDir = fdopendir(fd);
  if (!mDir) {
    int e = errno;
    close(fd);
    return e;
  }
  return 0;
}

int FolderStream::Next(FolderEntry* entry) {
  if (!mDir || !entry) return EBADF;
  errno = 0;
  dirent* d = readdir(mDir);
  if (!d) return errno ? errno : ENOENT;
  entry->name = d->d_name;
  entry->inode = static_cast<uint64_t>(d->d_ino);
  switch (d->d_type) {
    case DT_REG: entry->kind = EntryKind::kRegular; break;
    case DT_DIR: entry->kind = EntryKind::kFolder; break;
    case DT_LNK: entry->kind = EntryKind::kLink; break;
    case DT_UNKNOWN: entry->kind = EntryKind::kUnknown; break;
    default: entry->kind = EntryKind::kOther; break;
  }
  return 0;
}

int RemoveFolderNamed(const char* name) {
  if (!name || !*name) return EINVAL;
  return rmdir(name) == 0 ? 0 : errno;
}

int MakeFolderNamed(const char* name, uint32_t mode) {
  if (!name || !*name) return EINVAL;
  return mkdir(name, static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
}

int SetModeNamed(const char* name, uint32_t mode) {
  if (!name || !*name) return EINVAL;
  struct stat st {};
  if (lstat(name, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return 0;
  return fchmodat(AT_FDCWD, name, static_cast<mode_t>(mode & 07777), 0) == 0 ? 0 : errno;
}

int SetOwnerNamed(const char* name, uint32_t uid, uint32_t gid) {
  if (!name || !*name) return EINVAL;
  return fchownat(AT_FDCWD, name, static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                                                 : errno;
}

int RemoveFileNamed(const char* name) {
  if (!name || !*name) return EINVAL;
  return unlink(name) == 0 ? 0 : errno;
}

int VolumeDeviceOf(const char* name, uint64_t* device) {
  if (!name || !device) return EINVAL;
  struct stat st {};
  if (lstat(name, &st) != 0) return errno;
  *device = st.st_dev;
  return 0;
}
