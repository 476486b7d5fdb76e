// The localized name lists of the application's bundle.
#include "LocalizedNameLists.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "ByteOrder.h"
#include "CFBundleLocalizations.h"
#include "Log.h"

namespace {

std::string gApplicationBundlePath;

constexpr size_t kMaxPathBytes = 2048;  // file-system representation, terminator included
constexpr const char kFallbackLocalization[] = "en";
constexpr const char kDefaultLocalization[] = "English";

// Reads the whole file at path into bytes; 0, 12 or the errno of a failed open or read.
StatusCode ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  StatusCode status = kNoErr;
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
    status = kNameListNoMemory;
  }
  close(fd);
  return status;
}

// Finds and reads the list resourceName of the application's bundle.
StatusCode ReadNameList(const char* resourceName, std::vector<uint8_t>* bytes, std::string* path) {
  const std::string bundle = ApplicationBundlePath();
  if (bundle.empty()) return kNameListNoResource;
  *path = CFBundleCopyResourcePathForLocalization(bundle, resourceName, CopyPreferredLocalization(bundle));
  if (path->empty()) *path = CFBundleCopyResourcePathForLocalization(bundle, resourceName, kFallbackLocalization);
  if (path->empty()) return kNameListNoResource;
  if (path->size() + 1 > kMaxPathBytes) return kNameListNoMemory;
  return ReadWholeFile(*path, bytes);
}

// A list that ends before the entry asked for ends the search: nothing is read past its end.
void LogTruncatedList(const std::string& path, uint32_t entry) {
  WriteLogMessage("Name list %s ends inside entry %u\n", path.c_str(), entry);
}

}  // namespace

void SetApplicationBundlePath(const std::string& bundlePath) { gApplicationBundlePath = bundlePath; }

std::string ApplicationBundlePath() { return gApplicationBundlePath; }

std::string CopyPreferredLocalization(const std::string& bundlePath) {
  if (bundlePath.empty()) return kDefaultLocalization;
  const std::vector<std::string> matches =
      CFBundleCopyLocalizationsForPreferences(CFBundleCopyBundleLocalizations(bundlePath), CFLocaleCopyPreferredLanguages());
  return matches.empty() ? std::string(kDefaultLocalization) : matches.front();
}

StatusCode GetLocalizedUnicodeName(uint16_t* name, uint32_t* value, uint16_t maximumUnits, const char* resourceName,
                                   uint32_t index) {
  if (name) name[0] = 0;
  if (value) *value = 0;
  if (index == 0 || resourceName == nullptr || name == nullptr || value == nullptr) return kNoErr;

  std::vector<uint8_t> list;
  std::string path;
  if (StatusCode status = ReadNameList(resourceName, &list, &path)) return status;
  if (list.size() < 2) {
    LogTruncatedList(path, 0);
    return kNoErr;
  }
  const uint32_t count = LoadBE16(list.data());
  size_t offset = 2;
  for (uint32_t entry = 1; entry <= count && entry <= index; ++entry) {
    if (list.size() - offset < 6) {
      LogTruncatedList(path, entry);
      return kNoErr;
    }
    const uint32_t entryValue = LoadBE32(list.data() + offset);
    const uint16_t units = LoadBE16(list.data() + offset + 4);
    offset += 6;
    if ((list.size() - offset) / 2 < units) {
      LogTruncatedList(path, entry);
      return kNoErr;
    }
    if (entry == index) {
      const uint16_t kept = units < maximumUnits ? units : maximumUnits;
      for (uint16_t i = 0; i < kept; ++i) name[1 + i] = LoadBE16(list.data() + offset + 2 * i);
      name[0] = kept;
      *value = entryValue;
      return kNoErr;
    }
    offset += 2 * size_t(units);
  }
  return kNoErr;
}

StatusCode GetLocalizedPascalName(uint8_t* name, uint8_t maximumCharacters, const char* resourceName, uint32_t index) {
  if (name) name[0] = 0;
  if (index == 0 || resourceName == nullptr || name == nullptr) return kNoErr;

  std::vector<uint8_t> list;
  std::string path;
  if (StatusCode status = ReadNameList(resourceName, &list, &path)) return status;
  if (list.size() < 2) {
    LogTruncatedList(path, 0);
    return kNoErr;
  }
  const uint32_t count = LoadBE16(list.data());
  size_t offset = 2;
  for (uint32_t entry = 1; entry <= count && entry <= index; ++entry) {
    if (offset >= list.size() || list.size() - offset - 1 < list[offset]) {
      LogTruncatedList(path, entry);
      return kNoErr;
    }
    const uint8_t length = list[offset];
    if (entry == index) {
      const uint8_t kept = length < maximumCharacters ? length : maximumCharacters;
      for (uint8_t i = 0; i < kept; ++i) name[1 + i] = list[offset + 1 + i];
      name[0] = kept;
      return kNoErr;
    }
    offset += 1 + size_t(length);
  }
  return kNoErr;
}
