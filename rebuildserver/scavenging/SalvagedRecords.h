// The record lists the node scavengers hand to the directory builder: one ScavengedRecordEntry
// per harvested or salvaged record, carved from the list's own memory pool, with its key, its
// data, their even lengths, its confidence level and its repair flags, all in host order.
//
// Entry layout (a variable-length block of bytes, read and written at these offsets):
//   0                      u16 total length = key length + data length + 10
//   2                      key (key length bytes, padded to even)
//   2 + K                  data (data length bytes, padded to even)
//   2 + K + D              u16 key length K
//   2 + K + D + 2          u16 data length D
//   2 + K + D + 4          u16 confidence level: 1 (best) .. 6 harvested, 0 salvaged
//   2 + K + D + 6          u16 repair flags
#pragma once
#include <cstdint>

#include "core/QFList.h"
#include "core/StatusCodes.h"

// Confidence levels.
constexpr uint16_t kSalvagedLevel = 0;
constexpr uint16_t kBestHarvestLevel = 1;
constexpr uint16_t kWeakestHarvestLevel = 6;

// Repair flags of a salvaged record.
constexpr uint16_t kRepairedKeyName = 1;
constexpr uint16_t kRepairedRecordType = 2;
constexpr uint16_t kRepairedLength = 4;

// Memory-pool chunk sizes (pages) of the record lists.
constexpr int32_t kRecordListPoolPages = 512;
constexpr int32_t kSalvageListPoolPages = 64;

namespace scventry {
constexpr uint32_t kTotalLength = 0;
constexpr uint32_t kKey = 2;
constexpr uint32_t kTrailerSize = 8;   // key length, data length, level, repair flags
constexpr uint32_t kOverhead = 10;     // total length word + trailer
}  // namespace scventry

// One entry as read back: pointers into the entry.
struct ScavengedRecordView {
  const uint8_t* key = nullptr;
  uint16_t keyLength = 0;
  const uint8_t* data = nullptr;
  uint16_t dataLength = 0;
  uint16_t level = 0;
  uint16_t repairFlags = 0;
};

// Reads an entry's fields; false when its lengths do not agree with each other.
bool ReadScavengedEntry(const void* entry, ScavengedRecordView* view);
// The confidence level of an entry, or 0xFFFF when the entry cannot be read.
uint16_t ScavengedEntryLevel(const void* entry);

// A new empty record list with its own memory pool of pagesPerChunk VM pages per chunk
// (searching free blocks from the last) whose entries are packed (QFList::PackNewItems); null
// without memory.
QFList* NewRecordList(int32_t pagesPerChunk);

// Builds one entry in the list's pool from a key and data (host order; each padded to even
// length) and inserts it at the head of the list. 0, or kMemFullErr when the pool gives no memory,
// the insertion fails, or the entry would not fit its 16-bit lengths (nothing is inserted).
StatusCode MakeScavengedEntry(QFList* list, const void* key, uint32_t keyLength, const void* data,
                              uint32_t dataLength, uint16_t level, uint16_t repairFlags);

// Removes one entry from its list and gives its memory back to the list's pool.
void RemoveScavengedEntry(QFList* list, void* entry);

// Deletes a record list together with its entries (they live in its pool). Null is accepted.
void DeleteRecordList(QFList* list);
