// The localized name lists of the application's bundle.
#include "names/LocalizedNameLists.h"

#include <cstdint>
#include <new>
#include <vector>

#include "core/ByteOrder.h"
#include "CFBundleLocalizations.h"
#include "FileAccess.h"
#include "core/Log.h"

namespace {

std::string gApplicationBundlePath;

constexpr size_t kMaxPathBytes = 2048;  // file-system representation, terminator included
constexpr const char kFallbackLocalization[] = "en";
constexpr const char kDefaultLocalization[] = "English";

// Reads the whole file at path into bytes; 0, 12 or the errno of a failed open or read.
StatusCode ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  return ReadFileInChunks(path.c_str(), bytes);
}

// One name list of the application's bundle, read whole and walked entry by entry; every
// entry is checked against the end of the file before it is used.
class NameList {
 public:
  // Finds and reads the list resourceName; 0, kInvalidArgumentErr, kNoMemoryErrno or an errno value.
  StatusCode Read(const char* resourceName) {
    const std::string bundle = ApplicationBundlePath();
    if (bundle.empty()) return kInvalidArgumentErr;
    mPath = CFBundleCopyResourcePathForLocalization(bundle, resourceName, CopyPreferredLocalization(bundle));
    if (mPath.empty()) mPath = CFBundleCopyResourcePathForLocalization(bundle, resourceName, kFallbackLocalization);
    if (mPath.empty()) return kInvalidArgumentErr;
    if (mPath.size() + 1 > kMaxPathBytes) return kNoMemoryErrno;
    return ReadWholeFile(mPath, &mBytes);
  }

  // Offset of entry index (1-based), or kNoEntry when the list has no such entry or ends before
  // it. entrySize gives the size of the entry at an offset, or 0 when it runs past the end.
  template <typename EntrySize>
  size_t Find(uint32_t index, EntrySize entrySize) const {
    if (mBytes.size() < 2) {
      LogTruncated(0);
      return kNoEntry;
    }
    const uint32_t count = LoadBE16(mBytes.data());
    size_t offset = 2;
    for (uint32_t entry = 1; entry <= count && entry <= index; ++entry) {
      const size_t size = entrySize(offset);
      if (size == 0) {
        LogTruncated(entry);
        return kNoEntry;
      }
      if (entry == index) return offset;
      offset += size;
    }
    return kNoEntry;
  }

  const uint8_t* At(size_t offset) const { return mBytes.data() + offset; }
  // Bytes from offset to the end of the list.
  size_t Remaining(size_t offset) const { return offset < mBytes.size() ? mBytes.size() - offset : 0; }

  static constexpr size_t kNoEntry = SIZE_MAX;

 private:
  // A list that ends before the entry asked for ends the search: nothing is read past its end.
  void LogTruncated(uint32_t entry) const {
    WriteLogMessage("Name list %s ends inside entry %u\n", mPath.c_str(), entry);
  }

  std::string mPath;
  std::vector<uint8_t> mBytes;
};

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

  NameList list;
  if (StatusCode status = list.Read(resourceName)) return status;
  // Entry: u32 value, u16 unit count, the units.
  const size_t offset = list.Find(index, [&](size_t at) -> size_t {
    if (list.Remaining(at) < 6) return 0;
    const size_t units = LoadBE16(list.At(at + 4));
    return (list.Remaining(at) - 6) / 2 < units ? 0 : 6 + 2 * units;
  });
  if (offset == NameList::kNoEntry) return kNoErr;
  const uint16_t units = LoadBE16(list.At(offset + 4));
  const uint16_t kept = units < maximumUnits ? units : maximumUnits;
  for (uint16_t i = 0; i < kept; ++i) name[1 + i] = LoadBE16(list.At(offset + 6 + 2 * i));
  name[0] = kept;
  *value = LoadBE32(list.At(offset));
  return kNoErr;
}

StatusCode GetLocalizedPascalName(uint8_t* name, uint8_t maximumCharacters, const char* resourceName, uint32_t index) {
  if (name) name[0] = 0;
  if (index == 0 || resourceName == nullptr || name == nullptr) return kNoErr;

  NameList list;
  if (StatusCode status = list.Read(resourceName)) return status;
  // Entry: a Pascal string.
  const size_t offset = list.Find(index, [&](size_t at) -> size_t {
    if (list.Remaining(at) == 0) return 0;
    const size_t length = *list.At(at);
    return list.Remaining(at) - 1 < length ? 0 : 1 + length;
  });
  if (offset == NameList::kNoEntry) return kNoErr;
  const uint8_t length = *list.At(offset);
  const uint8_t kept = length < maximumCharacters ? length : maximumCharacters;
  for (uint8_t i = 0; i < kept; ++i) name[1 + i] = *list.At(offset + 1 + i);
  name[0] = kept;
  return kNoErr;
}
