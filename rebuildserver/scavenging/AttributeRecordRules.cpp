// The attributes file's key and record rules, applied to records found on a damaged disk.
#include "AttributeRecordRules.h"

#include <algorithm>
#include <cstring>

#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSSwap.h"

namespace {

// Decides whether bytes from an attributes B-tree form a valid record, and rebuilds records whose
// bytes are damaged. The checks and the scoring read host-order bytes, while salvage starts from
// disk-order bytes and swaps copies. SalvageAttrRecord tries three ways in turn: the record as it
// stands, a sound key whose data layout reveals the kind, and last a scored guess at where the key
// ends and the data begins. The result is a host-order key and data, with repairFlags telling
// which parts were mended.
constexpr uint32_t kAttrKeyFixedPart = hfskey::kAttrName;  // 14 bytes before the name
// The fixed part plus a name of one 2-byte unit: 14 + 2.
constexpr uint32_t kMinAttrKeySize = 16;
// The fixed part plus a name of 127 units: 14 + 254. The key buffers on the stack have this size,
// so a key size must be checked against it before any copy.
constexpr uint32_t kMaxAttrKeySize = 268;

// Works in 64 bits because sizes come straight from disk: 0xFFFFFFFF rounds to 0x100000000 instead
// of wrapping to 0, which would pass as a tiny size.
uint64_t RoundUpToEven(uint64_t value) { return (value + 1) & ~uint64_t{1}; }

// Refuses 0, 3 and 9 to 15; ordinary files and folders have IDs from 16 up.
bool AcceptableAttrFileID(uint32_t fileID) {
  return fileID == 1 || fileID == 2 || (fileID >= 4 && fileID <= 8) || fileID >= 16;
}

// Extents that are not all empty, follow one another as a fork's extents do and lie inside
// the volume; byteLimit and forkBytes as IsValidExtentRecord takes them.
bool UsableExtents(const AttributeRuleVolume& volume, const uint8_t* hostExtents, uint64_t byteLimit,
                   uint64_t forkBytes) {
  const HFSPlusExtentRecord extents = LoadHFSPlusExtentRecord(hostExtents);
  if (IsExtentRecordEmpty(extents)) return false;
  if (!IsValidExtentRecord(extents, hfsplusext::kExtentsPerRecord, volume.volumeBlockCount, volume.blockSize,
                           byteLimit, forkBytes))
    return false;
  // Each extent's end is summed in 64 bits, since a start of 0xFFFFFFF0 with 0x20 blocks would
  // wrap to 0x10 in 32 bits and seem to lie inside the volume.
  for (const HFSPlusExtentDescriptor& e : extents)
    if (e.blockCount != 0 && uint64_t(e.startBlock) + e.blockCount > volume.volumeBlockCount) return false;
  return true;
}

// Swaps `length` bytes of data to host order as a record of `type`. The inline kind is swapped
// by hand, since its size word may promise more bytes than are there.
void SwapDataAs(uint32_t type, uint8_t* data, uint32_t length) {
  // Only the type and size words are swapped; the attribute's value is plain bytes and keeps its
  // order. Data shorter than the inline minimum is left wholly unswapped.
  if (type == hfsplusattr::kInlineDataRecord) {
    if (length >= hfsplusattr::kInlineMinSize) {
      SwapInPlace32(data + hfsplusattr::kRecordType);
      SwapInPlace32(data + hfsplusattr::kInlineSize);
    }
    return;
  }
  SwapAttributeRecord(type, data, length, kSwapDiskToHost);
}

// The key's fields read from disk-order bytes into host order, name units included (as many
// as the name length claims and the key's bytes hold).
void KeyToHostOrder(const uint8_t* raw, uint32_t keySize, uint8_t* key) {
  // Copying everything first keeps the bytes that no field below covers, such as those past the
  // claimed name.
  std::memcpy(key, raw, keySize);
  if (keySize < kAttrKeyFixedPart) return;
  StoreU16(key + hfskey::kAttrKeyLength, LoadBE16(raw + hfskey::kAttrKeyLength));
  StoreU16(key + hfskey::kAttrPad, LoadBE16(raw + hfskey::kAttrPad));
  StoreU32(key + hfskey::kAttrFileID, LoadBE32(raw + hfskey::kAttrFileID));
  StoreU32(key + hfskey::kAttrStartBlock, LoadBE32(raw + hfskey::kAttrStartBlock));
  const uint32_t nameLength = LoadBE16(raw + hfskey::kAttrNameLength);
  StoreU16(key + hfskey::kAttrNameLength, uint16_t(nameLength));
  // Bounds the loop by the bytes really there: a 20-byte key that claims 500 units has only (20 -
  // 14) / 2 = 3 swapped.
  const uint32_t units = std::min<uint32_t>(nameLength, (keySize - kAttrKeyFixedPart) / 2);
  for (uint32_t i = 0; i < units; ++i)
    StoreU16(key + hfskey::kAttrName + 2 * i, LoadBE16(raw + hfskey::kAttrName + 2 * i));
}

// The one kind whose layout disk-order data of exactly `length` bytes fills, its type and
// reserved words aside, or 0 when no kind or more than one does. Inline data: a size that fills
// the bytes exactly; fork data: its fixed length and a fork whose blocks hold its size and whose
// extents are valid; extents: their fixed length and valid extents. Inline and fork data need a
// key without a start block.
uint32_t KindByShape(const AttributeRuleVolume& volume, const uint8_t* data, uint32_t length, uint32_t startBlock) {
  // Every kind is tested, even after one fits, because an inline record may happen to be as long
  // as a fork-data or extents record. Two fits prove nothing, so the count decides at the end.
  uint32_t kind = 0;
  uint32_t fits = 0;
  auto fit = [&](uint32_t type) {
    kind = type;
    ++fits;
  };
  // The length is tested first so that the size word can be read. A size of 5 needs 6 bytes after
  // the inline header, and one byte more or less fails the match.
  if (startBlock == 0 && length >= hfsplusattr::kInlineMinSize &&
      length <= uint32_t(volume.maxInlineSize) + hfsplusattr::kInlineData &&
      RoundUpToEven(LoadBE32(data + hfsplusattr::kInlineSize)) + hfsplusattr::kInlineData == length)
    fit(hfsplusattr::kInlineDataRecord);
  if (startBlock == 0 && length == hfsplusattr::kForkDataRecordSize) {
    uint8_t fork[hfsplusattr::kForkDataRecordSize];
    std::memcpy(fork, data, sizeof fork);
    SwapDataAs(hfsplusattr::kForkDataRecord, fork, sizeof fork);
    const uint8_t* forkData = fork + hfsplusattr::kForkData;
    // Widened before multiplying, since a block count times the block size can pass 32 bits.
    const uint64_t physicalSize = uint64_t(LoadU32(forkData + hfsplusfork::kTotalBlocks)) * volume.blockSize;
    if (LoadU64(forkData + hfsplusfork::kLogicalSize) <= physicalSize &&
        UsableExtents(volume, forkData + hfsplusfork::kExtents, 0, physicalSize))
      fit(hfsplusattr::kForkDataRecord);
  }
  if (length == hfsplusattr::kExtentsRecordSize) {
    uint8_t extents[hfsplusattr::kExtentsRecordSize];
    std::memcpy(extents, data, sizeof extents);
    SwapDataAs(hfsplusattr::kExtentsRecord, extents, sizeof extents);
    if (UsableExtents(volume, extents + hfsplusattr::kExtents, kExtentRecordNoSizeLimit, 0))
      fit(hfsplusattr::kExtentsRecord);
  }
  return fits == 1 ? kind : 0;
}

// A record of lengthGuess bytes whose key passes as it stands but whose type word names no
// kind its layout fits: when exactly one kind fits, the record is that kind with its type word
// mended (flag 2) and its reserved words cleared, since a hit that reached the type word often
// reaches them too. False when the key fails or the layout leaves any doubt.
bool SalvageByShape(const AttributeRuleVolume& volume, const uint8_t* bytes, uint32_t lengthGuess,
                    SalvagedAttrRecord* out) {
  // Nothing is written to the output until all tests have passed. The bytes come in disk order,
  // and the key is checked on a host-order copy.
  if (lengthGuess < kMinAttrKeySize) return false;
  const uint32_t keySize = uint32_t(RoundUpToEven(LoadBE16(bytes + hfskey::kAttrKeyLength)) + 2);
  // The key must leave room for data and fit the buffer below, so this test has to come before
  // KeyToHostOrder.
  if (keySize < kMinAttrKeySize || keySize > kMaxAttrKeySize || keySize >= lengthGuess) return false;
  uint8_t key[kMaxAttrKeySize];
  KeyToHostOrder(bytes, keySize, key);
  uint16_t checkedSize = 0;
  if (CheckAttrKey(volume, key, keySize, &checkedSize) != kNoErr || checkedSize != keySize) return false;
  const uint8_t* data = bytes + keySize;
  const uint32_t length = lengthGuess - keySize;
  if (length < 4) return false;
  const uint32_t kind = KindByShape(volume, data, length, LoadU32(key + hfskey::kAttrStartBlock));
  // A type word that already names the fitting kind is not what is damaged, so such a record is
  // left to the other salvage steps.
  if (kind == 0 || LoadBE32(data + hfsplusattr::kRecordType) == kind) return false;
  out->key.assign(key, key + keySize);
  out->data.assign(data, data + length);
  // The swap must come before the type word is stored; afterwards it would reverse the bytes of
  // the mended value.
  SwapDataAs(kind, out->data.data(), length);
  uint8_t* mended = out->data.data();
  StoreU32(mended + hfsplusattr::kRecordType, kind);
  StoreU32(mended + 4, 0);
  // Only inline data has a second reserved word here; in the other two kinds offset 8 already
  // holds fork data or extents.
  if (kind == hfsplusattr::kInlineDataRecord) StoreU32(mended + 8, 0);
  out->type = kind;
  out->repairFlags = 2;
  return true;
}

}  // namespace

