// Byte-order conversion and validation of whole B-tree nodes: the node descriptor, the record
// offset table, the header record and the records of each special file's tree.
// Direction and results as HFSSwap.h describes.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

StatusCode SwapNodeDescriptor(void* node, uint32_t nodeCount, uint32_t heightLimit, bool validate,
                              int32_t direction);
StatusCode SwapRecordOffsets(void* node, uint32_t nodeSize, uint32_t recordCount, bool validate,
                             int32_t direction);
StatusCode SwapBTreeHeaderRecord(void* node, int32_t direction);
StatusCode SwapHFSPlusNodeRecords(void* node, uint32_t fileID, uint32_t nodeSize, bool validate,
                                  bool asIndex, bool asLeaf, int32_t direction);
StatusCode SwapHFSNodeRecords(void* node, uint32_t fileID, uint32_t nodeSize, bool validate,
                              bool asIndex, bool asLeaf, int32_t direction);
// A whole node of nodeSize bytes (at least 512) of the tree of special file fileID (3 extents,
// 4 catalog, 8 attributes). headerOnly swaps just the header record of node 0; asHeader,
// asIndex and asLeaf force how the records are read.
StatusCode SwapBTreeNode(void* node, bool isHFSPlus, uint32_t fileID, uint32_t nodeCount,
                         uint32_t heightLimit, uint32_t nodeSize, bool validate, bool headerOnly,
                         bool asHeader, bool asIndex, bool asLeaf, bool hostToDisk);
