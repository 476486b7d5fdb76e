// Part of DirectoryBuilderClass: fork space and the final trees (trimmed extents).
// The extents trimmed from the special files' forks, marked in or out of the new bitmap: they
// stay off limits while free space is planned or handed out, since the old trees still lie
// there until the new directory is written.
#include "DirectoryBuilderClass.h"
#include "core/ByteOrder.h"

StatusCode DirectoryBuilderClass::MarkTrimmedExtents(bool set) {
  if (!mTrimmedExtentsH) return kNoErr;
  const uint8_t* list = mTrimmedExtentsH->Data();
  const size_t count = mTrimmedExtentsH->Size() / 8;
  for (size_t i = 0; i < count; ++i) {
    const BuilderExtent extent{LoadU32(list + 8 * i), LoadU32(list + 8 * i + 4)};
    StatusCode status = set ? SetBlocks(extent, true, false) : ClearBlocks(extent, true, false);
    if (status != kNoErr) return status;
  }
  return kNoErr;
}
