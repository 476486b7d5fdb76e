// The finishing step ('RebC' → 'ROpF'): preview media cleared, journaling switched back on
// where the write-back had to switch it off (on the unmounted volume, before it is mounted),
// the volume mounted again when it changed or was mounted before, and the outcome sent.
#include "JournalRestore.h"
#include "RebuildProcessHandler.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ServerControl.h"
#include "core/Log.h"
#include "host/DiskArbClass.h"
#include "io/DiskDevice.h"
#include "volume/JournalAccess.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

constexpr uint32_t kMountTicks = 3600;
constexpr uint32_t kDamagedJournalMountTicks = 7200;
constexpr double kAfterMountSeconds = 1.5;

// Whether the volume's journal info block and journal header can be read.
bool JournalReadable(const DiskDevice& device) {
  JournalAccess journal(device);
  uint64_t infoBlock = 0, infoSector = 0, offset = 0;
  bool external = false;
  return journal.GetJournalInfo(&infoBlock, &infoSector, &offset) && journal.ReadJournalHeader(&external);
}

// A refusal of the volume itself, as opposed to no file system driver or mounter, a busy
// device, a missing right or no mount service: only then may its journal be to blame.
bool VolumeRefusedMount(StatusCode status) {
  return status == kInvalidArgumentErr || status == kIOErrno || status == kDiskArbNotMounted;
}

}  // namespace

void RebuildProcessHandlerClass::FinishRebuild() {
  ServerControlClass* server = GetServerControl();
  bool mediaRemain = false;
  if (server && server->PreviewMediaExist()) {
    const StatusCode resolved = server->ResolveAbandonedPreviews();
    if (resolved != kNoErr) WriteLogMessage("Preview media could not be cleared. (%d)\n", static_cast<int>(resolved));
    mediaRemain = server->PreviewMediaExist();
  }

  DiskDevice& device = mVolume.Device();
  const char* name = mVolume.DeviceName();
  const bool isImage = !mVolumeImagePath.empty();
  const bool mounted = HasVolume() && !isImage && IsMountedDevice(device);

  // Journaling comes back on while the volume is still unmounted.
  if (mJournalingDisabled && HasVolume()) {
    if (mediaRemain) {
      WriteLogMessage("Unable to restore journaling on disk %s while preview media remain.\n", DeviceNameForRecords());
      mJournalNotRestored = 1;
    } else if (mounted) {
      WriteLogMessage("Unable to restore journaling on disk %s as it is mounted.\n", DeviceNameForRecords());
      mJournalNotRestored = 1;
    } else {
      WriteLogMessage("Re-enabling journaling, due to corrupt journal... \n");
      const StatusCode restored = RestoreJournal(isImage ? mVolumeImagePath.c_str() : name, isImage, device, mOriginalJournalBytes);
      if (restored == kNoErr && JournalReadable(device)) {
        mJournalingDisabled = 0;
      } else {
        WriteLogMessage("Error %d attempting to restore journaling on disk %s\n", static_cast<int>(restored),
                        DeviceNameForRecords());
        mJournalNotRestored = 1;
      }
    }
  }

  uint8_t notMounted = 0;
  if (((mVolumeChanged && mStatus == 0) || mWasMounted) && !mediaRemain && HasVolume() && !mounted) {
    const uint32_t ticks = JournalReadable(device) ? kMountTicks : kDamagedJournalMountTicks;
    StatusCode status = isImage ? kDiskArbNoDisk : MountIfNotMounted(name, ticks);
    if (status == kNoErr) {
      RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(kAfterMountSeconds), false);
    } else if (!mWasMounted && VolumeRefusedMount(status) && !JournalReadable(device)) {
      WriteLogMessage("Mount failed (%d); switching the damaged journal off.\n", static_cast<int>(status));
      if (DisableDamagedJournal(device) == kNoErr) mJournalingDisabled = 1;
      status = MountIfNotMounted(name, kMountTicks);
    }
    if (status != kNoErr) {
      WriteLogMessage("The volume could not be mounted again. (%d)\n", static_cast<int>(status));
      notMounted = 1;
    }
  }

  RebuildFinishedMessage message{};
  SetRecordText(message.mDeviceName, DeviceNameForRecords());
  message.mJournalNotRestored = mJournalNotRestored;
  message.mJournalNowInternal = mJournalNowInternal;
  message.mPreviewMediaExist = mediaRemain ? 1 : 0;
  message.mMountFailed = notMounted;
  SendStepDone(kMsgROpF, EncodeRecord(message));
}
