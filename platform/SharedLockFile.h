// A small settings file of fixed size that several programs read and rewrite whole: opened
// under a shared lock, never through a link at its last component and never when it is
// anything but a regular file (a FIFO, a device or a folder is left unopened), and kept
// owner-only (0600) whenever this process writes it. Results are 0 or errno values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class SharedLockFile {
 public:
  SharedLockFile() = default;
  ~SharedLockFile();
  SharedLockFile(const SharedLockFile&) = delete;
  SharedLockFile& operator=(const SharedLockFile&) = delete;

  // Opens the regular file at path, read-only or read-write, and takes a shared lock,
  // waiting a few seconds at most for a holder of an exclusive one (EAGAIN then). A file
  // opened for writing is made owner-only. ELOOP for a link, EINVAL for an item that is no
  // regular file, else the errno value of the failed step.
  int Open(const char* path, bool writable);
  // Creates the file (mode 0600) or empties an existing regular file and makes it
  // owner-only, opened read-write under a shared lock. Refuses links and other items as Open.
  int Create(const char* path);

  bool IsOpen() const { return mFD >= 0; }
  // The file's length now.
  int Size(uint64_t* size) const;
  // Reads from the start until the buffer is full or the file ends; *got is the count.
  int ReadFromStart(void* buffer, size_t length, size_t* got) const;
  // Writes every byte from the start, then cuts the file to that length.
  int WriteFromStart(const void* data, size_t length);
  // Asks the system to put the file's contents on its disk.
  int Sync();
  // Closes the file (the lock goes with it).
  int Close();

 private:
  int OpenChecked(const char* path, int flags);
  int mFD = -1;
};

// Whether something (of any kind, a link included) exists at path: 0 with *exists, else the
// errno value of a look-up that failed for another reason than a missing item.
int ItemExistsNoFollow(const char* path, bool* exists);
// Renames from over to (within one file system). 0 or the errno value.
int RenameItem(const char* from, const char* to);
// Removes the file at path (a link is removed, not followed). 0 or the errno value.
int RemoveFileItem(const char* path);
// Makes the folder at path (one level, mode 0700) unless a folder is already there.
int MakeOwnerOnlyFolder(const char* path);
