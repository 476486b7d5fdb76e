// Opening a volume once for a session: the device or image, the wrapper, the journal.
#include "volume/VolumeHandle.h"

#include <cstring>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeHeaderSwap.h"
#include "hfs/VolumeSignatures.h"
#include "volume/JournalAccess.h"

VolumeHandle::VolumeHandle() = default;

VolumeHandle::~VolumeHandle() = default;

void VolumeHandle::Close() {
  mJournalPtr.reset();
  mDevice.ClearSource();
  mDevice.ResetErrorCounts();
  mSectorCount = 0;
  mWrapper = EmbeddedVolumeGeometry{};
  mPrimarySectorKnown = false;
  mOpen = false;
}

StatusCode VolumeHandle::OpenDevice(const char* kernelName) {
  Close();
  if (!kernelName) return kInvalidArgumentErr;
  mDevice.Init(kernelName);
  return FinishOpen();
}

StatusCode VolumeHandle::OpenImage(const char* path) {
  Close();
  if (!path || path[0] == '\0') return kInvalidArgumentErr;
  mDevice.InitImage(path);
  return FinishOpen();
}

StatusCode VolumeHandle::FinishOpen() {
  StatusCode status = mDevice.CheckSource();
  if (status == kInvalidArgumentErr) {
    // A refused name or path is not kept.
    Close();
    return status;
  }
  uint64_t sectors = 0;
  if (status == kNoErr) status = mDevice.GetSectorCount(&sectors);
  if (status == kNoErr && sectors == 0) status = kNoDeviceErrno;
  // A device whose size cannot be learned stays named, not open: its transfers fail as the
  // device's do.
  if (status != kNoErr) return status;
  mSectorCount = sectors;
  mOpen = true;
  LocateVolume();
  // What finding the volume read is not counted against the session's transfers.
  mDevice.ResetErrorCounts();
  return kNoErr;
}

StatusCode VolumeHandle::LocateVolume() {
  mWrapper = EmbeddedVolumeGeometry{};
  mPrimarySectorKnown = false;
  if (!mOpen) return kParamErr;
  DiskDevice device(mDevice);
  const StatusCode read = device.ReadSectors(mPrimarySector, kPrimaryHeaderSector, 1, nullptr, false);
  if (read != kNoErr) return read;
  mPrimarySectorKnown = true;
  // Not a master directory block: no wrapper.
  if (LoadBE16(mPrimarySector) != kSignatureHFS) return kNoHFSHeaderErr;
  VolumeInfoBlock block{};
  memcpy(block.bytes, mPrimarySector, sizeof block.bytes);
  SwapMasterDirectoryBlock(block.bytes, 0);
  uint64_t start = 0, count = 0;
  if (EmbeddedVolumeExtent(block, &start, &count) && start < mSectorCount && count <= mSectorCount - start) {
    mWrapper.wrapped = true;
    mWrapper.embeddedStart = start;
    mWrapper.embeddedSectors = count;
    mWrapper.firstSector = LoadU16(block.bytes + mdb::kAlBlSt);
    mWrapper.blockSize = LoadU32(block.bytes + mdb::kAlBlkSiz);
  }
  return kNoErr;
}

bool VolumeHandle::PrimarySector(uint8_t (&out)[kVolumeInfoBlockSize]) const {
  if (!mOpen || !mPrimarySectorKnown) return false;
  memcpy(out, mPrimarySector, sizeof out);
  return true;
}

JournalAccess& VolumeHandle::Journal() {
  if (!mJournalPtr) mJournalPtr = std::make_unique<JournalAccess>(mDevice);
  return *mJournalPtr;
}
