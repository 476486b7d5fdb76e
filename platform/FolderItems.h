// Looking into folders without following links, for scans the server makes as root of folders
// other users own: a folder is reached component by component with no link followed, its
// entries are looked at without following them, and walks below it are bounded in depth.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class FolderItemKind : uint8_t { kFile, kFolder, kLink, kOther };

struct FolderItem {
  std::string name;
  FolderItemKind kind = FolderItemKind::kOther;
  uint64_t size = 0;            // bytes, for a file
  uint64_t allocatedBytes = 0;  // blocks × 512
  int64_t modTime = 0;          // seconds since 1970
};

// The entries of the folder at the absolute path (not "." and ".."), at most maxItems of them.
// 0; ELOOP when a link is on the way or at the end; else the errno value of the look-up.
int ReadFolderItems(const std::string& path, std::vector<FolderItem>* items, size_t maxItems);
// What is at the absolute path, its last component not followed (and no link on the way).
// 0 or as ReadFolderItems.
int LookUpItemNoLinks(const std::string& path, FolderItem* item);
// The sizes of all regular files below the folder at path added, entering no link and going
// at most maxDepth folders deep (deeper folders add nothing).
uint64_t FolderFileBytes(const std::string& path, int maxDepth);
