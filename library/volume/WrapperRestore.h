// Taking a volume off line and giving an HFS wrapper back its HFS Plus embedded signature.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

// Unmounts the device's volume when it is mounted (ticks / 60 seconds, force as given, not the
// whole disk), then repairs an HFS wrapper whose embedded signature reads 'BD' or 'RL': the
// embedded signature becomes 'H+' and the attributes gain 0x8100 (unmounted, software-lock)
// in each master directory block. When the device was mounted the primary and the alternate
// block are each read and written back; when it was not, the patched primary is written to
// both places. The result is the unmount's status when it failed (nothing is then written),
// else the first failing read or write. The device is a volume handle's; an image file is never
// mounted.
class DiskDevice;
StatusCode UnmountAndRestoreWrapper(const DiskDevice& volume, uint32_t timeoutTicks, bool force);
