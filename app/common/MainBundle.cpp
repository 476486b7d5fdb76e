// The running program's bundle.
#include "common/MainBundle.h"

#include <map>
#include <mutex>
#include <vector>

#include "Bundle.h"
#include "ExecutablePath.h"
#include "PropertyListStrings.h"

namespace {

std::mutex gBundleLock;
std::string gBundlePath;
// Kept apart from the path because an empty path is also a valid answer, and it should not be
// searched for again.
bool gBundlePathKnown = false;

// An information dictionary is small; a larger file is not one.
constexpr size_t kMaxInfoPlistBytes = 256 * 1024;

// Strips one path component per turn and stops at the first folder ending in ".app". For
// /Applications/X.app/Contents/MacOS/program that is the third turn; the fourth allows one more
// folder level.
std::string BundleOfExecutable() {
  std::string path = GetExecutablePath();
  // .../X.app/Contents/MacOS/program or .../X.app/Contents/Helpers/program
  for (int up = 0; up < 4 && !path.empty(); ++up) {
    size_t slash = path.rfind('/');
    // Reaching the root or a path without a slash means there is no bundle.
    if (slash == std::string::npos || slash == 0) return {};
    path.resize(slash);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".app") == 0) return path;
  }
  return {};
}

}  // namespace

std::string MainBundlePath() {
  std::lock_guard<std::mutex> hold(gBundleLock);
  if (!gBundlePathKnown) {
    gBundlePath = BundleOfExecutable();
    gBundlePathKnown = true;
  }
  return gBundlePath;
}

void SetMainBundlePath(const std::string& path) {
  // Setting the known flag along with the path keeps MainBundlePath from replacing it with the
  // executable's bundle.
  std::lock_guard<std::mutex> hold(gBundleLock);
  gBundlePath = path;
  gBundlePathKnown = true;
}

std::string BundleInfoString(const std::string& bundlePath, const char* key) {
  if (bundlePath.empty() || !key) return {};
  std::string infoPath = bundlePath + "/Contents/Info.plist";
  std::map<std::string, std::string> values;
  // A failed read and an absent key both end as an empty string, so callers cannot tell them
  // apart.
  if (ReadPropertyListStrings(infoPath.c_str(), {key}, kMaxInfoPlistBytes, &values) != 0) return {};
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

std::string MainBundleInfoString(const char* key) { return BundleInfoString(MainBundlePath(), key); }

std::string MainBundleResourcePath(const char* name, const char* type) {
  std::string path = MainBundlePath();
  if (path.empty()) return {};
  BundleRef bundle = BundleCreate(path);
  if (!bundle) return {};
  return BundleCopyResourcePath(bundle, name, type);
}

std::string MainBundleIdentifier() {
  std::string identifier = MainBundleInfoString("CFBundleIdentifier");
  // An identifier that is present but empty also takes the fallback, so the result is not empty.
  return identifier.empty() ? std::string("com.zarvex.Brindlewick") : identifier;
}
