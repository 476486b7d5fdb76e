// Test-only volumes with crafted contents and damaged copies.
#include "CraftedVolumes.h"

#include <cstring>
#include <stdexcept>

#include "hfs/BitmapBits.h"
#include "core/ByteOrder.h"
#include "volume/CatalogLookup.h"
#include "io/DiskDevice.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSSwap.h"
#include "volume/SpecialFileIO.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "volume/VolumeBitmapRepair.h"
#include "hfs/VolumeSignatures.h"

namespace bwtest {

namespace {

// Turns a library status into an exception, so that the helpers below stop at the first failing
// step and name it in the message.
void Check(StatusCode err, const std::string& what) {
  if (err != kNoErr) throw std::runtime_error(what + " failed with status " + std::to_string(err));
}

}  // namespace

// Opens from the bottom up: the loop device if one is wanted, then the volume, then its trees.
// readOnly goes to the loop device's options only. A failing step throws, and the destructor body
// does not run then; the members already built clean up after themselves.
OpenedVolume::OpenedVolume(const std::string& image, bool readOnly, VolumeKindWanted kind, OpenThrough through) {
  if (through == OpenThrough::LoopDevice) {
    LoopOptions options;
    options.readOnly = readOnly;
    mLoop = std::make_unique<LoopDevice>(image, options);
    mDevice = mLoop->Name();
    Check(mVolume.OpenDevice(mDevice.c_str()), "opening the loop device");
  } else {
    Check(mVolume.OpenImage(image.c_str()), "opening the image");
  }
  Check(mTrees->Open(mVolume.Device(), kind), "opening the volume's trees");
}

const std::string& OpenedVolume::Device() const {
  // Close releases the loop device, so this throws after Close as well.
  if (!mLoop) throw std::logic_error("the volume was opened through its image file, not a loop device");
  return mDevice;
}

OpenedVolume::~OpenedVolume() { Close(); }

BTreeAbstractClass* OpenedVolume::Attributes() {
  // The attributes tree is opened at the first call and kept. The volume owns it, so the pointer
  // is good only until Close. A volume without an attributes file gives nullptr, which callers
  // must expect.
  if (!mAttributesTree) {
    if (!HasAttributesFile(mTrees->Header())) return nullptr;
    mAttributesFile = std::make_unique<DiskFileIOClass>();
    mAttributesTree = std::make_unique<DiskFileBTreeClass>();
    Check(OpenAttributesFileIO(mTrees->Header(), mTrees->EmbeddedOffset(), mVolume.Device(), mTrees->Extents(),
                               mAttributesFile.get()),
          "opening the attributes file");
    Check(OpenSpecialFileTree(mAttributesFile.get(), mAttributesTree.get(), hfsid::kAttributesFileID, true),
          "opening the attributes tree");
  }
  return mAttributesTree.get();
}

// Closes from the top down, because each layer works through the one below it: the attributes tree
// before its file, the trees before the volume, the volume before the loop device. Close may be
// called by hand and runs again from the destructor.
void OpenedVolume::Close() {
  if (mAttributesTree) mAttributesTree->Close();
  mAttributesTree.reset();
  mAttributesFile.reset();
  mTrees->Close();
  // A fresh object replaces the closed trees, so mTrees always holds something for a second Close.
  // Pointers obtained from the old trees, such as the header, end here.
  mTrees.emplace();
  mVolume.Close();
  mLoop.reset();
}

VolumeInfoBlock ImageHeader(const std::string& image, uint64_t volumeSector) {
  const std::string contents = ReadFileBytes(image);
  // The header sits two sectors into the volume: byte 1024 for a volume that starts the image,
  // byte 8 * 512 + 1024 = 5120 for one at sector 8.
  const uint64_t at = (volumeSector + 2) * 512;
  if (contents.size() < at + 512) throw std::runtime_error("image too short for a header");
  VolumeInfoBlock block{};
  std::memcpy(block.bytes, contents.data() + at, 512);
  // The signature is read as big-endian from the raw bytes because it decides which swap applies.
  // The returned block is in host order.
  const uint16_t signature = LoadBE16(block.bytes);
  if (signature == kSignatureHFS) {
    SwapMasterDirectoryBlock(block.bytes, kSwapDiskToHost);
  } else if (IsHFSPlusFamilySignature(signature)) {
    SwapVolumeHeader(block.bytes, kSwapDiskToHost);
  } else {
    throw std::runtime_error("no volume header");
  }
  return block;
}

void WriteImageHeader(const std::string& image, const VolumeInfoBlock& header, uint64_t volumeSector) {
  // The swap is done on a copy; header stays in host order, and its fields are still read from it
  // below.
  VolumeInfoBlock disk = header;
  const uint16_t signature = VolumeInfoSignature(header);
  std::string contents = ReadFileBytes(image);
  uint64_t alternate = 0;
  if (signature == kSignatureHFS) {
    SwapMasterDirectoryBlock(disk.bytes, kSwapHostToDisk);
    // The HFS alternate is placed 1024 bytes before the end of the image, whatever volumeSector
    // is.
    alternate = contents.size() - 1024;
  } else {
    SwapVolumeHeader(disk.bytes, kSwapHostToDisk);
    // For HFS Plus the end of the volume comes from its block count: 2560 blocks of 4096 bytes end
    // at 10485760, so the alternate lies at 10484736 past the volume's start. The cast keeps the
    // product from wrapping at 4 GiB.
    alternate = volumeSector * 512 + uint64_t(LoadU32(header.bytes + vhdr::kTotalBlocks)) *
                                         LoadU32(header.bytes + vhdr::kBlockSize) - 1024;
  }
  const uint64_t primary = (volumeSector + 2) * 512;
  if (alternate + 512 > contents.size()) throw std::runtime_error("alternate header past the image");
  std::memcpy(&contents[primary], disk.bytes, 512);
  std::memcpy(&contents[alternate], disk.bytes, 512);
  WriteFileBytes(image, contents);
}

namespace {

// Byte offsets in the image of the bitmap's pieces, in order.
std::vector<std::pair<uint64_t, uint64_t>> BitmapPieces(const VolumeInfoBlock& h, uint64_t volumeSector) {
  VolumeGeometry g;
  Check(GetVolumeGeometry(&h, &g), "the geometry");
  // One bit per block makes 4096 blocks per sector, rounded up to whole sectors: 10000 blocks need
  // 3 sectors, 1536 bytes.
  uint64_t bytes = (uint64_t(g.totalBlocks) + 4095) / 4096 * 512;
  const uint64_t volume = volumeSector * 512;
  // An HFS bitmap is one piece, taken to start at the volume's sector 3; on HFS Plus it is a file
  // with extents of its own.
  if (!g.isHFSPlus) return {{volume + 3 * 512, bytes}};
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  for (const HFSPlusExtentDescriptor& e : LoadHFSPlusForkData(h.bytes + vhdr::kAllocationFile).extents) {
    // The allocation file may be larger than the bitmap, so the last piece is trimmed: 1536 bytes
    // in an extent of one 4096-byte block give a piece of 1536. The loop ends at an empty extent
    // or once no bytes remain.
    const uint64_t length = std::min<uint64_t>(bytes, uint64_t(e.blockCount) * g.blockSize);
    if (length == 0) break;
    pieces.push_back({volume + uint64_t(e.startBlock) * g.blockSize, length});
    bytes -= length;
  }
  return pieces;
}

}  // namespace

std::string ImageBitmap(const std::string& image, uint64_t volumeSector) {
  const std::string contents = ReadFileBytes(image);
  // Joining the pieces in order makes the bits run on by block number, however the allocation file
  // is split up.
  std::string out;
  for (const auto& [offset, length] : BitmapPieces(ImageHeader(image, volumeSector), volumeSector))
    out += contents.substr(offset, length);
  return out;
}

void WriteImageBitmap(const std::string& image, const std::string& bitmap, uint64_t volumeSector) {
  std::string contents = ReadFileBytes(image);
  uint64_t done = 0;
  for (const auto& [offset, length] : BitmapPieces(ImageHeader(image, volumeSector), volumeSector)) {
    // bitmap must be as long as what ImageBitmap returns for this image. A shorter piece would
    // make replace shrink the contents and shift everything behind it.
    contents.replace(offset, length, bitmap.substr(done, length));
    done += length;
  }
  WriteFileBytes(image, contents);
}

namespace {

// The allocation bitmap read through the library from the device.
std::vector<uint8_t> ReadBitmap(OpenedVolume& volume, uint32_t totalBlocks) {
  DiskFileIOClass file;
  Check(OpenAllocationFileIO(volume.Trees().Header(), volume.Trees().EmbeddedOffset(), volume.Volume().Device(),
                             volume.Trees().Extents(), &file),
        "opening the allocation file");
  const uint64_t sectors = (uint64_t(totalBlocks) + 4095) / 4096;
  // The buffer holds whole sectors, so it can have bits past the last block; AllocateRuns checks
  // totalBlocks for that reason.
  std::vector<uint8_t> bitmap(sectors * 512);
  Check(file.ReadSectors(bitmap.data(), nullptr, 0, sectors, false), "reading the bitmap");
  return bitmap;
}

// Free blocks in runs of at most maxRun, each followed by a free block left free.
std::vector<BlockRun> AllocateRuns(const std::vector<uint8_t>& bitmap, uint32_t totalBlocks, uint32_t blocks,
                                   uint32_t maxRun) {
  std::vector<BlockRun> runs;
  uint32_t block = 0;
  while (blocks > 0) {
    while (block < totalBlocks && TestBit(bitmap.data(), block)) ++block;
    // The search only moves forward, so reaching the end means the remaining blocks cannot be
    // placed. A maxRun of 0 takes no block at all and ends here too.
    if (block >= totalBlocks) throw std::runtime_error("no room for the fork");
    BlockRun run{block, 0};
    // With everything free from block 10, 5 blocks and a maxRun of 2 give {10, 2}, {13, 2} and
    // {16, 1}.
    while (run.count < maxRun && run.count < blocks && block < totalBlocks && !TestBit(bitmap.data(), block)) {
      ++run.count;
      ++block;
    }
    blocks -= run.count;
    runs.push_back(run);
    // Without the gap the next run would touch this one, and the fork would not really be
    // fragmented.
    ++block;  // a gap
  }
  return runs;
}

// Builds a key in host order, as the tree's methods take it here. The length field does not count
// its own two bytes, and the pad byte stays zero from the vector's initialization.
std::vector<uint8_t> ExtentKey(uint8_t forkType, uint32_t fileID, uint32_t startBlock) {
  std::vector<uint8_t> key(hfskey::kPlusExtKeySize);
  StoreU16(&key[hfskey::kPlusExtKeyLength], hfskey::kPlusExtKeyLengthValue);
  key[hfskey::kPlusExtForkType] = forkType;
  StoreU32(&key[hfskey::kPlusExtFileID], fileID);
  StoreU32(&key[hfskey::kPlusExtStartBlock], startBlock);
  return key;
}

}  // namespace

std::vector<BlockRun> ReplaceFork(const std::string& image, uint32_t cnid, uint8_t forkType, const std::string& bytes,
                                  uint32_t maxExtentBlocks) {
  std::vector<BlockRun> runs;
  {
    // The inner scope ends the volume's life before the function returns. Inside it the order
    // matters: the old overflow records go first, then the new bytes, the file record, the new
    // overflow records, the bitmap and last the headers.
    OpenedVolume volume(image, false, VolumeKindWanted::Any, OpenThrough::LoopDevice);
    if (!volume.IsHFSPlus()) throw std::runtime_error("ReplaceFork works on HFS Plus");
    VolumeGeometry g;
    Check(GetVolumeGeometry(volume.Trees().Header(), &g), "the geometry");
    BTreeAbstractClass* catalog = volume.Trees().Catalog();
    BTreeAbstractClass* extents = volume.Trees().Extents();
    alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
    alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
    // key receives the key of the file's record, which ReplaceRecord needs further down.
    Check(GetCatalogRecordByID(catalog, true, cnid, key, record, 0), "finding the file");
    const size_t forkOffset = forkType == 0 ? hfspluscat::kDataFork : hfspluscat::kResourceFork;
    HFSPlusForkData fork = LoadHFSPlusForkData(record + forkOffset);

    // The old fork's overflow records go.
    for (uint64_t start = SumExtentBlocks(fork.extents); start < fork.totalBlocks;) {
      alignas(4) uint8_t old[hfsplusext::kRecordSize];
      // An overflow record is keyed by the number of fork blocks before it. With 20 blocks in the
      // file record the first key has start 20; if that record holds 16 blocks, the next has 36. A
      // missing record ends the loop without an error.
      const std::vector<uint8_t> oldKey = ExtentKey(forkType, cnid, uint32_t(start));
      if (extents->SearchRecord(oldKey.data(), 0, nullptr, old, sizeof old, nullptr, nullptr, nullptr) != kNoErr) break;
      Check(extents->DeleteRecord(oldKey.data()), "deleting an old overflow record");
      start += SumExtentBlocks(LoadHFSPlusExtentRecord(old));
    }

    // Rounds up to whole blocks: 10000 bytes in 4096-byte blocks take 3. An empty fork takes none
    // and gets no runs.
    const uint32_t blocks = uint32_t((bytes.size() + g.blockSize - 1) / g.blockSize);
    // This bitmap still marks the old fork's blocks as used, so the new runs do not overlap them.
    const std::vector<uint8_t> bitmap = ReadBitmap(volume, g.totalBlocks);
    runs = blocks > 0 ? AllocateRuns(bitmap, g.totalBlocks, blocks, maxExtentBlocks) : std::vector<BlockRun>{};

    // The bytes, zero-filled to whole blocks, written through the device.
    DiskDevice device(volume.Volume().Device());
    uint64_t written = 0;
    for (const BlockRun& run : runs) {
      std::string chunk = bytes.substr(std::min<uint64_t>(written, bytes.size()), uint64_t(run.count) * g.blockSize);
      // Only the last run can fall short of its blocks: 10000 bytes in one run of 3 blocks are
      // followed by 2288 zero bytes.
      chunk.resize(uint64_t(run.count) * g.blockSize, '\0');
      // Positions are in sectors: a block number is scaled by the sectors per block and added to
      // the volume's own start on the device.
      Check(device.WriteSectors(chunk.data(), volume.Trees().EmbeddedOffset() + uint64_t(run.start) * g.SectorsPerBlock(),
                                uint64_t(run.count) * g.SectorsPerBlock(), nullptr, false),
            "writing the fork's bytes");
      written += chunk.size();
    }

    // The record's fork data and the overflow records past the eighth extent.
    fork.logicalSize = bytes.size();
    fork.totalBlocks = blocks;
    // Cleared first, or a fork with fewer runs than before would keep old extents behind its new
    // ones.
    ClearExtentRecord(fork.extents);
    for (size_t i = 0; i < runs.size() && i < 8; ++i) fork.extents[i] = {runs[i].start, runs[i].count};
    StoreHFSPlusForkData(record + forkOffset, fork);
    Check(catalog->ReplaceRecord(key, 0, record, hfspluscat::kFileRecordSize, nullptr), "replacing the file record");
    // The first overflow key starts where the record's eight extents end. With 20 runs of 2 blocks
    // the record covers 16, and two overflow records follow: start 16 with 8 runs and start 32
    // with 4.
    uint32_t startBlock = SumExtentBlocks(fork.extents);
    for (size_t i = 8; i < runs.size(); i += 8) {
      // Zeroed at the start, so the unused descriptors of the last record are empty and end its
      // list.
      HFSPlusExtentRecord more{};
      for (size_t j = 0; j < 8 && i + j < runs.size(); ++j) more[j] = {runs[i + j].start, runs[i + j].count};
      alignas(4) uint8_t data[hfsplusext::kRecordSize];
      StoreHFSPlusExtentRecord(data, more);
      const std::vector<uint8_t> moreKey = ExtentKey(forkType, cnid, startBlock);
      Check(extents->InsertRecord(moreKey.data(), data, sizeof data, nullptr), "inserting an overflow record");
      startBlock += uint32_t(SumExtentBlocks(more));
    }

    // A bitmap of nothing, then every block in use marked again.
    DiskFileIOClass allocation;
    Check(OpenAllocationFileIO(volume.Trees().Header(), volume.Trees().EmbeddedOffset(), volume.Volume().Device(),
                               extents, &allocation),
          "opening the allocation file");
    // The old fork's blocks are not freed one by one. They lose their bits here and do not get
    // them back, since no record names them any more.
    std::vector<uint8_t> empty(bitmap.size(), 0);
    Check(allocation.WriteSectors(empty.data(), nullptr, 0, empty.size() / 512, false), "clearing the bitmap");
    allocation.Close();
    volume.Trees().Close();
    // A copy, because volume.Close() below destroys the trees that hold the original. base is
    // taken before that call for the same reason.
    VolumeInfoBlock header = *volume.Trees().Header();
    bool changed = false, freeChanged = false;
    Check(RepairVolumeBitmap(&header, volume.Trees().EmbeddedOffset(), volume.Volume().Device(), &changed, &freeChanged,
                             0),
          "rebuilding the bitmap");
    const uint64_t base = volume.Trees().EmbeddedOffset();
    // WriteImageHeader reads and rewrites the whole image file, so the volume and its loop device
    // must be closed first. It puts the header, as the rebuild left it, into both the primary and
    // the alternate place.
    volume.Close();
    WriteImageHeader(image, header, base);
  }
  return runs;
}

void EditTreeFile(const std::string& image, TreeKind kind,
                  const std::function<bool(std::string& file, const BTreeHeader& header)>& edit) {
  const std::string contents = ReadFileBytes(image);
  const VolumeLayout layout = ReadVolumeLayout(contents);
  const SpecialFile& special = kind == TreeKind::Catalog   ? layout.catalogFile
                               : kind == TreeKind::Extents ? layout.extentsFile
                                                           : layout.attributesFile;
  // edit gets the tree's file as one string in disk byte order, nodes in sequence. The header is
  // parsed before the edit and does not follow changes to it. The image is written only if edit
  // returns true.
  std::string file = ReadSpecialFile(contents, layout, special);
  const BTreeHeader header = ParseBTreeHeader(file);
  if (edit(file, header)) WriteSpecialFile(image, layout, special, file);
}

bool EditLeafRecord(const std::string& image, TreeKind kind, const std::function<bool(uint8_t* record, size_t size)>& edit) {
  bool edited = false;
  EditTreeFile(image, kind, [&](std::string& file, const BTreeHeader& header) {
    uint32_t node = header.firstLeafNode;
    // Follows the chain of leaf nodes until a call of edit returns true. Node 0 ends the chain,
    // and the limit of totalNodes steps ends one that runs in a circle.
    for (uint32_t steps = 0; node != 0 && steps < header.totalNodes && !edited; ++steps) {
      auto* n = reinterpret_cast<uint8_t*>(&file[uint64_t(node) * header.nodeSize]);
      const uint16_t count = LoadBE16(n + btnode::kNumRecords);
      for (uint16_t i = 0; i < count && !edited; ++i) {
        // Record offsets are stored backwards from the node's end. With 8192-byte nodes, record 0
        // starts at the offset stored at 8190 and ends at the one stored at 8188. The last
        // record's end is the offset of the free space, so every record has a following entry.
        const uint16_t start = LoadBE16(n + header.nodeSize - 2 * (i + 1));
        const uint16_t end = LoadBE16(n + header.nodeSize - 2 * (i + 2));
        // edit works directly on the copy of the file. Changes made by a call that returns false
        // stay in that copy and reach the image if a later call returns true.
        edited = edit(n + start, size_t(end - start));
      }
      node = LoadBE32(n + btnode::kFLink);
    }
    return edited;
  });
  return edited;
}

size_t RecordDataOffset(const uint8_t* record, bool hfsPlus) {
  // The length field leaves itself out: two bytes on HFS Plus, one on HFS. It is read in disk
  // order, so this fits the records EditLeafRecord passes on, not host-order keys.
  const size_t keyBytes = hfsPlus ? size_t(LoadBE16(record)) + 2 : size_t(record[0]) + 1;
  // Data starts at an even offset: an HFS key of length 10 takes 11 bytes and its data starts at
  // 12, while one of length 7 takes 8 and needs no pad.
  return (keyBytes + 1) & ~size_t(1);
}

}  // namespace bwtest
