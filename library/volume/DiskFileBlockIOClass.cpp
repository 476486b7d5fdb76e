// DiskFileBlockIOClass: block transfers turned into sector transfers of the file in use.
#include "volume/DiskFileBlockIOClass.h"

namespace {

// The sector run of blocks; false for a block size that is no multiple of 512 or a run that
// does not fit in 64 bits of sectors.
bool BlocksToSectors(uint64_t firstBlock, uint64_t blockCount, uint32_t blockSize, uint64_t* firstSector,
                     uint64_t* sectorCount) {
  // Zero is tested first because the remainder below would otherwise divide by it.
  if (blockSize == 0 || blockSize % kDiskSectorSize != 0) return false;
  const uint64_t perBlock = blockSize / kDiskSectorSize;
  // Dividing the limit avoids the overflow that testing the products would suffer. With 4096-byte
  // blocks there are 8 sectors a block, so blocks 3 and 4 become 16 sectors from sector 24.
  if (firstBlock > UINT64_MAX / perBlock || blockCount > UINT64_MAX / perBlock) return false;
  *firstSector = firstBlock * perBlock;
  *sectorCount = blockCount * perBlock;
  return true;
}

}  // namespace

StatusCode DiskFileBlockIOClass::Open(const DiskDevice& device, const DiskExtent& firstExtent) {
  // Switches back from a caller's file before opening, so the own file is in use even when the
  // open fails.
  mFilePtr = &mOwnFile;
  return mOwnFile.Open(device, firstExtent, false);
}

StatusCode DiskFileBlockIOClass::UseFileIO(DiskFileIOClass* file) {
  // Null returns to the own file. The file that was in use is not closed by the switch.
  mFilePtr = file ? file : &mOwnFile;
  return kNoErr;
}

StatusCode DiskFileBlockIOClass::AppendExtent(const DiskExtent& extent) { return mFilePtr->AppendExtent(extent); }

// Closes the own file only: a file given through UseFileIO stays open and in use, as its caller
// owns it.
StatusCode DiskFileBlockIOClass::Close() { return mOwnFile.Close(); }

StatusCode DiskFileBlockIOClass::ReadBlocks(void* buffer, void* secondBuffer, uint64_t firstBlock,
                                            uint64_t blockCount, uint32_t blockSize, bool verify) {
  uint64_t sector = 0, count = 0;
  // A bad block size or run is refused before any sector is transferred.
  if (!BlocksToSectors(firstBlock, blockCount, blockSize, &sector, &count)) return kParamErr;
  return mFilePtr->ReadSectors(buffer, secondBuffer, sector, count, verify);
}

StatusCode DiskFileBlockIOClass::WriteBlocks(const void* source, void* scratch, uint64_t firstBlock,
                                             uint64_t blockCount, uint32_t blockSize, bool verify) {
  uint64_t sector = 0, count = 0;
  if (!BlocksToSectors(firstBlock, blockCount, blockSize, &sector, &count)) return kParamErr;
  return mFilePtr->WriteSectors(source, scratch, sector, count, verify);
}

uint64_t DiskFileBlockIOClass::GetSectorCount() { return mFilePtr->GetSectorCount(); }

uint64_t DiskFileBlockIOClass::SectorOfBlock(uint64_t block, uint32_t blockSize) {
  uint64_t sector = 0, count = 0;
  // Only the block's first sector is looked up. A block that has no valid sector number is
  // reported like a hole.
  if (!BlocksToSectors(block, 1, blockSize, &sector, &count)) return kHoleSector;
  return mFilePtr->DiskSectorOf(sector);
}

StatusCode DiskFileBlockIOClass::GetDeviceGeometry(uint64_t* nativeBlockCount, uint64_t* nativeBlockSize) {
  return mFilePtr->GetDeviceGeometry(nativeBlockCount, nativeBlockSize);
}

bool DiskFileBlockIOClass::IsJournalOverlayOn() { return mFilePtr->IsJournalOverlayOn(); }

JournalOverlay* DiskFileBlockIOClass::GetJournal() { return mFilePtr->GetJournal(); }
