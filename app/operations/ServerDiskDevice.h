// The application's disk device: the application may not open a disk, so every sector it reads
// or writes travels to the rebuild server as a 'Read' or 'Writ' request, and a device's geometry
// comes from its drive record, else from what the system tells of the device (sysfs).
#pragma once
#include <cstdint>

#include "io/DiskDevice.h"

class DriveInfoClass;
struct PlixServerComm;

// The device's native block count and block size: the drive record's when it names the device
// and has a block size, else the system's. Both outputs are 0 first (each may be null). When
// nothing answers -56; kPropertyMissingErr when the system tells no block size (or 0), and
// kOutOfRangeErrno when it tells a number wider than 64 bits.
int32_t GetDeviceBlockInfoViaDriveList(const DriveInfoClass* drive, const char* bsdName, uint64_t* blockCount,
                                       uint64_t* blockSize);
// The device's size in 512-byte sectors, found the same way (0 with the failure's status).
int32_t GetDeviceSectorCountViaDriveList(const DriveInfoClass* drive, const char* bsdName, uint64_t* sectors);

// One transfer of sectorCount sectors through the link's server. kParamErr without a link; a
// failed, short or timed-out transfer is kIOErrno, which the disk layer takes as a disk error;
// every other status of the request passes on (2855: the message was not sent). The read's
// option is the caller's; the request carries the link's own.
int32_t ReadDeviceSectorsViaServer(PlixServerComm* link, const char* bsdName, void* buffer, uint64_t startSector,
                                   uint32_t sectorCount, uint8_t option);
int32_t WriteDeviceSectorsViaServer(PlixServerComm* link, const char* bsdName, const void* data,
                                    uint64_t startSector, uint32_t sectorCount);

// A device named bsdName whose transfers go through link (which must outlive it and its
// copies) and whose geometry comes from the drive record's numbers as they are now (null: the
// system's alone).
DiskDevice ServerDiskDevice(PlixServerComm* link, const char* bsdName, const DriveInfoClass* drive);
