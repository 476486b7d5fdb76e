// A medium opened for reading only, at any byte offset: a block device by its kernel name
// (buffered, so reads need no alignment) or, for callers in this process, a regular file.
// The descriptor is never opened for writing, so nothing read through it can change the medium.
#pragma once
#include <cstddef>
#include <cstdint>

class ReadOnlyMedia {
 public:
  ReadOnlyMedia() = default;
  ~ReadOnlyMedia() { Close(); }
  ReadOnlyMedia(const ReadOnlyMedia&) = delete;
  ReadOnlyMedia& operator=(const ReadOnlyMedia&) = delete;

  // "/dev/<name>" after CheckKernelDeviceName (ENODEV when the name leads to no block device),
  // with its size from the device. 0, or the errno value of open or the size query.
  int OpenDevice(const char* name);
  // The regular file at path (EINVAL when it is none or a symbolic link), its size from fstat.
  int OpenFile(const char* path);
  void Close();
  bool IsOpen() const { return mFD >= 0; }
  uint64_t SizeBytes() const { return mSize; }

  // Reads length bytes at offset. 0 when all were read; EIO when the medium ends or fails
  // part way (or the range lies past its end), EBADF when nothing is open, else the errno
  // value of pread.
  int ReadAt(void* buffer, size_t length, uint64_t offset) const;

 private:
  int mFD = -1;
  uint64_t mSize = 0;
};
