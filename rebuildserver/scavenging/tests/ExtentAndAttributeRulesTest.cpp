// The extents and attributes files' key and record checks, scores, key repairs and per-record
// salvage, on records laid out byte by byte in disk order and in host order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AttributeRecordRules.h"
#include "ExtentRecordRules.h"
#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"

namespace {

// Valid block numbers run from 0 to 999, so a start of kVolumeBlocks is the first bad one. The
// value also has to stay well below 65536: HFS records hold starts and counts in 16 bits, and
// cases such as kVolumeBlocks + 7 (1007) must survive that narrowing to mean the same in both
// kinds.
constexpr uint32_t kVolumeBlocks = 1000;
// Fork cases lean on this size: 9000 logical bytes fit in 3 blocks (12288 bytes), while 90000 do
// not.
constexpr uint32_t kBlockSize = 4096;

// Bytes written field by field in one byte order.
struct Bytes {
  // diskOrder is fixed for the life of the buffer and picks big-endian stores over host-order
  // ones, so one builder can give both forms of the same record.
  explicit Bytes(bool diskOrder, size_t size = 0) : disk(diskOrder), b(size, 0) {}
  Bytes& U8(size_t at, uint8_t v) { Grow(at + 1); b[at] = v; return *this; }
  // Grow has to come before &b[at] is taken, because resizing may move the vector's storage.
  // Returning the buffer lets a record be written as one chain of fields.
  Bytes& U16(size_t at, uint16_t v) { Grow(at + 2); disk ? StoreBE16(&b[at], v) : StoreU16(&b[at], v); return *this; }
  Bytes& U32(size_t at, uint32_t v) { Grow(at + 4); disk ? StoreBE32(&b[at], v) : StoreU32(&b[at], v); return *this; }
  Bytes& U64(size_t at, uint64_t v) { Grow(at + 8); disk ? StoreBE64(&b[at], v) : StoreU64(&b[at], v); return *this; }
  // Growing never shrinks the buffer and fills new bytes with zero, so fields may be written in
  // any order and skipped ones (pads, reserved words, unused extents) read as zero.
  void Grow(size_t n) { if (b.size() < n) b.resize(n, 0); }
  bool disk;
  std::vector<uint8_t> b;
};

// ---------------------------------------------------------------------------------------------
// Extents records.

struct ExtentKeyFields {
  // The length word does not count itself: 10 makes a 12-byte HFS Plus key. HFS has a one-byte
  // length of 7 and an 8-byte key, which is why the tests lower these lengths by 3 for HFS.
  uint16_t keyLength = 10;
  uint8_t forkType = 0;
  uint32_t fileID = 20;
  uint32_t startBlock = 0;
};

// An extents leaf record: key, then the extents as {start, count} pairs (the rest empty).
Bytes ExtentRecord(bool hfsPlus, bool diskOrder, const ExtentKeyFields& k,
                   const std::vector<std::pair<uint32_t, uint32_t>>& extents) {
  // 76 is a 12-byte key and eight extents of 8 bytes; 20 is an 8-byte key and three extents of 4
  // bytes. More extents than that do not fail here: a fourth one under HFS simply grows the record
  // to 24 bytes.
  Bytes r(diskOrder, hfsPlus ? 76 : 20);
  if (hfsPlus) {
    // Byte 3, between the fork type and the file ID, is a pad and stays zero.
    r.U16(0, k.keyLength).U8(2, k.forkType).U32(4, k.fileID).U32(8, k.startBlock);
    for (size_t i = 0; i < extents.size(); ++i) r.U32(12 + 8 * i, extents[i].first).U32(16 + 8 * i, extents[i].second);
  } else {
    // HFS packs the key with no pad: a length byte, the fork byte, the file ID at the odd-looking
    // offset 2, then a 16-bit start block.
    r.U8(0, uint8_t(k.keyLength)).U8(1, k.forkType).U32(2, k.fileID).U16(6, uint16_t(k.startBlock));
    for (size_t i = 0; i < extents.size(); ++i)
      r.U16(8 + 4 * i, uint16_t(extents[i].first)).U16(10 + 4 * i, uint16_t(extents[i].second));
  }
  return r;
}

struct ExtentCase {
  const char* what;
  ExtentKeyFields key;
  std::vector<std::pair<uint32_t, uint32_t>> extents;
  // This is the strict check's verdict on the host-order record. The salvage is held to it just
  // for kNoErr, since it may still rescue part of a record that the strict check refuses.
  StatusCode expected;
};

// Each case runs four ways: as HFS Plus and as HFS, through the strict check in host order and
// through the salvage in disk order.
TEST(ExtentRecordRules, RecordChecksInBothKinds) {
  const std::vector<ExtentCase> cases = {
      {"a file's overflow record", {10, 0, 20, 100}, {{10, 5}, {30, 2}}, kNoErr},
      {"the catalog's overflow record", {10, 0, 4, 8}, {{200, 8}}, kNoErr},
      {"the attributes file's overflow record", {10, 0, 8, 8}, {{300, 8}}, kNoErr},
      {"a resource fork", {10, 0xFF, 20, 0}, {{10, 5}}, kNoErr},
      {"file ID 9 is reserved", {10, 0, 9, 0}, {{10, 5}}, kScavBadKeyField},
      {"file ID 3 is the extents file itself", {10, 0, 3, 0}, {{10, 5}}, kScavBadKeyField},
      {"file ID 0", {10, 0, 0, 0}, {{10, 5}}, kScavBadKeyField},
      {"file ID 16 is the first user file", {10, 0, 16, 0}, {{10, 5}}, kNoErr},
      {"an unknown fork type", {10, 1, 20, 0}, {{10, 5}}, kScavBadKeyField},
      {"a start block past the volume", {10, 0, 20, kVolumeBlocks}, {{10, 5}}, kScavBadKeyField},
      {"a wrong key length", {9, 0, 20, 0}, {{10, 5}}, kScavBadKeyLength},
      {"no extents at all", {10, 0, 20, 0}, {}, kScavBadExtents},
      {"an extent that runs past the end of the volume", {10, 0, 20, 0}, {{kVolumeBlocks - 2, 5}}, kScavBadExtents},
      {"an extent starting past the end of the volume", {10, 0, 20, 0}, {{kVolumeBlocks, 1}}, kScavBadExtents},
      {"an extent after an empty one", {10, 0, 20, 0}, {{10, 5}, {0, 0}, {40, 1}}, kScavBadExtents},
  };
  for (bool hfsPlus : {true, false}) {
    const ExtentRuleVolume volume{hfsPlus, kVolumeBlocks, kBlockSize};
    for (const ExtentCase& c : cases) {
      ExtentKeyFields key = c.key;
      // The table is written with HFS Plus lengths. The right length 10 becomes 7 and the wrong
      // length 9 becomes 6, so a wrong length stays one short of the right one in either kind. A
      // new case with another length would need its own mapping.
      if (!hfsPlus && key.keyLength == 10) key.keyLength = 7;
      if (!hfsPlus && key.keyLength == 9) key.keyLength = 6;
      const Bytes host = ExtentRecord(hfsPlus, false, key, c.extents);
      const uint8_t* data = nullptr;
      EXPECT_EQ(CheckExtentRecord(volume, host.b.data(), uint32_t(host.b.size()), &data), c.expected)
          << c.what << (hfsPlus ? " (HFS Plus)" : " (HFS)");
      // One byte short or long is never a record.
      if (c.expected == kNoErr) {
        EXPECT_EQ(CheckExtentRecord(volume, host.b.data(), uint32_t(host.b.size() - 2), &data), kScavRecordOffsets);
        // The data pointer must lie directly behind the key, which is 12 bytes into an HFS Plus
        // record and 8 bytes into an HFS one.
        EXPECT_EQ(data, host.b.data() + ExtentKeySize(hfsPlus));
      }
      // The same bytes in disk order come out of the salvage clean when they check.
      const Bytes disk = ExtentRecord(hfsPlus, true, key, c.extents);
      SalvagedExtentRecord out;
      // The first length is the caller's guess at the record's size, the second the room that may
      // be read. Here both are the true size.
      const bool recovered = SalvageExtentRecord(volume, disk.b.data(), uint32_t(disk.b.size()),
                                                 uint32_t(disk.b.size()), &out);
      // Refused cases assert nothing about the salvage. The record with an extent after an empty
      // one, for instance, comes back trimmed, and the later tests pin down such outcomes.
      if (c.expected == kNoErr) {
        ASSERT_TRUE(recovered) << c.what;
        // The host-order twin serves as the expected result, so this also proves that the salvage
        // swaps every field of key and data. Because the data is compared from out.keyLength on, a
        // wrong key length would show up there too.
        EXPECT_EQ(0, std::memcmp(out.key, host.b.data(), out.keyLength)) << c.what;
        EXPECT_EQ(0, std::memcmp(out.data, host.b.data() + out.keyLength, out.dataLength)) << c.what;
        EXPECT_EQ(out.repairFlags, 0);
      }
    }
  }
}

TEST(ExtentRecordRules, SalvageScoresKeyAndDataApart) {
  struct Case {
    const char* what;
    ExtentKeyFields key;
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    // The key and the extents each earn a score and the sum decides, so damage that is forgiven in
    // one part can still sink the record when more is wrong.
    bool recovered;
  };
  const std::vector<Case> cases = {
      // 4 (only the key length is wrong) + 5 (the data) is more than 6.
      {"a key with only a wrong key length", {11, 0, 20, 7}, {{10, 5}}, true},
      {"a key with a wrong key length and fork type", {11, 7, 20, 7}, {{10, 5}}, false},
      // 1 (a reserved file ID) + 5 is not.
      {"a key naming a reserved file", {10, 0, 12, 0}, {{10, 5}}, false},
      {"a sound key over bad extents", {10, 0, 20, 0}, {{kVolumeBlocks, 2}}, false},
  };
  for (bool hfsPlus : {true, false}) {
    const ExtentRuleVolume volume{hfsPlus, kVolumeBlocks, kBlockSize};
    for (const Case& c : cases) {
      ExtentKeyFields key = c.key;
      // The damaged length 11 is left alone, as it is wrong for HFS as well.
      if (!hfsPlus && key.keyLength == 10) key.keyLength = 7;
      const Bytes disk = ExtentRecord(hfsPlus, true, key, c.extents);
      // Passing 0 as the length guess below leaves the salvage to judge the record by its contents
      // and the room alone.
      SalvagedExtentRecord out;
      // Without a length guess, and with the room the record has.
      const bool recovered = SalvageExtentRecord(volume, disk.b.data(), 0, uint32_t(disk.b.size()), &out);
      EXPECT_EQ(recovered, c.recovered) << c.what << (hfsPlus ? " (HFS Plus)" : " (HFS)");
      if (!recovered) continue;
      // The repaired key passes its check: standard key length, fork type and pad kept sane.
      uint16_t keySize = 0;
      EXPECT_EQ(CheckExtentKey(volume, out.key, out.keyLength, &keySize), kNoErr) << c.what;
      // The damaged length 11 must have been replaced by the standard one of the volume's kind.
      EXPECT_EQ(hfsPlus ? LoadU16(out.key) : out.key[0], hfsPlus ? 10 : 7);
      // The literals here and below, start block 7 and first extent at block 10, belong to the
      // single case that is recovered. Another recovered case needs the same values or its own
      // expectations.
      EXPECT_EQ(hfsPlus ? LoadU32(out.key + 8) : LoadU16(out.key + 6), 7u);
      EXPECT_EQ(hfsPlus ? LoadU32(out.data) : LoadU16(out.data), 10u);
    }
  }
}

// Where the test above drops a record whose first extent is bad, this one covers damage further
// along: the sound leading extents are worth keeping as long as the key itself checks.
TEST(ExtentRecordRules, SalvageKeepsTheExtentsBeforeABadOne) {
  using Extents = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* what;
    uint16_t keyLength;  // HFS Plus; HFS takes 3 less
    Extents extents;
    Extents kept;  // empty: nothing comes out
  };
  // An extent is judged by start plus count: {998, 9} would end at 1007, past block 1000, yet its
  // start is valid, so it becomes {998, 0}. A start of 1000 is bad in itself, so that extent and
  // what follows it are cut off.
  const std::vector<Case> cases = {
      {"a start past the volume in the middle", 10, {{10, 5}, {30, 2}, {kVolumeBlocks, 3}, {50, 1}},
       {{10, 5}, {30, 2}}},
      // A middle extent whose count alone fails keeps its start, and the sound extents after it
      // keep their places: the fork's next record or its size tells the count.
      {"a bad count in the middle", 10, {{10, 5}, {30, kVolumeBlocks}, {50, 1}}, {{10, 5}, {30, 0}, {50, 1}}},
      {"a missing count in the middle", 10, {{10, 5}, {30, 0}, {50, 1}}, {{10, 5}, {30, 0}, {50, 1}}},
      {"a bad count before an unsound extent", 10, {{10, 5}, {30, kVolumeBlocks}, {kVolumeBlocks, 1}}, {{10, 5}}},
      // The last extent's count alone fails: its start stays, its count is left to the fork.
      {"a bad count in the last extent", 10, {{10, 5}, {kVolumeBlocks - 2, 9}}, {{10, 5}, {kVolumeBlocks - 2, 0}}},
      {"a bad count in the only extent", 10, {{30, kVolumeBlocks + 5}}, {{30, 0}}},
      {"an extent after an empty one", 10, {{10, 5}, {0, 0}, {40, 1}}, {{10, 5}}},
      {"a second extent at block zero", 10, {{0, 2}, {10, 1}, {0, 3}}, {{0, 2}, {10, 1}}},
      {"a bad first start leaves nothing to place", 10, {{kVolumeBlocks, 3}, {30, 2}}, {}},
      {"a key that fails too is no evidence", 11, {{10, 5}, {kVolumeBlocks, 3}}, {}},
  };
  for (bool hfsPlus : {true, false}) {
    const ExtentRuleVolume volume{hfsPlus, kVolumeBlocks, kBlockSize};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (hfsPlus ? " (HFS Plus)" : " (HFS)"));
      // Start block 40 is valid, so the key fails in just one case: length 11, or 8 under HFS,
      // where the right values are 10 and 7.
      ExtentKeyFields key{uint16_t(hfsPlus ? c.keyLength : c.keyLength - 3), 0, 20, 40};
      const Bytes disk = ExtentRecord(hfsPlus, true, key, c.extents);
      SalvagedExtentRecord out;
      const bool recovered =
          SalvageExtentRecord(volume, disk.b.data(), uint32_t(disk.b.size()), uint32_t(disk.b.size()), &out);
      ASSERT_EQ(recovered, !c.kept.empty());
      if (!recovered) continue;
      // One flag covers both outcomes, extents cut off and a count set to zero, so a caller has to
      // look for a zero count behind a nonzero start to tell them apart.
      EXPECT_EQ(out.repairFlags, kExtentsTrimmedFlag);
      // ExtentRecord leaves unused slots zero, so the comparison also demands that the extents cut
      // off are cleared and not merely ignored.
      const Bytes expected = ExtentRecord(hfsPlus, false, key, c.kept);
      EXPECT_EQ(0, std::memcmp(out.key, expected.b.data(), out.keyLength));
      EXPECT_EQ(0, std::memcmp(out.data, expected.b.data() + out.keyLength, out.dataLength));
    }
  }
}

