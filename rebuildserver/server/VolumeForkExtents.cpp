// The geometry of a rebuilt header and the extent lists of its special files, their overflow
// records read from the rebuilt extents tree.
#include "VolumeForkExtents.h"

#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/ExtentKey.h"
#include "hfs/HFSKeys.h"

// Turns a rebuilt header into the full extent list of one of its special files. VolumeGeometryOf
// supplies the block size and the number of extents per record, HeaderForkExtents widens the
// fork's first record to the HFS Plus form, and CollectForkExtents continues from there through
// the extents tree. The header and the tree's data are read in host byte order. The geometry has
// to be valid before the other steps use it, since it decides both record layout and loop limits.
bool VolumeGeometryOf(const void* header, VolumeGeometry* g) {
  const uint8_t* h = static_cast<const uint8_t*>(header);
  uint16_t signature = LoadU16(h);
  if (signature == mdb::kHFSSignature) {
    *g = {LoadU32(h + mdb::kAlBlkSiz), LoadU16(h + mdb::kNmAlBlks), 3, false};
  } else if (signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature) {
    *g = {LoadU32(h + vhdr::kBlockSize), LoadU32(h + vhdr::kTotalBlocks), 8, true};
  } else {
    return false;
  }
  // The geometry is already filled in when the block size is refused, so only the result tells
  // whether it may be used. 1536 passes, 1000 does not.
  return g->blockSize >= 512 && g->blockSize % 512 == 0;
}

HFSPlusExtentRecord HeaderForkExtents(const void* header, bool isHFSPlus, size_t hfsPlusFork, size_t hfsRecord) {
  const uint8_t* h = static_cast<const uint8_t*>(header);
  HFSPlusExtentRecord record{};
  if (isHFSPlus) {
    for (size_t i = 0; i < 8; ++i)
      record[i] = {LoadU32(h + hfsPlusFork + hfsplusfork::kExtents + 8 * i),
                   LoadU32(h + hfsPlusFork + hfsplusfork::kExtents + 8 * i + 4)};
  } else {
    // HFS packs a start and a count of 16 bits each into 4 bytes. Entries 3 to 7 keep their zero
    // counts.
    for (size_t i = 0; i < 3; ++i) record[i] = {LoadU16(h + hfsRecord + 4 * i), LoadU16(h + hfsRecord + 4 * i + 2)};
  }
  return record;
}

uint64_t ExtentBlocks(const std::vector<HFSPlusExtentDescriptor>& extents) {
  uint64_t blocks = 0;
  for (const auto& e : extents) blocks += e.blockCount;
  return blocks;
}

StatusCode CollectForkExtents(BTreeAbstractClass* extentsTree, const VolumeGeometry& g,
                              const HFSPlusExtentRecord& first, uint32_t fileID, uint64_t byteLimit,
                              uint64_t blockLimit, bool notFoundFails, std::vector<HFSPlusExtentDescriptor>* extents) {
  extents->clear();
  uint64_t blocks = 0;
  // Adds a record's extents up to its first empty one; false when the record adds nothing.
  auto add = [&](const HFSPlusExtentRecord& record) {
    const uint64_t before = blocks;
    for (size_t i = 0; i < g.extentsAllowed && record[i].blockCount != 0; ++i) {
      extents->push_back(record[i]);
      blocks += record[i].blockCount;
    }
    return blocks != before;
  };
  // A nonzero blockLimit overrides byteLimit. With 4096-byte blocks and a byteLimit of 10000, two
  // blocks (8192) are too few and three (12288) end the walk.
  auto done = [&] {
    if (blockLimit != 0) return blocks >= blockLimit;
    return blocks * g.blockSize >= byteLimit;
  };
  add(first);
  // Each record adds at least one block, so the walk ends within the volume's blocks.
  for (uint64_t records = 0; !done() && records <= g.totalBlocks && extentsTree; ++records) {
    uint8_t key[12] = {};
    uint8_t data[64] = {};
    // The key's start block has 16 bits on HFS and 32 on HFS Plus; a larger count would be cut
    // short and find the wrong record.
    if (blocks > (g.isHFSPlus ? uint64_t(UINT32_MAX) : uint64_t(0xFFFF))) break;
    // Overflow records are keyed by the fork block they begin at, which is the count so far: after
    // extents of 10 and 5 blocks the key asks for 15.
    hfskey::MakeExtentKey(g.isHFSPlus, hfskey::kDataForkType, fileID, uint32_t(blocks), key);
    StatusCode status = extentsTree->SearchRecord(key, 0, nullptr, data, sizeof data, nullptr, nullptr, nullptr);
    if (status == kBTRecordNotFoundErr && !notFoundFails) break;
    if (status != kNoErr) return status;
    HFSPlusExtentRecord record{};
    if (g.isHFSPlus) {
      for (size_t i = 0; i < 8; ++i) record[i] = {LoadU32(data + 8 * i), LoadU32(data + 8 * i + 4)};
    } else {
      for (size_t i = 0; i < 3; ++i) record[i] = {LoadU16(data + 4 * i), LoadU16(data + 4 * i + 2)};
    }
    // A record that adds nothing would leave the next key unchanged and repeat the same search.
    if (!add(record)) break;
  }
  return kNoErr;
}
