// Bits of allocation bitmaps (volume bitmap, B-tree node map) and block-size arithmetic.
// Bit n lives in byte n / 8 at mask 0x80 >> (n mod 8): the most significant bit comes first.
#pragma once
#include <cstdint>

inline bool TestBit(const uint8_t* bitmap, uint64_t n) {
  return (bitmap[n >> 3] & (0x80u >> (n & 7))) != 0;
}
inline void SetBit(uint8_t* bitmap, uint64_t n) { bitmap[n >> 3] |= uint8_t(0x80u >> (n & 7)); }
inline void ClearBit(uint8_t* bitmap, uint64_t n) { bitmap[n >> 3] &= uint8_t(~(0x80u >> (n & 7))); }

// 0 counts as a power of two.
constexpr bool IsPowerOfTwo(uint32_t v) { return (v & (v - 1)) == 0; }
constexpr bool IsPowerOfTwo64(uint64_t v) { return (v & (v - 1)) == 0; }
constexpr bool IsMultipleOf512(uint32_t v) { return (v & 511) == 0; }

struct MinimumBlockSize {
  uint32_t blockSize = 0;        // 0 when no block size up to 2 GiB fits (or a bad sector size)
  uint64_t leftoverSectors = 0;  // sectors past the last whole block
};

// The smallest block size, from 4096 bytes doubling, at which the volume of sectorCount
// sectors of sectorSize bytes has a block count that fits in 32 bits.
MinimumBlockSize GetMinimumBlockSize(uint32_t sectorSize, uint64_t sectorCount);
