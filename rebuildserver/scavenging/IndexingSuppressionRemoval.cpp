// Lifting the indexing suppression after the repairs, on the unmounted volume through its own
// catalog: the marker files the build put in the root are removed (only those of type 'Temp'
// and creator 'DupR'), then the disabled indexing folders get their names back.
#include <algorithm>
#include <vector>

#include "AfterWriteRepairs.h"
#include "OfflineVolume.h"
#include "RootItemEdits.h"

namespace {

constexpr uint32_t kNeverIndexMarker = 22;
constexpr uint32_t kRevisionsDisabledMarker = 23;
constexpr uint32_t kSpotlightFolder = 24;
constexpr uint32_t kRevisionsFolder = 25;
constexpr uint32_t kDisabledSuffix = 26;
constexpr uint16_t kMaxNameUnits = 255;
constexpr size_t kNameUnits = 256;

// A special name of the findings record (count first, at most kMaxNameUnits units).
void GetSpecialName(const BuildFindings& findings, uint32_t index, uint16_t* name) {
  const uint16_t* from = findings.SpecialName(index);
  const uint16_t count = std::min<uint16_t>(from[0], kMaxNameUnits);
  name[0] = count;
  for (uint16_t i = 0; i < count; ++i) name[1 + i] = from[1 + i];
}

}  // namespace

StatusCode AfterWriteRepairs::RemoveIndexingSuppression() {
  if (!mFindings.IsHFSPlus()) return kNoErr;
  OfflineVolumeClass volume;
  StatusCode err = volume.Open(mVolume.Device());
  if (err != kNoErr) return err;
  if (!volume.IsHFSPlus()) return kNoErr;
  std::vector<BuilderExtent> released;
  for (uint32_t index : {kNeverIndexMarker, kRevisionsDisabledMarker, kSpotlightFolder}) {
    uint16_t name[kNameUnits] = {};
    GetSpecialName(mFindings, index, name);
    if (name[0] == 0 || name[0] > kMaxNameUnits) continue;
    bool removed = false;
    if (err = RemoveRootMarkerFile(volume, name, &removed, &released); err != kNoErr) break;
  }
  return CloseEditedVolume(volume, err, released);
}

StatusCode AfterWriteRepairs::RestoreIndexingFolders() {
  if (!mFindings.IsHFSPlus()) return kNoErr;
  OfflineVolumeClass volume;
  StatusCode err = volume.Open(mVolume.Device());
  if (err != kNoErr) return err;
  if (!volume.IsHFSPlus()) return kNoErr;
  uint16_t suffix[kNameUnits] = {};
  GetSpecialName(mFindings, kDisabledSuffix, suffix);
  for (uint32_t index : {kSpotlightFolder, kRevisionsFolder}) {
    uint16_t name[kNameUnits] = {};
    GetSpecialName(mFindings, index, name);
    // A name that cannot be had, or one too long with its suffix, is skipped.
    if (name[0] == 0 || size_t(name[0]) + suffix[0] > kMaxNameUnits) continue;
    uint16_t disabled[kNameUnits] = {};
    disabled[0] = uint16_t(name[0] + suffix[0]);
    for (uint16_t i = 0; i < name[0]; ++i) disabled[1 + i] = name[1 + i];
    for (uint16_t i = 0; i < suffix[0]; ++i) disabled[1 + name[0] + i] = suffix[1 + i];
    bool renamed = false;
    if (err = RenameRootItem(volume, disabled, name, &renamed); err != kNoErr) break;
  }
  return CloseEditedVolume(volume, err, {});
}
