// Files and folders by path, as the library's host services need them: whole-file reads,
// whether a path is a folder, a folder's inode, the resolved form of a path, the current
// folder and changing into a folder without following links. Results are 0 or errno values.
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

// The inode of the folder at path, the last component not followed. 0, EINVAL when it
// is no folder, or the errno value of the look-up.
int FolderInodeNoFollow(const char* path, uint64_t* inode);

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
