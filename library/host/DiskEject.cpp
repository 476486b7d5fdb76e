/*
 * Unmounts every volume of a disk through UnmountDisk, which needs gDiskArb set beforehand.
 */
#include "host/DiskEject.h"

#include "host/DiskArbClass.h"

namespace {
constexpr uint32_t kEjectSeconds = 30;
}  // namespace

StatusCode EjectDiskByName(const char* bsdName) {
  if (!bsdName) return kParamErr;
  return UnmountDisk(bsdName, kEjectSeconds, false, true);
}