uint16_t MaxInlineAttributeSize(uint32_t nodeSize) {
  // For 8192-byte nodes: 8192 / 4 - 5 = 2043, times 2 is 4086, less 284 is 3802. For 512-byte
  // nodes the result is 246 - 284 = -38, which the signed type keeps negative so that the next
  // line returns 0.
  const int64_t size = int64_t((nodeSize / 4 - 5) % 16384) * 2 - 284;
  return size > 0 ? uint16_t(size) : 0;
}

// Takes a host-order key and tests its lengths, then its fields, and last whether the available
// bytes hold it. *keySize is set even when a later test fails; SalvageAttrRecord relies on this
// when it passes only the fixed 14 bytes. It is a usable size only if the lengths are sound: a key
// length of 0xFFFF is cut to a size of 2.
StatusCode CheckAttrKey(const AttributeRuleVolume& volume, const uint8_t* key, uint32_t available,
                        uint16_t* keySize) {
  *keySize = 0;
  if (available < kAttrKeyFixedPart) return kScavRecordOffsets;
  const uint32_t keyLength = LoadU16(key + hfskey::kAttrKeyLength);
  const uint32_t nameLength = LoadU16(key + hfskey::kAttrNameLength);
  *keySize = uint16_t(RoundUpToEven(keyLength) + 2);
  // The two lengths must agree: a name of 3 units needs a key length of 12 + 6 = 18, which makes
  // 20 bytes with the length field itself.
  if (keyLength < 1 || keyLength > hfskey::kAttrKeyMaxLength || nameLength < 1 ||
      nameLength > hfskey::kMaxAttrNameLength || keyLength != 12 + 2 * nameLength)
    return kScavBadKeyLength;
  if (!AcceptableAttrFileID(LoadU32(key + hfskey::kAttrFileID)) ||
      LoadU32(key + hfskey::kAttrStartBlock) >= volume.volumeBlockCount)
    return kScavBadKeyField;
  if (*keySize > available) return kScavRecordOffsets;
  return kNoErr;
}

