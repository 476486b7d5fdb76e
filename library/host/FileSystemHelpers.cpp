// Files and folders by path.
#include "host/FileSystemHelpers.h"

#include <cstring>

#include "DiskArbitration.h"
#include "FileAccess.h"
#include "core/Log.h"

namespace {

constexpr size_t kSectorRounding = 512;
constexpr size_t kComponentBufferSize = 1024;

StatusCode FailLoad(std::vector<uint8_t>* buffer, StatusCode status) {
  // Swapping with an empty temporary gives the memory back too, which clear() does not promise.
  if (buffer) std::vector<uint8_t>().swap(*buffer);
  WriteLogMessage("Error creating wrapper system file, %ld\n", static_cast<long>(status));
  return status;
}

}  // namespace

StatusCode LoadWholeFile(const char* path, std::vector<uint8_t>* buffer, uint64_t* length) {
  if (buffer) buffer->clear();
  if (!path) return FailLoad(buffer, kInvalidArgumentErr);
  const StatusCode status = ReadFileRounded(path, kSectorRounding, buffer, length);
  if (status != kNoErr) return FailLoad(buffer, status);
  return kNoErr;
}

StatusCode GetCurrentDirectoryPath(std::string* path, bool keepFull) {
  if (!path) return kInvalidArgumentErr;
  std::string current;
  const StatusCode status = CurrentFolderPath(&current);
  if (status != kNoErr) return status;
  if (!keepFull) {
    // The trailing slash is part of the match, so a folder whose name merely begins like the
    // volumes folder is not taken for it. Were that folder /media, /media/Disk/a would become /a
    // and /media/Disk would become /.
    const std::string volumes = VolumesFolder() + "/";
    if (current.compare(0, volumes.size(), volumes) == 0) {
      size_t slash = current.find('/', volumes.size());
      current = slash == std::string::npos ? "/" : current.substr(slash);
    }
  }
  *path = current;
  return kNoErr;
}

// The process's own current folder moves at every step and is not restored, so an error midway
// leaves it at the last folder entered.
StatusCode ChangeDirectoryAlongPath(const char* path) {
  if (!path) return kInvalidArgumentErr;
  const char* p = path;
  if (*p == '/') {
    const StatusCode status = ChangeToRootFolder();
    if (status != kNoErr) return status;
  }
  while (*p) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* end = strchr(p, '/');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length >= kComponentBufferSize) return kNameTooLongErrno;
    char component[kComponentBufferSize];
    memcpy(component, p, length);
    component[length] = '\0';
    p += length;
    if (strcmp(component, "..") == 0) return kInvalidArgumentErr;
    if (strcmp(component, ".") == 0) continue;

    bool isFolder = false;
    const StatusCode status = ChangeIntoFolderNoFollow(component, &isFolder);
    if (status != kNoErr) return status;
    // Stopping here still returns 0: for /a/file/b the process ends in /a, and b is not looked at.
    if (!isFolder) break;
  }
  return kNoErr;
}

// Nothing is checked against a block's bounds; the caller must keep the result within the block.
void* OffsetPointer(void* pointer, size_t byteCount, bool forward) {
  auto* p = static_cast<uint8_t*>(pointer);
  return forward ? p + byteCount : p - byteCount;
}