// A key may lose one field, its start or its fork type, if everything else in the record is sound.
// A second fault anywhere, in the file ID, the key length, the other field or an extent, leaves
// too little evidence and the record is dropped.
TEST(ExtentRecordRules, SalvageKeepsSoundExtentsUnderAKeyWhoseStartOrForkIsLost) {
  using Extents = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* what;
    ExtentKeyFields key;  // HFS Plus key length; HFS takes 3 less
    Extents extents;
    // The two flags tell the caller which field of the key can no longer be believed, as the
    // record itself does not show it.
    uint16_t flag;  // 0: nothing comes out
  };
  const Case cases[] = {
      {"a start past the volume over sound extents", {10, 0, 20, kVolumeBlocks + 7}, {{10, 5}, {30, 2}},
       kExtentKeyStartLostFlag},
      {"a start past the volume over a bad extent", {10, 0, 20, kVolumeBlocks + 7}, {{10, 5}, {30, kVolumeBlocks}}, 0},
      {"a start past the volume and a reserved file", {10, 0, 3, kVolumeBlocks + 7}, {{10, 5}}, 0},
      {"a start past the volume and a wrong key length", {11, 0, 20, kVolumeBlocks + 7}, {{10, 5}}, 0},
      {"a damaged fork type over sound extents", {10, 0x37, 20, 40}, {{10, 5}, {30, 2}}, kExtentKeyForkLostFlag},
      {"a damaged fork type over a bad extent", {10, 0x37, 20, 40}, {{kVolumeBlocks, 5}}, 0},
      {"a damaged fork type and start", {10, 0x37, 20, kVolumeBlocks + 7}, {{10, 5}}, 0},
  };
  for (bool hfsPlus : {true, false}) {
    const ExtentRuleVolume volume{hfsPlus, kVolumeBlocks, kBlockSize};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (hfsPlus ? " (HFS Plus)" : " (HFS)"));
      ExtentKeyFields key = c.key;
      if (!hfsPlus) key.keyLength = uint16_t(key.keyLength - 3);
      const Bytes disk = ExtentRecord(hfsPlus, true, key, c.extents);
      SalvagedExtentRecord out;
      const bool recovered =
          SalvageExtentRecord(volume, disk.b.data(), uint32_t(disk.b.size()), uint32_t(disk.b.size()), &out);
      // A flag of 0 stands for a dropped record, so this table cannot express a record that is
      // recovered without any repair.
      ASSERT_EQ(recovered, c.flag != 0);
      if (!recovered) continue;
      EXPECT_EQ(out.repairFlags, c.flag);
      // The key names the data fork, its start kept as it was.
      key.forkType = 0;
      // With a lost start the salvaged key still holds 1007, a value the strict key check refuses.
      // The flag is therefore the sign that the record needs a new place in its fork, while a fork
      // type of 0x37 has already been replaced by 0.
      const Bytes expected = ExtentRecord(hfsPlus, false, key, c.extents);
      EXPECT_EQ(0, std::memcmp(out.key, expected.b.data(), out.keyLength));
      EXPECT_EQ(0, std::memcmp(out.data, expected.b.data() + out.keyLength, out.dataLength));
    }
  }
}

