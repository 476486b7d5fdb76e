// Files and folders by path through the POSIX calls.
#include "FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "RawDevice.h"

namespace {

// Wraps POSIX file calls so that callers get 0 or an errno value, a plain yes or no, or a path.
// The functions keep no state of their own, but those that change folder move the whole process,
// and relative paths given to the others then resolve from there. Look-ups that follow links use
// stat or access, while the NoFollow ones start with lstat.
constexpr size_t kInitialPathBuffer = 1024;
constexpr size_t kPathBufferGrowth = 64;

}  // namespace

// Bytes already in the vector stay in front, and those read before a failure remain in it.
int ReadFileInChunks(const char* path, std::vector<uint8_t>* bytes) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int status = 0;
  try {
    uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        status = errno;
        break;
      }
      if (n == 0) break;
      bytes->insert(bytes->end(), chunk, chunk + n);
    }
  } catch (const std::bad_alloc&) {
    // Caught here so that the descriptor is still closed below.
    status = ENOMEM;
  }
  close(fd);
  return status;
}

int ReadFileRounded(const char* path, size_t rounding, std::vector<uint8_t>* buffer, uint64_t* length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int status = errno;
    close(fd);
    return status;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Set before the buffer is made, so a caller can pass no buffer and learn just the length.
  if (length) *length = size;
  if (!buffer) {
    close(fd);
    return 0;
  }
  // Keeps the rounding sum below from wrapping around.
  if (size > SIZE_MAX - rounding) {
    close(fd);
    return ENOMEM;
  }
  // With 1000 bytes and a rounding of 512, (1000 + 511) / 512 is 2, so the buffer holds 1024 bytes
  // and the last 24 stay zero. rounding must not be 0.
  const size_t rounded = (static_cast<size_t>(size) + rounding - 1) / rounding * rounding;
  try {
    buffer->assign(rounded, 0);
  } catch (const std::bad_alloc&) {
    close(fd);
    return ENOMEM;
  }
  size_t done = 0;
  // Stops at the length fstat gave, so a file that grows meanwhile is read only that far.
  while (done < size) {
    ssize_t n = read(fd, buffer->data() + done, static_cast<size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int status = errno;
      close(fd);
      return status;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size ? 0 : EIO;
}

bool IsFolderPath(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const char* path) { return path && access(path, F_OK) == 0; }

bool IsExecutablePath(const char* path) { return path && access(path, X_OK) == 0; }

bool IsRootProtectedFile(const char* path) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int LookUpPath(const char* path, PathFacts* facts) {
  if (!path || !facts) return EINVAL;
  *facts = PathFacts{};
  struct stat st {};
  if (stat(path, &st) != 0) return errno != 0 ? errno : EINVAL;
  facts->fileDevice = st.st_dev;
  facts->fileInode = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    facts->kind = PathKind::kRegularFile;
    facts->sizeBytes = st.st_size > 0 ? uint64_t(st.st_size) : 0;
  } else if (S_ISBLK(st.st_mode)) {
    facts->kind = PathKind::kBlockDevice;
    // st_rdev is the device the node stands for, unlike st_dev above, the one its file system is
    // on. A failed name look-up only empties the name.
    if (KernelNameForDevice(st.st_rdev, &facts->kernelName) != 0) facts->kernelName.clear();
  }
  return 0;
}

int FolderInodeNoFollow(const char* path, uint64_t* inode) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return EINVAL;
  *inode = st.st_ino;
  return 0;
}

std::string ResolvedPath(const char* path) {
  char resolved[PATH_MAX] = {};
  return realpath(path, resolved) ? resolved : path;
}

int CurrentFolderPath(std::string* path) {
  std::string buffer(kInitialPathBuffer, '\0');
  // ERANGE means the buffer is too small; it grows from 1024 to 1088, 1152 and so on until the
  // path fits.
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return errno;
    buffer.resize(buffer.size() + kPathBufferGrowth);
  }
  *path = buffer.c_str();
  return 0;
}

int ChangeToRootFolder() { return chdir("/") == 0 ? 0 : errno; }

int ChangeIntoFolderNoFollow(const char* component, bool* isFolder) {
  *isFolder = false;
  struct stat st {};
  if (lstat(component, &st) != 0) return errno;
  // Returns 0 without having moved, so callers must look at *isFolder as well as the result.
  if (!S_ISDIR(st.st_mode)) return 0;
  *isFolder = true;
  // O_NOFOLLOW and O_DIRECTORY make the open fail if the folder was replaced by a link or file
  // after lstat.
  int fd = open(component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = fchdir(fd);
  // errno is saved before close can change it.
  int status = result == 0 ? 0 : errno;
  close(fd);
  return status;
}

void FlushFileSystems() { sync(); }
