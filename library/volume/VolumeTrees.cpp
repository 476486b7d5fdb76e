// Opening a volume's header and its extents and catalog trees.
#include "volume/VolumeTrees.h"

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/SpecialFileIO.h"
#include "hfs/VolumeSignatures.h"

namespace {

constexpr uint16_t kHFSPlusVersion = 4;
constexpr uint16_t kHFSXVersion = 5;

}  // namespace

// A wanted HFS volume returns early with offset 0 and mIsHFSPlus false, so a wrapper is then
// opened as the HFS volume it is itself.
StatusCode VolumeTrees::ReadHeader(const DiskDevice& device, VolumeKindWanted kind) {
  mEmbeddedOffset = 0;
  mIsHFSPlus = false;
  if (kind == VolumeKindWanted::HFS) return ReadPrimaryVolumeHeader(device, &mHeader, nullptr);
  // The volume's own header: the HFS Plus volume inside an HFS wrapper comes instead of the wrapper.
  uint64_t primary = kPrimaryHeaderSector;
  const StatusCode err = ReadVolumeHeaderAndLocations(device, &mHeader, nullptr, &primary, nullptr);
  if (err != kNoErr) return err;
  const uint16_t signature = VolumeInfoSignature(mHeader);
  if (signature == kSignatureHFS && kind == VolumeKindWanted::Any) return kNoErr;
  // The lower bound keeps the subtraction from wrapping, and the upper one makes the offset fit
  // the 32-bit mEmbeddedOffset.
  if (!IsHFSPlusFamilySignature(signature) || primary < kPrimaryHeaderSector ||
      primary - kPrimaryHeaderSector > UINT32_MAX)
    return kind == VolumeKindWanted::Any && signature != kSignatureHFS ? kNoHFSHeaderErr : kVolumeVersionErr;
  mIsHFSPlus = true;
  // A header at sector 2 gives offset 0; an inner volume with its header at sector 1002 starts at
  // sector 1000.
  mEmbeddedOffset = uint32_t(primary - kPrimaryHeaderSector);
  const uint16_t version = LoadU16(mHeader.bytes + vhdr::kVersion);
  // Signature and version must match as a pair: 'H+' with version 5 is refused.
  if ((signature == kSignatureHFSPlus && version == kHFSPlusVersion) ||
      (signature == kSignatureHFSX && version == kHFSXVersion))
    return kNoErr;
  return kVolumeVersionErr;
}

StatusCode VolumeTrees::Open(const char* bsdName, VolumeKindWanted kind) {
  Close();
  if (bsdName == nullptr) return kParamErr;
  return Open(DiskDevice(bsdName), kind);
}

StatusCode VolumeTrees::Open(const DiskDevice& device, VolumeKindWanted kind) {
  Close();
  StatusCode err = ReadHeader(device, kind);
  // Each step needs the one before it: the extents tree reads through mExtentsFile, and the
  // catalog file is handed that open tree, so the extents pair comes first.
  if (err == kNoErr) err = OpenExtentsFileIO(&mHeader, mEmbeddedOffset, device, &mExtentsFile);
  if (err == kNoErr) err = OpenSpecialFileTree(&mExtentsFile, &mExtentsTree, hfsid::kExtentsFileID, mIsHFSPlus);
  if (err == kNoErr) err = OpenCatalogFileIO(&mHeader, mEmbeddedOffset, device, &mExtentsTree, &mCatalogFile);
  if (err == kNoErr) err = OpenSpecialFileTree(&mCatalogFile, &mCatalogTree, hfsid::kCatalogFileID, mIsHFSPlus);
  mOpen = err == kNoErr;
  // Close's own status is dropped here so that the caller gets the error that stopped the opening.
  if (!mOpen) Close();
  return err;
}

StatusCode VolumeTrees::Close() {
  // The trees close before the files they read through, and a catalog failure does not keep the
  // rest from closing.
  const StatusCode catalog = mCatalogTree.Close();
  const StatusCode extents = mExtentsTree.Close();
  mCatalogFile.Close();
  mExtentsFile.Close();
  mOpen = false;
  return catalog != kNoErr ? catalog : extents;
}