TEST(ExtentRecordRules, SalvageNeverReadsPastTheRoom) {
  const ExtentRuleVolume volume{true, kVolumeBlocks, kBlockSize};
  const Bytes disk = ExtentRecord(true, true, {10, 0, 20, 0}, {{10, 5}});
  // The room runs from 0 to 75 bytes, and even 75 must fail although the bytes cut off are just
  // empty extents: a record counts as whole or not at all. At room 0 the vector is empty and its
  // data pointer may be null.
  for (uint32_t room = 0; room < disk.b.size(); ++room) {
    // Exactly room bytes on the heap: the sanitizer build sees any read beyond them.
    std::vector<uint8_t> bytes(disk.b.begin(), disk.b.begin() + room);
    SalvagedExtentRecord out;
    EXPECT_FALSE(SalvageExtentRecord(volume, bytes.data(), room, room, &out)) << room;
  }
}

// ---------------------------------------------------------------------------------------------
// Attributes records.

struct AttrKeyFields {
  // As with extents, the length word leaves itself out. The default name has 13 units, which gives
  // a length of 12 + 26 = 38 and a key of 40 bytes in all.
  uint16_t keyLength = 0;  // 0: 12 + 2 x name length
  uint32_t fileID = 20;
  uint32_t startBlock = 0;
  std::u16string name = u"com.example.a";
  uint16_t nameLength = 0xFFFF;  // 0xFFFF: the name's own length
};

