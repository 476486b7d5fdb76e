// Finding extents overflow records among the scavenged record lists: by position among the
// records of one file, and by exact key.
#pragma once
#include <cstdint>
#include <vector>

#include "protocol/BuilderStatusCodes.h"
#include "core/QFList.h"
#include "core/StatusCodes.h"
#include "hfs/ExtentRecords.h"

// Where a finder found its entry.
struct FoundExtentEntry {
  void* entry = nullptr;      // the ScavengedRecordEntry
  bool fromSalvaged = false;  // it lies in the salvaged list
};

// The n-th entry (n from 1: the first, second, ... match) whose extent key names fileID (a u32
// at offset 4 of an HFS Plus key, at offset 2 of an HFS key), looked for in list and then in
// salvagedList (either may be null). Entries that cannot be read, or whose key is too short to
// hold the file ID, are passed over. 0, or kBTRecordNotFoundErr when there are fewer than n such entries.
StatusCode FindExtentEntry(QFList* list, QFList* salvagedList, uint32_t fileID, bool hfsPlusLayout, uint32_t n,
                           FoundExtentEntry* found);

// The first entry of list, then of salvagedList, whose key equals key (a host-order extent key
// of the volume's kind, compared in that kind's key order). 0; kBTRecordNotFoundErr when none;
// kBuilderMalformedEntry when an entry that cannot be read is met first.
StatusCode FindOverflowExtentsEntry(QFList* list, QFList* salvagedList, const void* key, bool hfsPlus,
                                    FoundExtentEntry* found);

// The overflow extents of the data fork of special file fileID among the scavenged extents
// records (list, then salvagedList), in fork order: each record is the one keyed by the
// blocks that precede it (blocksSoFar: those of the fork's own record). With
// listOrderFallback, a fork whose next record cannot be found by its start block goes on with
// the file's next unused record in list order. Each record is used once, so the walk ends on
// any lists. Empty extents are left out. 0, or kMemFullErr without memory.
StatusCode CollectOverflowExtents(QFList* list, QFList* salvagedList, uint32_t fileID, bool hfsPlus,
                                  uint64_t blocksSoFar, bool listOrderFallback,
                                  std::vector<HFSPlusExtentDescriptor>* extents);
