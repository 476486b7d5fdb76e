// What the Files view decides without its widgets: which volumes it offers, when Start is
// enabled, whether permission repair can be offered and what the permissions box then says,
// and the progress texts and values of a run.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/StatusCodes.h"

class DriveInfoClass;

namespace filesview {

// A volume is offered when its record has none of the excluded flags and it is mounted.
bool IsTestableVolume(const DriveInfoClass& drive);

// Start: at least one box ticked and at least one volume listed.
bool StartEnabled(bool checkFiles, bool repairPermissions, uint32_t driveCount);

// A progress percentage as the bar takes it: 0 to 100.
double ClampPercent(double percent);

// The first progress line of a run on the named volume (no name: the general line).
std::string RunningText(const std::optional<std::string>& displayName);

struct SystemVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t patch = 0;
};

// Why permission repair is not offered; a reason is true only where it was found.
struct PermissionReasons {
  bool noSystemInstalled = false;
  bool systemVersionsDontMatch = false;
  bool systemToolsIncomplete = false;
  bool unsupportedVersion = false;
  bool repairGoneVersion = false;
};

// Where the repair's answer comes from. By default: the running system's version, the mount
// table and the root of the running system.
struct PermissionEnvironment {
  // The running system's version; nothing when it cannot be read.
  std::function<std::optional<SystemVersion>()> runningVersion;
  // The mount point of a volume by its kernel name; 0 or a status.
  std::function<StatusCode(const std::string& bsdName, std::string* mountPoint)> mountPointOf;
  // The running system's root, "/" normally.
  std::string runningRoot = "/";

  static PermissionEnvironment Default();
};

// Whether the volume's permissions can be repaired under this running system.
bool CanRepairPermissions(const std::string& bsdName, const PermissionEnvironment& env, PermissionReasons* reasons);

// What the permissions box shows.
struct PermissionsBox {
  bool enabled = false;
  bool uncheck = true;       // the box is cleared
  bool dimmedText = true;    // the explanation in the disabled text colour
  std::optional<std::string> text;  // nothing: the text stays as it is
};

PermissionsBox PermissionsBoxFor(bool haveSelection, bool available, const PermissionReasons& reasons);

}  // namespace filesview
