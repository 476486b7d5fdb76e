// The extents of the builder and of the repairs after the write: {start, count} in host order,
// and the host-order extent records of either layout read into, or written from, them.
#pragma once
#include <cstdint>

#include "hfs/ExtentRecords.h"

// One extent {start, count} in host order.
using BuilderExtent = HFSPlusExtentDescriptor;

// A host-order extent record of either layout (HFS Plus: 8 extents; HFS: 3 of 16 bits) read
// into, or written from, 8 wide extents; HFS leaves the last 5 empty.
void LoadBuilderExtents(bool isHFSPlus, const uint8_t* data, BuilderExtent* extents);
void StoreBuilderExtents(bool isHFSPlus, const BuilderExtent* extents, uint8_t* data);