// An attributes leaf record: key, then data of the given type.
Bytes AttrKey(bool diskOrder, const AttrKeyFields& k) {
  Bytes r(diskOrder);
  const uint16_t nameLength = k.nameLength == 0xFFFF ? uint16_t(k.name.size()) : k.nameLength;
  // The derived key length follows the real name and not the nameLength field, so the two can be
  // made to disagree by setting either one.
  r.U16(0, k.keyLength ? k.keyLength : uint16_t(12 + 2 * k.name.size())).U32(4, k.fileID).U32(8, k.startBlock);
  r.U16(12, nameLength);
  for (size_t i = 0; i < k.name.size(); ++i) r.U16(14 + 2 * i, k.name[i]);
  r.Grow(14 + 2 * k.name.size());
  return r;
}

// The stated size and the bytes present are separate arguments, so a case can leave out the pad
// byte, cut the value short or state a size that does not fill the record. Values are padded to an
// even length: size 5 takes 6 bytes.
Bytes InlineRecord(bool diskOrder, const AttrKeyFields& k, uint32_t type, uint32_t size, uint32_t dataBytes) {
  Bytes r = AttrKey(diskOrder, k);
  // The end of the key is noted before the next write, since each write may grow the buffer.
  const size_t at = r.b.size();
  r.U32(at, type).U32(at + 12, size);
  r.Grow(at + 16 + dataBytes);
  // The letters run on into the pad byte, so a comparison of whole records also shows whether the
  // pad is carried over as found.
  for (uint32_t i = 0; i < dataBytes; ++i) r.b[at + 16 + i] = uint8_t('a' + i % 26);
  return r;
}

