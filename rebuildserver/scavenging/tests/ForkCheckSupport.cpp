// The images, resource forks and link records of the hard-link and resource-fork check tests.
#include "ForkCheckSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace forkchecktest {

ForkImage::ForkImage() : mPath(mDir / "forks.img") {
  bwtest::VolumeSpec spec;
  spec.sizeBytes = uint64_t(kTotalBlocks) * kBlockSize;
  spec.blockSize = kBlockSize;
  spec.name = "Forks";
  bwtest::MakeVolume(mPath, spec);
}

void ForkImage::PlaceFork(const std::string& bytes, uint8_t* forkData, uint64_t logicalSize) {
  const uint32_t blocks = std::max<uint32_t>(1, uint32_t((bytes.size() + kBlockSize - 1) / kBlockSize));
  if (mNextBlock + blocks >= kTotalBlocks - 1) throw std::runtime_error("the fork image is full");
  std::fstream image(mPath, std::ios::in | std::ios::out | std::ios::binary);
  image.seekp(std::streamoff(uint64_t(mNextBlock) * kBlockSize));
  std::string whole = bytes;
  whole.resize(size_t(blocks) * kBlockSize, '\0');
  image.write(whole.data(), std::streamsize(whole.size()));
  if (!image) throw std::runtime_error("cannot write the fork image");
  std::fill(forkData, forkData + hfsplusfork::kSize, uint8_t{0});
  StoreU64(forkData + hfsplusfork::kLogicalSize, logicalSize == ~uint64_t{0} ? bytes.size() : logicalSize);
  StoreU32(forkData + hfsplusfork::kTotalBlocks, blocks);
  StoreU32(forkData + hfsplusfork::kExtents, mNextBlock);
  StoreU32(forkData + hfsplusfork::kExtents + 4, blocks);
  mNextBlock += blocks;
}

uint64_t ForkImage::ForkOffset(const uint8_t* forkData) const {
  return uint64_t(LoadU32(forkData + hfsplusfork::kExtents)) * kBlockSize;
}

void DescribeImage(buildertest::TestVolume& volume) {
  StoreU32(volume.header.data() + vhdr::kBlockSize, kBlockSize);
  StoreU32(volume.header.data() + vhdr::kTotalBlocks, kTotalBlocks);
  StoreU32(volume.header.data() + vhdr::kFreeBlocks, kTotalBlocks);
  StoreU32(volume.header.data() + vhdr::kCreateDate, kVolumeCreateDate);
}

std::string ResourceFork(const std::vector<Resource>& resources) {
  std::vector<uint32_t> types;
  for (const Resource& r : resources)
    if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
  std::string data, typeList(2 + 8 * types.size(), '\0'), refs;
  auto* tl = reinterpret_cast<uint8_t*>(typeList.data());
  StoreBE16(tl, uint16_t(types.size() - 1));
  for (size_t t = 0; t < types.size(); ++t) {
    const size_t firstRef = refs.size();
    uint16_t count = 0;
    for (const Resource& r : resources) {
      if (r.type != types[t]) continue;
      std::string ref(12, '\0');
      auto* e = reinterpret_cast<uint8_t*>(ref.data());
      StoreBE16(e, uint16_t(r.id));
      StoreBE16(e + 2, 0xFFFF);
      StoreBE32(e + 4, uint32_t(data.size()));
      std::string length(4, '\0');
      StoreBE32(reinterpret_cast<uint8_t*>(length.data()), uint32_t(r.data.size()));
      data += length + r.data;
      refs += ref;
      ++count;
    }
    StoreBE32(tl + 2 + 8 * t, types[t]);
    StoreBE16(tl + 6 + 8 * t, uint16_t(count - 1));
    StoreBE16(tl + 8 + 8 * t, uint16_t(typeList.size() + firstRef));
  }
  std::string map(28, '\0');
  StoreBE16(reinterpret_cast<uint8_t*>(&map[24]), 28);
  StoreBE16(reinterpret_cast<uint8_t*>(&map[26]), uint16_t(28 + typeList.size() + refs.size()));
  map += typeList + refs;
  std::string fork(256, '\0');
  fork += data + map;
  const uint32_t header[4] = {256, uint32_t(256 + data.size()), uint32_t(data.size()), uint32_t(map.size())};
  for (size_t at : {size_t(0), size_t(256 + data.size())})
    for (int i = 0; i < 4; ++i) StoreBE32(reinterpret_cast<uint8_t*>(&fork[at + 4 * size_t(i)]), header[i]);
  return fork;
}

namespace {

std::vector<uint8_t> LinkRecord(uint32_t cnid, uint32_t inodeNumber, uint32_t createDate, bool chainFlag,
                                uint32_t type, uint32_t creator) {
  std::vector<uint8_t> r = buildertest::FileRecord(true, cnid);
  StoreU16(r.data() + hfspluscat::kFlags, chainFlag ? 0x20 : 0);
  StoreU32(r.data() + hfspluscat::kCreateDate, createDate);
  StoreU16(r.data() + hfspluscat::kFileMode, 0x8000 | 0644);
  StoreU32(r.data() + hfspluscat::kSpecial, inodeNumber);
  StoreU32(r.data() + hfspluscat::kUserInfo, type);
  StoreU32(r.data() + hfspluscat::kUserInfo + 4, creator);
  return r;
}

}  // namespace

std::vector<uint8_t> FileLinkRecord(uint32_t cnid, uint32_t inodeNumber, uint32_t createDate, bool chainFlag) {
  return LinkRecord(cnid, inodeNumber, createDate, chainFlag, FourCC("hlnk"), FourCC("hfs+"));
}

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
