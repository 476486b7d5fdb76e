// Block-size arithmetic for volumes of a given size.
#include "hfs/BitmapBits.h"

MinimumBlockSize GetMinimumBlockSize(uint32_t sectorSize, uint64_t sectorCount) {
  MinimumBlockSize result;
  if (sectorSize == 0) return result;
  for (uint64_t blockSize = 4096; blockSize <= 0x80000000ull; blockSize <<= 1) {
    const uint64_t sectorsPerBlock = blockSize / sectorSize;
    if (sectorsPerBlock == 0) continue;  // sectors larger than the block: try a larger block
    if (sectorCount / sectorsPerBlock <= 0xFFFFFFFFull) {
      result.blockSize = uint32_t(blockSize);
      result.leftoverSectors = sectorCount % sectorsPerBlock;
      return result;
    }
  }
  return result;
}
