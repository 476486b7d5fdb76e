// The application's disk device: sector transfers through the rebuild server, geometry from the
// drive record, then the system's facts about the device.
#include "ServerDiskDevice.h"

#include <cstring>
#include <memory>
#include <string>

#include "DriveInfoClass.h"
#include "PlixServerComm.h"
#include "host/MediaRegistry.h"
#include "host/RegistryProperties.h"

namespace {

// No source knows the device's geometry.
constexpr int32_t kNoGeometryErr = -56;
// A reply may take this long per sector read: two minutes.
constexpr uint32_t kReadTicksPerSector = 7200;

// The drive record's numbers, copied when the device is made.
struct DriveNumbers {
  std::string bsdName;
  uint64_t blockCount = 0;
  uint32_t blockSize = 0;
};

// A null drive leaves the name empty. Names then matches nothing, and the geometry comes from the
// system.
DriveNumbers NumbersOf(const DriveInfoClass* drive) {
  DriveNumbers numbers;
  if (drive == nullptr) return numbers;
  numbers.bsdName = drive->BSDName();
  numbers.blockCount = drive->mBlockCount;
  numbers.blockSize = drive->mBlockSize;
  return numbers;
}

// The empty name is refused first, so numbers made from no drive do not match an empty bsdName.
bool Names(const DriveNumbers& numbers, const char* bsdName) {
  return bsdName != nullptr && !numbers.bsdName.empty() && numbers.bsdName == bsdName;
}

// The system's numbers of the device: "Preferred Block Size" and "Size" in bytes.
int32_t SystemGeometry(const char* bsdName, uint64_t* blockSize, uint64_t* bytes) {
  *blockSize = 0;
  *bytes = 0;
  if (bsdName == nullptr || bsdName[0] == '\0') return kNoGeometryErr;
  const RegistryEntryRef entry = FindMediaForBSDName(bsdName);
  if (!entry) return kNoGeometryErr;
  uint64_t size = 0, total = 0;
  StatusCode status = GetRegistryNumber(entry, 0, "Preferred Block Size", kRegistryNumber64, &size);
  // A block size of 0 counts as missing. BlockInfo divides by this number, so a success must not
  // carry a 0.
  if (status == kNoErr && size == 0) status = kPropertyMissingErr;
  if (status == kNoErr) status = GetRegistryNumber(entry, 0, "Size", kRegistryNumber64, &total);
  if (status == kInvalidArgumentErr) status = kNoGeometryErr;  // not a number
  // The outputs are written only after both reads succeed, so a failure leaves both at 0 and not
  // one of them filled.
  if (status != kNoErr) return status;
  *blockSize = size;
  *bytes = total;
  return kNoErr;
}

// Either output may be null. A record that names the device but has block size 0 is passed over
// for the system's numbers.
int32_t BlockInfo(const DriveNumbers& drive, const char* bsdName, uint64_t* blockCount, uint64_t* blockSize) {
  if (blockCount) *blockCount = 0;
  if (blockSize) *blockSize = 0;
  if (Names(drive, bsdName) && drive.blockSize != 0) {
    if (blockCount) *blockCount = drive.blockCount;
    if (blockSize) *blockSize = drive.blockSize;
    return kNoErr;
  }
  uint64_t size = 0, bytes = 0;
  const int32_t status = SystemGeometry(bsdName, &size, &bytes);
  if (status != kNoErr) return status;
  // The division drops a partial last block: 1,000,000 bytes in blocks of 4096 give 244.
  if (blockCount) *blockCount = bytes / size;
  if (blockSize) *blockSize = size;
  return kNoErr;
}

int32_t SectorCount(const DriveNumbers& drive, const char* bsdName, uint64_t* sectors) {
  if (sectors == nullptr) return kInvalidArgumentErr;
  *sectors = 0;
  if (Names(drive, bsdName)) {
    // A count with block size 0 or 512 is taken as sectors already. Otherwise it is converted:
    // 1000 blocks of 4096 bytes are 4,096,000 bytes, or 8000 sectors.
    uint64_t count = drive.blockCount;
    if (drive.blockSize != 0 && drive.blockSize != kDiskSectorSize) {
      // A count whose bytes do not fit 64 bits is no size.
      count = drive.blockCount <= UINT64_MAX / drive.blockSize ? drive.blockCount * drive.blockSize / kDiskSectorSize
                                                               : 0;
    }
    // A count of 0, whether recorded or left by the overflow check, falls through to the system's
    // size instead of being returned.
    if (count != 0) {
      *sectors = count;
      return kNoErr;
    }
  }
  uint64_t size = 0, bytes = 0;
  const int32_t status = SystemGeometry(bsdName, &size, &bytes);
  if (status != kNoErr) return status;
  *sectors = bytes / kDiskSectorSize;
  // A device smaller than one sector rounds down to 0, which is reported as a failure and not as
  // an empty device.
  return *sectors != 0 ? kNoErr : kNoGeometryErr;
}

// A failed, short or timed-out transfer is a disk error to the disk layer.
int32_t AsDiskStatus(int32_t status) {
  return status == kSCReadFailed || status == kSCWriteFailed ? kIOErrno : status;
}

// Transfers go through the link, which is held as a plain pointer and not owned. Geometry comes
// from the copied numbers, so those two calls do not ask the server.
class ServerSectorRoute final : public SectorRoute {
 public:
  ServerSectorRoute(PlixServerComm* link, DriveNumbers drive) : mLink(link), mDrive(std::move(drive)) {}

