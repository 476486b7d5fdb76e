// The verdicts on disk health reports: real captures and single-field edits of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "SmartCheck.h"
#include "TempDir.h"
#include "host/DaemonWire.h"

namespace {

using json = nlohmann::json;

std::string Capture(const std::string& name) {
  std::string path = BW_DAEMON_CAPTURES;
  path.append("/").append(name);
  return bwtest::ReadFileBytes(path);
}

// The captured USB-SAT disk's attributes with a drive verdict added.
json SatWithVerdict(bool passed) {
  // The capture has no verdict of its own and is judged 7020 as it stands; with smart_status
  // added, its temperature and spare blocks come to be judged.
  json report = json::parse(Capture("sat-attributes-only.json"));
  report["smart_status"] = {{"passed", passed}};
  return report;
}

// Returns a reference into the report, so callers edit it in place. A missing id throws, since a
// case whose edit went nowhere would test the unedited report.
json& Attribute(json& report, int id) {
  for (json& entry : report["ata_smart_attributes"]["table"])
    if (entry["id"] == id) return entry;
  throw std::runtime_error("no attribute");
}

// One report with its settings and the expected result. The cases are filled by position, so the
// order of the fields matters: threshold and checkSpare are inputs, the last four are
// expectations.
struct SmartCase {
  const char* name;
  std::string report;
  uint8_t threshold;
  bool checkSpare;
  int32_t status;
  // 255 stands for no temperature, either because the verdict ended the check early or because the
  // temperature was not checked.
  int32_t temperature;
  uint32_t originallyAvailable;
  uint32_t useAttempts;
};

std::vector<SmartCase> Cases() {
  std::vector<SmartCase> cases;
  cases.push_back({"nvme healthy", Capture("nvme-intel-pass.json"), 55, true, 0, 36, 90, 0});
  cases.push_back({"nvme with media errors, spare left", Capture("nvme-samsung-media-errors.json"), 55, true, 0, 35, 90, 1});
  json nvme = json::parse(Capture("nvme-intel-pass.json"));
  // A failing verdict ends the judgement first: temperature stays 255 and both spare counts stay
  // 0, though the report still holds them.
  nvme["nvme_smart_health_information_log"]["critical_warning"] = 4;
  cases.push_back({"nvme critical warning", nvme.dump(), 55, true, 7052, 255, 0, 0});
  nvme = json::parse(Capture("nvme-intel-pass.json"));
  // With the spare down to 10 percent, 100 - 10 = 90 is used up. That equals the 90 available
  // above the threshold, and reaching it is enough for 7054.
  nvme["nvme_smart_health_information_log"]["available_spare"] = 10;
  cases.push_back({"nvme spare at its threshold", nvme.dump(), 55, true, 7054, 36, 90, 90});
  cases.push_back({"open failed", Capture("ata-open-failed.json"), 55, true, 7020, 255, 0, 0});
  cases.push_back({"attributes without verdict", Capture("sat-attributes-only.json"), 55, true, 7020, 255, 0, 0});
  cases.push_back({"sat healthy", SatWithVerdict(true).dump(), 55, true, 0, 29, 36, 0});
  cases.push_back({"sat failing", SatWithVerdict(false).dump(), 55, true, 7052, 255, 0, 0});
  json hot = SatWithVerdict(true);
  // One degree above the threshold of 55 gives 7053. The same report with threshold 255 passes,
  // and its temperature is not reported.
  Attribute(hot, 194)["raw"]["value"] = 56;
  cases.push_back({"56 C against 55", hot.dump(), 55, true, 7053, 56, 36, 0});
  cases.push_back({"temperature not checked", hot.dump(), 255, true, 0, 255, 36, 0});
  json worn = SatWithVerdict(true);
  // The raw count of attribute 5 has reached the 36 that the healthy case shows as available. With
  // the spare check off, the same report passes with both counts 0.
  Attribute(worn, 5)["raw"]["value"] = 36;
  cases.push_back({"spare blocks used up", worn.dump(), 55, true, 7054, 29, 36, 36});
  cases.push_back({"spare blocks not checked", worn.dump(), 55, false, 0, 29, 0, 0});
  // This edit adds to the worn report above, so both limits are broken. The temperature decides
  // the status, but the spare counts are still filled in.
  Attribute(worn, 194)["raw"]["value"] = 60;
  cases.push_back({"too hot and worn stays too hot", worn.dump(), 55, true, 7053, 60, 36, 36});
  json noThreshold = SatWithVerdict(true);
  // A threshold of 0 gives nothing to compare with, so the raw count of 5 is left out and both
  // counts stay 0.
  Attribute(noThreshold, 5)["thresh"] = 0;
  Attribute(noThreshold, 5)["raw"]["value"] = 5;
  cases.push_back({"attribute 5 without threshold", noThreshold.dump(), 55, true, 0, 29, 0, 0});
  json negative = SatWithVerdict(true);
  // The low byte 0xF6 is 246, or 246 - 256 = -10 when signed. The upper byte 0x12 must not take
  // part: the whole value, 4854, would be judged too hot.
  Attribute(negative, 194)["raw"]["value"] = 0x12F6;  // byte 0 is -10
  cases.push_back({"temperature below zero", negative.dump(), 55, true, 0, -10, 36, 0});
  json wrongType = SatWithVerdict(true);
  // A string in place of the boolean counts as no verdict. It must neither be converted nor let an
  // exception out of the parser.
  wrongType["smart_status"]["passed"] = "yes";
  cases.push_back({"verdict of the wrong type", wrongType.dump(), 55, true, 7020, 255, 0, 0});
  cases.push_back({"empty output", "", 55, true, 7020, 255, 0, 0});
  // Cut in the middle of the JSON, the text does not parse and ends as 7020, like empty output and
  // valid JSON that is not an object.
  cases.push_back({"cut-off output", Capture("nvme-intel-pass.json").substr(0, 700), 55, true, 7020, 255, 0, 0});
  cases.push_back({"array", "[1,2,3]", 55, true, 7020, 255, 0, 0});
  return cases;
}

TEST(SmartCheckTest, VerdictsOnReports) {
  SmartDisk disk{"sda", "S1", "Model", false};
  for (const SmartCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    SmartCheckSettings settings;
    settings.temperatureThreshold = c.threshold;
    settings.checkSpareBlocks = c.checkSpare;
    // Starts at 0 for each case, because the evaluation writes the run's status through this
    // pointer.
    int32_t last = 0;
    SmartCheckResult result = EvaluateSmartReading(ParseSmartReport(c.report), disk, settings, "now", &last);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.temperature, c.temperature);
    EXPECT_EQ(result.originallyAvailable, c.originallyAvailable);
    EXPECT_EQ(result.useAttempts, c.useAttempts);
  }
}

