// Walking a mounted volume's folders by descriptor: a folder opened by path or as the child of
// an open folder (never through a symbolic link), its entries read one by one with each
// entry's kind, inode and link count. Results are 0 or errno values.
#pragma once
#include <cstdint>
#include <string>

enum class WalkEntryKind : uint8_t { kFile, kFolder, kOther };

struct WalkEntry {
  std::string name;
  WalkEntryKind kind = WalkEntryKind::kOther;
  uint64_t inode = 0;
  uint64_t linkCount = 0;
  int statError = 0;  // the errno value of the entry's look-up (then only name and kind hold)
};

class WalkFolder {
 public:
  WalkFolder() = default;
  ~WalkFolder();
  WalkFolder(const WalkFolder&) = delete;
  WalkFolder& operator=(const WalkFolder&) = delete;

  // The folder at path (the last component not followed).
  int Open(const char* path);
  // The folder name inside parent (not followed).
  int OpenChild(const WalkFolder& parent, const char* name);
  // The next entry other than "." and ".."; *done at the end.
  int Next(WalkEntry* entry, bool* done);
  // The folder's own inode.
  int Inode(uint64_t* inode) const;
  // 0 or the errno value of the close.
  int Close();

 private:
  int OpenFrom(int parentFD, const char* name);
  void* mDir = nullptr;  // DIR*
  int mFD = -1;
};

// The inode of whatever is at path, not followed. 0 or the errno value.
int InodeNoFollow(const char* path, uint64_t* inode);
