// The attribute words and embedded signature of an HFS wrapper and the volume it holds, read
// and written raw (big-endian) at the master directory block in sector 2 and its copy in the
// second-to-last sector, and the allocation block count of a volume header.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"
#include "volume/VolumeHeaderLocation.h"

class DiskDevice;

// The wrapper itself could not be mounted in place of the volume it holds.
constexpr StatusCode kWrapperNotMounted = 4201;
// The embedded signatures did not read back as written.
constexpr StatusCode kEmbeddedSignatureNotRestored = 4202;

// totalBlocks of an HFS Plus or HFSX header (host order), else the master directory block's
// allocation block count.
uint32_t TotalAllocationBlocks(const VolumeInfoBlock& header);

// From sector 2: an HFS master directory block gives its attributes word as
// wrapperAttributes and, when it wraps an HFS Plus or HFSX volume, that volume's attributes
// as volumeAttributes; a bare HFS Plus or HFSX header gives its attributes. What is not found
// reads 0xFFFF and 0xFFFFFFFF. 0 or the read's status; kParamErr without outputs.
StatusCode GetVolumeAttributeWords(DiskDevice& device, uint16_t* wrapperAttributes, uint32_t* volumeAttributes);

// Sets the embedded-volume signature of the primary master directory block to 0.
// kVolumeVersionErr (nothing written) when sector 2 holds no HFS master directory block.
StatusCode ClearPrimaryEmbeddedSignature(DiskDevice& device);

// Writes "H+" as the embedded-volume signature of the master directory block in sector 2 and
// of its copy in the second-to-last sector, then reads both back: 0, or
// kEmbeddedSignatureNotRestored when either does not read "H+". kVolumeVersionErr (nothing
// written) when either sector holds no HFS master directory block.
StatusCode RestoreEmbeddedSignatures(DiskDevice& device);

// Mounts the HFS wrapper of an unmounted device in place of the HFS Plus volume it holds: file
// systems are flushed, the primary master directory block gets the embedded signature "RL"
// and the attributes (attributes | 0x8100) & 0xB7FF, the device is mounted (MountIfNotMounted,
// 15 ticks) and its mounted volume must then show the HFS signature. When the mount or that
// check fails the wrapper is restored (UnmountAndRestoreWrapper, 3600 ticks) and the result
// is kWrapperNotMounted, as for a device that is no such wrapper or cannot be read. 0 at once
// for a device already mounted.
StatusCode MountWrapperVolume(const char* bsdName);