Bytes ForkRecord(bool diskOrder, const AttrKeyFields& k, uint32_t type, uint64_t logical, uint32_t blocks,
                 std::pair<uint32_t, uint32_t> extent) {
  Bytes r = AttrKey(diskOrder, k);
  const size_t at = r.b.size();
  r.U32(at, type).U64(at + 8, logical).U32(at + 20, blocks).U32(at + 24, extent.first).U32(at + 28, extent.second);
  // 88 bytes are the type and reserved words (8), the logical size, another word and the block
  // count (16), and eight extents (64). Seven of the extents stay empty.
  r.Grow(at + 88);
  return r;
}

Bytes ExtentsRecord(bool diskOrder, const AttrKeyFields& k, uint32_t type, std::pair<uint32_t, uint32_t> extent) {
  Bytes r = AttrKey(diskOrder, k);
  const size_t at = r.b.size();
  r.U32(at, type).U32(at + 8, extent.first).U32(at + 12, extent.second);
  // 72 bytes are the type and reserved words (8) and eight extents (64). There is no size or block
  // count, so the extents are all the evidence such a record offers.
  r.Grow(at + 72);
  return r;
}

// The largest inline value depends on the node size, so tests that need another bound pass their
// own node size here.
AttributeRuleVolume AttrVolume(uint32_t nodeSize = 8192) {
  return {kVolumeBlocks, kBlockSize, MaxInlineAttributeSize(nodeSize)};
}

TEST(AttributeRecordRules, InlineSizeBoundFollowsTheNodeSize) {
  // Both results are half the node size less 294: 4096 - 294 = 3802 here, and 2048 - 294 = 1754
  // below.
  EXPECT_EQ(MaxInlineAttributeSize(8192), 3802);
  EXPECT_EQ(MaxInlineAttributeSize(4096), 1754);
}

TEST(AttributeRecordRules, RecordChecksInBothByteOrders) {
  using F = std::function<Bytes(bool)>;
  struct Case {
    const char* what;
    F make;
    StatusCode expected;
  };
  // The record type decides which start blocks are allowed: 5 is fine for extents, which continue
  // a fork, but a fault for inline values and fork data, which must start at 0. In the key length
  // case the stated 20 stands against the 38 that the name needs.
  const std::vector<Case> cases = {
      {"an inline value", [](bool d) { return InlineRecord(d, {}, 0x10, 5, 6); }, kNoErr},
      {"an inline value of 3802 bytes", [](bool d) { return InlineRecord(d, {}, 0x10, 3802, 3802); }, kNoErr},
      {"an inline value of 3803 bytes", [](bool d) { return InlineRecord(d, {}, 0x10, 3803, 3804); },
       kScavRecordOffsets},
      {"an inline record one pad byte short", [](bool d) { return InlineRecord(d, {}, 0x10, 5, 5); },
       kScavRecordOffsets},
      {"an inline value with a start block", [](bool d) { return InlineRecord(d, {0, 20, 5}, 0x10, 4, 4); },
       kScavBadKeyField},
      {"fork data", [](bool d) { return ForkRecord(d, {}, 0x20, 9000, 3, {40, 3}); }, kNoErr},
      {"fork data with a start block of 5", [](bool d) { return ForkRecord(d, {0, 20, 5}, 0x20, 9000, 3, {40, 3}); },
       kScavBadKeyField},
      {"extents at start block 5", [](bool d) { return ExtentsRecord(d, {0, 20, 5}, 0x30, {60, 2}); }, kNoErr},
      {"extents at a start block past the volume",
       [](bool d) { return ExtentsRecord(d, {0, 20, kVolumeBlocks}, 0x30, {60, 2}); }, kScavBadKeyField},
      {"an unknown record type", [](bool d) { return ExtentsRecord(d, {}, 0x40, {60, 2}); }, kScavBadRecordType},
      {"file ID 3", [](bool d) { return InlineRecord(d, {0, 3}, 0x10, 4, 4); }, kScavBadKeyField},
      {"file ID 12", [](bool d) { return InlineRecord(d, {0, 12}, 0x10, 4, 4); }, kScavBadKeyField},
      {"file ID 2, the root folder", [](bool d) { return InlineRecord(d, {0, 2}, 0x10, 4, 4); }, kNoErr},
      {"a file ID with the top bit set", [](bool d) { return InlineRecord(d, {0, 0x80000010}, 0x10, 4, 4); }, kNoErr},
      {"a key length that disagrees with the name",
       [](bool d) { return InlineRecord(d, {20, 20, 0, u"com.example.a"}, 0x10, 4, 4); }, kScavBadKeyLength},
      {"an empty name", [](bool d) { return InlineRecord(d, {0, 20, 0, u""}, 0x10, 4, 4); }, kScavBadKeyLength},
  };
  const AttributeRuleVolume volume = AttrVolume();
  for (const Case& c : cases) {
    // Host order as a node holds it after its swap.
    const Bytes host = c.make(false);
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    EXPECT_EQ(CheckAttrRecord(volume, host.b.data(), uint32_t(host.b.size()), &data, &dataLength), c.expected)
        << c.what;
    // Disk order: a record that checks comes out of the salvage unchanged and unflagged.
    const Bytes disk = c.make(true);
    // The salvage works in memory lent by the caller; one node's worth is enough for any record of
    // this volume.
    std::vector<uint8_t> scratch(8192);
    SalvagedAttrRecord out;
    const bool recovered =
        SalvageAttrRecord(volume, disk.b.data(), uint32_t(disk.b.size()), uint32_t(disk.b.size()), &scratch, &out);
    if (c.expected == kNoErr) {
      ASSERT_TRUE(recovered) << c.what;
      // Key and data come back in separate vectors, so they are joined before being compared with
      // the record or checked as one.
      std::vector<uint8_t> whole = out.key;
      whole.insert(whole.end(), out.data.begin(), out.data.end());
      EXPECT_EQ(whole, host.b) << c.what;
      EXPECT_EQ(out.repairFlags, 0) << c.what;
    }
  }
  // A 4096-byte node holds inline values up to 1754 bytes.
  const Bytes small = InlineRecord(false, {}, 0x10, 1756, 1756);
  EXPECT_EQ(CheckAttrRecord(AttrVolume(4096), small.b.data(), uint32_t(small.b.size()), nullptr, nullptr),
            kScavRecordOffsets);
}

