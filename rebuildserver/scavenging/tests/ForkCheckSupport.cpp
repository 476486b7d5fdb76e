// The images, resource forks and link records of the hard-link and resource-fork check tests.
#include "ForkCheckSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "ResourceForks.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace forkchecktest {

// mPath is built from mDir, so mDir must stay declared before it in the class.
ForkImage::ForkImage() : mPath(mDir / "forks.img") {
  bwtest::VolumeSpec spec;
  spec.sizeBytes = uint64_t(kTotalBlocks) * kBlockSize;
  spec.blockSize = kBlockSize;
  spec.name = "Forks";
  bwtest::MakeVolume(mPath, spec);
}

void ForkImage::PlaceFork(const std::string& bytes, uint8_t* forkData, uint64_t logicalSize) {
  // Rounds up to whole blocks, with at least one: 5000 bytes take 2 blocks, and an empty fork
  // still takes 1.
  const uint32_t blocks = std::max<uint32_t>(1, uint32_t((bytes.size() + kBlockSize - 1) / kBlockSize));
  // Keeps clear of the volume's end, where HFS Plus has its alternate header. Starting at block
  // 1024, there is room for 1022 blocks in all.
  if (mNextBlock + blocks >= kTotalBlocks - 1) throw std::runtime_error("the fork image is full");
  // Opening for reading as well as writing keeps the existing image; output mode alone would
  // truncate it.
  std::fstream image(mPath, std::ios::in | std::ios::out | std::ios::binary);
  image.seekp(std::streamoff(uint64_t(mNextBlock) * kBlockSize));
  std::string whole = bytes;
  whole.resize(size_t(blocks) * kBlockSize, '\0');
  image.write(whole.data(), std::streamsize(whole.size()));
  if (!image) throw std::runtime_error("cannot write the fork image");
  std::fill(forkData, forkData + hfsplusfork::kSize, uint8_t{0});
  // Passing another logicalSize makes a fork whose size disagrees with its bytes; the block count
  // still follows the bytes.
  StoreU64(forkData + hfsplusfork::kLogicalSize, logicalSize == ~uint64_t{0} ? bytes.size() : logicalSize);
  StoreU32(forkData + hfsplusfork::kTotalBlocks, blocks);
  // The fork is one extent, and the other seven stay zero from the fill above.
  StoreU32(forkData + hfsplusfork::kExtents, mNextBlock);
  StoreU32(forkData + hfsplusfork::kExtents + 4, blocks);
  mNextBlock += blocks;
}

uint64_t ForkImage::ForkOffset(const uint8_t* forkData) const {
  // The first extent is enough because PlaceFork never splits a fork. Block 1024 gives byte
  // 4194304.
  return uint64_t(LoadU32(forkData + hfsplusfork::kExtents)) * kBlockSize;
}

// Block size and count must match the image, or the block numbers PlaceFork hands out would mean
// other places to the builder.
void DescribeImage(buildertest::TestVolume& volume) {
  StoreU32(volume.header.data() + vhdr::kBlockSize, kBlockSize);
  StoreU32(volume.header.data() + vhdr::kTotalBlocks, kTotalBlocks);
  StoreU32(volume.header.data() + vhdr::kFreeBlocks, kTotalBlocks);
  StoreU32(volume.header.data() + vhdr::kCreateDate, kVolumeCreateDate);
}

std::string ResourceFork(const std::vector<Resource>& resources) {
  std::vector<bwtest::Resource> unnamed;
  // Each resource is given an empty name.
  for (const Resource& r : resources) unnamed.push_back({r.type, r.id, r.data, ""});
  return bwtest::BuildResourceFork(unnamed).bytes;
}

namespace {

std::vector<uint8_t> LinkRecord(uint32_t cnid, uint32_t inodeNumber, uint32_t createDate, bool chainFlag,
                                uint32_t type, uint32_t creator) {
  std::vector<uint8_t> r = buildertest::FileRecord(true, cnid);
  StoreU16(r.data() + hfspluscat::kFlags, chainFlag ? 0x20 : 0);
  StoreU32(r.data() + hfspluscat::kCreateDate, createDate);
  StoreU16(r.data() + hfspluscat::kFileMode, 0x8000 | 0644);
  // The same field serves two purposes: a link stores its inode number here, while FileInodeRecord
  // stores the link count.
  StoreU32(r.data() + hfspluscat::kSpecial, inodeNumber);
  StoreU32(r.data() + hfspluscat::kUserInfo, type);
  StoreU32(r.data() + hfspluscat::kUserInfo + 4, creator);
  return r;
}

}  // namespace

std::vector<uint8_t> FileLinkRecord(uint32_t cnid, uint32_t inodeNumber, uint32_t createDate, bool chainFlag) {
  // This type and creator pair is what marks a file record as a file hard link.
  return LinkRecord(cnid, inodeNumber, createDate, chainFlag, FourCC("hlnk"), FourCC("hfs+"));
}

// A directory hard link is also a file record, not a folder record; only its type and creator
// differ from a file link's.
std::vector<uint8_t> DirLinkRecord(uint32_t cnid, uint32_t inodeNumber, uint32_t createDate, bool chainFlag) {
  return LinkRecord(cnid, inodeNumber, createDate, chainFlag, FourCC("fdrp"), FourCC("MACS"));
}

std::vector<uint8_t> FileInodeRecord(uint32_t cnid, uint32_t linkCount) {
  std::vector<uint8_t> r = buildertest::FileRecord(true, cnid);
  StoreU16(r.data() + hfspluscat::kFlags, 0x20);
  StoreU16(r.data() + hfspluscat::kFileMode, 0x8000 | 0644);
  StoreU32(r.data() + hfspluscat::kSpecial, linkCount);
  return r;
}

}  // namespace forkchecktest
