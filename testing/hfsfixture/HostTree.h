// The host folder tree that populate copies: every folder, regular file and symbolic link under
// a folder, with what the volume keeps of each (owner, mode, dates, user extended attributes,
// the Finder info and resource fork stored as the attributes macOS shows them as), and which
// regular files are links of one host inode.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// Host extended attributes that stand for parts of an HFS Plus item rather than attributes.
inline constexpr char kFinderInfoAttribute[] = "com.apple.FinderInfo";
inline constexpr char kResourceForkAttribute[] = "com.apple.ResourceFork";
constexpr size_t kFinderInfoBytes = 32;

struct HostAttribute {
  std::string name;   // without the "user." prefix
  std::string value;
};

enum class HostKind { Folder, File, Symlink };

struct HostItem {
  std::string path;                 // host path
  std::string name;                 // the entry's name (the root's is empty)
  int parent = -1;                  // index of the parent folder (-1 for the root)
  HostKind kind = HostKind::File;
  struct stat info {};
  std::vector<HostAttribute> attributes;  // user attributes, the two special ones excluded
  bool hasFinderInfo = false;
  std::string finderInfo;           // kFinderInfoBytes bytes
  bool hasResourceFork = false;
  std::string resourceFork;
  std::string linkTarget;           // symbolic links
  std::vector<int> children;        // folders: indexes of the entries, in name byte order
  int linkGroup = -1;               // files with more than one name in the tree: their group
};

struct HostTree {
  std::vector<HostItem> items;                  // items[0] is the root folder
  std::vector<std::vector<int>> linkGroups;     // the names of each multiply linked inode
};

// Reads the tree under dir without following symbolic links. Throws PopulateError for what
// cannot be read or has no place on the volume (devices, FIFOs, sockets, a Finder info that is
// not 32 bytes, a resource fork on a folder).
HostTree ScanHostTree(const std::string& dir);
