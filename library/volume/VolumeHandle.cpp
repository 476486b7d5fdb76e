// Opening a volume once for a session: the device or image, the wrapper, the journal.
#include "volume/VolumeHandle.h"

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/JournalAccess.h"

VolumeHandle::VolumeHandle() = default;

VolumeHandle::~VolumeHandle() = default;

void VolumeHandle::Close() {
  mJournalPtr.reset();
  mDevice.ClearSource();
  mDevice.ResetErrorCounts();
  mSectorCount = 0;
  mWrapper = EmbeddedVolumeGeometry{};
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
  if (!mOpen) return kParamErr;
  VolumeInfoBlock block{};
  const StatusCode status = ReadPrimaryVolumeHeader(mDevice, &block, nullptr);
  if (status != kNoErr) return status;  // not a master directory block: no wrapper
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

JournalAccess& VolumeHandle::Journal() {
  if (!mJournalPtr) mJournalPtr = std::make_unique<JournalAccess>(mDevice);
  return *mJournalPtr;
}
