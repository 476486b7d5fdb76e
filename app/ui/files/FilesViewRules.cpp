// The Files view's decisions.
#include "FilesViewRules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/Log.h"
#include "drives/DriveInfoClass.h"
#include "host/MountTable.h"
#include "host/SystemVersion.h"

namespace filesview {

namespace {

// Turns facts about the running system and a volume into the answers the Files view shows. The
// longest path starts in CanRepairPermissions, which takes the running version and the mount point
// from a PermissionEnvironment, compares versions and leaves the folder checks to
// FullPermissionsTest. A refusal may be recorded in PermissionReasons, which the caller hands to
// PermissionsBoxFor to get the box's state and text. Nothing is kept here between calls.
constexpr char kPermissionsLead[] =
    "A disk with OS X installed must have correct user permissions for proper operation. ";

bool FolderExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The full test: the running system's install tools, then the volume's receipts database.
bool FullPermissionsTest(const std::string& mountPoint, const PermissionEnvironment& env,
                         PermissionReasons* reasons) {
  std::string root = env.runningRoot;
  // The paths below are appended without a leading slash, so the root must end in one: "/full"
  // becomes "/full/", an empty root becomes "/".
  if (root.empty() || root.back() != '/') root += '/';
  if (!FolderExists(root + "System/Library/PrivateFrameworks/Install.framework/")) {
    reasons->systemToolsIncomplete = true;
    return false;
  }
  // Reached only when the install tools exist, so missing tools hide a missing database. A missing
  // database is reported as noSystemInstalled, although the caller has already read a system
  // version from the volume.
  if (FolderExists(mountPoint + "/Library/Receipts/db/")) return true;
  reasons->noSystemInstalled = true;
  return false;
}

}  // namespace

bool IsTestableVolume(const DriveInfoClass& drive) {
  if (!drive.IsOfferedForFileTests() || drive.BSDName().empty()) return false;
  return IsVolumeMounted(drive.BSDName().c_str()) != 0;
}

bool StartEnabled(bool checkFiles, bool repairPermissions, uint32_t driveCount) {
  return (checkFiles || repairPermissions) && driveCount != 0;
}

double ClampPercent(double percent) {
  // Every comparison with NaN is false, so std::clamp would hand it back unchanged; it has to be
  // caught first.
  if (std::isnan(percent)) return 0;
  return std::clamp(percent, 0.0, 100.0);
}

std::string RunningText(const std::optional<std::string>& displayName) {
  if (displayName) return "Running file tests on '" + *displayName + "' \u2026";
  return "Running file tests\u2026";
}

PermissionEnvironment PermissionEnvironment::Default() {
  PermissionEnvironment env;
  env.runningVersion = []() -> std::optional<SystemVersion> {
    SystemVersion v;
    if (GetOSVersion(&v.major, &v.minor, &v.patch) != kNoErr) return std::nullopt;
    return v;
  };
  env.mountPointOf = [](const std::string& bsdName, std::string* mountPoint) -> StatusCode {
    std::vector<char> buffer(1024, 0);
    StatusCode status = GetMountPoint(bsdName.c_str(), buffer.data(), buffer.size());
    if (status == kNoErr) *mountPoint = buffer.data();
    return status;
  };
  return env;
}

// Narrows the answer step by step: running version, mount point, volume version, then folders.
// Several refusals leave no reason set: an unreadable running version, 10.4 or earlier, and a
// volume with no mount point.
bool CanRepairPermissions(const std::string& bsdName, const PermissionEnvironment& env, PermissionReasons* reasons) {
  PermissionReasons ignored;
  if (reasons == nullptr) reasons = &ignored;
  const std::optional<SystemVersion> running = env.runningVersion ? env.runningVersion() : std::nullopt;
  if (!running) return false;
  // The major number decides first, so 11.0 is refused although its minor is 0. Past this test and
  // the next one, the running system is 10.5 to 10.10, which the later minor-only tests rely on.
  if (running->major > 10 || (running->major == 10 && running->minor >= 11)) {
    reasons->repairGoneVersion = true;
    return false;
  }
  if (running->major < 10 || running->minor <= 4) return false;

  std::string mountPoint;
  if (!env.mountPointOf) return false;
  if (StatusCode status = env.mountPointOf(bsdName, &mountPoint); status != kNoErr || mountPoint.empty()) {
    if (running->minor == 5) WriteLogMessage("Permissions Availability Error (%ld)\n", static_cast<long>(status));
    return false;
  }

  SystemVersion volume;
  if (!ReadVolumeSystemVersion(mountPoint.c_str(), &volume.major, &volume.minor, &volume.patch, nullptr)) {
    reasons->noSystemInstalled = true;
    reasons->systemVersionsDontMatch = false;
    return false;
  }
  reasons->noSystemInstalled = false;

  if (running->minor >= 6) {
    // The patch number is left out: 10.8.2 accepts a 10.8.4 volume but refuses 10.7.5.
    if (volume.major != running->major || volume.minor != running->minor) {
      reasons->unsupportedVersion = true;
      return false;
    }
    return FullPermissionsTest(mountPoint, env, reasons);
  }
  // Running 10.5.
  if (volume.major == 10 && volume.minor == 5) return FullPermissionsTest(mountPoint, env, reasons);
  if (volume.major > 10 || (volume.major == 10 && volume.minor > 5)) {
    reasons->systemVersionsDontMatch = true;
    return false;
  }
  // Only volumes older than 10.5 get here. They need just the receipts folder, neither its db
  // subfolder nor the running system's install tools.
  if (FolderExists(mountPoint + "/Library/Receipts/")) return true;
  reasons->systemVersionsDontMatch = true;
  return false;
}

// The order of the branches is the priority when several reasons are set. Only the available
// branch changes the disabled, unchecked, dimmed defaults; with no reason set, text stays empty
// and the shown text is kept.
PermissionsBox PermissionsBoxFor(bool haveSelection, bool available, const PermissionReasons& reasons) {
  PermissionsBox box;
  const std::string lead = kPermissionsLead;
  if (!haveSelection) {
    box.text = lead + "Unavailable, there are no disks available.";
  } else if (available) {
    box.enabled = true;
    box.uncheck = false;
    box.dimmedText = false;
    box.text = lead + "Check this to repair any incorrect user permissions.";
  } else if (reasons.repairGoneVersion) {
    box.text = "Unavailable, repairing permissions is no longer supported in macOS.";
  } else if (reasons.noSystemInstalled) {
    box.text = lead + "Unavailable, this disk does not have OS X installed.";
  } else if (reasons.systemVersionsDontMatch) {
    box.text = lead + "Unavailable, a newer OS X version is installed.";
  } else if (reasons.systemToolsIncomplete) {
    box.text = lead + "Unavailable, requires a full OS X installation.";
  } else if (reasons.unsupportedVersion) {
    box.text = lead + "Unavailable, unsupported OS X version.";
  }
  return box;
}

}  // namespace filesview
