// Media notifications, the preview-disk test and the settle test.
#include "MediaNotifications.h"

#include <memory>

#include "DeviceEventQueue.h"
#include "DiskInterconnect.h"
#include "IORegistry.h"
#include "MediaMonitor.h"
#include "MessagePort.h"
#include "RunLoop.h"
#include "host/MediaRegistry.h"
#include "host/MountTable.h"
#include "host/PreviewMediaNames.h"
#include "host/PreviewMediaRegistry.h"
#include "host/RegistryProperties.h"
#include "volume/PartitionContent.h"

namespace {

// The loop is remembered with the monitor because stopping must remove the source from the loop it
// was added to, not from whichever is current then.
struct Watch {
  std::shared_ptr<MediaMonitor> monitor;
  RunLoop* runLoop = nullptr;
};

Watch& CurrentWatch() {
  static Watch watch;
  return watch;
}

// A loop device over a file of the preview folder.
bool IsPreviewMedium(const RegistryEntryRef& entry) {
  std::string backing;
  if (GetRegistryDataString(entry, kRegistrySearchAncestors, "image-path", &backing) != 0) return false;
  return PreviewMediumOfBackingFile(MessagePortRuntimeFolder(), backing, nullptr, nullptr);
}

}  // namespace

StatusCode StartMediaNotifications(MediaChangeCallback callback) {
  // The old watch ends before the new monitor is created, so if creation fails no watch is left.
  StopMediaNotifications();
  int status = 0;
  // The names in the batch are ignored: one batch gives one call, and an empty callback is
  // tolerated.
  std::shared_ptr<MediaMonitor> monitor = MediaMonitor::Create(
      [callback = std::move(callback)](const std::vector<std::string>&) {
        if (callback) callback("IOMedia");
      },
      &status);
  if (!monitor) return status;
  Watch& watch = CurrentWatch();
  watch.monitor = monitor;
  watch.runLoop = &RunLoopGetCurrent();
  watch.runLoop->AddSource(monitor, kRunLoopDefaultMode);
  return 0;
}

void StopMediaNotifications() {
  Watch& watch = CurrentWatch();
  if (watch.monitor && watch.runLoop) watch.runLoop->RemoveSource(watch.monitor, kRunLoopDefaultMode);
  watch = Watch{};
}

bool PreviewDiskExists() { return AnyPreviewMediaExist(); }

bool IsIORegistrySettled(bool waitingForMedia) {
  // The two cheap tests come first, so the media are not walked while more events are expected.
  if (waitingForMedia || !DeviceEventQueueIsEmpty()) return false;
  std::vector<RegistryEntryRef> media;
  if (CopyMediaEntries(&media) != 0) return false;
  int seen = 0;
  for (const RegistryEntryRef& entry : media) {
    DiskHardwareFacts facts;
    // A medium is skipped as a RAM disk only when its facts were read; one that cannot be read
    // goes through the remaining tests.
    if (ReadDiskHardwareFacts(entry->KernelName().c_str(), &facts) == 0 && facts.isRAMDisk) continue;
    if (IsPreviewMedium(entry)) continue;
    bool leaf = false;
    int32_t partitionID = -1;
    GetLeafAndPartitionID(entry, &leaf, &partitionID);
    char bsdName[kBSDNameSize] = {};
    // A medium without a name, or one that cannot be classified below, counts as not settled yet
    // rather than being passed over.
    if (GetBSDName(entry, bsdName) != 0 || bsdName[0] == '\0') return false;
    bool canHoldHFS = false, foreign = false;
    if (ClassifyPartition(entry, bsdName, &canHoldHFS, &foreign, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
      return false;
    // Whole disks with partitions and partitions of no interest are passed over without counting
    // in seen.
    if (!leaf || !(canHoldHFS || foreign)) continue;
    if (!IsDeviceMounted(bsdName)) return false;
    ++seen;
  }
  // With one RAM disk and one mounted leaf volume, seen is 1 and the answer true; with the RAM
  // disk alone it is 0 and the answer false.
  return seen > 0;
}