uint32_t AttrRecordType(const uint8_t* data, uint32_t length) {
  // Zero stands for data too short to hold a type word, and callers take it as no known kind.
  return length >= 4 ? LoadU32(data + hfsplusattr::kRecordType) : 0;
}

// Takes a host-order record whose length must match its kind exactly, with no spare bytes at the
// end. The outputs may be null and are written only on success; *data points into the record.
StatusCode CheckAttrRecord(const AttributeRuleVolume& volume, const uint8_t* record, uint32_t length,
                           const uint8_t** data, uint32_t* dataLength) {
  uint16_t keySize = 0;
  StatusCode err = CheckAttrKey(volume, record, length, &keySize);
  if (err != kNoErr) return err;
  // Makes sure the 4-byte type word can be read before the switch looks at it.
  if (length < uint32_t(keySize) + 4) return kScavRecordOffsets;
  if (keySize < kMinAttrKeySize) return kScavBadKeyLength;
  const uint8_t* content = record + keySize;
  const uint32_t contentLength = length - keySize;
  const uint32_t startBlock = LoadU32(record + hfskey::kAttrStartBlock);
  switch (LoadU32(content + hfsplusattr::kRecordType)) {
    case hfsplusattr::kInlineDataRecord: {
      if (contentLength < hfsplusattr::kInlineMinSize ||
          contentLength > uint32_t(volume.maxInlineSize) + hfsplusattr::kInlineData ||
          contentLength != hfsplusattr::kInlineData + RoundUpToEven(LoadU32(content + hfsplusattr::kInlineSize)))
        return kScavRecordOffsets;
      // Inline and fork data belong to the attribute's first record, so a start block is valid
      // only in the key of an extents record.
      if (startBlock != 0) return kScavBadKeyField;
      break;
    }
    case hfsplusattr::kForkDataRecord:
      if (contentLength != hfsplusattr::kForkDataRecordSize) return kScavRecordOffsets;
      if (startBlock != 0) return kScavBadKeyField;
      break;
    case hfsplusattr::kExtentsRecord:
      if (startBlock >= volume.volumeBlockCount) return kScavBadKeyField;
      if (contentLength != hfsplusattr::kExtentsRecordSize) return kScavRecordOffsets;
      break;
    default:
      return kScavBadRecordType;
  }
  if (data) *data = content;
  if (dataLength) *dataLength = contentLength;
  return kNoErr;
}