// The score answers how well some bytes fit one kind of record, whatever their own type word says.
// A wrong type word costs 3 points, so the other evidence still counts for something.
TEST(AttributeRecordRules, ScoresByRecordKind) {
  const AttributeRuleVolume volume = AttrVolume();
  struct Case {
    const char* what;
    // The kind to test the bytes against; the type word inside the data may name another.
    uint32_t readAs;
    Bytes data;
    int32_t score;
    // The length the record would have if read this way. An inline size of 7 gives 16 + 8 = 24,
    // and one of 100 gives 116 though fewer bytes are there; a size above the bound is not
    // believed, which leaves the 16 bytes of the header.
    uint32_t size;
  };
  auto inlineData = [](uint32_t type, uint32_t size, uint32_t bytes) {
    Bytes r(false, 16 + bytes);
    r.U32(0, type).U32(12, size);
    return r;
  };
  // 90000 bytes do not fit in 3 blocks of 4096, and the extent {40, 2} holds 2 blocks where 3 are
  // claimed. Either mismatch costs a single point.
  auto forkData = [](uint32_t type, uint64_t logical, uint32_t blocks, std::pair<uint32_t, uint32_t> e) {
    Bytes r(false, 88);
    r.U32(0, type).U64(8, logical).U32(20, blocks).U32(24, e.first).U32(28, e.second);
    return r;
  };
  // The extent {999, 3} would end at 1002, past the volume's 1000 blocks, and scores 3, the same
  // as no extents at all.
  auto extentsData = [](uint32_t type, std::pair<uint32_t, uint32_t> e) {
    Bytes r(false, 72);
    r.U32(0, type).U32(8, e.first).U32(12, e.second);
    return r;
  };
  const std::vector<Case> cases = {
      {"whole inline record", 0x10, inlineData(0x10, 7, 8), 5, 24},
      {"inline size fits, type does not", 0x10, inlineData(0x99, 7, 8), 2, 24},
      {"inline record cut short", 0x10, inlineData(0x10, 100, 8), 0, 116},
      {"inline size beyond the node's bound", 0x10, inlineData(0x10, 5000, 8), 3, 16},
      {"sound fork data", 0x20, forkData(0x20, 9000, 3, {40, 3}), 5, 88},
      {"fork data larger than its blocks", 0x20, forkData(0x20, 90000, 3, {40, 3}), 4, 88},
      {"fork data whose extents hold fewer blocks", 0x20, forkData(0x20, 9000, 3, {40, 2}), 4, 88},
      {"fork data read with another type", 0x20, forkData(0x30, 9000, 3, {40, 3}), 2, 88},
      {"sound extents", 0x30, extentsData(0x30, {40, 3}), 5, 72},
      {"extents past the end of the volume", 0x30, extentsData(0x30, {kVolumeBlocks - 1, 3}), 3, 72},
      {"empty extents", 0x30, extentsData(0x30, {0, 0}), 3, 72},
  };
  for (const Case& c : cases) {
    uint32_t size = 0;
    EXPECT_EQ(ScoreAttrRecord(volume, c.readAs, c.data.b.data(), uint32_t(c.data.b.size()), &size), c.score)
        << c.what;
    EXPECT_EQ(size, c.size) << c.what;
  }
}

