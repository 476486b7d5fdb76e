// Opening a volume's header and its extents and catalog trees.
#include "VolumeTrees.h"

#include "ByteOrder.h"
#include "HFSFormat.h"
#include "SpecialFileIO.h"
#include "VolumeFileReader.h"
#include "VolumeSignatures.h"

namespace {

constexpr uint16_t kHFSPlusVersion = 4;
constexpr uint16_t kHFSXVersion = 5;

}  // namespace

StatusCode VolumeTrees::ReadHeader(const char* bsdName, VolumeKindWanted kind) {
  mEmbeddedOffset = 0;
  StatusCode err = ReadPrimaryVolumeHeader(bsdName, &mHeader, nullptr);
  const bool isMDB = err == kNoErr;
  if (kind == VolumeKindWanted::HFS) {
    mIsHFSPlus = false;
    return err;
  }
  if (isMDB && IsHFSPlusFamilySignature(LoadU16(mHeader.bytes + mdb::kEmbedSigWord))) {
    // An HFS wrapper: the HFS Plus volume starts at the wrapper's embedded extent.
    const uint32_t blockSize = LoadU32(mHeader.bytes + mdb::kAlBlkSiz);
    const uint64_t offset = uint64_t(blockSize / 512) * LoadU16(mHeader.bytes + mdb::kEmbedExtent) +
                            LoadU16(mHeader.bytes + mdb::kAlBlSt);
    if (blockSize == 0 || blockSize % 512 != 0 || offset > UINT32_MAX) return kVolumeVersionErr;
    mEmbeddedOffset = uint32_t(offset);
    err = FindVolumeHeaderFrom(offset, bsdName, &mHeader, nullptr, nullptr, 1);
    if (err != kNoErr) return err;
  } else if (isMDB && kind == VolumeKindWanted::Any) {
    mIsHFSPlus = false;
    return kNoErr;
  } else if (err == kNoHFSHeaderErr && IsHFSPlusFamilySignature(VolumeInfoSignature(mHeader))) {
    err = kNoErr;
  } else if (err == kNoErr || err == kNoHFSHeaderErr) {
    return kVolumeVersionErr;
  } else {
    return err;
  }
  mIsHFSPlus = true;
  const uint16_t signature = VolumeInfoSignature(mHeader);
  const uint16_t version = LoadU16(mHeader.bytes + vhdr::kVersion);
  if ((signature == kSignatureHFSPlus && version == kHFSPlusVersion) ||
      (signature == kSignatureHFSX && version == kHFSXVersion))
    return kNoErr;
  return kVolumeVersionErr;
}

StatusCode VolumeTrees::Open(const char* bsdName, VolumeKindWanted kind) {
  Close();
  if (bsdName == nullptr) return kParamErr;
  StatusCode err = ReadHeader(bsdName, kind);
  if (err == kNoErr) err = OpenExtentsFileIO(&mHeader, mEmbeddedOffset, bsdName, &mExtentsFile);
  if (err == kNoErr) err = OpenSpecialFileTree(&mExtentsFile, &mExtentsTree, hfsid::kExtentsFileID, mIsHFSPlus);
  if (err == kNoErr) err = OpenCatalogFileIO(&mHeader, mEmbeddedOffset, bsdName, &mExtentsTree, &mCatalogFile);
  if (err == kNoErr) err = OpenSpecialFileTree(&mCatalogFile, &mCatalogTree, hfsid::kCatalogFileID, mIsHFSPlus);
  mOpen = err == kNoErr;
  if (!mOpen) Close();
  return err;
}

StatusCode VolumeTrees::Close() {
  const StatusCode catalog = mCatalogTree.Close();
  const StatusCode extents = mExtentsTree.Close();
  mCatalogFile.Close();
  mExtentsFile.Close();
  mOpen = false;
  return catalog != kNoErr ? catalog : extents;
}
