// Where the program runs: the product's boot disc, a recovery or installer system, the system
// version and the user's language. Shared by every GUI program.
#pragma once
#include <QString>
#include <cstdint>

// Marks a start from the product's boot disc.
inline constexpr const char kBootDiscVariable[] = "COM.ZARVEX.GD_MF_QVT";
// Marks a recovery or installer system.
inline constexpr const char kRecoveryVariable[] = "__OSINSTALL_ENVIRONMENT";

// The boot-disc variable exists and is exactly "1".
bool BootedFromQVT();
// The recovery variable exists and is exactly "1"; the first yes is logged once. Cached for the
// process.
bool BootedFromRecoveryHD();
// A recovery system of OS 10.13 or later; false when the version cannot be read.
bool BootedFromRHDMissingSupportForBuildSDK();
// Whether a recovery system of that version lacks parts the application needs (10.13 on).
bool RecoveryVersionLacksBuildSDKSupport(int32_t major, int32_t minor);
// The running system's version: 0, or the failing status with nothing stored. Each output may
// be null.
int16_t SystemVersion(int32_t* major, int32_t* minor, int32_t* bugFix);
// "major.minor.bugfix", or a null string when the version cannot be read.
QString SystemVersionString();
// The language code of the current locale ("en", "de").
QString LanguageCode();

// Switches the storage library's name converters to the system's text encoding: the switch's
// status (the caller fails start-up with a non-zero one).
int16_t SetSystemTextEncoding();

// Forgets the cached recovery answer and its log line (tests only).
void ResetEnvironmentCacheForTesting();
