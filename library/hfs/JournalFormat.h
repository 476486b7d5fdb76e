// Layouts of the HFS Plus journal as Apple publishes it, as byte offsets: the journal info
// block (big-endian, in the volume), the journal header and the block list headers with their
// block entries (both in the byte order of the machine that wrote them; the header's endian
// word tells which), and the journal checksum.
#pragma once
#include <cstddef>
#include <cstdint>

// Journal info block: the first 180 bytes of one allocation block of the volume.
namespace jnlinfo {
constexpr size_t kFlags = 0;              // u32
constexpr size_t kDeviceSignature = 4;    // 8 x u32
constexpr size_t kDeviceSignatureWords = 8;
constexpr size_t kOffset = 36;            // u64 byte offset of the journal on its device
constexpr size_t kSize = 44;              // u64 bytes of the journal
constexpr size_t kExternalUUID = 52;      // char[37] text
constexpr size_t kExternalUUIDSize = 37;
constexpr size_t kMachineSerial = 89;     // char[48] text
constexpr size_t kMachineSerialSize = 48;
constexpr size_t kBlockSize = 180;

constexpr uint32_t kJournalInFS = 0x1;
constexpr uint32_t kJournalOnOtherDevice = 0x2;
constexpr uint32_t kJournalNeedsInit = 0x4;
constexpr uint32_t kHighestFlags = 0x7;   // no other flag bit exists in the low 16 bits
constexpr uint32_t kUnusedSignature = 0x5A5A5A5A;
}  // namespace jnlinfo

// Journal header, at the journal's first byte.
namespace jnlhdr {
constexpr size_t kMagic = 0;              // u32
constexpr size_t kEndian = 4;             // u32
constexpr size_t kStart = 8;              // u64 offset of the oldest transaction not replayed
constexpr size_t kEnd = 16;               // u64 offset after the newest transaction
constexpr size_t kSize = 24;              // u64 bytes of the whole journal
constexpr size_t kBlockListHeaderSize = 32;  // u32
constexpr size_t kChecksum = 36;          // u32
constexpr size_t kHeaderSize = 40;        // u32 bytes of the header (the ring starts after it)
constexpr size_t kSequence = 44;          // u32
constexpr size_t kChecksumBytes = 44;     // the short checksum form covers the fields before kSequence
constexpr size_t kFieldsSize = 48;

constexpr uint32_t kMagicJNLx = 0x4A4E4C78;  // 'JNLx'
constexpr uint32_t kMagicJHDR = 0x4A484452;  // 'JHDR'
constexpr uint32_t kEndianMark = 0x12345678;
}  // namespace jnlhdr

// Block list header, at the start of every transaction; its block entries follow it.
namespace jnlblist {
constexpr size_t kMaxBlocks = 0;          // u16
constexpr size_t kNumBlocks = 2;          // u16 entries including entry 0, which holds no block
constexpr size_t kBytesUsed = 4;          // u32 bytes of the transaction: header and block data
constexpr size_t kChecksum = 8;           // u32
constexpr size_t kFlags = 12;             // u32
constexpr size_t kHeaderFieldsSize = 16;
constexpr size_t kChecksumBytes = 32;     // the header fields and entry 0
constexpr size_t kFirstEntry = 16;
constexpr size_t kEntrySize = 16;
// Block entry.
constexpr size_t kEntryBlockNumber = 0;   // u64, all ones for a cancelled block
constexpr size_t kEntryBlockSize = 8;     // u32 bytes of data
constexpr size_t kEntryNext = 12;         // u32
constexpr uint64_t kCancelledBlock = ~uint64_t{0};
}  // namespace jnlblist

// Apple's journal checksum: for each byte, sum = (sum << 8) ^ (sum + byte), from 0; inverted.
uint32_t CalculateJournalChecksum(const void* data, size_t length);
