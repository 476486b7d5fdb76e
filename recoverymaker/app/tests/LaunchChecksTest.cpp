// The launch checks: which missing program stops the launch with which code, and how the
// firmware settings' output decides whether the startup-security window ends the launch.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "LaunchChecks.h"

namespace {

TEST(PreflightEnvironment, MissingProgramOrKernelSupportGivesItsCode) {
  struct Case {
    const char* missing;  // program name, "kernel", or "" for none
    StatusCode expected;
  };
  const Case cases[] = {
      {"", 0}, {"bwrestore", 5002}, {"cp", 5003}, {"mkfs.hfsplus", 5002}, {"kernel", 5002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    const std::string missing = c.missing;
    EnvironmentProbe probe;
    probe.programPath = [&](const char* name) {
      return missing == name ? std::string() : std::string("/usr/bin/") + name;
    };
    probe.isExecutable = [](const std::string& path) { return !path.empty(); };
    probe.kernelSupports = [&](const char*) { return missing != "kernel"; };
    EXPECT_EQ(preflightEnvironment(probe), c.expected);
  }
  // A table entry whose program is not there counts as missing.
  EnvironmentProbe probe;
  probe.programPath = [](const char* name) { return std::string("/nonexistent/") + name; };
  probe.isExecutable = SystemEnvironmentProbe().isExecutable;
  probe.kernelSupports = [](const char*) { return true; };
  EXPECT_EQ(preflightEnvironment(probe), 5002);
}

// A settings tool that answers from a table of variable -> (output, wait code).
FirmwareSettingsTool FakeTool(std::map<std::string, std::pair<std::string, int32_t>> answers,
                              std::set<std::string>* asked = nullptr) {
  return [answers, asked](const char* variable, std::string* output, int32_t* waitCode) -> StatusCode {
    if (asked) asked->insert(variable);
    auto found = answers.find(variable);
    if (found == answers.end()) return 19;
    *output = found->second.first;
    *waitCode = found->second.second;
    return 0;
  };
}

TEST(FirmwareSettings, OutputWordsDecideTheValue) {
  struct Case {
    FirmwareSetting setting;
    const char* output;
    int32_t waitCode;
    StatusCode status;
    bool found;
    int32_t value;
  };
  using S = FirmwareSetting;
  const Case cases[] = {
      {S::kSecureBootPolicy, "AppleSecureBootPolicy\t%02", 0, 0, true, 2},
      {S::kSecureBootPolicy, "AppleSecureBootPolicy\t%01", 0, 0, true, 1},
      {S::kSecureBootPolicy, "AppleSecureBootPolicy\t%00", 0, 0, true, 0},
      // "error" comes first in the table, whatever else the output holds.
      {S::kSecureBootPolicy, "nvram: Error getting variable %02", 1, 0, false, -1},
      {S::kSecureBootPolicy, "nothing useful", 3, 3, false, -1},
      {S::kStartupManagerPolicy, "StartupManagerPolicy\t%03", 0, 0, true, 3},
      {S::kStartupManagerPolicy, "StartupManagerPolicy\t%00", 0, 0, true, 0},
      {S::kStartupManagerPolicy, "StartupManagerPolicy\t%01", 0, 0, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    bool found = true;
    int32_t value = 99;
    EXPECT_EQ(ParseFirmwareSetting(c.setting, c.output, c.waitCode, &found, &value), c.status);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(value, c.value);
  }
  // Only the first 1024 bytes of output are read.
  bool found = true;
  int32_t value = 0;
  std::string late(1024, 'x');
  late.append("%02");
  EXPECT_EQ(ParseFirmwareSetting(S::kSecureBootPolicy, late, 0, &found, &value), 0);
  EXPECT_FALSE(found);
}

TEST(FirmwareSettings, LaunchStopsOnlyForFullSecurityOrNoExternalBoot) {
  const std::string policy = FirmwareVariableName(FirmwareSetting::kSecureBootPolicy);
  const std::string external = FirmwareVariableName(FirmwareSetting::kStartupManagerPolicy);
  struct Case {
    const char* policyOutput;
    const char* externalOutput;
    bool blocks;
  };
  const Case cases[] = {
      {"%01", "%03", false},
      {"%02", "%03", true},
      {"%01", "%00", true},
      {"error", "%00", false},  // the policy not found: the launch goes on
      {"%00", "error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policyOutput) + " " + c.externalOutput);
    EXPECT_EQ(StartupSecurityBlocksLaunch(FakeTool({{policy, {c.policyOutput, 0}}, {external, {c.externalOutput, 0}}})),
              c.blocks);
  }
  // This machine has no settings tool: not found, and the launch goes on.
  EXPECT_FALSE(StartupSecurityBlocksLaunch(SystemFirmwareSettingsTool()));
  bool found = true;
  int32_t value = 5;
  EXPECT_EQ(readFirmwareSetting(FirmwareSetting::kSecureBootPolicy, SystemFirmwareSettingsTool(), &found, &value), 19);
  EXPECT_FALSE(found);
  EXPECT_EQ(value, -1);
}

}  // namespace
