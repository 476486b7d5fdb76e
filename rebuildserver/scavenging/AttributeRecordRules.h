// The key and record rules of the attributes file as the scavenger applies them to records it
// finds on a damaged disk: the key and record checks, the record scores, the guess of a
// damaged record's type, the key repair and the salvage of one record from bytes still in
// disk order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/StatusCodes.h"

// What the rules need to know of the volume and of the file.
struct AttributeRuleVolume {
  uint32_t volumeBlockCount = 0;  // allocation blocks of the volume
  uint32_t blockSize = 0;         // bytes per allocation block
  uint16_t maxInlineSize = 0;     // largest inline attribute (MaxInlineAttributeSize)
};

// The largest inline attribute value that nodes of nodeSize bytes hold: 3802 for 8192-byte
// nodes, 1754 for 4096-byte nodes.
uint16_t MaxInlineAttributeSize(uint32_t nodeSize);

// Checks a host-order key of which `available` bytes may be read. 0; kScavBadKeyLength for a key
// length outside 1-266, a name length outside 1-127 or a key length other than 12 + 2 x name
// length; kScavBadKeyField for a file ID of 0, 3 or 9-15, or a start block at or beyond the end of
// the volume; kScavRecordOffsets when the key does not fit the bytes available. keySize receives
// the key's size with its length field (even).
StatusCode CheckAttrKey(const AttributeRuleVolume& volume, const uint8_t* key, uint32_t available,
                        uint16_t* keySize);

// Checks a host-order leaf record of `length` bytes: its key, then its data by record type
// (inline data, fork data, extents). 0 with data and dataLength set; kScavBadKeyLength, kScavBadKeyField, kScavRecordOffsets or kScavBadRecordType.
StatusCode CheckAttrRecord(const AttributeRuleVolume& volume, const uint8_t* record, uint32_t length,
                           const uint8_t** data, uint32_t* dataLength);

// The record type a record's data says it has (host order), or 0 when it has fewer than 4 bytes.
uint32_t AttrRecordType(const uint8_t* data, uint32_t length);

// Scores host-order data read as a record of `type` (0-5) of which `available` bytes are
// there; dataSize receives the record's size as the type's rules give it.
int32_t ScoreAttrRecord(const AttributeRuleVolume& volume, uint32_t type, const uint8_t* data,
                        uint32_t available, uint32_t* dataSize);

// The best reading of disk-order bytes as a record whose key takes keySize bytes (0: not
// known) of `room`.
struct AttrRecordGuess {
  uint32_t dataPosition = 0;  // the key's size: where the data starts
  uint32_t type = 0;
  uint32_t dataSize = 0;
  int32_t score = 0;
  bool rawTypeMatches = false;  // the bytes' own type word names the guessed type
};
AttrRecordGuess GuessAttrRecordAt(const AttributeRuleVolume& volume, const uint8_t* bytes, uint32_t keySize,
                                  uint32_t room, std::vector<uint8_t>* scratch);

// Turns a key of keySize bytes still in disk order into host order, mending it to suit a
// record of `type` when it does not pass as it stands. True when the key had to be changed.
bool RepairAttrKey(const AttributeRuleVolume& volume, uint8_t* key, uint32_t type, uint32_t keySize);

// One record recovered from a damaged node, in host order.
struct SalvagedAttrRecord {
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  uint32_t type = 0;
  uint16_t repairFlags = 0;
};

// Recovers one record from `bytes` (disk order; `room` bytes may be read) whose length is
// lengthGuess when that is known (0 otherwise). True when a record came out.
bool SalvageAttrRecord(const AttributeRuleVolume& volume, const uint8_t* bytes, uint32_t lengthGuess,
                       uint32_t room, std::vector<uint8_t>* scratch, SalvagedAttrRecord* out);
