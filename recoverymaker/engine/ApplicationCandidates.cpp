// Application candidates: reading a bundle's version and identifier, the generation rules and
// the folder scans.
#include "ApplicationCandidates.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FileAccess.h"
#include "FolderItems.h"
#include "PropertyListTree.h"
#include "core/Log.h"

namespace {

// A scan ends after this many entries or this many folders deep.
constexpr size_t kScanMaxEntries = 100000;
// The start folder has depth 0, so folders at depths 0 to 15 are read. One at depth 16 is passed
// over without ending the scan.
constexpr int kScanMaxDepth = 16;
// How many of the product's numbered volumes are looked at, at most.
constexpr int kProductVolumesMax = 1000;

bool EqualNoCase(const std::string& a, const std::string& b) { return EqualTextNoCase(a, b); }

std::string InfoPlistPath(const std::string& bundlePath) { return bundlePath + "/Contents/Info.plist"; }

// The string under key, or null when it is missing or no string.
const std::string* StringFor(const PropertyListNode& root, const char* key) {
  const PropertyListNode* node = root.Find(key);
  return node && node->kind == PropertyListNode::kString ? &node->text : nullptr;
}

// An Info.plist that cannot be read counts as no match, as does one whose identifier is missing or
// no string. Case does not matter in the comparison.
bool BundleIdentifierMatches(const std::string& bundlePath) {
  PropertyListNode root;
  if (ReadPropertyListTree(InfoPlistPath(bundlePath).c_str(), kInfoPlistMaxBytes, &root, nullptr) != 0) return false;
  const std::string* identifier = StringFor(root, "CFBundleIdentifier");
  return identifier && EqualNoCase(*identifier, kProductBundleIdentifier);
}

// True for 4.9, 5.0 and 5.1, false for 5.2 and 6.0. IsBelow51 differs from it for 5.1 alone.
bool IsBelow52(const ApplicationCandidate& a) { return a.major < 6 && !(a.major == 5 && a.minor >= 2); }
bool IsBelow51(const ApplicationCandidate& a) { return a.major < 6 && !(a.major == 5 && a.minor >= 1); }

template <typename Predicate>
void RemoveWhere(std::vector<std::shared_ptr<ApplicationCandidate>>* list, Predicate below) {
  // The index moves on only past a kept entry: erasing shifts the next one into the same place,
  // and stepping then would skip it.
  for (size_t i = 0; i < list->size();) {
    if (below(*(*list)[i]))
      list->erase(list->begin() + static_cast<long>(i));
    else
      ++i;
  }
}

// Paths that differ only in case count as the same application.
bool IsListed(const RecoveryContext* context, const std::string& path) {
  for (const auto& entry : context->applications)
    if (EqualNoCase(entry->path, path)) return true;
  return false;
}

bool HasExtension(const std::string& name, const char* extension) {
  const size_t length = strlen(extension);
  return name.size() > length && EqualNoCase(name.substr(name.size() - length), extension);
}

// Walks folder in depth, not into packages nor hidden entries, passing each package to
// qualifyApplication. False when the walk was stopped by an error.
bool ScanFolder(RecoveryContext* context, const std::string& folder, int depth, size_t* entries) {
  std::vector<FolderItem> items;
  const int status = ReadFolderItems(folder, &items, kScanMaxEntries);
  // A folder that cannot be read ends the whole scan, since each caller up the recursion passes
  // the false on. Packages listed before that stay listed.
  if (status != 0) {
    WriteLogMessage("Error %d enumerating for application references %s\n", status, EscapeLogText(folder.c_str()).c_str());
    return false;
  }
  for (const FolderItem& item : items) {
    // The counter is shared by all levels of one scan and also counts files and hidden entries, so
    // the limit holds for the whole tree and not for each folder.
    if (++*entries > kScanMaxEntries) return false;
    if (item.name.empty() || item.name[0] == '.' || item.kind != FolderItemKind::kFolder) continue;
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += item.name;
    if (HasExtension(item.name, ".app")) {
      // The answer is not looked at, because a refused package must not stop the search. The
      // display name is the folder name without its last four characters, the extension.
      qualifyApplication(context, path, item.name.substr(0, item.name.size() - 4), true);
      continue;
    }
    if (depth + 1 < kScanMaxDepth && !ScanFolder(context, path, depth + 1, entries)) return false;
  }
  return true;
}

}  // namespace

