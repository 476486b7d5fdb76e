// The block view of a file of disk extents: blocks of any multiple of 512 bytes, on the
// object's own DiskFileIOClass or on one lent by the caller.
#pragma once
#include <cstdint>

#include "io/BlockIOAbstractClass.h"
#include "volume/DiskFileIOClass.h"

class DiskFileBlockIOClass : public BlockIOAbstractClass {
 public:
  DiskFileBlockIOClass() = default;
  ~DiskFileBlockIOClass() override { mOwnFile.Close(); }
  DiskFileBlockIOClass(const DiskFileBlockIOClass&) = delete;
  DiskFileBlockIOClass& operator=(const DiskFileBlockIOClass&) = delete;

  // Opens the object's own file on the device with its first extent, journal overlay off,
  // and makes it the file in use.
  StatusCode Open(const DiskDevice& device, const DiskExtent& firstExtent);
  // Works on the caller's file from now on; the caller keeps it and closes it. 0.
  StatusCode UseFileIO(DiskFileIOClass* file);
  // Appends to the file in use.
  StatusCode AppendExtent(const DiskExtent& extent);

  // Closes the object's own file; a lent file is left open.
  StatusCode Close() override;
  // Blocks become sectors (block size / 512 each); a block size that is 0 or not a multiple
  // of 512, or a position beyond 64 bits of sectors, gives kParamErr.
  StatusCode ReadBlocks(void* buffer, void* secondBuffer, uint64_t firstBlock, uint64_t blockCount,
                        uint32_t blockSize, bool verify) override;
  StatusCode WriteBlocks(const void* source, void* scratch, uint64_t firstBlock, uint64_t blockCount,
                         uint32_t blockSize, bool verify) override;
  uint64_t GetSectorCount() override;
  // kHoleSector for a block in a hole, outside the file, or of an unusable block size.
  uint64_t SectorOfBlock(uint64_t block, uint32_t blockSize) override;
  StatusCode GetDeviceGeometry(uint64_t* nativeBlockCount, uint64_t* nativeBlockSize) override;
  bool IsJournalOverlayOn() override;
  JournalOverlay* GetJournal() override;

  DiskFileIOClass* FileInUse() const { return mFilePtr; }

 private:
  DiskFileIOClass mOwnFile;
  DiskFileIOClass* mFilePtr = &mOwnFile;
};
