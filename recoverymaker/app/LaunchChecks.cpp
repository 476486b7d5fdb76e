// The maker's launch checks.
#include "LaunchChecks.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "FileAccess.h"
#include "FlashToolPrograms.h"
#include "ProcessHelpers.h"
#include "core/Log.h"

namespace {

constexpr StatusCode kNoSuchDevice = 19;
constexpr size_t kSettingsOutputMax = 1024;
constexpr size_t kKernelTextMax = 4 * 1024 * 1024;

struct SettingWord {
  const char* word;
  bool found;
  int32_t value;
};

constexpr SettingWord kSecureBootWords[] = {
    {"error", false, -1}, {"%02", true, 2}, {"%01", true, 1}, {"%00", true, 0}};
constexpr SettingWord kStartupManagerWords[] = {{"error", false, -1}, {"%03", true, 3}, {"%00", true, 0}};

// A small text file's contents, cut at limit bytes; empty when it cannot be read.
std::string ReadTextFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

EnvironmentProbe SystemEnvironmentProbe() {
  EnvironmentProbe probe;
  probe.programPath = [](const char* name) { return FlashToolProgram(name); };
  probe.isExecutable = [](const std::string& path) { return !path.empty() && IsExecutablePath(path.c_str()); };
  probe.kernelSupports = [](const char* fileSystem) {
    std::string release = ReadTextFile("/proc/sys/kernel/osrelease", 256);
    while (!release.empty() && (release.back() == '\n' || release.back() == ' ')) release.pop_back();
    std::string modules;
    if (!release.empty() && release.find('/') == std::string::npos)
      modules = ReadTextFile("/lib/modules/" + release + "/modules.dep", kKernelTextMax);
    return KernelFileSystemListed(ReadTextFile("/proc/filesystems", kKernelTextMax), modules, fileSystem);
  };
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

bool KernelFileSystemListed(const std::string& fileSystemsText, const std::string& modulesText,
                            const char* fileSystem) {
  const std::string name(fileSystem);
  std::istringstream lines(fileSystemsText);
  std::string line;
  while (std::getline(lines, line)) {
    // "nodev\tname" or "\tname"
    const size_t tab = line.rfind('\t');
    const std::string listed = tab == std::string::npos ? line : line.substr(tab + 1);
    if (listed == name) return true;
  }
  // Module entries: ".../fs/hfsplus/hfsplus.ko[.xz|.zst|.gz]: deps"
  const std::string module = "/" + name + ".ko";
  std::istringstream entries(modulesText);
  while (std::getline(entries, line)) {
    const size_t colon = line.find(':');
    const std::string path = line.substr(0, colon);
    const size_t at = path.rfind(module);
    if (at == std::string::npos) continue;
    const std::string rest = path.substr(at + module.size());
    if (rest.empty() || rest == ".xz" || rest == ".zst" || rest == ".gz") return true;
  }
  return false;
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
  return waitCode;
}

StatusCode readFirmwareSetting(FirmwareSetting setting, const FirmwareSettingsTool& tool, bool* found,
                               int32_t* value) {
  *found = false;
  *value = -1;
  std::string output;
  int32_t waitCode = 0;
  const StatusCode status = tool(FirmwareVariableName(setting), &output, &waitCode);
  if (status != 0) return status;
  return ParseFirmwareSetting(setting, output, waitCode, found, value);
}

bool StartupSecurityBlocksLaunch(const FirmwareSettingsTool& tool) {
  bool policyFound = false;
  int32_t policy = -1;
  if (readFirmwareSetting(FirmwareSetting::kSecureBootPolicy, tool, &policyFound, &policy) != 0 || !policyFound)
    return false;
  bool externalFound = false;
  int32_t external = -1;
  if (readFirmwareSetting(FirmwareSetting::kStartupManagerPolicy, tool, &externalFound, &external) != 0)
    return false;
  WriteLogMessage("Secure Boot security set to %d, External Boot set to %d\n", policy, external);
  return policy == 2 || external == 0;
}
