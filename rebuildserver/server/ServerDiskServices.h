// What the server process needs of the disk layer: the process-wide disk-arbitration
// object made at start-up, the volume adoption of its own executable's volume, the check
// of device names from requests, and the block I/O layer's slow-I/O watch and counters.
#pragma once
#include <cstdint>
#include <string>

#include "StatusCodes.h"

// Makes the process-wide disk-arbitration object; its status (12176 when it cannot be made).
StatusCode StartDiskArbitration();
// Mounts the volume holding `executablePath` with ownership honoured when it is mounted
// with ownership ignored. 0, or a status (the caller only logs it).
StatusCode AdoptExecutableVolume(const std::string& executablePath);

// Whether a device name from another process may be used: a plain kernel block-device
// name (no '/', not "." or "..", not empty, at most 127 bytes) that names a block device.
bool IsUsableDeviceName(const char* name);

// The block I/O layer's process-wide flags and counters.
extern bool gWatchIOSpeed;
extern bool gAlwaysVerify;
extern uint32_t gReadErrorCount;
extern uint32_t gWriteErrorCount;
void ClearSlowDisks();
bool IsSlowDisk(const char* bsdName);
