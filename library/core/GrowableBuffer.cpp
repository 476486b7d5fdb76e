// The growable byte buffer: capacity doubles so that appending record after record stays
// linear; every allocation failure is reported as kMemFullErr.
#include "core/GrowableBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

// Growth through SetSize and Append relies on Reserve, which changes only the capacity; they then
// fill the new bytes and raise the size. Allocate bypasses it and takes a fresh block. The size
// never exceeds the capacity, and a moved-from buffer is left empty and reusable.
GrowableBuffer::GrowableBuffer(GrowableBuffer&& other) noexcept
    : mBytes(std::move(other.mBytes)), mSize(std::exchange(other.mSize, 0)),
      mCapacity(std::exchange(other.mCapacity, 0)) {}

GrowableBuffer& GrowableBuffer::operator=(GrowableBuffer&& other) noexcept {
  if (this != &other) {
    mBytes = std::move(other.mBytes);
    mSize = std::exchange(other.mSize, 0);
    mCapacity = std::exchange(other.mCapacity, 0);
  }
  return *this;
}

namespace {

// No object can be larger than this: a size above it is refused without asking the allocator.
constexpr size_t kLargestSize = static_cast<size_t>(PTRDIFF_MAX);

}  // namespace

StatusCode GrowableBuffer::Reserve(size_t capacity) {
  if (capacity <= mCapacity) return kNoErr;
  if (capacity > kLargestSize) return kMemFullErr;
  size_t grown = mCapacity < 64 ? 64 : mCapacity;
  // Doubles from at least 64: a request for 200 on an empty buffer goes 64, 128, 256.
  while (grown < capacity) {
    // Another doubling would pass the limit, so the exact request is used.
    if (grown > kLargestSize / 2) {
      grown = capacity;
      break;
    }
    grown *= 2;
  }
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[grown]);
  if (!bytes) return kMemFullErr;
  if (mSize != 0) std::memcpy(bytes.get(), mBytes.get(), mSize);
  // The old block is replaced only now, so a failed allocation leaves it intact.
  mBytes = std::move(bytes);
  mCapacity = grown;
  return kNoErr;
}

StatusCode GrowableBuffer::Allocate(size_t size) {
  if (size > kLargestSize) return kMemFullErr;
  // A zero size still gets one byte, so Data() is not null afterwards.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
  if (!bytes) return kMemFullErr;
  std::memset(bytes.get(), 0, size);
  mBytes = std::move(bytes);
  mSize = size;
  mCapacity = size == 0 ? 1 : size;
  return kNoErr;
}

StatusCode GrowableBuffer::SetSize(size_t size) {
  if (size > mSize) {
    if (StatusCode status = Reserve(size); status != kNoErr) return status;
    // Shrinking leaves old bytes in the block, so regrowth must clear them even without
    // reallocating.
    std::memset(mBytes.get() + mSize, 0, size - mSize);
  }
  mSize = size;
  return kNoErr;
}

StatusCode GrowableBuffer::Append(const void* data, size_t length) {
  if (length == 0) return kNoErr;
  // Keeps the sum below from wrapping to a small capacity that Reserve would accept.
  if (length > SIZE_MAX - mSize) return kMemFullErr;
  if (StatusCode status = Reserve(mSize + length); status != kNoErr) return status;
  std::memcpy(mBytes.get() + mSize, data, length);
  mSize += length;
  return kNoErr;
}

void GrowableBuffer::Release() {
  mBytes.reset();
  mSize = 0;
  mCapacity = 0;
}
