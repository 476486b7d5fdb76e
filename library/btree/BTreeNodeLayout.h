// Field access on a B-tree node in host byte order: the node descriptor, the record offset
// table at the end of the node (entry i at nodeSize - 2 x (i + 1), entry numRecords giving the
// start of the free space), and moving records within and between nodes. Callers pass nodes
// whose offset table was validated; the record moves check that the result fits.
#pragma once
#include <cstdint>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace btnode {

inline uint32_t FLink(const uint8_t* n) { return LoadU32(n + kFLink); }
inline uint32_t BLink(const uint8_t* n) { return LoadU32(n + kBLink); }
inline int8_t Kind(const uint8_t* n) { return int8_t(n[kKind]); }
inline uint8_t Height(const uint8_t* n) { return n[kHeight]; }
inline uint16_t NumRecords(const uint8_t* n) { return LoadU16(n + kNumRecords); }
inline void SetFLink(uint8_t* n, uint32_t v) { StoreU32(n + kFLink, v); }
inline void SetBLink(uint8_t* n, uint32_t v) { StoreU32(n + kBLink, v); }
inline void SetKind(uint8_t* n, int8_t v) { n[kKind] = uint8_t(v); }
inline void SetHeight(uint8_t* n, uint8_t v) { n[kHeight] = v; }
inline void SetNumRecords(uint8_t* n, uint16_t v) { StoreU16(n + kNumRecords, v); }

// Offset table entry i (i = numRecords: the free-space offset).
inline uint16_t RecordOffset(const uint8_t* n, uint32_t nodeSize, uint32_t i) {
  return LoadU16(n + nodeSize - 2 * (i + 1));
}
inline void SetRecordOffset(uint8_t* n, uint32_t nodeSize, uint32_t i, uint16_t v) {
  StoreU16(n + nodeSize - 2 * (i + 1), v);
}
inline uint16_t FreeSpaceOffset(const uint8_t* n, uint32_t nodeSize) {
  return RecordOffset(n, nodeSize, NumRecords(n));
}
// Bytes of a record as stored (its key, padding and data).
inline uint32_t RecordSize(const uint8_t* n, uint32_t nodeSize, uint32_t i) {
  return uint32_t(RecordOffset(n, nodeSize, i + 1)) - RecordOffset(n, nodeSize, i);
}
// Used bytes: the free-space offset plus the offset table.
inline uint32_t UsedBytes(const uint8_t* n, uint32_t nodeSize) {
  return uint32_t(FreeSpaceOffset(n, nodeSize)) + 2 * (uint32_t(NumRecords(n)) + 1);
}
// Bytes still free between the records and the offset table.
inline uint32_t FreeBytes(const uint8_t* n, uint32_t nodeSize) {
  const uint32_t used = UsedBytes(n, nodeSize);
  return used >= nodeSize ? 0 : nodeSize - used;
}

// Makes the node an empty node of that kind and height (all other bytes zero).
void InitNode(uint8_t* n, uint32_t nodeSize, int8_t kind, uint8_t height);

// Opens a gap of size bytes for a new record at index i (shifting the records behind it) and
// returns where the record goes, or null when record and offset entry do not fit.
uint8_t* OpenRecordGap(uint8_t* n, uint32_t nodeSize, uint32_t i, uint32_t size);
// Removes record i: the records behind it move down, the freed bytes are zeroed.
void RemoveRecord(uint8_t* n, uint32_t nodeSize, uint32_t i);
// Moves the first count records of src to the end of dst; false (nothing changed) when they
// do not fit.
bool MoveFirstRecordsToEnd(uint8_t* src, uint8_t* dst, uint32_t nodeSize, uint32_t count);
// Moves the last count records of src to the front of dst; false when they do not fit.
bool MoveLastRecordsToFront(uint8_t* src, uint8_t* dst, uint32_t nodeSize, uint32_t count);

}  // namespace btnode
