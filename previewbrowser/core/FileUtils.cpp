// FileUtils over the probes and the platform layer.
#include "FileUtils.h"

#include <sys/stat.h>

#include <cerrno>

#include "FileProbes.h"
#include "ItemProbes.h"
#include "host/AttributeLists.h"

namespace FileUtils {

namespace {

// Answers questions about items and volumes by asking lower-level probes and turning their status
// codes into optionals, booleans and errno outputs. The item questions rest on one type look-up
// that examines a link itself, to which the alias test adds the Finder flags. The volume questions
// fetch a mount point, a device name or space figures, and re-rooting combines two mount-point
// look-ups with plain text replacement. Nothing is remembered between calls, so an answer holds
// only for the moment of its probe.
constexpr size_t kLongPathLimit = 1024;
constexpr uint16_t kFinderAliasBit = 0x8000;

// The cut falls on the last slash within the limit, so no half component is looked up. A
// 1,100-character path with slashes at 900 and 1,000 yields its first 1,000 characters. When the
// only slash is at position 0 the result is "/", not an empty string.
std::string ShortenedForLookUp(const std::string& path) {
  if (path.size() <= kLongPathLimit) return path;
  std::string cut = path.substr(0, kLongPathLimit);
  size_t slash = cut.find_last_of('/');
  if (slash == std::string::npos) return cut;
  return slash == 0 ? "/" : cut.substr(0, slash);
}

// Called only on failures, so the caller's variable keeps its old value after a success.
void SetError(int* error, int value) {
  if (error) *error = value;
}

}  // namespace

std::optional<FileType> fileTypeAtPath(const std::string& path, int* error) {
  ItemIdentity identity;
  int status = ReadItemIdentity(path.c_str(), false, &identity);
  if (status != 0) {
    SetError(error, status);
    return std::nullopt;
  }
  switch (identity.mode & S_IFMT) {
    case S_IFREG: return FileType::kRegular;
    case S_IFDIR: return FileType::kDirectory;
    case S_IFLNK: return FileType::kSymbolicLink;
    case S_IFBLK: return FileType::kBlockSpecial;
    case S_IFCHR: return FileType::kCharacterSpecial;
    case S_IFSOCK: return FileType::kSocket;
    case S_IFIFO: return FileType::kFifo;
    default: return FileType::kUnknown;
  }
}

bool isDirectoryAtPath(const std::string& path, int* error) {
  auto type = fileTypeAtPath(path, error);
  return type && *type == FileType::kDirectory;
}

bool isSymbolicLinkAtPath(const std::string& path, int* error) {
  auto type = fileTypeAtPath(path, error);
  return type && *type == FileType::kSymbolicLink;
}

bool isAliasAtPath(const std::string& path, int* error) {
  auto type = fileTypeAtPath(path, error);
  // An unreadable item has already set the error here; a readable item of another type gives false
  // and leaves the error untouched.
  if (!type || *type != FileType::kRegular) return false;
  uint8_t info[32] = {};
  StatusCode status = GetFinderInfoAttribute(path.c_str(), info);
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  return (FinderFlagsOf(info) & kFinderAliasBit) != 0;
}

std::optional<std::string> resolveAlias(const std::string& path) {
  if (!isAliasAtPath(path, nullptr)) return std::nullopt;
  return path;
}

bool isReadOnlyFileSystem(const std::string& path, int* error) {
  VolumeSpace space;
  int status = ReadVolumeSpace(path.c_str(), &space);
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  return space.readOnly;
}

std::optional<std::string> volumeSubstringOfPath(const std::string& path) {
  std::string mountPoint;
  if (ReadMountPointOfPath(ShortenedForLookUp(path).c_str(), &mountPoint, nullptr, nullptr) != 0) return std::nullopt;
  return mountPoint;
}

std::optional<std::string> bsdNameFromPath(const std::string& path) {
  char name[128] = {};
  if (bsdNameForPath(ShortenedForLookUp(path).c_str(), name) != 0) return std::nullopt;
  return std::string(name);
}

bool volumeBlockInfo(const std::string& path, uint32_t* blockSize, uint64_t* totalBlocks, uint64_t* freeBlocks,
                     int* error) {
  VolumeSpace space;
  int status = ReadVolumeSpace(path.c_str(), &space);
  // A zero size would divide by zero below, and one above UINT32_MAX would not fit the output, so
  // both fail before an output is written.
  if (status == 0 && (space.blockSize == 0 || space.blockSize > UINT32_MAX)) status = EINVAL;
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  if (blockSize) *blockSize = static_cast<uint32_t>(space.blockSize);
  // Division drops a partial block: 10,000 bytes in 4,096-byte blocks count as 2.
  if (totalBlocks) *totalBlocks = space.totalBytes / space.blockSize;
  if (freeBlocks) *freeBlocks = space.availableBytes / space.blockSize;
  return true;
}

std::string ReplaceVolumeInPath(const std::string& path, const std::string& oldMount, const std::string& newMount) {
  std::string target = newMount;
  // The root mount matches just the leading slash, which must be put back: "/docs/a" moved from
  // "/" onto "/mnt/x" becomes "/mnt/x/docs/a".
  if (oldMount == "/") target += "/";
  std::string result = path;
  size_t at = result.find(oldMount);
  if (at != std::string::npos) result.replace(at, oldMount.size(), target);
  // Moving onto the root doubles a slash: "/mnt/x/docs" first becomes "//docs", then "/docs".
  size_t doubled;
  while ((doubled = result.find("//")) != std::string::npos) result.erase(doubled, 1);
  return result;
}

std::optional<std::string> pathByReplacingVolume(const std::string& path, const std::string& newVolumePath) {
  auto oldMount = volumeSubstringOfPath(path);
  auto newMount = volumeSubstringOfPath(newVolumePath);
  if (!oldMount || !newMount) return std::nullopt;
  return ReplaceVolumeInPath(path, *oldMount, *newMount);
}

bool isHiddenAtPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // A leading dot settles the answer without a probe. A path ending in a slash has an empty last
  // part and is judged by its flags.
  if (!last.empty() && last[0] == '.') return true;
  uint32_t flags = 0;
  if (getFileFlags(path.c_str(), &flags) != 0) return false;
  return (flags & kHiddenFlag) != 0;
}

}  // namespace FileUtils
