// Byte-order conversion of catalog, extents and attributes records, alone and as tree records
// (key plus content), and of Finder info.
// Direction and results as HFSSwap.h describes.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

// Records (the record and its length).
StatusCode SwapHFSPlusFolderRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSPlusFileRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSPlusThreadRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSPlusCatalogRecord(int16_t type, void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSFolderRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSFileRecord(void* record, uint32_t length, int32_t direction);
StatusCode SwapHFSCatalogRecord(uint16_t type, void* record, uint32_t length, int32_t direction);
// An HFS catalog thread record alone (record type and parent ID): 36 (kNameTooLongErrno) when
// shorter than 46 bytes, kInvalidArgumentErr for a direction other than 0 or 1.
StatusCode SwapHFSCatalogThread(void* record, uint32_t length, int32_t direction);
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
