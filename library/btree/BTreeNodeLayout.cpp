// Moving records within and between host-order B-tree nodes.
#include "btree/BTreeNodeLayout.h"

#include <cstring>

namespace btnode {

// Records are kept packed from the descriptor upward while the offset table grows down from the
// node's end, and each operation here updates bytes, offsets and count together. An insert or move
// first tests the space for both the record bytes and two bytes per new offset entry, and only
// then writes. Freed bytes and dropped entries are zeroed, so free space stays zero if it was
// before.
void InitNode(uint8_t* n, uint32_t nodeSize, int8_t kind, uint8_t height) {
  std::memset(n, 0, nodeSize);
  SetKind(n, kind);
  SetHeight(n, height);
  SetRecordOffset(n, nodeSize, 0, uint16_t(kDescriptorSize));
}

uint8_t* OpenRecordGap(uint8_t* n, uint32_t nodeSize, uint32_t i, uint32_t size) {
  const uint32_t count = NumRecords(n);
  // The extra 2 is the new offset entry. Index count is allowed and appends.
  if (i > count || UsedBytes(n, nodeSize) + size + 2 > nodeSize) return nullptr;
  const uint32_t start = RecordOffset(n, nodeSize, i);
  const uint32_t freeStart = RecordOffset(n, nodeSize, count);
  std::memmove(n + start + size, n + start, freeStart - start);
  // Runs from the top down because each entry is built from the one below it, which must still be
  // old. With offsets 14, 24, 40, a 10-byte gap at index 1 gives 14, 24, 34, 50.
  for (uint32_t j = count + 1; j > i; --j)
    SetRecordOffset(n, nodeSize, j, uint16_t(RecordOffset(n, nodeSize, j - 1) + size));
  SetNumRecords(n, uint16_t(count + 1));
  std::memset(n + start, 0, size);
  return n + start;
}

void RemoveRecord(uint8_t* n, uint32_t nodeSize, uint32_t i) {
  const uint32_t count = NumRecords(n);
  if (i >= count) return;
  const uint32_t start = RecordOffset(n, nodeSize, i);
  const uint32_t next = RecordOffset(n, nodeSize, i + 1);
  const uint32_t freeStart = RecordOffset(n, nodeSize, count);
  const uint32_t size = next - start;
  std::memmove(n + start, n + next, freeStart - next);
  // Runs upward, reading each entry before it is overwritten. Removing record 0 from offsets 14,
  // 24, 40 leaves 14, 30.
  for (uint32_t j = i + 1; j <= count; ++j)
    SetRecordOffset(n, nodeSize, j - 1, uint16_t(RecordOffset(n, nodeSize, j) - size));
  // The old last entry now lies in free space.
  SetRecordOffset(n, nodeSize, count, 0);
  std::memset(n + freeStart - size, 0, size);
  SetNumRecords(n, uint16_t(count - 1));
}

// Source and destination must be different nodes, since the bytes are copied with memcpy.
bool MoveFirstRecordsToEnd(uint8_t* src, uint8_t* dst, uint32_t nodeSize, uint32_t count) {
  const uint32_t srcCount = NumRecords(src);
  if (count == 0) return true;
  if (count > srcCount) return false;
  const uint32_t first = RecordOffset(src, nodeSize, 0);
  const uint32_t end = RecordOffset(src, nodeSize, count);
  const uint32_t srcFree = RecordOffset(src, nodeSize, srcCount);
  const uint32_t bytes = end - first;
  if (UsedBytes(dst, nodeSize) + bytes + 2 * count > nodeSize) return false;

  const uint32_t dstCount = NumRecords(dst);
  const uint32_t dstFree = RecordOffset(dst, nodeSize, dstCount);
  std::memcpy(dst + dstFree, src + first, bytes);
  // Moved offsets are rebased from first to dstFree: source records at 14 and 30 land at 100 and
  // 116 when dstFree is 100. The first one reuses the entry that held the free-space offset.
  for (uint32_t j = 0; j < count; ++j)
    SetRecordOffset(dst, nodeSize, dstCount + j,
                    uint16_t(dstFree + RecordOffset(src, nodeSize, j) - first));
  SetRecordOffset(dst, nodeSize, dstCount + count, uint16_t(dstFree + bytes));
  SetNumRecords(dst, uint16_t(dstCount + count));

  std::memmove(src + first, src + end, srcFree - end);
  for (uint32_t j = count; j <= srcCount; ++j)
    SetRecordOffset(src, nodeSize, j - count, uint16_t(RecordOffset(src, nodeSize, j) - bytes));
  // Moving 2 of 5 records leaves entry 3 as the free-space offset and clears entries 4 and 5.
  for (uint32_t j = srcCount - count + 1; j <= srcCount; ++j) SetRecordOffset(src, nodeSize, j, 0);
  std::memset(src + srcFree - bytes, 0, bytes);
  SetNumRecords(src, uint16_t(srcCount - count));
  return true;
}

bool MoveLastRecordsToFront(uint8_t* src, uint8_t* dst, uint32_t nodeSize, uint32_t count) {
  const uint32_t srcCount = NumRecords(src);
  if (count == 0) return true;
  if (count > srcCount) return false;
  const uint32_t firstMoved = srcCount - count;
  const uint32_t start = RecordOffset(src, nodeSize, firstMoved);
  const uint32_t srcFree = RecordOffset(src, nodeSize, srcCount);
  const uint32_t bytes = srcFree - start;
  if (UsedBytes(dst, nodeSize) + bytes + 2 * count > nodeSize) return false;

  const uint32_t dstCount = NumRecords(dst);
  const uint32_t dstFirst = RecordOffset(dst, nodeSize, 0);
  const uint32_t dstFree = RecordOffset(dst, nodeSize, dstCount);
  // The existing records must move up before the new ones are copied in, or they would be
  // overwritten.
  std::memmove(dst + dstFirst + bytes, dst + dstFirst, dstFree - dstFirst);
  // Goes downward, free-space entry included, so no entry is overwritten before it is read. With 2
  // records and 3 arriving, entries 2, 1, 0 go to 5, 4, 3.
  for (uint32_t j = dstCount + 1; j-- > 0;)
    SetRecordOffset(dst, nodeSize, j + count, uint16_t(RecordOffset(dst, nodeSize, j) + bytes));
  for (uint32_t j = 0; j < count; ++j)
    SetRecordOffset(dst, nodeSize, j,
                    uint16_t(dstFirst + RecordOffset(src, nodeSize, firstMoved + j) - start));
  std::memcpy(dst + dstFirst, src + start, bytes);
  SetNumRecords(dst, uint16_t(dstCount + count));

  std::memset(src + start, 0, bytes);
  // Entry firstMoved stays, because its value is already the source's new free-space offset.
  for (uint32_t j = firstMoved + 1; j <= srcCount; ++j) SetRecordOffset(src, nodeSize, j, 0);
  SetNumRecords(src, uint16_t(firstMoved));
  return true;
}

}  // namespace btnode
