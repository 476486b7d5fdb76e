// Environment tests shared by the GUI programs.
#include "common/Environment.h"

#include <QLocale>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Log.h"
#include "SystemTextEncoding.h"
#include "host/SystemVersion.h"
#include "names/TextEncodings.h"

namespace {

// Guards both the cached answer and the logged flag below.
std::mutex gRecoveryLock;
int gRecoveryCache = -1;  // -1 not yet known, else 0 or 1
bool gRecoveryLogged = false;

// The whole value must match: "10", "true" and an empty value all count as no, like an unset
// variable.
bool VariableIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

}  // namespace

bool BootedFromQVT() { return VariableIsOne(kBootDiscVariable); }

bool BootedFromRecoveryHD() {
  // Held through the lookup and the log call, so threads asking at the same time agree on one
  // answer and write one line.
  std::lock_guard<std::mutex> hold(gRecoveryLock);
  if (gRecoveryCache < 0) {
    gRecoveryCache = VariableIsOne(kRecoveryVariable) ? 1 : 0;
    if (gRecoveryCache == 1 && !gRecoveryLogged) {
      gRecoveryLogged = true;
      WriteLogMessage("Started from Recovery environment.\n");
    }
  }
  return gRecoveryCache == 1;
}

bool BootedFromRHDMissingSupportForBuildSDK() {
  // Asked first, so the version is read only on a recovery system.
  if (!BootedFromRecoveryHD()) return false;
  int32_t major = 0, minor = 0;
  if (SystemVersion(&major, &minor, nullptr) != 0) return false;
  return RecoveryVersionLacksBuildSDKSupport(major, minor);
}

bool RecoveryVersionLacksBuildSDKSupport(int32_t major, int32_t minor) {
  // 10.12 gives false, 10.13 true, and 11.0 true whatever its minor number.
  return major > 10 || (major == 10 && minor > 12);
}

int16_t SystemVersion(int32_t* major, int32_t* minor, int32_t* bugFix) {
  uint16_t a = 0, b = 0, c = 0;
  StatusCode status = GetOSVersion(&a, &b, &c);
  // Returns before any output is written, so callers keep their own starting values on failure.
  if (status != 0) return static_cast<int16_t>(status);
  if (major) *major = a;
  if (minor) *minor = b;
  if (bugFix) *bugFix = c;
  return 0;
}

QString SystemVersionString() {
  int32_t major = 0, minor = 0, bugFix = 0;
  if (SystemVersion(&major, &minor, &bugFix) != 0) return QString();
  return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(bugFix);
}

QString LanguageCode() {
  QString name = QLocale().name();  // "en_US"
  qsizetype cut = name.indexOf(u'_');
  // "en_US" is cut at 2 to "en"; a name without an underscore, such as "C", comes back whole.
  return cut < 0 ? name : name.left(cut);
}

int16_t SetSystemTextEncoding() {
  return static_cast<int16_t>(SetTextEncoding(static_cast<TextEncoding>(SystemTextEncodingBase())));
}

void ResetEnvironmentCacheForTesting() {
  // Takes the same lock as BootedFromRecoveryHD, so the answer and the flag are reset together.
  std::lock_guard<std::mutex> hold(gRecoveryLock);
  gRecoveryCache = -1;
  gRecoveryLogged = false;
}
