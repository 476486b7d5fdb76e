// Conversion of HFS and HFS Plus structures between disk (big-endian) and host byte order, in
// place, with validation of what is converted: keys, catalog, extents and attributes records,
// whole B-tree nodes, the HFS master directory block, the HFS Plus volume header, resource-fork
// map entries.
//
// Direction 0 is disk to host (lengths are swapped before they are used), 1 host to disk (lengths
// are read before they are swapped). Results: 0, kBTInvalidNodeErr malformed or too short,
// kInvalidArgumentErr bad direction. After a failure a structure may be partly swapped; callers
// that need the bytes as found work on copies.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

constexpr int32_t kSwapDiskToHost = 0;
constexpr int32_t kSwapHostToDisk = 1;

// Keys. keySize receives the key's size with its length field, rounded up to even (on success).
StatusCode SwapHFSPlusCatalogKey(void* key, uint32_t size, uint16_t* keySize, int32_t direction);
StatusCode SwapHFSCatalogKey(void* key, uint32_t size, bool isIndex, uint16_t* keySize);
StatusCode SwapHFSPlusExtentKey(void* key, uint32_t size, uint16_t* keySize, int32_t direction);
StatusCode SwapHFSExtentKey(void* key, uint32_t size, uint16_t* keySize);
StatusCode SwapAttributeKey(void* key, uint32_t size, uint16_t* keySize, int32_t direction);

// Records (the record and its length).
StatusCode SwapHFSPlusFolderRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSPlusFileRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSPlusThreadRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSPlusCatalogRecord(int16_t type, void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSFolderRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSFileRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSCatalogRecord(uint16_t type, void* record, uint32_t length, int32_t direction);
StatusCode SwapAttrInlineData(void* record, uint32_t length, int32_t direction);
StatusCode SwapAttrForkData(void* record, uint32_t length, int32_t direction);
StatusCode SwapAttributeRecord(uint32_t type, void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSPlusExtentRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSExtentRecord(void* record, uint32_t length, int32_t direction);

// Finder info (16 bytes; the extended Finder info is never swapped).
// A file's type and creator as 32-bit words, or a folder's rectangle as four 16-bit words;
// then flags and location.
StatusCode SwapFinderInfo(void* info, bool isFile, int32_t direction);
void SwapFndrFileInfo(void* info);      // type, creator, flags, location
void SwapFinderInfoWords(void* info);   // seven 16-bit words

// Tree records: key plus content (an index record's content is its 32-bit child pointer).
StatusCode SwapHFSPlusCatalogTreeRecord(void* record, uint32_t length, bool isIndex, int32_t direction);
StatusCode SwapHFSCatalogTreeRecord(void* record, uint32_t length, bool isIndex, int32_t direction);
StatusCode SwapHFSPlusExtentsRecord(void* record, uint32_t length, bool isIndex, int32_t direction);
StatusCode SwapHFSExtentsRecord(void* record, uint32_t length, bool isIndex, int32_t direction);
StatusCode SwapAttributesTreeRecord(void* record, uint32_t length, bool isIndex, int32_t direction);

// Nodes and headers.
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
StatusCode SwapMasterDirectoryBlock(void* block, int32_t direction);
StatusCode SwapVolumeHeader(void* header, int32_t direction);

// Resource fork map.
StatusCode SwapResourceHeader(void* header, int32_t direction);
StatusCode SwapResourceTypeEntry(void* entry, int32_t direction);
StatusCode SwapResourceRefEntry(void* entry, int32_t direction);