// Rates host-order data as one given kind, from 0 to 5. A matching type word counts for 3 in fork
// data and extents, and sound contents add up to 2. Without the right type word no kind scores
// above 2, so a guess with a matching type outranks any without it. *dataSize is set even when the
// score is 0.
int32_t ScoreAttrRecord(const AttributeRuleVolume& volume, uint32_t type, const uint8_t* data,
                        uint32_t available, uint32_t* dataSize) {
  const bool typeMatches = AttrRecordType(data, available) == type;
  switch (type) {
    case hfsplusattr::kInlineDataRecord: {
      *dataSize = hfsplusattr::kInlineMinSize;
      if (available < hfsplusattr::kInlineMinSize) return 0;
      const uint32_t size = LoadU32(data + hfsplusattr::kInlineSize);
      if (size > volume.maxInlineSize) return typeMatches ? 3 : 0;
      *dataSize = uint32_t(hfsplusattr::kInlineData + RoundUpToEven(size));
      // A value that runs past the available bytes scores nothing, even under the right type word.
      if (available < *dataSize) return 0;
      return typeMatches ? 5 : 2;
    }
    case hfsplusattr::kForkDataRecord: {
      *dataSize = hfsplusattr::kForkDataRecordSize;
      if (available < hfsplusattr::kForkDataRecordSize) return 0;
      const uint8_t* fork = data + hfsplusattr::kForkData;
      const uint64_t logicalSize = LoadU64(fork + hfsplusfork::kLogicalSize);
      const uint64_t physicalSize = uint64_t(LoadU32(fork + hfsplusfork::kTotalBlocks)) * volume.blockSize;
      int32_t score = typeMatches ? 3 : 0;
      if (physicalSize >= logicalSize) score += 1;
      // A fork without any blocks can't earn this point, because UsableExtents refuses an empty
      // record; with the right type and matching sizes it scores 4.
      if (UsableExtents(volume, fork + hfsplusfork::kExtents, 0, physicalSize)) score += 1;
      return score;
    }
    case hfsplusattr::kExtentsRecord: {
      *dataSize = hfsplusattr::kExtentsRecordSize;
      if (available < hfsplusattr::kExtentsRecordSize) return 0;
      int32_t score = typeMatches ? 3 : 0;
      if (UsableExtents(volume, data + hfsplusattr::kExtents, kExtentRecordNoSizeLimit, 0)) score += 2;
      return score;
    }
    default:
      *dataSize = 0;
      return 0;
  }
}

