// An output file made for a given user: created fresh (mode 0600, given to that owner and
// group) in place of a regular file of the same name, never through a link (neither the file
// itself nor any folder on its path) or over a device, FIFO or folder, then written to the end
// and closed. Results are 0 or errno values.
#pragma once
#include <cstdint>
#include <vector>

class OwnedOutputFile {
 public:
  OwnedOutputFile() = default;
  ~OwnedOutputFile();
  OwnedOutputFile(const OwnedOutputFile&) = delete;
  OwnedOutputFile& operator=(const OwnedOutputFile&) = delete;

  // Creates the file. 0; EEXIST when something other than a regular file is at the path
  // (it is left as it is); ELOOP when a folder on the path is a link; else the errno value of
  // the failed step (a file made but not given to the owner is removed again).
  int Create(const char* path, uint32_t owner, uint32_t group);
  // Creates the file as that user would: the replacement of a regular file, the look-up of
  // the path and the creation run with the owner, group and supplementary groups as this
  // thread's file-system identity, so that the owner can only have a file made where it may
  // make one itself. Results as Create.
  int CreateAs(const char* path, uint32_t owner, uint32_t group, const std::vector<uint32_t>& groups);
  // Writes every byte, going on after an interrupted write. 0, or EIO when a write fails.
  int Write(const void* data, uint64_t length);
  // Closes the file. 0, or the errno value of the close (1 when it gave none).
  int Close();
  bool IsOpen() const { return mFD >= 0; }

 private:
  int mFD = -1;
};
