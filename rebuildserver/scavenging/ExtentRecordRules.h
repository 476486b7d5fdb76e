// The key and record rules of the extents overflow file as the scavenger applies them to
// records it finds on a damaged disk: the key and record checks, the record score, the key
// repair and the salvage of one record from bytes still in disk order.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/StatusCodes.h"

// What the rules need to know of the volume.
struct ExtentRuleVolume {
  bool hfsPlus = true;
  uint32_t volumeBlockCount = 0;  // allocation blocks of the volume
  uint32_t blockSize = 0;         // bytes per allocation block
};

// Standard key and data sizes: HFS Plus 12 and 64 (8 extents), HFS 8 and 12 (3 extents).
uint16_t ExtentKeySize(bool hfsPlus);
uint16_t ExtentDataSize(bool hfsPlus);

// Checks a host-order key of which `available` bytes may be read. 0; kScavBadKeyField for a fork
// type other than data or resource, a file ID of 0-3 or 9-15, or a start block at or beyond the
// end of the volume; kScavBadKeyLength for a key length other than 10 (HFS: 7);
// kScavRecordOffsets when fewer bytes than a key are available. keySize receives the key's size
// with its length field.
StatusCode CheckExtentKey(const ExtentRuleVolume& volume, const uint8_t* key, uint32_t available,
                          uint16_t* keySize);

// Checks a host-order leaf record of `length` bytes: its key, then data of exactly 64 bytes
// (HFS: 12), kScavRecordOffsets otherwise, whose extents score 5, kScavBadExtents otherwise. data receives where the
// data starts.
StatusCode CheckExtentRecord(const ExtentRuleVolume& volume, const uint8_t* record, uint32_t length,
                             const uint8_t** data);

// 5 when the host-order extents are not all zero, follow one another as a fork's extents do
// and lie inside the volume; 0 otherwise.
int32_t ScoreExtentData(const ExtentRuleVolume& volume, const uint8_t* data);

// Turns a key still in disk order into host order, mending what can be mended when it does not
// pass its check: the key length becomes 10 (HFS: 7), an unknown fork type becomes the data
// fork and the HFS Plus pad byte 0. The key must hold ExtentKeySize bytes.
void RepairExtentKey(const ExtentRuleVolume& volume, uint8_t* key);

// Repair flag of a salvaged record whose extents were cut at the first one that failed its
// check: the fork it belongs to ends early there.
constexpr uint16_t kExtentsTrimmedFlag = 0x1;
// Repair flag of a salvaged record whose key is sound but for a start block past the end of
// the volume, over sound extents: the fork walk may still place the record where its blocks
// lead exactly to the fork's next record or its end.
constexpr uint16_t kExtentKeyStartLostFlag = 0x2;
// Repair flag of a salvaged record whose key is sound but for its fork type, over sound
// extents: the key names the data fork, and the fork walk of either fork may place the record
// at its start block when its blocks lead exactly to the fork's next record or its end.
constexpr uint16_t kExtentKeyForkLostFlag = 0x4;

// Cuts host-order data at its first extent that a fork cannot hold (each extent has blocks,
// lies inside the volume, no two start at block 0 and together they fit the volume): an
// extent's file offset is the sum of the counts before it, so nothing after a bad one can be
// placed and those extents are zeroed. When the bad extent's start lies inside the volume and
// only its count fails, and it is the record's last or every extent after it is sound, it stays
// with its start and a count of 0 and the extents after it stay too: the count is unknown, and
// the fork's size or the start of its next record may tell it. The number of extents kept,
// that one and those after it included.
uint32_t TrimExtentData(const ExtentRuleVolume& volume, uint8_t* data);

// One record recovered from a damaged node, in host order. A record whose key passes but one
// of whose extents does not keeps the extents before that one (kExtentsTrimmedFlag) when
// there is at least one; one whose extents pass and whose key fails only in its start block
// keeps that start (kExtentKeyStartLostFlag), one whose key fails only in its fork type is
// kept for the data fork (kExtentKeyForkLostFlag).
struct SalvagedExtentRecord {
  uint8_t key[12] = {};
  uint8_t data[64] = {};
  uint16_t keyLength = 0;   // bytes of key used
  uint16_t dataLength = 0;  // bytes of data used
  uint16_t repairFlags = 0;
};

// Recovers one record from `bytes` (disk order; `room` bytes may be read) whose length is
// lengthGuess when that is known (0 otherwise). True when a record came out.
bool SalvageExtentRecord(const ExtentRuleVolume& volume, const uint8_t* bytes, uint32_t lengthGuess,
                         uint32_t room, SalvagedExtentRecord* out);
