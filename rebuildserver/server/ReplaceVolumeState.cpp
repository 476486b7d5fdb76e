// The volume's state around the write-back: unmounting before it and the header's
// consistency bits during and after it.
#include "ReplaceVolumeState.h"

#include <cstring>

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

// The master directory block (host order) with its consistency bits set for clean, written at
// both places; 0 without a write when they are already so in the block and the block is what
// the disk holds (onDisk).
StatusCode WriteMasterDirectoryBlockState(VolumeInfoBlock block, bool clean, bool onDisk, const DiskDevice& device) {
  if (VolumeInfoSignature(block) != kSignatureHFS) return kNoHFSHeaderErr;
  const uint16_t attributes = LoadU16(block.bytes + mdb::kAtrb);
  const uint16_t updated =
      static_cast<uint16_t>(NewAttributes(attributes, clean, kVolumeBootInconsistentBit));
  if (onDisk && updated == attributes) return kNoErr;
  StoreU16(block.bytes + mdb::kAtrb, updated);
  uint64_t alternate = 0;
  StatusCode status = DeviceAlternateSector(device, &alternate);
  if (status != kNoErr) return status;
  uint8_t verify[kVolumeInfoBlockSize];
  status = WriteVolumeHeaderAtSector(kPrimaryHeaderSector, device, &block, verify);
  if (status != kNoErr) return status;
  return WriteVolumeHeaderAtSector(alternate, device, &block, verify);
}

// The same for an HFS Plus header, at the places of the volume the handle locates.
StatusCode WriteVolumeHeaderState(VolumeInfoBlock block, bool clean, bool onDisk, VolumeHandle& volume) {
  if (!IsHFSPlusFamilySignature(VolumeInfoSignature(block))) return kNoHFSHeaderErr;
  const DiskDevice& device = volume.Device();
  const EmbeddedVolumeGeometry& wrapper = volume.Wrapper();
  const uint32_t attributes = LoadU32(block.bytes + vhdr::kAttributes);
  const uint32_t updated =
      NewAttributes(attributes, clean, kVolumeInconsistentBit | kVolumeBootInconsistentBit);
  if (onDisk && updated == attributes) return kNoErr;
  StoreU32(block.bytes + vhdr::kAttributes, updated);

  uint64_t alternate = 0;
  StatusCode status = kNoErr;
  if (wrapper.wrapped) {
    if (wrapper.embeddedSectors < 4) return kNoHFSHeaderErr;
    alternate = wrapper.embeddedStart + wrapper.embeddedSectors - 2;
  } else {
    status = DeviceAlternateSector(device, &alternate);
    if (status != kNoErr) return status;
  }
  uint8_t verify[kVolumeInfoBlockSize];
  status = WriteVolumeHeaderAtOffset(volume.VolumeOffset(), device, &block, verify);
  if (status != kNoErr) return status;
  return WriteVolumeHeaderAtSector(alternate, device, &block, verify);
}

}  // namespace

StatusCode UpdateVolumeHeaderState(RebuildProcessHandlerClass& session, bool clean, VolumeHandle& volume) {
  const DiskDevice& device = volume.Device();
  VolumeInfoBlock block{};
  uint8_t verify[kVolumeInfoBlockSize];
  if (!session.mIsHFSPlus) {
    const StatusCode status = ReadPrimaryVolumeHeader(device, &block, verify);
    if (status != kNoErr) return status;
    return WriteMasterDirectoryBlockState(block, clean, true, device);
  }
  const StatusCode status = FindVolumeHeaderFrom(volume.VolumeOffset(), device, &block, verify, nullptr, 1);
  if (status != kNoErr) return status;
  return WriteVolumeHeaderState(block, clean, true, volume);
}

StatusCode MarkWrittenVolumeClean(RebuildProcessHandlerClass& session, VolumeHandle& volume) {
  if (!session.mVolumeHeaderPtr) return kNoHFSHeaderErr;
  VolumeInfoBlock block{};
  memcpy(block.bytes, session.mVolumeHeaderPtr, sizeof block.bytes);
  // The disk holds the final header not clean: the clean one is written whatever the session's says.
  if (!session.mIsHFSPlus) return WriteMasterDirectoryBlockState(block, true, false, volume.Device());
  return WriteVolumeHeaderState(block, true, false, volume);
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