AttrRecordGuess GuessAttrRecordAt(const AttributeRuleVolume& volume, const uint8_t* bytes, uint32_t keySize,
                                  uint32_t room, std::vector<uint8_t>* scratch) {
  struct Kind {
    uint32_t type;
    uint32_t minimum;
  };
  static constexpr Kind kKinds[] = {{hfsplusattr::kForkDataRecord, hfsplusattr::kForkDataRecordSize},
                                    {hfsplusattr::kExtentsRecord, hfsplusattr::kExtentsRecordSize},
                                    {hfsplusattr::kInlineDataRecord, hfsplusattr::kInlineMinSize}};
  AttrRecordGuess best;
  for (const Kind& kind : kKinds) {
    if ((keySize != 0 && keySize >= room) || kind.minimum >= room) continue;
    if (keySize == 0) keySize = room - kind.minimum;
    // The sum is widened so that it can't wrap. Past this test the key and the smallest data of
    // this kind both lie inside the room.
    if (keySize < kMinAttrKeySize || keySize > kMaxAttrKeySize || uint64_t(keySize) + kind.minimum > room) continue;
    // The data copy never reaches past the room nor past the scratch buffer.
    const uint32_t length = std::min<uint32_t>(room - keySize, uint32_t(scratch->size()));
    if (length < kind.minimum) continue;
    // Each kind swaps different fields in place, so every try starts from a fresh copy of the disk
    // bytes.
    std::memcpy(scratch->data(), bytes + keySize, length);
    const bool rawMatches = LoadBE32(bytes + keySize) == kind.type;
    SwapDataAs(kind.type, scratch->data(), length);
    uint32_t dataSize = 0;
    const int32_t score = ScoreAttrRecord(volume, kind.type, scratch->data(), length, &dataSize);
    if (score > best.score || (score == best.score && score != 0 && rawMatches)) {
      best.dataPosition = keySize;
      best.type = kind.type;
      best.dataSize = dataSize;
      best.score = score;
      best.rawTypeMatches = rawMatches;
    }
  }
  return best;
}

// Turns a disk-order key into a host-order one in place and returns whether anything beyond byte
// order had to change. False therefore covers both a sound key, which has been swapped, and a key
// size out of range, where nothing is touched.
bool RepairAttrKey(const AttributeRuleVolume& volume, uint8_t* key, uint32_t type, uint32_t keySize) {
  if (keySize < kMinAttrKeySize || keySize > kMaxAttrKeySize) return false;
  const bool dataRecord = type != hfsplusattr::kExtentsRecord;
  uint8_t swapped[kMaxAttrKeySize];
  std::memcpy(swapped, key, keySize);
  uint16_t swappedSize = 0, checkedSize = 0;
  if (SwapAttributeKey(swapped, keySize, &swappedSize, kSwapDiskToHost) == kNoErr &&
      CheckAttrKey(volume, swapped, keySize, &checkedSize) == kNoErr && checkedSize == keySize &&
      (!dataRecord || LoadU32(swapped + hfskey::kAttrStartBlock) == 0)) {
    std::memcpy(key, swapped, keySize);
    return false;
  }
  uint8_t plain[kMaxAttrKeySize];
  KeyToHostOrder(key, keySize, plain);
  uint8_t repaired[kMaxAttrKeySize];
  std::memcpy(repaired, plain, keySize);
  StoreU16(repaired + hfskey::kAttrPad, 0);
  if (dataRecord) StoreU32(repaired + hfskey::kAttrStartBlock, 0);
  uint32_t nameLength = LoadU16(repaired + hfskey::kAttrNameLength);
  if (nameLength == 0) nameLength = 1;
  uint32_t keyLength;
  // The caller's key size wins over a name length that disagrees with it. In a 24-byte key
  // claiming 3 units, which would fill only 20, the key length becomes 22 and the name length 5.
  if (kAttrKeyFixedPart + 2 * nameLength != keySize || nameLength > hfskey::kAttrKeyMaxLength) {
    keyLength = keySize - 2;
    nameLength = (keySize - kAttrKeyFixedPart) / 2;
  } else {
    keyLength = 12 + 2 * nameLength;
  }
  StoreU16(repaired + hfskey::kAttrKeyLength, uint16_t(keyLength));
  StoreU16(repaired + hfskey::kAttrNameLength, uint16_t(nameLength));
  // Every unit of the (possibly longer) name now read in host order.
  for (uint32_t i = 0; i < nameLength; ++i)
    StoreU16(repaired + hfskey::kAttrName + 2 * i, LoadBE16(key + hfskey::kAttrName + 2 * i));
  // Compared with the plain host-order copy, not the raw bytes, so that swapping alone doesn't
  // count as a repair.
  const bool changed = std::memcmp(repaired, plain, keySize) != 0;
  std::memcpy(key, repaired, keySize);
  return changed;
}

