// ScavengeResults: everything the scavenging stage salvaged from one volume's special files,
// handed as one bundle to the directory builder. Every list holds ScavengedRecordEntry items
// (host order, each with its confidence level) carved from the list's own memory pool; the
// bundle owns its lists and buffers until ReleaseScavengeResults.
#pragma once
#include <cstdint>

#include "core/GrowableBuffer.h"
#include "core/QFList.h"

// One extent of a special file as it was opened: {u32 start block, u32 block count} in host
// order, 8 bytes per extent in the fork-extents buffers below.
constexpr size_t kForkExtentEntrySize = 8;

struct ScavengeResults {
  // Catalog: HFS Plus file records (HFS: file records and file threads), folder records and
  // folder threads, and the same two kinds salvaged from damaged nodes.
  QFList* mCatalogFileRecords;
  QFList* mCatalogFolderRecords;
  QFList* mSalvagedCatalogFileRecords;
  QFList* mSalvagedCatalogFolderRecords;
  // Extents overflow file.
  QFList* mExtentRecords;
  QFList* mSalvagedExtentRecords;
  // Attributes file: inline-data and fork-data records, and extents records.
  QFList* mAttributeDataRecords;
  QFList* mAttributeExtentRecords;
  QFList* mSalvagedAttributeDataRecords;
  QFList* mSalvagedAttributeExtentRecords;

  // Readable nodes, entries made (less removed duplicates) and the node size of each file.
  int32_t mCatalogNodeCount;
  uint64_t mCatalogRecordCount;
  int32_t mCatalogNodeSize;
  int32_t mExtentsNodeCount;
  uint64_t mExtentsRecordCount;
  int32_t mExtentsNodeSize;
  int32_t mAttributesNodeCount;
  uint64_t mAttributesRecordCount;
  int32_t mAttributesNodeSize;

  // 32-bit file IDs of HFS Plus file threads longer than their name needs.
  GrowableBuffer* mThreadCNIDList;
  // The extents each special file was opened with (kForkExtentEntrySize bytes apiece).
  GrowableBuffer* mCatalogForkExtents;
  GrowableBuffer* mExtentsForkExtents;
  GrowableBuffer* mAttributesForkExtents;
  // Not filled by the stage; released with the bundle.
  GrowableBuffer* mReservedHandle;

  // The catalog scavenger's case decision (the session may override it).
  uint8_t mCaseSensitive;
  // 0 from the stage; set by the session when the rebuild changes the volume's case rule.
  uint8_t mConvertingCase;
};

// Deletes the ten lists with their entries, frees the five buffers and zeroes the bundle.
void ReleaseScavengeResults(ScavengeResults* results);
// Zeroes the bundle without freeing anything.
void ClearScavengeResults(ScavengeResults* results);
