// The free-run search over an allocation bitmap (one bit per block, most significant bit first,
// set = in use): the write-back plan places the new directory's copies with it, and the builder
// gives a special file more blocks with it.
#pragma once
#include <cstdint>

#include "core/GrowableBuffer.h"
#include "hfs/ExtentRecords.h"

// Places wanted blocks at or after firstBlock and below searchEnd: the smallest free run that
// holds them all (the first of equal ones; an exact fit ends the search), else up to
// extentsAllowed (3 or 8) pieces, longest first, every piece but the last a multiple of
// granularity (0 or 1: none). True when the whole request was placed; then the pieces are in
// extents and, with markInUse, set in the bitmap. On failure extents is empty and the bitmap
// unchanged.
bool FindFreeExtents(uint32_t firstBlock, uint32_t wanted, uint32_t granularity, GrowableBuffer& bitmap,
                     uint32_t searchEnd, bool markInUse, HFSPlusExtentRecord& extents, uint32_t extentsAllowed);
