// The maker's launch checks: the programs Flashwright needs, and the firmware's startup-security
// settings, whose reader answers "not found" on a machine without the firmware settings tool.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/StatusCodes.h"

// The programs of the tool's program table the check asks for, and the kernel's file system.
inline constexpr const char kRestoreProgramName[] = "bwrestore";
inline constexpr const char kHFSPlusKernelFileSystem[] = "hfsplus";

// What the check looks at: the path of a program in the tool's table (empty when it has none),
// whether a path is an executable file, and whether the kernel can mount a file system type.
struct EnvironmentProbe {
  std::function<std::string(const char* name)> programPath;
  std::function<bool(const std::string& path)> isExecutable;
  std::function<bool(const char* fileSystem)> kernelSupports;
};
// The probe of this machine: Flashwright's built-in table, access(2) and the kernel's
// /proc/filesystems, as Flashwright itself checks.
EnvironmentProbe SystemEnvironmentProbe();

// 0; 5002 when the block restore, the HFS Plus formatter or the kernel's HFS Plus support is
// missing; 5003 when the copy program is missing (checked in that order: restore, copy,
// formatter, kernel).
StatusCode preflightEnvironment(const EnvironmentProbe& probe);

// The two firmware settings.
enum class FirmwareSetting : uint8_t { kSecureBootPolicy, kStartupManagerPolicy };
const char* FirmwareVariableName(FirmwareSetting setting);

// Runs the settings tool for one variable: its output (at most 1024 bytes) and its wait code;
// the status of starting it (19 when the tool does not exist).
using FirmwareSettingsTool =
    std::function<StatusCode(const char* variable, std::string* output, int32_t* waitCode)>;
// This machine's tool: there is no firmware settings program here, so every read answers 19
// ("not found", logged) and the launch goes on.
FirmwareSettingsTool SystemFirmwareSettingsTool();

// The setting's value from the tool's output: the first word of the setting's table that occurs
// decides (then 0); none gives the wait code. *found false and *value -1 unless a value word
// was found.
StatusCode ParseFirmwareSetting(FirmwareSetting setting, const std::string& output, int32_t waitCode, bool* found,
                                int32_t* value);
// Reads one setting through the tool.
StatusCode readFirmwareSetting(FirmwareSetting setting, const FirmwareSettingsTool& tool, bool* found,
                               int32_t* value);

// Whether the launch stops at the startup-security window: both settings read with status 0,
// and the policy full security (2) or booting from external media not allowed (0). Logs the
// settings line when both were read.
bool StartupSecurityBlocksLaunch(const FirmwareSettingsTool& tool);
