// Mounting and unmounting a user's volumes through the rebuild server, which is root and
// checks its peer: 'MtVl' mounts a device's volume under the server's volumes folder, 'UMtH'
// unmounts it; and the disk arbitration session's mount service made of the two.
#pragma once
#include <cstdint>
#include <string>

struct PlixServerComm;

// 'MtVl': 0 and the mount point; else the server's refusal (22 a refused name, 16 a device
// mounted already, an errno value of the mount) or the link's status (22 not connected, 2855).
int32_t RequestVolumeMount(PlixServerComm* link, const char* bsdName, bool readOnly, std::string* mountPoint);
// 'UMtH' of the volume mounted at mountPoint, waiting up to the server's longest wait for it to
// leave the mount table: 0; 22 when it is not mounted there; the server's or link's status.
int32_t RequestVolumeUnmount(PlixServerComm* link, const char* bsdName, const std::string& mountPoint, bool force);

// Makes the global link's requests the session's mount service (DiskArbClass).
void InstallServerMountService();
