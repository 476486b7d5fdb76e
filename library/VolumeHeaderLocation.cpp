// Reading volume headers at their places on a device, in host byte order.
#include "VolumeHeaderLocation.h"

#include <cstring>

#include "DiskDevice.h"
#include "HFSSwap.h"
#include "ProgressUpdater.h"
#include "VolumeSignatures.h"

namespace {

constexpr uint64_t kCancelPollSectors = 64;
constexpr uint64_t kLongSearchSectors = 512;

StatusCode ReadHeaderSector(DiskDevice& device, uint64_t sector, VolumeInfoBlock* block, void* verifyBuffer) {
  return device.ReadSectors(block->bytes, sector, 1, verifyBuffer, verifyBuffer != nullptr);
}

// Swaps a block just read to host order when it holds a header: 0 for a master directory
// block, -60 otherwise.
StatusCode TakeHeader(VolumeInfoBlock* block) {
  const uint16_t signature = LoadBE16(block->bytes);
  if (signature == kSignatureHFS) {
    SwapMasterDirectoryBlock(block->bytes, 0);
    return kNoErr;
  }
  if (IsHFSPlusFamilySignature(signature)) SwapVolumeHeader(block->bytes, 0);
  return kNoHFSHeaderErr;
}

}  // namespace

StatusCode ReadPrimaryVolumeHeader(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer) {
  if (!block) return kParamErr;
  DiskDevice device(bsdName ? bsdName : "");
  const StatusCode status = ReadHeaderSector(device, kPrimaryHeaderSector, block, verifyBuffer);
  if (status != kNoErr) {
    std::memset(block->bytes, 0, sizeof block->bytes);
    return status;
  }
  return TakeHeader(block);
}

StatusCode ReadAlternateVolumeHeader(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer) {
  if (!block) return kParamErr;
  DiskDevice device(bsdName ? bsdName : "");
  uint64_t sectors = 0;
  StatusCode status = device.GetSectorCount(&sectors);
  if (status != kNoErr) return status;
  // A device of fewer than three sectors has no alternate header: the read is refused like a
  // read beyond the device.
  status = sectors >= 3 ? ReadHeaderSector(device, sectors - 2, block, verifyBuffer) : StatusCode{22};
  if (status != kNoErr) {
    std::memset(block->bytes, 0, sizeof block->bytes);
    return status;
  }
  return TakeHeader(block);
}

StatusCode FindVolumeHeaderFrom(uint64_t volumeOffset, const char* bsdName, VolumeInfoBlock* block,
                                void* verifyBuffer, uint64_t* sectorOut, uint64_t sectorLimit) {
  if (!block || sectorLimit == 0) return kParamErr;
  if (sectorOut) *sectorOut = 0;
  DiskDevice device(bsdName ? bsdName : "");
  StatusCode status = kNoErr;
  for (uint64_t i = 1; i <= sectorLimit && (status == kNoErr || status == kNoHFSHeaderErr); ++i) {
    const uint64_t sector = volumeOffset + kPrimaryHeaderSector + (i - 1);
    if (sector < volumeOffset) return 22;  // past 64 bits of sectors: beyond any device
    const StatusCode read = ReadHeaderSector(device, sector, block, verifyBuffer);
    if (read != kNoErr) return read;
    const uint16_t signature = LoadBE16(block->bytes);
    if (IsHFSPlusFamilySignature(signature)) {
      SwapVolumeHeader(block->bytes, 0);
      if (sectorOut) *sectorOut = sector;
      return kNoErr;
    }
    if (signature == kSignatureHFS) {
      SwapMasterDirectoryBlock(block->bytes, 0);
      if (sectorOut) *sectorOut = sector;
    }
    status = kNoHFSHeaderErr;
    ProgressIdle();
    if (sectorLimit > kLongSearchSectors && i % kCancelPollSectors == 0 && ProgressIsCancelRequested())
      status = kUserCanceledErr;
  }
  return status;
}
