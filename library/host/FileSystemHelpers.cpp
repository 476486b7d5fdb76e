// Files and folders by path.
#include "host/FileSystemHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DiskArbitration.h"
#include "core/Log.h"

namespace {

constexpr size_t kSectorRounding = 512;
constexpr size_t kInitialPathBuffer = 1024;
constexpr size_t kPathBufferGrowth = 64;
constexpr size_t kComponentBufferSize = 1024;

StatusCode FailLoad(std::vector<uint8_t>* buffer, StatusCode status) {
  if (buffer) std::vector<uint8_t>().swap(*buffer);
  WriteLogMessage("Error creating wrapper system file, %ld\n", static_cast<long>(status));
  return status;
}

}  // namespace

StatusCode LoadWholeFile(const char* path, std::vector<uint8_t>* buffer, uint64_t* length) {
  if (buffer) buffer->clear();
  if (!path) return FailLoad(buffer, EINVAL);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return FailLoad(buffer, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    StatusCode status = errno;
    close(fd);
    return FailLoad(buffer, status);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (length) *length = size;
  if (!buffer) {
    close(fd);
    return kNoErr;
  }
  if (size > SIZE_MAX - kSectorRounding) {
    close(fd);
    return FailLoad(buffer, ENOMEM);
  }
  const size_t rounded = (static_cast<size_t>(size) + kSectorRounding - 1) / kSectorRounding * kSectorRounding;
  try {
    buffer->assign(rounded, 0);
  } catch (const std::bad_alloc&) {
    close(fd);
    return FailLoad(buffer, ENOMEM);
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer->data() + done, static_cast<size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      StatusCode status = errno;
      close(fd);
      return FailLoad(buffer, status);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != size) return FailLoad(buffer, EIO);
  return kNoErr;
}

StatusCode GetCurrentDirectoryPath(std::string* path, bool keepFull) {
  if (!path) return EINVAL;
  std::string buffer(kInitialPathBuffer, '\0');
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return errno;
    buffer.resize(buffer.size() + kPathBufferGrowth);
  }
  std::string current(buffer.c_str());
  if (!keepFull) {
    const std::string volumes = VolumesFolder() + "/";
    if (current.compare(0, volumes.size(), volumes) == 0) {
      size_t slash = current.find('/', volumes.size());
      current = slash == std::string::npos ? "/" : current.substr(slash);
    }
  }
  *path = current;
  return kNoErr;
}

StatusCode ChangeDirectoryAlongPath(const char* path) {
  if (!path) return EINVAL;
  const char* p = path;
  if (*p == '/') {
    if (chdir("/") != 0) return errno;
  }
  while (*p) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* end = strchr(p, '/');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length >= kComponentBufferSize) return ENAMETOOLONG;
    char component[kComponentBufferSize];
    memcpy(component, p, length);
    component[length] = '\0';
    p += length;
    if (strcmp(component, "..") == 0) return EINVAL;
    if (strcmp(component, ".") == 0) continue;

    struct stat st {};
    if (lstat(component, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) break;
    int fd = open(component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int result = fchdir(fd);
    StatusCode status = result == 0 ? kNoErr : errno;
    close(fd);
    if (status != kNoErr) return status;
  }
  return kNoErr;
}

void* OffsetPointer(void* pointer, size_t byteCount, bool forward) {
  auto* p = static_cast<uint8_t*>(pointer);
  return forward ? p + byteCount : p - byteCount;
}
