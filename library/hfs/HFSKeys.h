// Layouts of the B-tree keys of HFS and HFS Plus volumes (Apple's published format), as byte
// offsets inside a key. Keys live inside node buffers in host order once a node is swapped.
#pragma once
#include <cstddef>
#include <cstdint>

// Key order handed to the B-tree engine: negative when the search key sorts first, 0 when
// equal, positive when it sorts after. Both keys are in host byte order.
using KeyCompareProc = int32_t (*)(const void* searchKey, const void* trialKey);

namespace hfskey {

// HFS Plus catalog key: u16 key length, u32 parent ID, u16 name length, UTF-16 name.
constexpr size_t kPlusCatKeyLength = 0;
constexpr size_t kPlusCatParentID = 2;
constexpr size_t kPlusCatNameLength = 6;
constexpr size_t kPlusCatName = 8;
constexpr uint16_t kPlusCatKeyMinLength = 6;      // key length of an empty name
constexpr uint16_t kPlusCatKeyMaxLength = 516;    // 6 + 2 x 255
constexpr uint16_t kMaxHFSPlusNameLength = 255;

// HFS catalog key: u8 key length, u8 reserved, u32 parent ID, Pascal name (length byte + up to 31).
constexpr size_t kHFSCatKeyLength = 0;
constexpr size_t kHFSCatReserved = 1;
constexpr size_t kHFSCatParentID = 2;
constexpr size_t kHFSCatName = 6;
constexpr uint8_t kHFSCatKeyMaxLength = 37;
constexpr uint8_t kMaxHFSNameLength = 31;

// HFS Plus extent key: u16 key length (10), u8 fork type, u8 pad, u32 file ID, u32 start block.
constexpr size_t kPlusExtKeyLength = 0;
constexpr size_t kPlusExtForkType = 2;
constexpr size_t kPlusExtPad = 3;
constexpr size_t kPlusExtFileID = 4;
constexpr size_t kPlusExtStartBlock = 8;
constexpr uint16_t kPlusExtKeyLengthValue = 10;
constexpr size_t kPlusExtKeySize = 12;

// HFS extent key: u8 key length (7), u8 fork type, u32 file ID, u16 start block.
constexpr size_t kHFSExtKeyLength = 0;
constexpr size_t kHFSExtForkType = 1;
constexpr size_t kHFSExtFileID = 2;
constexpr size_t kHFSExtStartBlock = 6;
constexpr uint8_t kHFSExtKeyLengthValue = 7;
constexpr size_t kHFSExtKeySize = 8;

// Attribute key: u16 key length, u16 pad, u32 file ID, u32 start block, u16 name length,
// UTF-16 name (at most 127 units).
constexpr size_t kAttrKeyLength = 0;
constexpr size_t kAttrPad = 2;
constexpr size_t kAttrFileID = 4;
constexpr size_t kAttrStartBlock = 8;
constexpr size_t kAttrNameLength = 12;
constexpr size_t kAttrName = 14;
constexpr uint16_t kAttrKeyMinLength = 12;
constexpr uint16_t kAttrKeyMaxLength = 266;
constexpr uint16_t kMaxAttrNameLength = 127;

// Fork types of extent keys.
constexpr uint8_t kDataForkType = 0x00;
constexpr uint8_t kResourceForkType = 0xFF;

}  // namespace hfskey