// The run's status is carried from disk to disk through last. Once a disk has not responded,
// neither a healthy nor a failing disk after it replaces that status.
TEST(SmartCheckTest, SleepingDiskKeepsTheRunsStatus) {
  SmartDisk disk{"sda", "S1", "Model", false};
  SmartCheckSettings settings;
  int32_t last = 0;
  SmartReading asleep;
  asleep.outcome = SmartReading::kNotResponding;
  EXPECT_EQ(EvaluateSmartReading(asleep, disk, settings, "now", &last).status, daemonwire::kStatusNotResponding);
  EvaluateSmartReading(ParseSmartReport(SatWithVerdict(true).dump()), disk, settings, "now", &last);
  EvaluateSmartReading(ParseSmartReport(SatWithVerdict(false).dump()), disk, settings, "now", &last);
  EXPECT_EQ(last, daemonwire::kStatusNotResponding);
}

TEST(SmartCheckTest, DamagedReportsGiveAtWorstUnsupported) {
  const std::string base = SatWithVerdict(true).dump();
  // The fixed seed repeats the same 3000 damaged reports on each run, so a failure can be
  // reproduced.
  std::mt19937 random(35);
  SmartDisk disk{"sda", "S1", "Model", false};
  for (int round = 0; round < 3000; ++round) {
    std::string report = base;
    int edits = 1 + int(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position is below the size, which erase and insert need. Erase itself stops at the end
      // of the text when the count reaches past it.
      size_t at = random() % report.size();
      switch (random() % 3) {
        case 0: report[at] = char(random()); break;
        case 1: report.erase(at, 1 + random() % 40); break;
        default: report.insert(at, report.substr(random() % report.size(), random() % 60)); break;
      }
      // An erase can empty the report, and the next edit would then take a remainder by zero.
      if (report.empty()) report = "{";
    }
    int32_t last = 0;
    int32_t status = EvaluateSmartReading(ParseSmartReport(report), disk, SmartCheckSettings{}, "now", &last).status;
    // An edit may leave valid JSON with other values, so each verdict is allowed. Other statuses
    // are not, and an exception would fail the test.
    EXPECT_TRUE(status == 0 || status == 7020 || status == 7052 || status == 7053 || status == 7054) << status;
  }
}

}  // namespace
