// Files and folders by path, as the library's host services and the command-line client need
// them: whole-file reads, whether a path exists, is a folder or a program this process may run,
// what a path leads to, a folder's inode, the resolved form of a path, the current folder and
// changing into a folder without following links. Results are 0 or errno values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Appends the whole file to bytes, read in chunks until its end. 0, ENOMEM when memory
// runs out, or the errno value of a failed open or read.
int ReadFileInChunks(const char* path, std::vector<uint8_t>* bytes);

// The file's length and, when buffer is given, the whole file in a zero-filled buffer rounded
// up to a multiple of rounding bytes. 0, the errno value of a failed call, ENOMEM when
// the buffer cannot be had, EIO for a file that came back shorter than it said.
int ReadFileRounded(const char* path, size_t rounding, std::vector<uint8_t>* buffer, uint64_t* length);

// True when path names a folder (links followed).
bool IsFolderPath(const char* path);
// True when something exists at path (links followed).
bool PathExists(const char* path);
// True when this process may run the file at path.
bool IsExecutablePath(const char* path);

// What a path leads to (links followed).
enum class PathKind : uint8_t { kRegularFile, kBlockDevice, kOther };
struct PathFacts {
  PathKind kind = PathKind::kOther;
  uint64_t sizeBytes = 0;   // a regular file's length
  uint64_t fileDevice = 0;  // the device and inode of the file itself
  uint64_t fileInode = 0;
  // A block device's kernel name ("sdb2", found through its device number; empty when the
  // kernel lists none for it, or it fails the kernel-name check).
  std::string kernelName;
};
// 0, or the errno value of the look-up.
int LookUpPath(const char* path, PathFacts* facts);

// The inode of the folder at path, the last component not followed. 0, EINVAL when it
// is no folder, or the errno value of the look-up.
int FolderInodeNoFollow(const char* path, uint64_t* inode);

// Whether path (links followed) is a regular file owned by root that neither its group nor
// others may write: a program a root process may run.
bool IsRootProtectedFile(const char* path);

// The path with every link and "." or ".." resolved; the path as given when that fails.
std::string ResolvedPath(const char* path);

// The current folder. 0 or the errno value.
int CurrentFolderPath(std::string* path);

// Asks every file system to write what it holds in memory to its disks.
void FlushFileSystems();

// Changes to "/". 0 or the errno value.
int ChangeToRootFolder();
// Changes into the folder component (relative to the current folder) unless it is not a
// folder or a symbolic link, which sets *isFolder false and changes nothing. 0 or the errno
// value of the look-up, the open or the change.
int ChangeIntoFolderNoFollow(const char* component, bool* isFolder);
