// Raw reads and writes of the wrapper's master directory blocks.
#include "volume/WrapperSignatures.h"

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "FileAccess.h"
#include "host/AttributeLists.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "io/DiskDevice.h"
#include "volume/WrapperRestore.h"

namespace {

// Works on an HFS wrapper's master directory blocks one raw big-endian sector at a time, on a
// DiskDevice the caller passes or, for mounting, one opened by name. A block is read and its HFS
// signature checked before its embedded signature is patched and the block written back.
// EmbeddedHeaderSector turns a block's numbers into the inner header's sector, both to read that
// header's attributes and to decide whether a device can be mounted as a wrapper. A successful
// mount leaves 'RL' on the device until UnmountAndRestoreWrapper or RestoreEmbeddedSignatures
// writes 'H+' again.
constexpr uint16_t kNoWrapperAttributes = 0xFFFF;
constexpr uint32_t kNoVolumeAttributes = 0xFFFFFFFF;
constexpr uint16_t kEmbeddedHFSPlus = kSignatureHFSPlus;
constexpr uint16_t kEmbeddedHidden = 0x524C;  // 'RL': the wrapper shows itself when mounted
constexpr uint16_t kWrapperMountAttributesSet = 0x8100;
// Clears bits 0x4000 and 0x0800 after 0x8100 has been set: attributes 0x4900 become 0xC900, then
// 0x8100.
constexpr uint16_t kWrapperMountAttributesKept = 0xB7FF;
constexpr uint32_t kWrapperMountTicks = 15;
constexpr uint32_t kWrapperRestoreTicks = 3600;
constexpr size_t kMountPointSize = 2048;

struct RawSector {
  alignas(8) uint8_t bytes[kVolumeInfoBlockSize];
};

StatusCode ReadRawSector(DiskDevice& device, uint64_t sector, RawSector* raw) {
  return device.ReadSectors(raw->bytes, sector, 1, nullptr, false);
}

bool IsMasterDirectoryBlock(const RawSector& raw) { return LoadBE16(raw.bytes + mdb::kSigWord) == kSignatureHFS; }

// The sector of the HFS Plus header inside the wrapper whose raw block this is; false when it
// wraps none or its numbers do not lie on the device.
bool EmbeddedHeaderSector(const RawSector& raw, uint64_t deviceSectors, uint64_t* sector) {
  if (!IsHFSPlusFamilySignature(LoadBE16(raw.bytes + mdb::kEmbedSigWord))) return false;
  const uint32_t blockSize = LoadBE32(raw.bytes + mdb::kAlBlkSiz);
  if (blockSize < kVolumeInfoBlockSize || blockSize % kVolumeInfoBlockSize != 0) return false;
  // With 512-byte sectors, a block size of 4096, a first block at sector 28 and an embedded start
  // block of 5 give 28 + 5 * 8 = 68, so the header lies at sector 70. The check above keeps the
  // division exact and refuses a block size of zero.
  const uint64_t start = uint64_t{LoadBE16(raw.bytes + mdb::kAlBlSt)} +
                         uint64_t{LoadBE16(raw.bytes + mdb::kEmbedExtent)} * (blockSize / kVolumeInfoBlockSize);
  const uint64_t headerSector = start + kPrimaryHeaderSector;
  if (headerSector >= deviceSectors) return false;
  *sector = headerSector;
  return true;
}

}  // namespace

// The header is in host order, hence LoadU32 and LoadU16 where the raw sectors need the BE loads.
// Classic HFS counts its blocks in 16 bits.
uint32_t TotalAllocationBlocks(const VolumeInfoBlock& header) {
  if (IsHFSPlusFamilySignature(VolumeInfoSignature(header))) return LoadU32(header.bytes + vhdr::kTotalBlocks);
  return LoadU16(header.bytes + mdb::kNmAlBlks);
}

StatusCode GetVolumeAttributeWords(DiskDevice& device, uint16_t* wrapperAttributes, uint32_t* volumeAttributes) {
  if (!wrapperAttributes || !volumeAttributes) return kParamErr;
  *wrapperAttributes = kNoWrapperAttributes;
  *volumeAttributes = kNoVolumeAttributes;
  RawSector raw;
  StatusCode status = ReadRawSector(device, kPrimaryHeaderSector, &raw);
  if (status != kNoErr) return status;
  const uint16_t signature = LoadBE16(raw.bytes);
  if (IsHFSPlusFamilySignature(signature)) {
    *volumeAttributes = LoadBE32(raw.bytes + vhdr::kAttributes);
    return kNoErr;
  }
  if (signature != kSignatureHFS) return kNoErr;
  *wrapperAttributes = LoadBE16(raw.bytes + mdb::kAtrb);
  // The wrapper's word is already stored, so a failure from here on returns an error with
  // wrapperAttributes set and volumeAttributes still 0xFFFFFFFF.
  uint64_t sectors = 0;
  status = device.GetSectorCount(&sectors);
  if (status != kNoErr) return status;
  uint64_t embedded = 0;
  if (!EmbeddedHeaderSector(raw, sectors, &embedded)) return kNoErr;
  RawSector header;
  status = ReadRawSector(device, embedded, &header);
  if (status != kNoErr) return status;
  if (IsHFSPlusFamilySignature(LoadBE16(header.bytes))) *volumeAttributes = LoadBE32(header.bytes + vhdr::kAttributes);
  return kNoErr;
}