  StatusCode ReadSectors(const char* bsdName, void* buffer, uint64_t firstSector, uint32_t sectorCount) override {
    return ReadDeviceSectorsViaServer(mLink, bsdName, buffer, firstSector, sectorCount, 0);
  }
  StatusCode WriteSectors(const char* bsdName, const void* source, uint64_t firstSector,
                          uint32_t sectorCount) override {
    return WriteDeviceSectorsViaServer(mLink, bsdName, source, firstSector, sectorCount);
  }
  StatusCode GetBlockInfo(const char* bsdName, uint64_t* blockCount, uint64_t* blockSize) override {
    return BlockInfo(mDrive, bsdName, blockCount, blockSize);
  }
  StatusCode GetSectorCount(const char* bsdName, uint64_t* sectorCount) override {
    return SectorCount(mDrive, bsdName, sectorCount);
  }

 private:
  PlixServerComm* mLink;
  DriveNumbers mDrive;
};

}  // namespace

// The numbers are taken from the drive afresh on each call, unlike those of a ServerDiskDevice,
// which keeps the ones it was made with.
int32_t GetDeviceBlockInfoViaDriveList(const DriveInfoClass* drive, const char* bsdName, uint64_t* blockCount,
                                       uint64_t* blockSize) {
  return BlockInfo(NumbersOf(drive), bsdName, blockCount, blockSize);
}

int32_t GetDeviceSectorCountViaDriveList(const DriveInfoClass* drive, const char* bsdName, uint64_t* sectors) {
  return SectorCount(NumbersOf(drive), bsdName, sectors);
}

int32_t ReadDeviceSectorsViaServer(PlixServerComm* link, const char* bsdName, void* buffer, uint64_t startSector,
                                   uint32_t sectorCount, uint8_t option) {
  if (link == nullptr) return kParamErr;
  // The byte length is a 32-bit product. At 512 bytes a sector, 8,388,607 sectors still fit; one
  // more would wrap the length to 0, so it is refused before the request.
  if (sectorCount > UINT32_MAX / kDiskSectorSize) return kParamErr;
  // The start is given in sectors but the length in bytes, so only the count is multiplied.
  return AsDiskStatus(ServerCommReadBlocks(link, bsdName, startSector, sectorCount * kDiskSectorSize, buffer, option,
                                           kReadTicksPerSector));
}

int32_t WriteDeviceSectorsViaServer(PlixServerComm* link, const char* bsdName, const void* data,
                                    uint64_t startSector, uint32_t sectorCount) {
  if (link == nullptr) return kParamErr;
  // The same 32-bit limit as for a read.
  if (sectorCount > UINT32_MAX / kDiskSectorSize) return kParamErr;
  return AsDiskStatus(ServerCommWriteBlocks(link, bsdName, startSector, sectorCount * kDiskSectorSize, data));
}

DiskDevice ServerDiskDevice(PlixServerComm* link, const char* bsdName, const DriveInfoClass* drive) {
  DiskDevice device;
  // The drive is read only here. Later changes to the record do not reach this device, and the
  // route keeps no pointer to the drive.
  device.InitRouted(bsdName, std::make_shared<ServerSectorRoute>(link, NumbersOf(drive)));
  return device;
}
