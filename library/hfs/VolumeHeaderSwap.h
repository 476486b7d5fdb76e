// Byte-order conversion of the HFS master directory block, the HFS Plus volume header and the
// entries of a resource fork's map.
// Direction and results as HFSSwap.h describes.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

StatusCode SwapMasterDirectoryBlock(void* block, int32_t direction);
StatusCode SwapVolumeHeader(void* header, int32_t direction);

// Resource fork map.
StatusCode SwapResourceHeader(void* header, int32_t direction);
StatusCode SwapResourceTypeEntry(void* entry, int32_t direction);
StatusCode SwapResourceRefEntry(void* entry, int32_t direction);
