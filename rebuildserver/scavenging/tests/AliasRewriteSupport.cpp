// The build on a device for the alias rewrite tests, and the in-place write-back that stands in
// for the replacement step.
#include "AliasRewriteSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "BuilderTestSupport.h"
#include "DirectoryScavengerClass.h"
#include "LoopDevice.h"
#include "core/ByteOrder.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "io/DiskDevice.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeTrees.h"

namespace aliastest {
namespace {

// The node file of a tree in memory, node after node, its node count first raised to fill
// the fork of forkBytes bytes (the nodes added are free and not stored: they read as zeros).
std::vector<uint8_t> TreeBytes(RAMBTreeClass& tree, uint64_t forkBytes) {
  EXPECT_EQ(tree.ExtendNodes(uint32_t(forkBytes / tree.GetNodeSize())), kNoErr);
  // The flush comes before the storage is read, so that the bytes copied below include what the
  // tree still held back.
  EXPECT_EQ(tree.Flush(), kNoErr);
  std::vector<uint8_t> bytes;
  const uint64_t total = uint64_t(tree.GetTotalNodes()) * tree.GetNodeSize();
  // The storage may come in several contiguous pieces, and the bytes gathered so far double as the
  // offset of the next one. A null or empty piece ends the copy early; WriteFork then fills the
  // remainder with zeros.
  while (bytes.size() < total) {
    uint64_t contiguous = 0;
    const uint8_t* at = tree.GetStorageAt(bytes.size(), &contiguous);
    if (!at || contiguous == 0) break;
    bytes.insert(bytes.end(), at, at + std::min<uint64_t>(contiguous, total - bytes.size()));
  }
  return bytes;
}

uint64_t ForkBytes(const uint8_t* header, size_t forkOffset) {
  return LoadHFSPlusForkData(header + forkOffset).logicalSize;
}

// Writes bytes (zero-filled to the end) over the fork the header describes at forkOffset.
void WriteFork(DiskDevice& device, const uint8_t* header, size_t forkOffset, const std::vector<uint8_t>& bytes) {
  // The extents in the header are the ones written here, so their block counts must add up to the
  // whole fork. Blocks held in overflow records would be missed.
  const HFSPlusForkData fork = LoadHFSPlusForkData(header + forkOffset);
  ASSERT_EQ(SumExtentBlocks(fork.extents), fork.totalBlocks) << "a fork with overflow records at " << forkOffset;
  const uint32_t blockSize = LoadU32(header + vhdr::kBlockSize);
  // Sectors per allocation block, 8 for 4096-byte blocks on 512-byte sectors. The start blocks are
  // multiplied by it with no base added, so the volume has to begin at the device's first sector.
  const uint64_t perBlock = blockSize / kDiskSectorSize;
  ASSERT_LE(bytes.size(), uint64_t(fork.totalBlocks) * blockSize);
  uint64_t done = 0;
  for (const HFSPlusExtentDescriptor& e : fork.extents) {
    if (e.blockCount == 0) break;
    // Whole extents are written, so old contents past the end of bytes turn to zeros. With 10000
    // bytes and two extents of two 4096-byte blocks, the first piece takes 8192 bytes, and the
    // second takes 1808 and leaves 6384 zeros.
    std::vector<uint8_t> piece(size_t(e.blockCount) * blockSize, 0);
    // Once the bytes run out, done can exceed their size, and the unsigned subtraction below would
    // wrap without this test.
    if (done < bytes.size())
      std::memcpy(piece.data(), bytes.data() + done, std::min<uint64_t>(piece.size(), bytes.size() - done));
    ASSERT_EQ(device.WriteSectors(piece.data(), e.startBlock * perBlock, e.blockCount * perBlock, nullptr, false),
              kNoErr);
    done += piece.size();
  }
}

}  // namespace

StatusCode BuildOnDevice(DirectoryBuilderClass& builder, VolumeHandle& volume, Scavenged* scavenged) {
  uint64_t primarySector = 0;
  // EXPECT is used throughout because ASSERT needs a function returning void; a failed scavenging
  // therefore has to be returned explicitly further down.
  EXPECT_EQ(ReadVolumeHeaderAndLocations(volume.Device(), &scavenged->header, nullptr, &primarySector, nullptr),
            kNoErr);
  buildertest::ManualClockScope clock;
  buildertest::QuietProgress progress;
  buildertest::RecordingSink sink;
  DirectoryScavengerClass stage;
  int32_t privateCode = 0;
  const StatusCode scavengedStatus =
      stage.ScavengeDirectory(false, volume, &scavenged->header, primarySector - kPrimaryHeaderSector,
                              1 << 20, &scavenged->results, &privateCode, true, false);
  EXPECT_EQ(scavengedStatus, kNoErr);
  if (scavengedStatus != kNoErr) return scavengedStatus;
  // Either list may be null. Those present are sorted by the scavenger's own comparison before the
  // builder gets them.
  for (QFList* list : {scavenged->results.mCatalogFolderRecords, scavenged->results.mSalvagedCatalogFolderRecords})
    if (list) {
      EXPECT_EQ(list->Sort(DirectoryScavengerClass::CompareFolderEntries), kNoErr);
    }
  const uint64_t sectors = volume.SectorCount();
  uint8_t pascalName[256] = {};
  uint16_t unicodeName[kUnicodeNameUnits] = {};
  // The first element of both names holds the length, and sizeof counts the closing zero, hence
  // the minus one. A four-letter name has sizeof 5, stores 4 and fills elements 1 to 4. Widening
  // char by char suits ASCII names.
  pascalName[0] = uint8_t(sizeof bwtest::kLinkedVolumeName - 1);
  unicodeName[0] = uint16_t(sizeof bwtest::kLinkedVolumeName - 1);
  for (size_t i = 0; i + 1 < sizeof bwtest::kLinkedVolumeName; ++i) {
    pascalName[i + 1] = uint8_t(bwtest::kLinkedVolumeName[i]);
    unicodeName[i + 1] = uint16_t(bwtest::kLinkedVolumeName[i]);
  }
  BuildOptions options;
  options.pascalVolumeName = pascalName;
  options.unicodeVolumeName = unicodeName;
  options.volume = &volume;
  options.volumeSectors = sectors;
  return builder.BuildDirectory(scavenged->header.bytes, &scavenged->results, options);
}

void WriteBackInPlace(DirectoryBuilderClass& builder, const std::string& device) {
  // This header is the rebuilt one in the builder's memory. Its fork data decides where the trees
  // and the bitmap go, not the header now on the disk.
  const auto* h = static_cast<const uint8_t*>(builder.StateForTests().mVolumeHeaderPtr);
  ASSERT_NE(h, nullptr);
  DiskDevice disk(device.c_str());
  // TreeBytes copies nodes as they lie in memory and swaps nothing, so they must already be in
  // disk byte order.
  for (RAMBTreeClass* tree : {&builder.StateForTests().mFinalCatalogTree, &builder.StateForTests().mFinalExtentsTree})
    ASSERT_EQ(tree->GetNodeByteOrder(), kNodeByteOrderDisk);
  ASSERT_NO_FATAL_FAILURE(WriteFork(disk, h, vhdr::kCatalogFile, TreeBytes(builder.StateForTests().mFinalCatalogTree, ForkBytes(h, vhdr::kCatalogFile))));
  ASSERT_NO_FATAL_FAILURE(WriteFork(disk, h, vhdr::kExtentsFile, TreeBytes(builder.StateForTests().mFinalExtentsTree, ForkBytes(h, vhdr::kExtentsFile))));
  // An attributes tree is optional: it is written when the builder has one and the header gives
  // its fork at least one block.
  if (builder.StateForTests().mHasAttributesTree && LoadU32(h + vhdr::kAttributesFile + hfsplusfork::kTotalBlocks) != 0) {
    ASSERT_EQ(builder.StateForTests().mFinalAttributesTree.GetNodeByteOrder(), kNodeByteOrderDisk);
    ASSERT_NO_FATAL_FAILURE(WriteFork(disk, h, vhdr::kAttributesFile, TreeBytes(builder.StateForTests().mFinalAttributesTree, ForkBytes(h, vhdr::kAttributesFile))));
  }
  const GrowableBuffer* bitmap = builder.AllocationBitmap();
  ASSERT_NE(bitmap, nullptr);
  // One bit per block, rounded up to whole bytes: 1001 blocks need 126. The bitmap in memory may
  // be longer, so the copy is cut to this size and WriteFork zeroes the rest of the allocation
  // file.
  const uint64_t bitmapBytes = (uint64_t(LoadU32(h + vhdr::kTotalBlocks)) + 7) / 8;
  ASSERT_GE(bitmap->Size(), bitmapBytes);
  ASSERT_NO_FATAL_FAILURE(
      WriteFork(disk, h, vhdr::kAllocationFile, std::vector<uint8_t>(bitmap->Data(), bitmap->Data() + bitmapBytes)));

  // The attribute bits are changed in a copy, which leaves the builder's own header as it was.
  // 0x0100 is the HFS Plus bit for a clean unmount.
  VolumeInfoBlock header{};
  std::memcpy(header.bytes, h, sizeof header.bytes);
  StoreU32(header.bytes + vhdr::kAttributes, (LoadU32(header.bytes + vhdr::kAttributes) & ~0x4800u) | 0x0100u);
  VolumeInfoBlock current{};
  uint64_t primary = 0, alternate = 0;
  // The header on the disk is read just to find where the primary and alternate copies lie; its
  // contents are not reused. Both are written last, after the trees and bitmap they describe.
  ASSERT_EQ(ReadVolumeHeaderAndLocations(device.c_str(), &current, nullptr, &primary, &alternate), kNoErr);
  ASSERT_EQ(WritePrimaryHeaderFor(primary, device.c_str(), &header, nullptr), kNoErr);
  ASSERT_EQ(WriteAlternateHeaderFor(alternate, device.c_str(), &header, nullptr), kNoErr);
}

}  // namespace aliastest
