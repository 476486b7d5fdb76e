// The volume's state around the write-back: unmounting before it and the header's
// consistency bits during and after it.
#include "ReplaceVolumeState.h"

#include "RebuildProcessHandler.h"
#include "protocol/ReplaceStatusCodes.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "host/MountTable.h"
#include "io/DiskDevice.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"
#include "volume/WrapperRestore.h"

namespace {

constexpr uint32_t kUnmountTicks = 3600;

uint32_t NewAttributes(uint32_t attributes, bool clean, uint32_t inconsistentBits) {
  if (clean) return (attributes & ~(inconsistentBits | kVolumeUnmountedBit)) | kVolumeUnmountedBit;
  return (attributes | inconsistentBits) & ~kVolumeUnmountedBit;
}

// The device's second-to-last sector.
StatusCode DeviceAlternateSector(const DiskDevice& device, uint64_t* sector) {
  DiskDevice disk(device);
  uint64_t sectors = 0;
  const StatusCode status = disk.GetSectorCount(&sectors);
  if (status != kNoErr) return status;
  if (sectors < kPrimaryHeaderSector + 2) return kNoHFSHeaderErr;
  *sector = sectors - 2;
  return kNoErr;
}

StatusCode UpdateMasterDirectoryBlock(bool clean, const DiskDevice& device) {
  VolumeInfoBlock block{};
  uint8_t verify[kVolumeInfoBlockSize];
  StatusCode status = ReadPrimaryVolumeHeader(device, &block, verify);
  if (status != kNoErr) return status;
  if (VolumeInfoSignature(block) != kSignatureHFS) return kNoHFSHeaderErr;
  const uint16_t attributes = LoadU16(block.bytes + mdb::kAtrb);
  const uint16_t updated =
      static_cast<uint16_t>(NewAttributes(attributes, clean, kVolumeBootInconsistentBit));
  if (updated == attributes) return kNoErr;
  StoreU16(block.bytes + mdb::kAtrb, updated);
  uint64_t alternate = 0;
  status = DeviceAlternateSector(device, &alternate);
  if (status != kNoErr) return status;
  status = WriteVolumeHeaderAtSector(kPrimaryHeaderSector, device, &block, verify);
  if (status != kNoErr) return status;
  return WriteVolumeHeaderAtSector(alternate, device, &block, verify);
}

}  // namespace

StatusCode UpdateVolumeHeaderState(RebuildProcessHandlerClass& session, bool clean, VolumeHandle& volume) {
  const DiskDevice& device = volume.Device();
  if (!session.mIsHFSPlus) return UpdateMasterDirectoryBlock(clean, device);

  const EmbeddedVolumeGeometry& wrapper = volume.Wrapper();
  const uint64_t offset = volume.VolumeOffset();
  VolumeInfoBlock block{};
  uint8_t verify[kVolumeInfoBlockSize];
  StatusCode status = FindVolumeHeaderFrom(offset, device, &block, verify, nullptr, 1);
  if (status != kNoErr) return status;
  const uint32_t attributes = LoadU32(block.bytes + vhdr::kAttributes);
  const uint32_t updated =
      NewAttributes(attributes, clean, kVolumeInconsistentBit | kVolumeBootInconsistentBit);
  if (updated == attributes) return kNoErr;
  StoreU32(block.bytes + vhdr::kAttributes, updated);

  uint64_t alternate = 0;
  if (wrapper.wrapped) {
    if (wrapper.embeddedSectors < 4) return kNoHFSHeaderErr;
    alternate = wrapper.embeddedStart + wrapper.embeddedSectors - 2;
  } else {
    status = DeviceAlternateSector(device, &alternate);
    if (status != kNoErr) return status;
  }
  status = WriteVolumeHeaderAtOffset(offset, device, &block, verify);
  if (status != kNoErr) return status;
  return WriteVolumeHeaderAtSector(alternate, device, &block, verify);
}

StatusCode UnmountForReplace(RebuildProcessHandlerClass&, VolumeHandle& volume) {
  if (volume.IsImageFile()) return kNoErr;
  const char* device = volume.DeviceName();
  if (IsVolumeMounted(device) == 0) return kNoErr;
  const StatusCode status = UnmountAndRestoreWrapper(volume.Device(), kUnmountTicks, false);
  if (status == kNoErr && IsVolumeMounted(device) == 0) return kNoErr;
  WriteLogMessage("Unable to unmount %s for the directory replacement (%d).\n", device, static_cast<int>(status));
  return kReplaceUnmountErr;
}
