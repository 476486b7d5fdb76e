// The preview browser's path value (components and separator, with the copy marks a pane
// puts on a source item) and its road to the file system: every query or change of an item
// enters the item's folder as the process's working folder, under one process-wide lock,
// and calls the system with the bare name.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Marks a pane puts on a source item while it checks a copy against the target folder.
inline constexpr uint16_t kFilePathSkip = 1;      // "Don't Replace"
inline constexpr uint16_t kFilePathExists = 2;    // an item of that name is in the target
inline constexpr uint16_t kFilePathReplace = 4;   // "Replace"

class FilePath {
 public:
  FilePath() = default;
  // Splits the text at the separator: a text that begins with it (or is empty) gets "/" as its
  // first component, and a second component left empty by "//" at the start goes.
  explicit FilePath(const std::string& text, const std::string& separator = "/");
  static FilePath WithComponents(const std::vector<std::string>& components, const std::string& separator = "/");
  static FilePath WithParent(const FilePath& parent, const std::string& name);
  // The working folder (getcwd into 10,240 bytes); nothing and the error on failure.
  static std::optional<FilePath> currentWorkingDirectoryFilePath(int* error);

  const std::vector<std::string>& pathComponents() const { return mComponents; }
  const std::string& pathSeparator() const { return mSeparator; }
  uint16_t flags = 0;

  std::optional<std::string> string() const;
  std::string lastPathComponent() const;
  std::string pathExtension() const;
  bool hasTrailingPathSeparator() const;
  bool removeTrailingPathSeparator();
  void removeLastPathComponent();
  void addPathComponent(const std::string& name);
  void addPathComponents(const std::vector<std::string>& names);
  FilePath parent() const;
  std::optional<std::string> stringByDeletingLastPathComponent() const;
  std::string stringByAppendingPathComponent(const std::string& name) const;
  bool isAbsolutePath() const;
  bool isEqualToFilePath(const FilePath& other) const;
  std::string description() const;

  // The volume holding the item and its name; nothing for a path that is not absolute.
  std::optional<FilePath> volume() const;
  std::optional<std::string> volumeName() const;
  // The item's file number (low 32 bits, a final link not followed) and device (followed).
  uint32_t itemID() const;
  uint32_t deviceID() const;
  bool deviceIDAndItemID(uint32_t* device, uint32_t* item, int* error) const;

  // Entering a path: every component but the last with chdir, then the last when it is a
  // folder; a regular file leaves the working folder at its folder. False for other kinds
  // (with no error) and on failure (with the error).
  static bool changeWorkingDirectory(const FilePath& path, int* error);
  // lock: true takes the working-folder lock and keeps it on success; false releases the
  // caller's own hold first, then enters under the lock and releases it.
  static bool changeWorkingDirectory(const FilePath& path, bool lock, int* error);
  // Releases the lock only when the calling thread holds it.
  static void unlockWorkingDirectory();

  // While one lives on a thread, the folders that thread enters by absolute path are kept as
  // a few trails of descriptors: a path is entered from the trail nearest to it (up by "..",
  // each step checked against the folder it came down through, then down by name), not from
  // "/". A walk holds one so that each level is entered once, not once per item below it. A
  // folder renamed while a trail holds it is still reached under its old path.
  class FolderTrail {
   public:
    FolderTrail();
    ~FolderTrail();
    FolderTrail(const FolderTrail&) = delete;
    FolderTrail& operator=(const FolderTrail&) = delete;
  };

  static bool fileExists(const FilePath& path, int* error);
  static bool isDirectory(const FilePath& path, int* error);
  static bool isSymbolicLink(const FilePath& path, int* error);
  static bool isAlias(const FilePath& path, int* error);
  static bool hasReadPermission(const FilePath& path, bool followLink, int* error);
  static bool hasWritePermission(const FilePath& path, bool followLink, int* error);
  // Data plus resource fork; a folder answers false with size 0.
  static bool sizeOfFileAtFilePath(const FilePath& path, uint64_t* size, int* error);
  // Seconds of the modification time; nothing on failure.
  static std::optional<time_t> modificationDate(const FilePath& path);
  static bool dateStringsForFilePath(const FilePath& path, std::string* creation, std::string* modification,
                                     int* error);
  // The names in a folder (not ".", "..", "Deleted Users", file numbers below 16 or items
  // other than folders, files and links); nothing when there is none or it cannot be read.
  static std::optional<std::vector<std::string>> contentsOfDirectory(const FilePath& path, int* error);
  static bool unlockItem(const FilePath& path, int* error);
  static bool lockItem(const FilePath& path, uint32_t lockFlags, int* error);
  static bool checkLock(const FilePath& path, bool* itemLocked, bool* volumeLocked, uint32_t* lockFlags,
                        int* error);
  // The allocation blocks the item's forks need on its volume (a folder: all it holds).
  bool blockCount(uint32_t* count, uint32_t* blockSize, int* error) const;
  // The same counted in 64 bits, for volumes with more than 2^32 blocks.
  bool blockCount(uint64_t* count, uint32_t* blockSize, int* error) const;

 private:
  std::vector<std::string> mComponents;
  std::string mSeparator = "/";
};