StatusCode readBundleVersions(const std::string& bundlePath, uint32_t* major, uint32_t* minor, uint32_t* bugfix,
                              std::string* version) {
  if (major) *major = 0;
  if (minor) *minor = 0;
  if (bugfix) *bugfix = 0;
  if (version) version->clear();
  // A zero byte inside the path would end the C string early, and another file than the one named
  // would be read.
  if (bundlePath.empty() || bundlePath.find('\0') != std::string::npos) return kNoSuchEntryErr;
  const std::string plist = InfoPlistPath(bundlePath);
  if (!PathExists(plist.c_str())) return -1;
  PropertyListNode root;
  const int status = ReadPropertyListTree(plist.c_str(), kInfoPlistMaxBytes, &root, nullptr);
  if (status == EIO) return status;  // a read that failed part-way
  if (status != 0) return kNoErr;    // cannot be opened, too large or no property list
  const std::string* text = StringFor(root, "CFBundleVersion");
  if (!text) text = StringFor(root, "CFBundleShortVersionString");
  if (!text) return kNoErr;
  if (version) *version = *text;
  // The caller still gets a text that is too long, but its numbers stay 0, so qualifyApplication
  // refuses the bundle as older than 5.
  if (text->size() > kVersionTextMaxBytes) return kNoErr;
  uint32_t numbers[3] = {};
  int index = 0;
  size_t start = 0;
  // Takes the first three non-empty pieces between separators; missing ones stay 0. "5.2 b7" gives
  // 5, 2, 0, as "b7" does not start with a digit, and "5..1" gives 5, 1, 0.
  while (index < 3 && start <= text->size()) {
    size_t end = text->find_first_of(" .\n\t", start);
    if (end == std::string::npos) end = text->size();
    if (end > start) {
      const std::string token = text->substr(start, end - start);
      // Only the low 16 bits are kept: 65541 becomes 5.
      numbers[index++] = static_cast<uint16_t>(strtoul(token.c_str(), nullptr, 10));
    }
    start = end + 1;
  }
  if (major) *major = numbers[0];
  if (minor) *minor = numbers[1];
  if (bugfix) *bugfix = numbers[2];
  return kNoErr;
}

bool qualifyApplication(RecoveryContext* context, const std::string& bundlePath, const std::string& displayName,
                        bool add) {
  if (!context || !IsFolderPath(bundlePath.c_str()) || !BundleIdentifierMatches(bundlePath)) return false;
  auto candidate = std::make_shared<ApplicationCandidate>();
  if (readBundleVersions(bundlePath, &candidate->major, &candidate->minor, &candidate->bugfix, &candidate->version) != 0)
    return false;
  if (candidate->major < 5) {
    WriteLogMessage("Brindlewick application version number doesn't qualify, requires 5.0 or later: %s\n",
                    EscapeLogText(bundlePath.c_str()).c_str());
    return false;
  }
  // Without add this is a pure question: the generation rules are not applied, and neither the
  // list nor the flags change.
  if (!add) return !IsListed(context, bundlePath);

  bool acceptable = false;
  if (candidate->major > 5 || candidate->minor >= 2) {
    // The first copy of 5.2 or later clears out the older ones: with 5.0 and 5.1 listed, a 5.3
    // removes both. The flag keeps this from being repeated for later copies.
    if (!context->sawVersion52OrLater) {
      RemoveWhere(&context->applications, IsBelow52);
      RemoveWhere(&context->applications, IsBelow51);
      context->sawVersion52OrLater = true;
    }
    acceptable = true;
  } else if (candidate->minor == 1) {
    if (!context->sawVersion51) {
      RemoveWhere(&context->applications, IsBelow51);
      context->sawVersion51 = true;
    }
    acceptable = true;
  } else {
    // Here the version is 5.0.x. Such a copy is refused once a newer one was seen and removed when
    // a newer one comes later, so the order of the scan does not decide whether it stays.
    acceptable = !context->sawVersion51 && !context->sawVersion52OrLater;
  }
  if (!acceptable || IsListed(context, bundlePath)) return false;
  candidate->path = bundlePath;
  candidate->name = displayName;
  context->applications.insert(context->applications.begin(), std::move(candidate));
  return true;
}

StatusCode findApplicationsInFolder(RecoveryContext* context) {
  if (!context) return kNoErr;
  const std::string& folder = context->settings.applicationsFolder;
  if (!IsFolderPath(folder.c_str())) return kNoErr;
  size_t entries = 0;
  // A scan that stopped early is no error for the caller; what it found up to then remains. The
  // list is not emptied first, so both searches add to the same one.
  ScanFolder(context, folder, 0, &entries);
  return kNoErr;
}

StatusCode findApplicationsOnProductVolumes(RecoveryContext* context) {
  if (!context) return kNoErr;
  // Looks at the plain root, then "root 1", "root 2" and so on. The first missing name ends the
  // search, so "root 2" is not reached without "root 1". Every volume gets its own entry count.
  for (int i = 0; i < kProductVolumesMax; ++i) {
    std::string root = context->settings.productVolumeRoot;
    if (i > 0) root += " " + std::to_string(i);
    if (!PathExists(root.c_str())) break;
    size_t entries = 0;
    ScanFolder(context, root, 0, &entries);
  }
  return kNoErr;
}
