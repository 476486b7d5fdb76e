// Part of BTreeNodeScavengerClass: the salvage walk.
// The salvage walk shared by the file kinds: it steps through the raw bytes of a node that
// failed the strict tests (or through the free space behind a harvested node's last record),
// asks the file kind's per-record salvage at each place a record may start, and files what it
// recovers as level-0 entries.
#include "BTreeNodeScavengerClass.h"
#include "SalvagedRecords.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"

bool BTreeNodeScavengerClass::SalvageWalk(const uint8_t* node, bool descriptorValid, uint32_t startIndex,
                                          QFList* salvage, QFList* secondarySalvage, QFList* primary,
                                          QFList* secondary, uint32_t* recovered) {
  if (recovered != nullptr) *recovered = 0;
  // Record bytes still in disk order: a node whose descriptor was not accepted, or the free
  // space behind the records of a harvested node.
  if (descriptorValid && startIndex == 0) return false;
  const uint32_t nodeSize = mNodeSize;
  const uint32_t minRecord = MinLeafRecordSize();
  if (node == nullptr || nodeSize < 512 || minRecord == 0) return false;
  const uint32_t maxIndex = (nodeSize - 16) / (minRecord + 2);
  if (startIndex >= maxIndex) return false;

  // Table entry i: host order only for entries a valid descriptor's swap converted.
  auto entryPosition = [&](uint32_t i) { return nodeSize - 2 * (i + 1); };
  auto entryValue = [&](uint32_t i) -> uint32_t {
    const uint16_t raw = LoadU16(node + entryPosition(i));
    return (descriptorValid && i <= startIndex) ? raw : BE16ToHost(raw);
  };

  uint32_t cursor = 0;
  uint32_t limit = 0;
  uint32_t offset = 0;
  bool offsetBad = false;
  if (startIndex == 0) {
    cursor = btnode::kDescriptorSize;
    limit = nodeSize - 2;
  } else {
    offset = entryValue(startIndex);
    limit = entryPosition(startIndex);
    if (limit < offset) return false;
    cursor = offset;
  }
  offset = cursor;

  // Whether a record salvages at the place table entry i gives, within the room up to the
  // table (a probe: nothing is filed).
  auto RecordSalvagesAt = [&](uint32_t i) {
    if (i + 1 >= maxIndex) return false;
    const uint32_t at = entryValue(i);
    const uint32_t end = entryPosition(i + 1);
    if ((at & 1) != 0 || at < btnode::kDescriptorSize || end <= at || end - at < minRecord) return false;
    uint32_t guess = 0;
    const uint32_t nextAt = entryValue(i + 1);
    if (nextAt > at && ((nextAt - at) & 1) == 0 && nextAt - at <= end - at && nextAt - at >= minRecord)
      guess = nextAt - at;
    SalvagedRecord probe;
    return SalvageRecordAt(node + at, guess, end - at, false, &probe) && probe.consumed != 0 &&
           probe.consumed <= end - at;
  };

  uint32_t count = 0;
  const bool withLists = salvage != nullptr || secondarySalvage != nullptr || primary != nullptr || secondary != nullptr;
  SalvagedRecord record;
  uint32_t index = startIndex;
  while (index < maxIndex && uint64_t(cursor) + minRecord < limit) {
    bool got = false;
    if (!offsetBad && (offset & 1) == 0 && offset < limit && offset >= cursor) {
      const uint32_t nextPosition = entryPosition(index + 1);
      if (nextPosition > offset && nextPosition - offset >= minRecord) {
        const uint32_t room = nextPosition - offset;
        const uint32_t nextOffset = entryValue(index + 1);
        uint32_t lengthGuess = 0;
        if (nextOffset > offset) {
          const uint32_t span = nextOffset - offset;
          if ((span & 1) == 0 && span <= room && span >= minRecord) lengthGuess = span;
        }
        record.key.clear();
        record.data.clear();
        record.consumed = 0;
        record.repairFlags = 0;
        got = SalvageRecordAt(node + offset, lengthGuess, room, withLists, &record) && record.consumed != 0 &&
              record.consumed <= room;
        // The record as salvaged runs over the place the offset table gives the next record (a
        // damaged length inside it, such as a thread's name length), and a record salvages
        // there: the table holds, so this record ends where the next begins. It is taken only
        // if it salvages within that span; the records after it are walked either way.
        if (got && lengthGuess != 0 && record.consumed > lengthGuess && RecordSalvagesAt(index + 1)) {
          record.key.clear();
          record.data.clear();
          record.consumed = 0;
          record.repairFlags = 0;
          got = SalvageRecordAt(node + offset, lengthGuess, lengthGuess, withLists, &record) &&
                record.consumed != 0 && record.consumed <= lengthGuess;
        }
      }
    }
    if (got) {
      cursor = offset + record.consumed;
      offset = cursor;
      offsetBad = false;
      limit = limit >= 2 ? limit - 2 : 0;
      ++count;
      if (withLists) {
        const int32_t choice = ChooseSalvageList(record, salvage, secondarySalvage, primary, secondary);
        QFList* list = choice == 1 ? salvage : choice == 2 ? secondarySalvage : nullptr;
        if (list != nullptr)
          AppendSalvagedEntry(list, record.key.data(), record.data.data(), uint32_t(record.key.size()),
                              uint32_t(record.data.size()), kSalvagedLevel, record.repairFlags);
      }
      ++index;
      continue;
    }
    ++index;
    if (index >= maxIndex) break;
    offset = entryValue(index);
    offsetBad = entryPosition(index) < offset;
  }
  if (recovered != nullptr) *recovered = count;
  return count != 0;
}
