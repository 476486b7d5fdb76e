// Paths of the preview media.
#include "PreviewMediaNames.h"

namespace {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string PreviewMediaFolder(const std::string& runtimeDir) {
  const std::string base = WithoutTrailingSlashes(runtimeDir);
  return (base == "/" ? std::string() : base) + "/" + kPreviewMediaFolderName;
}

std::string PreviewMediumPath(const std::string& runtimeDir, const std::string& originalName, const std::string& kind) {
  return PreviewMediaFolder(runtimeDir) + "/" + originalName + "/" + kind;
}

bool PreviewMediumOfBackingFile(const std::string& runtimeDir, const std::string& backingFile, std::string* kind,
                                std::string* originalName) {
  if (runtimeDir.empty() || runtimeDir[0] != '/') return false;
  const std::string prefix = PreviewMediaFolder(runtimeDir) + "/";
  if (backingFile.size() <= prefix.size() || backingFile.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = backingFile.substr(prefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string original = rest.substr(0, slash);
  const std::string medium = rest.substr(slash + 1);
  if (original.empty() || original == "." || original == "..") return false;
  if (medium != kPreviewDiskMediumName && medium != kLockedOriginalMediumName) return false;
  if (kind) *kind = medium;
  if (originalName) *originalName = original;
  return true;
}
