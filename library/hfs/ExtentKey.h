// The one place an extents-overflow key is assembled.
#pragma once
#include <cstddef>
#include <cstdint>

namespace hfskey {

// Writes the key of the overflow record of a fork that starts at startBlock, in host order:
// HFS Plus {10, fork type, pad 0, file ID, u32 start} in kPlusExtKeySize bytes; HFS {7, fork
// type, file ID, u16 start} in kHFSExtKeySize bytes, the start cut to its low 16 bits (callers
// stop before a start the key cannot hold). Bytes past the key are left as they are. Returns
// the key's size.
size_t MakeExtentKey(bool hfsPlus, uint8_t forkType, uint32_t fileID, uint32_t startBlock, uint8_t* key);

}  // namespace hfskey
