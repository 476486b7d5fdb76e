// Releasing and clearing the scavenging stage's results bundle.
#include "ScavengeResults.h"

#include <cstring>

#include "SalvagedRecords.h"

// Tears down or blanks a results bundle. Deleting a list frees its entries too, as they live in
// its pool, and null members are harmless to delete. The release ends by zeroing the bundle, so
// releasing it again finds nulls and frees nothing twice.
void ReleaseScavengeResults(ScavengeResults* results) {
  if (results == nullptr) return;
  for (QFList* list : {results->mCatalogFileRecords, results->mCatalogFolderRecords,
                       results->mSalvagedCatalogFileRecords, results->mSalvagedCatalogFolderRecords,
                       results->mExtentRecords, results->mSalvagedExtentRecords, results->mAttributeDataRecords,
                       results->mAttributeExtentRecords, results->mSalvagedAttributeDataRecords,
                       results->mSalvagedAttributeExtentRecords})
    DeleteRecordList(list);
  for (GrowableBuffer* buffer : {results->mThreadCNIDList, results->mCatalogForkExtents,
                                 results->mExtentsForkExtents, results->mAttributesForkExtents,
                                 results->mReservedHandle})
    delete buffer;
  ClearScavengeResults(results);
}

// Frees nothing: lists and buffers still held would be lost, so it suits a new or just released
// bundle.
void ClearScavengeResults(ScavengeResults* results) {
  if (results != nullptr) std::memset(static_cast<void*>(results), 0, sizeof *results);
}
