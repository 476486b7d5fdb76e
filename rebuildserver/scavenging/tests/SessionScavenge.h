// The scavenging stage run over a volume as the rebuild session runs it: the volume header read
// from the device, where the volume starts on it, the stage's report entries written down, and
// the folder lists sorted as the session sorts them before the build.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "DirectoryScavengerClass.h"
#include "ScavengeResults.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

namespace scavtest {

// The session's report senders as the stage calls them, written down: message code, sub code,
// disk value, one entry per sender call (0 for the end of the entry).
class RecordingSender : public ScavengeReportSender {
 public:
  explicit RecordingSender(std::vector<uint32_t>* calls) : mCalls(calls) {}
  int32_t SendReportStart(uint32_t messageCode, uint32_t subCode) override;
  int32_t SendReportSubCode(uint32_t value) override;
  int32_t SendReportDisk(uint32_t value) override;
  int32_t SendReportEnd() override;

 private:
  std::vector<uint32_t>* mCalls;
};

// Where the volume whose header was read starts on its device, in sectors: an HFS volume's
// embedded start from its master directory block, else two sectors before the primary header.
uint64_t VolumeBaseSector(const VolumeInfoBlock& header, uint64_t primarySector);

// One scavenge of the volume on a device (given by its kernel name).
struct DeviceScavenge {
  VolumeInfoBlock header{};   // as read from the device, before the stage
  StatusCode status = -1;
  int32_t privateCode = 0;
  bool ioError = false;
};
// Reads the volume header from the device (a test failure when there is none) and runs the
// stage into results, its report entries going to sender (none when null).
void ScavengeDevice(const std::string& device, ScavengeResults* results, ScavengeReportSender* sender,
                    DeviceScavenge* out);
// The same on a volume handle (a device's, or an image file's opened in this process).
void ScavengeVolume(VolumeHandle& volume, ScavengeResults* results, ScavengeReportSender* sender,
                    DeviceScavenge* out);

// Sorts the two folder lists of the results as the session does before the build.
StatusCode SortFolderLists(ScavengeResults* results);

// The image file's size in 512-byte sectors (a test failure when it cannot be learned).
uint64_t ImageSectors(const std::string& image);

}  // namespace scavtest
