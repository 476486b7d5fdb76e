// Reads of a block device that bypass its page cache (O_DIRECT): the data goes from the device
// straight into the reader's buffer, so a whole-device read through a preview neither copies
// every byte once more through the original's cache nor pushes everything else out of memory.
// The kernel takes such a read only when its offset, its length and the buffer's address are
// multiples of the device's logical block size; callers read the buffered way otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

class DirectDeviceReads {
 public:
  DirectDeviceReads() = default;
  ~DirectDeviceReads() { Close(); }
  DirectDeviceReads(const DirectDeviceReads&) = delete;
  DirectDeviceReads& operator=(const DirectDeviceReads&) = delete;

  // Opens "/dev/<name>" (a checked kernel name of a block device) for direct reads. 0; ENODEV
  // when the name leads to no block device; EINVAL when the device's size is not sizeBytes (it
  // is then not the device the caller opened) or its logical block size is unusable; else the
  // errno value of the open or the queries.
  int Open(const char* name, uint64_t sizeBytes);
  void Close();
  bool IsOpen() const { return mFD >= 0; }
  uint32_t BlockSize() const { return mBlockSize; }

  // Whether a read of length bytes at offset into buffer can be made direct.
  bool Fits(const void* buffer, size_t length, uint64_t offset) const;
  // Reads length bytes at offset. 0 when all were read; EINVAL when the read does not fit (or
  // the kernel refuses it as direct: the caller reads it buffered instead); EIO when the
  // device ends or fails part way or the range lies past its end; EBADF when nothing is open;
  // else the errno value of pread.
  int ReadAt(void* buffer, size_t length, uint64_t offset) const;

 private:
  int mFD = -1;
  uint64_t mSize = 0;
  uint32_t mBlockSize = 0;
};