TEST(AttributeRecordRules, SalvageMendsKeysAndSizes) {
  const AttributeRuleVolume volume = AttrVolume();
  std::vector<uint8_t> scratch(8192);
  struct Case {
    const char* what;
    Bytes disk;
    uint32_t lengthGuess;  // 0: unknown
    bool recovered;
    // Flag value 1 marks a repaired key. The flags and type of a case that is not recovered are
    // never compared.
    uint16_t flags;
    uint32_t type;
  };
  const Bytes inlineRecord = InlineRecord(true, {}, 0x10, 5, 6);
  const Bytes forkRecord = ForkRecord(true, {}, 0x20, 9000, 3, {40, 3});
  // Start block 9 is legal for extents, so this record must come back without a flag even when its
  // length is unknown.
  const Bytes extentsRecord = ExtentsRecord(true, {0, 20, 9}, 0x30, {60, 2});
  const std::vector<Case> cases = {
      {"a clean inline record with its length known", inlineRecord, uint32_t(inlineRecord.b.size()), true, 0, 0x10},
      {"fork data with a damaged key length",
       ForkRecord(true, {99, 20, 0}, 0x20, 9000, 3, {40, 3}), 0, true, 1, 0x20},
      // The key is sound but for its start block, which inline data must not have: mended.
      {"inline data whose key claims a start block",
       InlineRecord(true, {0, 20, 7}, 0x10, 5, 6), uint32_t(inlineRecord.b.size()), true, 1, 0x10},
      {"extents with their length unknown", extentsRecord, 0, true, 0, 0x30},
      {"a reserved file ID", ExtentsRecord(true, {0, 11, 9}, 0x30, {60, 2}), 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SalvagedAttrRecord out;
    const bool recovered =
        SalvageAttrRecord(volume, c.disk.b.data(), c.lengthGuess, uint32_t(c.disk.b.size()), &scratch, &out);
    EXPECT_EQ(recovered, c.recovered) << c.what;
    if (!recovered) continue;
    EXPECT_EQ(out.repairFlags, c.flags) << c.what;
    EXPECT_EQ(out.type, c.type) << c.what;
    std::vector<uint8_t> whole = out.key;
    whole.insert(whole.end(), out.data.begin(), out.data.end());
    // The mended record has to satisfy the strict check in host order, which proves that the
    // repaired key length, start block and type agree with each other and do not just look
    // plausible.
    EXPECT_EQ(CheckAttrRecord(volume, whole.data(), uint32_t(whole.size()), nullptr, nullptr), kNoErr) << c.what;
  }
}

// Non-zero reserved words behind the type word of a record with the default key (disk order
// only: host-order records are the sound ones to compare with).
Bytes WithReserved(Bytes r, bool both) {
  if (!r.disk) return r;
  // The offset is that of the default 13-unit name (40 bytes), so a record with another name would
  // be hit in the wrong place.
  const size_t at = AttrKey(true, {}).b.size();
  r.U32(at + 4, 0xD900);
  // For inline data this is the second reserved word, but fork data keeps its logical size here
  // and extents their first start block. Pass true for inline records alone.
  if (both) r.U32(at + 8, 0x01000000);
  return r;
}

// A record whose type word is damaged: kept when its layout fits exactly one kind, with
// the type mended and flagged; dropped when the length is unknown, the key fails or the layout
// fits no kind or more than one.
TEST(AttributeRecordRules, SalvageMendsATypeWordTheLayoutProves) {
  const AttributeRuleVolume volume = AttrVolume();
  std::vector<uint8_t> scratch(8192);
  struct Case {
    const char* what;
    std::function<Bytes(bool, uint32_t)> make;  // (disk order, type word)
    uint32_t damagedType;
    bool lengthKnown;
    uint32_t expected;  // the kind kept, 0: dropped
  };
  // A size of 21 fills 22 bytes with its pad, so the size field accounts for the whole record and
  // the layout can prove the kind.
  const auto inlineValue = [](bool d, uint32_t type) { return InlineRecord(d, {}, type, 21, 22); };
  const auto emptyValue = [](bool d, uint32_t type) { return InlineRecord(d, {}, type, 0, 0); };
  const auto forkData = [](bool d, uint32_t type) { return ForkRecord(d, {}, type, 9000, 3, {40, 3}); };
  const auto extents = [](bool d, uint32_t type) { return ExtentsRecord(d, {0, 20, 9}, type, {60, 2}); };
  // The ambiguous cases turn on offset 12, where inline data keeps its size. A fork of 72 logical
  // bytes has the low half of its size there, and 16 + 72 is just the 88 bytes of fork data; an
  // extent count of 56 likewise gives 16 + 56 = 72. Both kinds fit, so neither is chosen.
  const std::vector<Case> cases = {
      {"inline data, type's top byte hit", inlineValue, 0x5A000010, true, 0x10},
      {"inline data, type's low byte hit", inlineValue, 0x000000D7, true, 0x10},
      {"inline data whose type names extents", inlineValue, 0x30, true, 0x10},
      {"inline data whose type names fork data", inlineValue, 0x20, true, 0x10},
      {"an empty inline value", emptyValue, 0x0000FF10, true, 0x10},
      {"an inline value of the longest size", [](bool d, uint32_t t) { return InlineRecord(d, {}, t, 3802, 3802); },
       0x90, true, 0x10},
      {"fork data, type hit", forkData, 0x00000060, true, 0x20},
      {"fork data whose type names inline data", forkData, 0x10, true, 0x20},
      {"extents, type hit", extents, 0x00300000, true, 0x30},
      {"inline data with its length unknown", inlineValue, 0xD7, false, 0},
      // A hit across the type word that reached the reserved words too: they are cleared.
      {"inline data with both reserved words hit",
       [](bool d, uint32_t t) { return WithReserved(InlineRecord(d, {}, t, 21, 22), true); }, 0x1310, true, 0x10},
      {"fork data with its reserved word hit",
       [](bool d, uint32_t t) { return WithReserved(ForkRecord(d, {}, t, 9000, 3, {40, 3}), false); }, 0x60, true,
       0x20},
      {"inline data whose size does not fill the record",
       [](bool d, uint32_t t) { return InlineRecord(d, {}, t, 19, 22); }, 0xD7, true, 0},
      {"inline data whose key claims a start block",
       [](bool d, uint32_t t) { return InlineRecord(d, {0, 20, 7}, t, 21, 22); }, 0xD7, true, 0},
      {"inline data under a key of a reserved file ID",
       [](bool d, uint32_t t) { return InlineRecord(d, {0, 11}, t, 21, 22); }, 0xD7, true, 0},
      {"inline data under a key whose length disagrees with its name",
       [](bool d, uint32_t t) { return InlineRecord(d, {20, 20, 0, u"com.example.a"}, t, 21, 22); }, 0xD7, true, 0},
      {"fork data without extents", [](bool d, uint32_t t) { return ForkRecord(d, {}, t, 9000, 3, {0, 0}); }, 0x60,
       true, 0},
      {"fork data larger than its blocks", [](bool d, uint32_t t) { return ForkRecord(d, {}, t, 90000, 3, {40, 3}); },
       0x60, true, 0},
      {"fork data past the end of the volume",
       [](bool d, uint32_t t) { return ForkRecord(d, {}, t, 9000, 3, {kVolumeBlocks - 1, 3}); }, 0x60, true, 0},
      // A 72-byte value reads as inline data just as well as this fork of 72 bytes does.
      {"fork data that reads as inline data too",
       [](bool d, uint32_t t) { return ForkRecord(d, {}, t, 72, 1, {40, 1}); }, 0x60, true, 0},
      // Extents starting at block 0 with 56 blocks read as a 56-byte inline value too.
      {"extents that read as inline data too",
       [](bool d, uint32_t t) { return ExtentsRecord(d, {0, 20, 0}, t, {0, 56}); }, 0x60, true, 0},
      {"empty extents", [](bool d, uint32_t t) { return ExtentsRecord(d, {0, 20, 9}, t, {0, 0}); }, 0x60, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes disk = c.make(true, c.damagedType);
    const uint32_t length = uint32_t(disk.b.size());
    SalvagedAttrRecord out;
    const bool recovered =
        SalvageAttrRecord(volume, disk.b.data(), c.lengthKnown ? length : 0, length, &scratch, &out);
    EXPECT_EQ(recovered, c.expected != 0) << c.what;
    if (!recovered || c.expected == 0) continue;
    EXPECT_EQ(out.type, c.expected) << c.what;
    // Flag value 2 marks a mended type word and stands alone here, because a record whose key
    // needs repair as well is dropped.
    EXPECT_EQ(out.repairFlags, 2) << c.what;
    // Everything but the type word comes out as it was written.
    std::vector<uint8_t> whole = out.key;
    whole.insert(whole.end(), out.data.begin(), out.data.end());
    // The expected bytes are the same record built in host order with the right type. WithReserved
    // leaves host-order records alone, so the reserved words hit on disk must come back as zero.
    EXPECT_EQ(whole, c.make(false, c.expected).b) << c.what;
    EXPECT_EQ(CheckAttrRecord(volume, whole.data(), uint32_t(whole.size()), nullptr, nullptr), kNoErr) << c.what;
  }
}

TEST(AttributeRecordRules, SalvageNeverReadsPastTheRoom) {
  const AttributeRuleVolume volume = AttrVolume();
  std::vector<uint8_t> scratch(8192);
  const Bytes disk = ForkRecord(true, {}, 0x20, 9000, 3, {40, 3});
  // The record is 40 + 88 = 128 bytes long. With the length given as unknown, the room is the one
  // bound the salvage has, and it must hold through the search for a fitting kind as well.
  for (uint32_t room = 0; room < disk.b.size(); ++room) {
    std::vector<uint8_t> bytes(disk.b.begin(), disk.b.begin() + room);
    SalvagedAttrRecord out;
    EXPECT_FALSE(SalvageAttrRecord(volume, bytes.data(), 0, room, &scratch, &out)) << room;
  }
  // Without scratch memory nothing is recovered.
  std::vector<uint8_t> none;
  // The same fork record, whole and with its length known, would otherwise be recovered, so the
  // refusal below comes from the empty scratch buffer alone.
  SalvagedAttrRecord out;
  EXPECT_FALSE(SalvageAttrRecord(volume, disk.b.data(), uint32_t(disk.b.size()), uint32_t(disk.b.size()), &none, &out));
}

}  // namespace