StatusCode ClearPrimaryEmbeddedSignature(DiskDevice& device) {
  RawSector raw;
  StatusCode status = ReadRawSector(device, kPrimaryHeaderSector, &raw);
  if (status != kNoErr) return status;
  if (!IsMasterDirectoryBlock(raw)) return kVolumeVersionErr;
  // The alternate block keeps its signature. UnmountAndRestoreWrapper leaves a 0 alone, since it
  // looks for 'BD' or 'RL'; RestoreEmbeddedSignatures replaces it, since it checks just the outer
  // signature.
  StoreBE16(raw.bytes + mdb::kEmbedSigWord, 0);
  return device.WriteSectors(raw.bytes, kPrimaryHeaderSector, 1, nullptr, false);
}

StatusCode RestoreEmbeddedSignatures(DiskDevice& device) {
  uint64_t sectors = 0;
  StatusCode status = device.GetSectorCount(&sectors);
  if (status != kNoErr) return status;
  // Below two sectors the subtraction would wrap round; with exactly four, both entries name
  // sector 2.
  if (sectors < 4) return kVolumeVersionErr;
  const uint64_t where[2] = {kPrimaryHeaderSector, sectors - 2};
  RawSector blocks[2];
  // Both blocks are looked at before either is written: a device without a wrapper is left
  // as it is.
  for (int i = 0; i < 2; ++i) {
    status = ReadRawSector(device, where[i], &blocks[i]);
    if (status != kNoErr) return status;
    if (!IsMasterDirectoryBlock(blocks[i])) return kVolumeVersionErr;
  }
  for (int i = 0; i < 2; ++i) {
    StoreBE16(blocks[i].bytes + mdb::kEmbedSigWord, kEmbeddedHFSPlus);
    status = device.WriteSectors(blocks[i].bytes, where[i], 1, nullptr, false);
    if (status != kNoErr) return status;
  }
  for (int i = 0; i < 2; ++i) {
    RawSector back;
    status = ReadRawSector(device, where[i], &back);
    if (status != kNoErr || LoadBE16(back.bytes + mdb::kEmbedSigWord) != kEmbeddedHFSPlus)
      return kEmbeddedSignatureNotRestored;
  }
  return kNoErr;
}

StatusCode MountWrapperVolume(const char* bsdName) {
  if (!bsdName || !*bsdName) return kWrapperNotMounted;
  if (IsDeviceMounted(bsdName)) return kNoErr;
  DiskDevice device(bsdName);
  RawSector raw;
  uint64_t sectors = 0;
  if (device.GetSectorCount(&sectors) != kNoErr || ReadRawSector(device, kPrimaryHeaderSector, &raw) != kNoErr)
    return kWrapperNotMounted;
  uint64_t embedded = 0;
  if (!IsMasterDirectoryBlock(raw) || !EmbeddedHeaderSector(raw, sectors, &embedded)) return kWrapperNotMounted;

  FlushFileSystems();
  // 'RL' is one of the two values that UnmountAndRestoreWrapper recognises and turns back into
  // 'H+', so this change can be undone from the block alone.
  StoreBE16(raw.bytes + mdb::kEmbedSigWord, kEmbeddedHidden);
  const uint16_t attributes = LoadBE16(raw.bytes + mdb::kAtrb);
  StoreBE16(raw.bytes + mdb::kAtrb,
            static_cast<uint16_t>((attributes | kWrapperMountAttributesSet) & kWrapperMountAttributesKept));
  if (device.WriteSectors(raw.bytes, kPrimaryHeaderSector, 1, nullptr, false) != kNoErr) {
    // The restore rereads the block and writes just when it finds 'BD' or 'RL' there, so a block
    // that the failed write left at 'H+' is not touched.
    UnmountAndRestoreWrapper(device, kWrapperRestoreTicks, false);
    return kWrapperNotMounted;
  }
  // A successful mount is not enough: if the embedded volume was mounted instead, the signature
  // found at the mount point is not HFS and the mount is undone below.
  bool shown = MountIfNotMounted(bsdName, kWrapperMountTicks) == kNoErr;
  if (shown) {
    char mountPoint[kMountPointSize] = {};
    VolumeAttributesRecord volume;
    shown = GetMountPoint(bsdName, mountPoint, sizeof mountPoint) == kNoErr &&
            FillVolumeAttributes(mountPoint, &volume) == kNoErr && volume.signature == kSignatureHFS;
  }
  if (shown) return kNoErr;
  UnmountAndRestoreWrapper(device, kWrapperRestoreTicks, false);
  return kWrapperNotMounted;
}
