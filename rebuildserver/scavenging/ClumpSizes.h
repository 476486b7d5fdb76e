// The clump sizes of new HFS Plus B-tree files: the published rule of Apple's newfs_hfs with its
// table of clump sizes by volume size.
#pragma once
#include <cstdint>

enum class ClumpColumn : int { Attributes = 0, Catalog = 1, Extents = 2 };

// Rows of the table: volumes of 1 GB, 2 GB, 4 GB ... 16 TB.
constexpr int kClumpTableRows = 15;

// The clump size in bytes of a tree with nodeSize nodes on a volume of volumeSectors 512-byte
// sectors and blocks of blockSize bytes.
uint32_t ComputeHFSPlusClumpSize(ClumpColumn column, uint32_t blockSize, uint32_t nodeSize, uint64_t volumeSectors);
