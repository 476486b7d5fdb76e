// Byte-order conversion and validation of the keys of catalog, extents and attributes trees.
// Direction and results as HFSSwap.h describes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/StatusCodes.h"

// Keys. keySize receives the key's size with its length field, rounded up to even (on success).
StatusCode SwapHFSPlusCatalogKey(void* key, uint32_t size, uint16_t* keySize, int32_t direction);
StatusCode SwapHFSCatalogKey(void* key, uint32_t size, bool isIndex, uint16_t* keySize);
StatusCode SwapHFSPlusExtentKey(void* key, uint32_t size, uint16_t* keySize, int32_t direction);
StatusCode SwapHFSExtentKey(void* key, uint32_t size, uint16_t* keySize);
StatusCode SwapAttributeKey(void* key, uint32_t size, uint16_t* keySize, int32_t direction);

// Copies a whole B-tree key in host order (its length byte and that many bytes, or with
// bigKey its 16-bit length and that many bytes) into destination: the bytes copied, or 0 and
// nothing copied when the key does not fit destinationSize or an argument is null.
size_t CopyBTreeKey(const void* key, bool bigKey, void* destination, size_t destinationSize);
