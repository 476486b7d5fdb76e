// The directory write-back engine: the safe and the in-place write of the rebuilt directory and
// the write of the rebuilt allocation bitmap.
#include "DirectoryCopyClass.h"

#include "DirectoryCopyStatusCodes.h"
#include "ServerStatusCodes.h"

DirectoryCopyClass::DirectoryCopyClass(uint64_t maxReadTransfer, uint64_t maxWriteTransfer)
    : mMaxReadTransfer(maxReadTransfer), mMaxWriteTransfer(maxWriteTransfer) {}

StatusCode DirectoryCopyClass::WriteDirectorySafely(const char*, RAMBTreeClass*, RAMBTreeClass*, RAMBTreeClass*,
                                                    const GrowableBuffer*, void*, const WrapperGeometry&,
                                                    const HFSPlusExtentRecord&, const HFSPlusExtentRecord&,
                                                    const HFSPlusExtentRecord&, const CopyPhaseOneProc&) {
  return kStepNotAvailableErr;
}

StatusCode DirectoryCopyClass::WriteDirectoryInPlace(const char*, RAMBTreeClass*, RAMBTreeClass*, RAMBTreeClass*,
                                                     const GrowableBuffer*, void*, const WrapperGeometry&) {
  return kStepNotAvailableErr;
}

StatusCode DirectoryCopyClass::WriteVolumeBitmap(const char*, RAMBTreeClass*, RAMBTreeClass*, RAMBTreeClass*,
                                                 const GrowableBuffer*, void*, const WrapperGeometry&) {
  return kStepNotAvailableErr;
}
