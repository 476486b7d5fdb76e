// The volume's state around the write-back of a rebuilt directory: taking the volume off line
// before anything is written, and the consistency bits of its on-disk header (marked
// inconsistent while a directory is half written, clean once it is complete).
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

class RebuildProcessHandlerClass;
class VolumeHandle;

// HFS Plus attribute bits the update changes.
constexpr uint32_t kVolumeUnmountedBit = 0x0100;
constexpr uint32_t kVolumeBootInconsistentBit = 0x0800;
constexpr uint32_t kVolumeInconsistentBit = 0x4000;

// Rewrites the consistency bits of the on-disk header of the session's volume, at both of its
// places. HFS Plus (an HFS wrapper's embedded volume at the embedded extent the handle keeps):
// clean clears 0x4000, 0x0800 and sets 0x0100; not clean sets 0x4800 and clears 0x0100. HFS:
// the master directory block's attributes, clean setting 0x0100 and clearing 0x0800, not clean
// the reverse. 0 when nothing needed to change; else the first failing read or write
// (kNoHFSHeaderErr when the volume's header is not where the handle puts it).
StatusCode UpdateVolumeHeaderState(RebuildProcessHandlerClass& session, bool clean, VolumeHandle& volume);

// Marks the volume clean once a write-back has written all of it, as UpdateVolumeHeaderState
// with clean does, without reading the header again: the write-back wrote its final header
// from the session's header with only the consistency bits changed, so the session's header
// with the clean bits is what the update writes at both places. 0, or the first failing write.
StatusCode MarkWrittenVolumeClean(RebuildProcessHandlerClass& session, VolumeHandle& volume);

// Unmounts the volume when it is mounted (a minute's wait, no force; an HFS wrapper's embedded
// signature is restored). 0, or kReplaceUnmountErr when it stays mounted. An image file is
// never mounted by kernel name: nothing to do.
StatusCode UnmountForReplace(RebuildProcessHandlerClass& session, VolumeHandle& volume);
