// The path functions the tests share, and the names the walk recognises.
#include <array>
#include <string>

#include "FileTestsServer.h"
#include "core/Log.h"
#include "core/UTF8Text.h"

// An empty path gives the bare name, and "/" with "a" gives "/a" without a second slash.
std::string AppendPathComponent(const std::string& path, const std::string& name) {
  if (path.empty() || path.back() == '/') return path + name;
  return path + "/" + name;
}

// Compares bytes and not whole components, so pass a path known to lie under the prefix. Without a
// match the path is left as it was.
bool StripPathPrefix(const std::string& prefix, std::string* path, bool dropSlash) {
  if (path->compare(0, prefix.size(), prefix) != 0) return false;
  path->erase(0, prefix.size());
  if (dropSlash && !path->empty() && (*path)[0] == '/') path->erase(0, 1);
  return true;
}

// A path that ends in a slash gives an empty string.
std::string GetLastPathComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b//" becomes "/a", "/a" becomes "/", and a name without a slash becomes empty. "/" stays as
// it is.
void RemoveLastPathComponent(std::string* path) {
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  const size_t slash = path->rfind('/');
  if (slash == std::string::npos) path->clear();
  else if (slash == 0) path->assign("/");
  else path->resize(slash);
}

namespace {
// The length is tested first, since the subtraction would wrap for a name shorter than the suffix.
bool EndsWith(const std::string& name, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}
}  // namespace

std::string LogPath(const std::string& text) {
  std::string shown;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t scalar = 0;
    const size_t length = DecodeUTF8Scalar(bytes + i, text.size() - i, &scalar);
    // One byte is passed over here, so the loop moves on even in text that is not UTF-8: the bytes
    // 41 FF 42 give "A", U+FFFD and "B".
    if (length == 0) {
      shown += "\xEF\xBF\xBD";  // U+FFFD for a byte that begins no UTF-8 sequence
      ++i;
    } else {
      shown.append(text, i, length);
      i += length;
    }
  }
  return EscapeLogText(shown.c_str());
}

// By the name's own bytes: a name that is not UTF-8 is checked like any other.
bool IsPropertyListName(const std::string& name) {
  return EndsWith(name, ".plist") || EndsWith(name, ".scriptSuite") || EndsWith(name, ".scriptTerminology");
}

bool IsResourceFileName(const std::string& name) { return EndsWith(name, ".rsrc"); }

// The name must be longer than the extension: "a.app" is a package, a folder named just ".app" is
// not. Case matters.
bool HasPackageExtension(const std::string& name) {
  static const std::array<const char*, 16> kExtensions = {
      ".app", ".bundle", ".framework", ".plugin", ".kext", ".pkg", ".mpkg", ".rtfd",
      ".wdgt", ".component", ".prefPane", ".saver", ".qlgenerator", ".mdimporter", ".xpc", ".appex"};
  for (const char* e : kExtensions)
    if (EndsWith(name, e) && name.size() > std::char_traits<char>::length(e)) return true;
  return false;
}
