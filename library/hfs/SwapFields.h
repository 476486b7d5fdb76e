// Helpers of the structure swapping: runs of fields swapped in place, and reading a length
// field in the order it has before the swap of the given direction.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/ByteOrder.h"

namespace swapfields {

inline uint8_t* At(void* base, size_t offset) { return static_cast<uint8_t*>(base) + offset; }

inline void Swap16s(void* base, size_t offset, size_t count) {
  for (size_t i = 0; i < count; ++i) SwapInPlace16(At(base, offset + 2 * i));
}
inline void Swap32s(void* base, size_t offset, size_t count) {
  for (size_t i = 0; i < count; ++i) SwapInPlace32(At(base, offset + 4 * i));
}

// A field as it reads before the swap: disk order for direction 0, host order for 1.
inline uint16_t ReadBefore16(const void* p, int32_t direction) {
  return direction == 0 ? LoadBE16(p) : LoadU16(p);
}
inline uint32_t ReadBefore32(const void* p, int32_t direction) {
  return direction == 0 ? LoadBE32(p) : LoadU32(p);
}

}  // namespace swapfields
