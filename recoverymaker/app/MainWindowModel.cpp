// The main window's decisions.
#include "MainWindowModel.h"

#include <QCoreApplication>

#include "FileAccess.h"
#include "host/MountTable.h"

namespace {

QString ModelText(const char* key) { return QCoreApplication::translate("Localizable", key); }

// T needs major, minor and bugfix members; each is narrowed to 16 bits for compareVersions.
template <typename T>
long PickLatest(const std::vector<std::shared_ptr<T>>& list) {
  // An empty list yields 0 as well as a list of one, so 0 does not prove that a record exists;
  // callers check for an empty list themselves.
  if (list.size() < 2) return 0;
  long best = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    const T& a = *list[i];
    const T& b = *list[i - 1];
    if (compareVersions(static_cast<uint16_t>(a.major), static_cast<uint16_t>(a.minor),
                        static_cast<uint16_t>(a.bugfix), static_cast<uint16_t>(b.major),
                        static_cast<uint16_t>(b.minor), static_cast<uint16_t>(b.bugfix)) > 0)
      best = static_cast<long>(i);
  }
  return best;
}

}  // namespace

long pickBestBrindlewickToSelect(const std::vector<std::shared_ptr<ApplicationCandidate>>& list) {
  return PickLatest(list);
}

long pickBestRHDToSelect(const std::vector<std::shared_ptr<RecoverySourceCandidate>>& list) {
  return PickLatest(list);
}

// The result is an index into list, or 0 for a list of fewer than two drives, in which case
// hasSignature is not called at all.
long pickBestFlashToSelect(const std::vector<std::shared_ptr<FlashDriveCandidate>>& list,
                           const std::function<bool(const FlashDriveCandidate&)>& hasSignature) {
  if (list.size() < 2) return 0;
  long best = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && list[i - 1]->size != 0 && list[i]->size < list[i - 1]->size) best = static_cast<long>(i);
    // The first drive that already holds the signature ends the search and overrides the choice
    // made by size. Drives behind it are not probed.
    if (hasSignature(*list[i])) return static_cast<long>(i);
  }
  return best;
}

QString ApplicationItemTitle(const ApplicationCandidate& application) {
  return QString::fromStdString(application.name) + "  [" + QString::fromStdString(application.version) + "]";
}

// Builds titles such as "Recovery with macOS 10.13.6 (Build 17G65) [HFS+]". Without a build the
// parenthesis is left out. The HFS+ bit is tested first and decides when several bits are set;
// when none of the tested bits is set, the brackets stay empty.
QString RecoverySourceItemTitle(const RecoverySourceCandidate& source) {
  QString title = QString::fromStdString(source.displayName) + ModelText(" with macOS ") + QString::fromStdString(source.version);
  if (!source.build.empty()) title += ModelText(" (Build ") + QString::fromStdString(source.build) + ModelText(")");
  title += " [";
  if (source.kind & kRecoverySourceHFSPartition) {
    title += "HFS+";
  } else if (source.kind & (kRecoverySourceAPFSVolume | (1u << 2))) {
    title += "APFS";
  }
  return title + "]";
}

QString FlashDriveItemTitle(const FlashDriveCandidate& drive) { return QString::fromStdString(drive.name); }

bool IsRecoveryDiskAt(const std::string& mountPoint) {
  // Both constants start with a slash, so an empty mount point would test the root of the running
  // system instead of a volume.
  if (mountPoint.empty()) return false;
  return PathExists((mountPoint + kRecoverySignatureFile).c_str()) &&
         PathExists((mountPoint + kInstallationFolder).c_str());
}

// Tests the signature file alone, whereas IsRecoveryDiskAt also wants the installation folder. A
// drive whose mount point cannot be found counts as having no signature.
bool HasRecoverySignature(const FlashDriveCandidate& drive) {
  char mountPoint[kMakerMountPointSize] = {};
  if (GetMountPoint(drive.bsdName, mountPoint, sizeof mountPoint) != 0) return false;
  return PathExists((std::string(mountPoint) + kRecoverySignatureFile).c_str());
}

// Bugfix numbers play no part, and versions below 5.0 are treated like 5.0. With a 10.13 source,
// 5.0 gives true and 5.1 gives false; 5.0 with a 10.12 source gives false. A source of major
// version 11 counts as later than 10.13.
bool IsIncompatibleCombination(const ApplicationCandidate& application, const RecoverySourceCandidate& source) {
  const bool laterThan50 = application.major > 5 || (application.major == 5 && application.minor > 0);
  const bool sourceOlderThan1013 = source.major < 10 || (source.major == 10 && source.minor < 13);
  return !(laterThan50 || sourceOlderThan1013);
}

// Title and enabling are independent: the button can read "Recreate" while it is still disabled.
CopyButtonState CopyButtonStateFor(bool allListsFilled, bool recreate) {
  CopyButtonState state;
  state.title = recreate ? ModelText("Recreate") : ModelText("Create");
  state.enabled = allListsFilled;
  state.toolTip = allListsFilled
                      ? ModelText("Click this button to erase the destination drive and create a Brindlewick Recovery Disk.")
                      : ModelText("This will be enabled when a selection is made in each of the three popup menus above.");
  return state;
}
