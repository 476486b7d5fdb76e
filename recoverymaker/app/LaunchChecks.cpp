// The maker's launch checks.
#include "LaunchChecks.h"

#include <algorithm>
#include <iterator>

#include "FileAccess.h"
#include "FlashToolPrograms.h"
#include "KernelFileSystems.h"
#include "ProcessHelpers.h"
#include "core/Log.h"

namespace {

// Decides whether the maker may go on at launch. One half asks a probe for the needed programs and
// kernel support and answers with the code of the first one missing. The other half runs a
// settings tool for a firmware variable, searches its output for known words and combines two such
// readings into a yes or no. The probe and the tool are passed in as functions, so the decisions
// do not depend on the machine.
constexpr StatusCode kNoSuchDevice = 19;
constexpr size_t kSettingsOutputMax = 1024;

struct SettingWord {
  const char* word;
  bool found;
  int32_t value;
};

// Order matters, as the first word found decides: "error" comes first so that a failure message is
// never taken for a value.
constexpr SettingWord kSecureBootWords[] = {
    {"error", false, -1}, {"%02", true, 2}, {"%01", true, 1}, {"%00", true, 0}};
constexpr SettingWord kStartupManagerWords[] = {{"error", false, -1}, {"%03", true, 3}, {"%00", true, 0}};

}  // namespace

EnvironmentProbe SystemEnvironmentProbe() {
  EnvironmentProbe probe;
  probe.programPath = [](const char* name) { return FlashToolProgram(name); };
  // A program the table does not have gives an empty path and so counts as missing.
  probe.isExecutable = [](const std::string& path) { return !path.empty() && IsExecutablePath(path.c_str()); };
  // The same answer as Flashwright's own check.
  probe.kernelSupports = [](const char* fileSystem) { return KernelHasFileSystem(fileSystem); };
  return probe;
}

StatusCode preflightEnvironment(const EnvironmentProbe& probe) {
  auto present = [&](const char* name) { return probe.isExecutable(probe.programPath(name)); };
  if (!present(kRestoreProgramName)) return 5002;
  if (!present(flashprogram::kCopier)) return 5003;
  if (!present(flashprogram::kEraser)) return 5002;
  if (!probe.kernelSupports(kHFSPlusKernelFileSystem)) return 5002;
  return 0;
}

const char* FirmwareVariableName(FirmwareSetting setting) {
  return setting == FirmwareSetting::kSecureBootPolicy ? "94b73556-2197-4702-82a8-3e1337dafbfb:AppleSecureBootPolicy"
                                                       : "5eeb160f-45fb-4ce9-b4e3-610359abf6f8:StartupManagerPolicy";
}

FirmwareSettingsTool SystemFirmwareSettingsTool() {
  return [](const char*, std::string*, int32_t*) -> StatusCode {
    // This system keeps no such firmware settings and has no tool to read them.
    WriteLogMessage("/usr/sbin/nvram not present.\n");
    return kNoSuchDevice;
  };
}

StatusCode ParseFirmwareSetting(FirmwareSetting setting, const std::string& output, int32_t waitCode, bool* found,
                                int32_t* value) {
  *found = false;
  *value = -1;
  // Words beyond the first 1024 bytes are not seen.
  const size_t length = std::min(output.size(), kSettingsOutputMax);
  const SettingWord* begin = setting == FirmwareSetting::kSecureBootPolicy ? std::begin(kSecureBootWords)
                                                                           : std::begin(kStartupManagerWords);
  const SettingWord* end = setting == FirmwareSetting::kSecureBootPolicy ? std::end(kSecureBootWords)
                                                                         : std::end(kStartupManagerWords);
  for (const SettingWord* entry = begin; entry != end; ++entry) {
    if (FindInBuffer(output.data(), static_cast<int32_t>(length), entry->word, nullptr)) {
      *found = entry->found;
      *value = entry->value;
      return 0;
    }
  }
  // The wait code may itself be 0, so status 0 does not prove that a value was found; callers have
  // to look at *found.
  return waitCode;
}

StatusCode readFirmwareSetting(FirmwareSetting setting, const FirmwareSettingsTool& tool, bool* found,
                               int32_t* value) {
  *found = false;
  *value = -1;
  std::string output;
  int32_t waitCode = 0;
  const StatusCode status = tool(FirmwareVariableName(setting), &output, &waitCode);
  // When the tool could not be started its output is not parsed, and the values stay at not found
  // and -1.
  if (status != 0) return status;
  return ParseFirmwareSetting(setting, output, waitCode, found, value);
}

bool StartupSecurityBlocksLaunch(const FirmwareSettingsTool& tool) {
  bool policyFound = false;
  int32_t policy = -1;
  // A policy that cannot be read, or has no value, does not block the launch.
  if (readFirmwareSetting(FirmwareSetting::kSecureBootPolicy, tool, &policyFound, &policy) != 0 || !policyFound)
    return false;
  bool externalFound = false;
  int32_t external = -1;
  // Here only the status counts: without a value external stays -1, which does not block by
  // itself.
  if (readFirmwareSetting(FirmwareSetting::kStartupManagerPolicy, tool, &externalFound, &external) != 0)
    return false;
  WriteLogMessage("Secure Boot security set to %d, External Boot set to %d\n", policy, external);
  // Either condition is enough: policy 1 with external 0 blocks, as does policy 2 with external 3,
  // while policy 1 with external 3 lets the launch go on.
  return policy == 2 || external == 0;
}