bool SalvageAttrRecord(const AttributeRuleVolume& volume, const uint8_t* bytes, uint32_t lengthGuess,
                       uint32_t room, std::vector<uint8_t>* scratch, SalvagedAttrRecord* out) {
  *out = SalvagedAttrRecord{};
  // This also guarantees the 14 key bytes that are read further down.
  if (scratch->empty() || room < kMinAttrKeySize) return false;
  // A length beyond the room is dropped, which skips the first two ways and leaves only key sizes
  // taken from the key itself.
  if (lengthGuess > room) lengthGuess = 0;

  // A record that is whole once swapped comes out as it stands.
  if (lengthGuess != 0 && lengthGuess <= scratch->size()) {
    uint8_t* copy = scratch->data();
    // Works on a copy, because a failed swap may leave it half converted and the later steps need
    // the disk bytes.
    std::memcpy(copy, bytes, lengthGuess);
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    if (SwapAttributesTreeRecord(copy, lengthGuess, false, kSwapDiskToHost) == kNoErr &&
        CheckAttrRecord(volume, copy, lengthGuess, &data, &dataLength) == kNoErr) {
      const uint32_t keySize = lengthGuess - dataLength;
      out->key.assign(copy, copy + keySize);
      out->data.assign(data, data + dataLength);
      out->type = AttrRecordType(data, dataLength);
      return true;
    }
  }

  // A sound key before data whose layout names its kind beyond doubt keeps the record, its
  // damaged type word mended.
  if (lengthGuess != 0 && SalvageByShape(volume, bytes, lengthGuess, out)) return true;
  *out = SalvagedAttrRecord{};

  // Otherwise the key is scored, and the data guessed at the key sizes the key suggests.
  uint8_t hostKey[kAttrKeyFixedPart];
  KeyToHostOrder(bytes, kAttrKeyFixedPart, hostKey);
  uint16_t checkedSize = 0;
  int32_t keyScore = 0;
  const StatusCode keyErr = CheckAttrKey(volume, hostKey, kAttrKeyFixedPart, &checkedSize);
  // Only 14 bytes are offered, so a sound key with a name ends in kScavRecordOffsets with a
  // checked size of at least 16. That counts as full marks, not as damage.
  if (keyErr == kNoErr || (keyErr == kScavRecordOffsets && checkedSize > kAttrKeyFixedPart)) keyScore = 5;
  else if (keyErr == kScavBadKeyLength) keyScore = 4;
  else if (keyErr == kScavBadKeyField) keyScore = 1;

  AttrRecordGuess best;
  auto consider = [&](const AttrRecordGuess& guess) {
    // On equal scores a later guess replaces an earlier one only if its type word matches on disk.
    if (guess.score > best.score || (guess.score == best.score && guess.score != 0 && guess.rawTypeMatches))
      best = guess;
  };
  if (checkedSize != 0) consider(GuessAttrRecordAt(volume, bytes, checkedSize, room, scratch));
  const uint32_t nameLength = LoadU16(hostKey + hfskey::kAttrNameLength);
  if (nameLength >= 1 && nameLength <= hfskey::kAttrKeyMaxLength) {
    // Gives a second chance when the key length is damaged but the name length is not: 3 units
    // imply 14 + 6 = 20 bytes.
    const uint32_t impliedSize = uint32_t(RoundUpToEven(kAttrKeyFixedPart + 2 * nameLength));
    if (impliedSize != checkedSize) consider(GuessAttrRecordAt(volume, bytes, impliedSize, room, scratch));
  }
  if (lengthGuess != 0) consider(GuessAttrRecordAt(volume, bytes, 0, lengthGuess, scratch));
  // At least 9 points are needed: a sound key (5) with data worth 4, or a key of bad length (4)
  // with data worth 5. Data without the right type word reaches only 2, so it can't pass here, and
  // neither can a key that scored 1 or 0.
  if (best.score + keyScore <= 8) return false;
  if (uint64_t(best.dataPosition) + best.dataSize > room) return false;

  out->key.assign(bytes, bytes + best.dataPosition);
  // The kind decides whether the start block is cleared, so the best guess must be settled before
  // the key is repaired.
  if (RepairAttrKey(volume, out->key.data(), best.type, best.dataPosition)) out->repairFlags |= 1;
  out->data.assign(bytes + best.dataPosition, bytes + best.dataPosition + best.dataSize);
  uint8_t* data = out->data.data();
  SwapDataAs(best.type, data, best.dataSize);
  if (LoadU32(data + hfsplusattr::kRecordType) != best.type) {
    StoreU32(data + hfsplusattr::kRecordType, best.type);
    out->repairFlags |= 2;
  }
  if (best.type == hfsplusattr::kInlineDataRecord &&
      RoundUpToEven(LoadU32(data + hfsplusattr::kInlineSize)) + hfsplusattr::kInlineData != best.dataSize) {
    StoreU32(data + hfsplusattr::kInlineSize, best.dataSize - hfsplusattr::kInlineData);
    out->repairFlags |= 4;
  }
  out->type = best.type;
  return true;
}
