// A growable block of bytes owned by one holder: the buffers the scavengers and the directory
// builder grow record by record. Running out of memory is a status (kMemFullErr), never an exception,
// and a failed resize leaves the content as it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/StatusCodes.h"

class GrowableBuffer {
 public:
  GrowableBuffer() = default;
  GrowableBuffer(const GrowableBuffer&) = delete;
  GrowableBuffer& operator=(const GrowableBuffer&) = delete;
  GrowableBuffer(GrowableBuffer&& other) noexcept;
  GrowableBuffer& operator=(GrowableBuffer&& other) noexcept;
  ~GrowableBuffer() = default;

  // Makes the buffer size bytes long, zero-filled, dropping any earlier content.
  // kNoErr, or kMemFullErr with the buffer left as it was.
  StatusCode Allocate(size_t size);
  // Changes the size keeping the content up to the smaller of the two sizes; growth is
  // zero-filled. kNoErr, or kMemFullErr with the buffer left as it was.
  StatusCode SetSize(size_t size);
  // Appends length bytes. kNoErr, or kMemFullErr with the buffer left as it was.
  StatusCode Append(const void* data, size_t length);
  // Frees the bytes; the buffer is empty afterwards.
  void Release();

  uint8_t* Data() { return mBytes.get(); }
  const uint8_t* Data() const { return mBytes.get(); }
  size_t Size() const { return mSize; }
  bool Empty() const { return mSize == 0; }

 private:
  StatusCode Reserve(size_t capacity);

  std::unique_ptr<uint8_t[]> mBytes;
  size_t mSize = 0;
  size_t mCapacity = 0;
};
