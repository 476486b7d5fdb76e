// The scavenging stage run over a volume as the rebuild session runs it.
#include "SessionScavenge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "StageVolumes.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace scavtest {

// Appends two values where the other senders append one. Start(5, 2), disk 7 and end are written
// down as 5, 2, 7, 0.
int32_t RecordingSender::SendReportStart(uint32_t messageCode, uint32_t subCode) {
  mCalls->push_back(messageCode);
  mCalls->push_back(subCode);
  return 0;
}

int32_t RecordingSender::SendReportSubCode(uint32_t value) {
  mCalls->push_back(value);
  return 0;
}

int32_t RecordingSender::SendReportDisk(uint32_t value) {
  mCalls->push_back(value);
  return 0;
}

int32_t RecordingSender::SendReportEnd() {
  mCalls->push_back(0);
  return 0;
}

uint64_t VolumeBaseSector(const VolumeInfoBlock& header, uint64_t primarySector) {
  // For HFS the start comes from the header itself and primarySector is not used.
  if (VolumeInfoSignature(header) == mdb::kHFSSignature) return LoadU16(header.bytes + mdb::kAlBlSt);
  return primarySector - kPrimaryHeaderSector;
}

// The assertions here and in ScavengeVolume return only from the function they stand in. A caller
// that must not go on after a failure has to check for it, for instance by `out->status`, which
// keeps its initial -1 when the stage did not run.
void ScavengeDevice(const std::string& device, ScavengeResults* results, ScavengeReportSender* sender,
                    DeviceScavenge* out) {
  VolumeHandle volume;
  ASSERT_EQ(volume.OpenDevice(device.c_str()), kNoErr) << device;
  ScavengeVolume(volume, results, sender, out);
}

void ScavengeVolume(VolumeHandle& volume, ScavengeResults* results, ScavengeReportSender* sender,
                    DeviceScavenge* out) {
  uint64_t primarySector = 0;
  // The header has to be read first: both the stage and the base sector calculation work from it.
  ASSERT_EQ(ReadVolumeHeaderAndLocations(volume.Device(), &out->header, nullptr, &primarySector, nullptr), kNoErr);
  TestProgress progress;
  DirectoryScavengerClass stage;
  if (sender != nullptr) stage.SetReportSender(sender);
  out->status = stage.ScavengeDirectory(false, volume, &out->header,
                                        VolumeBaseSector(out->header, primarySector), 1 << 20, results,
                                        &out->privateCode, true, false);
  // Kept apart from the status, so a test can check for an I/O error whatever the stage returned.
  out->ioError = stage.HadIOError();
}

// A null list counts as sorted. The first failure ends the loop, so the salvaged list is left
// unsorted when sorting the catalog list fails.
StatusCode SortFolderLists(ScavengeResults* results) {
  for (QFList* list : {results->mCatalogFolderRecords, results->mSalvagedCatalogFolderRecords}) {
    const StatusCode sorted = list ? list->Sort(DirectoryScavengerClass::CompareFolderEntries) : kNoErr;
    if (sorted != kNoErr) return sorted;
  }
  return kNoErr;
}

uint64_t ImageSectors(const std::string& image) {
  std::error_code error;
  // The error_code overload reports failure without throwing, but its return value is then the
  // largest uintmax_t, so `error` must be checked before the size is used. A partial last sector
  // is dropped: 1000 bytes give 1.
  const uintmax_t size = std::filesystem::file_size(image, error);
  EXPECT_FALSE(error) << image << ": " << error.message();
  return error ? 0 : uint64_t(size) / 512;
}

}  // namespace scavtest
