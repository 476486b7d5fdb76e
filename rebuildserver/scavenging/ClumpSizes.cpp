// The clump-size rule of new HFS Plus B-tree files.
#include "ClumpSizes.h"

#include <algorithm>

namespace {

// Megabytes per row: attributes, catalog, extents.
constexpr uint32_t kClumpTable[kClumpTableRows][3] = {
    {4, 4, 4},       // 1 GB
    {6, 6, 4},       // 2 GB
    {8, 8, 4},       // 4 GB
    {11, 11, 5},     // 8 GB
    {64, 32, 5},     // 16 GB
    {84, 49, 6},     // 32 GB
    {111, 74, 7},    // 64 GB
    {147, 111, 8},   // 128 GB
    {194, 169, 9},   // 256 GB
    {256, 256, 11},  // 512 GB
    {294, 294, 14},  // 1 TB
    {338, 338, 16},  // 2 TB
    {388, 388, 20},  // 4 TB
    {446, 446, 25},  // 8 TB
    {512, 512, 32},  // 16 TB
};

}  // namespace

uint32_t ComputeHFSPlusClumpSize(ClumpColumn column, uint32_t blockSize, uint32_t nodeSize, uint64_t volumeSectors) {
  uint64_t mod = std::max<uint64_t>(std::max(nodeSize, blockSize), 1);
  uint64_t clump;
  if (volumeSectors < 0x200000) {
    clump = std::max<uint64_t>(volumeSectors * 4, uint64_t(nodeSize) * 8);
  } else {
    int row = 0;
    for (uint64_t s = volumeSectors >> 22; s != 0 && row < kClumpTableRows - 1; s >>= 1) ++row;
    clump = uint64_t(kClumpTable[row][int(column)]) * 1024 * 1024;
  }
  clump = clump / mod * mod;
  if (clump == 0) clump = mod;
  return uint32_t(std::min<uint64_t>(clump, UINT32_MAX / mod * mod));
}
