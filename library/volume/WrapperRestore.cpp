// Unmount and repair of an HFS wrapper's embedded signature.
#include "volume/WrapperRestore.h"

#include "core/ByteOrder.h"
#include "host/DiskArbClass.h"
#include "io/DiskDevice.h"
#include "host/MountTable.h"
#include "hfs/VolumeSignatures.h"

namespace {

constexpr uint64_t kPrimaryHeaderSector = 2;
constexpr uint32_t kTicksPerSecond = 60;
// Fields of the master directory block, big-endian at these offsets.
constexpr size_t kMDBAttributes = 10;        // drAtrb
constexpr size_t kMDBEmbedSignature = 124;   // drEmbedSigWord
constexpr uint16_t kSignatureRL = 0x524C;    // 'RL'
constexpr uint16_t kUnmountedAndSoftwareLock = 0x8100;

// True when the sector is an HFS wrapper whose embedded signature was changed away from 'H+'.
bool NeedsRestore(const uint8_t* sector) {
  if (LoadBE16(sector) != kSignatureHFS) return false;
  uint16_t embedded = LoadBE16(sector + kMDBEmbedSignature);
  return embedded == kSignatureHFS || embedded == kSignatureRL;
}

void Restore(uint8_t* sector) {
  StoreBE16(sector + kMDBEmbedSignature, kSignatureHFSPlus);
  StoreBE16(sector + kMDBAttributes, LoadBE16(sector + kMDBAttributes) | kUnmountedAndSoftwareLock);
}

// Reads the block at sector and, when it needs it, restores it there.
StatusCode RestoreAt(DiskDevice& device, uint64_t sector) {
  uint8_t block[kDiskSectorSize] = {};
  StatusCode status = device.ReadSectors(block, sector, 1, nullptr, false);
  if (status != kNoErr || !NeedsRestore(block)) return status;
  Restore(block);
  return device.WriteSectors(block, sector, 1, nullptr, false);
}

}  // namespace

StatusCode UnmountAndRestoreWrapper(const DiskDevice& volume, uint32_t timeoutTicks, bool force) {
  // An image file is mounted by nobody: only a kernel device can be.
  const char* bsdName = volume.BSDName();
  const bool mounted = !volume.IsImageFile() && IsVolumeMounted(bsdName) != 0;
  if (mounted) {
    StatusCode status = UnmountDisk(bsdName, timeoutTicks / kTicksPerSecond, force, false);
    if (status != kNoErr) return status;
  }
  DiskDevice device(volume);
  uint64_t sectors = 0;
  StatusCode status = device.GetSectorCount(&sectors);
  if (status != kNoErr) return status;
  if (sectors < kPrimaryHeaderSector + 2) return kParamErr;
  const uint64_t alternate = sectors - 2;

  if (mounted) {
    status = RestoreAt(device, kPrimaryHeaderSector);
    StatusCode alternateStatus = RestoreAt(device, alternate);
    return status != kNoErr ? status : alternateStatus;
  }
  uint8_t block[kDiskSectorSize] = {};
  status = device.ReadSectors(block, kPrimaryHeaderSector, 1, nullptr, false);
  if (status != kNoErr || !NeedsRestore(block)) return status;
  Restore(block);
  status = device.WriteSectors(block, kPrimaryHeaderSector, 1, nullptr, false);
  if (status != kNoErr) return status;
  return device.WriteSectors(block, alternate, 1, nullptr, false);
}
