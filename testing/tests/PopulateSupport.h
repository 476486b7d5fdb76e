// What the tests of hfsfixture populate share: a tmpfs for host trees (ext4 keeps no extended
// attribute larger than a block), the host tree read back as the volume should show it, names
// as The Sleuth Kit prints them, and attribute values read straight from an image's bytes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"

namespace bwtest {

// A tmpfs mounted on a fresh folder for the object's life (needs root).
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& size = "512m");
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  const std::string& Path() const { return mDir.Path(); }
  std::string operator/(const std::string& name) const { return mDir / name; }

 private:
  TempDir mDir;
  bool mMounted = false;
};

// Writing host items with user extended attributes; each throws on failure.
void SetAttribute(const std::string& path, const std::string& name, const std::string& value);
// A file with that content (created or replaced), a folder, a symbolic link, a hard link.
void MakeFile(const std::string& path, const std::string& content);
void MakeFolder(const std::string& path);
void MakeSymlink(const std::string& target, const std::string& path);
void MakeHardLink(const std::string& existing, const std::string& path);

// One entry of a host tree as the volume should show it.
struct HostEntry {
  std::string path;      // relative to the tree's root, '/'-separated, as on the host
  char kind = 'r';       // 'r' file, 'd' folder, 'l' symbolic link
  dev_t device = 0;
  ino_t inode = 0;
  std::string data;      // a file's bytes or a link's target
  std::map<std::string, std::string> attributes;  // user attributes, "user." left off
};
// Every entry under root (the root itself left out), in path order.
std::vector<HostEntry> ReadHostTree(const std::string& root);

// The name The Sleuth Kit prints for a host path, both composed (NFC) so that the host's form
// and the volume's decomposed form compare: U+2400 (the volume's NUL) and control characters
// become '^'.
std::string TskName(const std::string& hostPath);
// NFC of UTF-8 text.
std::string Composed(const std::string& utf8);

// The values of every extended attribute of an HFS Plus image, keyed by (CNID, UTF-8 name),
// read from the image file's bytes: inline values, and fork values with their overflow
// extents. Throws on anything malformed.
std::map<std::pair<uint32_t, std::string>, std::string> ReadAttributeValues(const std::string& image);

}  // namespace bwtest
