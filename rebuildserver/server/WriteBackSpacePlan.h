// How the rebuilt directory can be written back: the plan of complete copies of the new
// catalog, extents and attributes files in free space (for a safe write), and the checks that
// the new trees and bitmap fit where the rebuilt volume header puts them (for an in-place write).
#pragma once
#include <cstdint>

#include "btree/BTreeAbstractClass.h"
#include "core/GrowableBuffer.h"
#include "core/StatusCodes.h"
#include "hfs/ExtentRecords.h"

struct DirectoryCopyPlan {
  HFSPlusExtentRecord catalog{};
  HFSPlusExtentRecord extents{};
  HFSPlusExtentRecord attributes{};
  uint64_t sectorsNeeded = 0;  // what the three copies take, also when one could not be placed
};

// header: the rebuilt HFS Plus volume header or HFS master directory block, host order.
// attributes may be null. True when every copy was placed; the bitmap is left as it was.
bool PlanDirectorySpace(BTreeAbstractClass* catalog, BTreeAbstractClass* extents, BTreeAbstractClass* attributes,
                        GrowableBuffer* bitmap, const void* header, DirectoryCopyPlan* plan);

// Whether the trees and the bitmap fit into the extents the header gives their files (overflow
// records from the rebuilt extents tree). Returns a status; *fits is the last check's answer.
StatusCode CheckDirectoryFits(BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                              BTreeAbstractClass* attributes, const GrowableBuffer* bitmap, const void* header,
                              bool* fits);
