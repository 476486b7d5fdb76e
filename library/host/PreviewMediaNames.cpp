// Telling a preview medium by its backing file.
#include "PreviewMediaNames.h"

#include <cstring>

namespace {

// A kernel block-device name: printable ASCII without spaces or '/', not "." or "..".
bool IsPlainName(const std::string& name) {
  // The longest name taken has 127 bytes, which leaves room for a terminator in 128.
  if (name.empty() || name.size() >= 128 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7F || c == '/') return false;
  return true;
}

}  // namespace

bool PreviewMediumOfBackingFile(const std::string& runtimeDir, const std::string& backingFile, std::string* kind,
                                std::string* originalName) {
  std::string root = runtimeDir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || root[0] != '/') return false;
  // The closing '/' keeps out neighbours such as "preview2", which merely begin with the same
  // letters.
  const std::string prefix = root + "/preview/";
  if (backingFile.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = backingFile.substr(prefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string original = rest.substr(0, slash);
  // Takes everything after the first '/', so a file one folder deeper gives "a/Preview Disk" as
  // its leaf and matches neither kind.
  const std::string leaf = rest.substr(slash + 1);
  if (!IsPlainName(original)) return false;
  if (leaf != kPreviewDiskKind && leaf != kLockedOriginalDiskKind) return false;
  // The outputs are written only after every test has passed; a refused path leaves them
  // unchanged, so a caller can try another runtime folder with the same strings.
  if (kind) *kind = leaf;
  if (originalName) *originalName = original;
  return true;
}
