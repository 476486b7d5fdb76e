/*
 * Turns a disk's JSON report into a SmartReading and then into a verdict. The outcome stays
 * kUnsupported until a health verdict has been found in the report. NVMe and ATA fields are then
 * brought to the same few members, so the judging step need not know the kind of disk. Judging
 * goes from the drive's own verdict to the temperature to the spare blocks, and the first failure
 * decides the result's status. The last test status belongs to the caller and can carry a sleeping
 * disk's code on to later calls.
 */
#include "SmartCheck.h"

#include <nlohmann/json.hpp>

#include "DaemonLog.h"
#include "host/DaemonWire.h"

using namespace daemonwire;

namespace {

// On false the output keeps its old value. Fractions, strings and a missing key are all refused,
// so the conversion below cannot meet a wrong type.
bool IntegerAt(const nlohmann::json& object, const char* key, int64_t* value) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  *value = it->get<int64_t>();
  return true;
}

// Clamps to 0..100, so that 100 minus the result cannot wrap below zero in the unsigned members:
// 130 becomes 100 and -5 becomes 0.
uint32_t Percent(int64_t value) { return uint32_t(value < 0 ? 0 : value > 100 ? 100 : value); }

// A sleeping disk met earlier outranks whatever later disks report, so its code is not overwritten
// here.
void SetUnlessAsleep(int32_t* lastStatus, int32_t status) {
  if (*lastStatus != kStatusNotResponding) *lastStatus = status;
}

}  // namespace

SmartReading ParseSmartReport(const std::string& json) {
  SmartReading reading;
  // The false turns exceptions off: malformed text comes back as a discarded value, tested next.
  nlohmann::json root = nlohmann::json::parse(json, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return reading;
  auto status = root.find("smart_status");
  if (status == root.end() || !status->is_object()) return reading;
  auto passed = status->find("passed");
  if (passed == status->end() || !passed->is_boolean()) return reading;
  reading.outcome = SmartReading::kRead;
  reading.passed = passed->get<bool>();

  auto nvme = root.find("nvme_smart_health_information_log");
  if (nvme != root.end() && nvme->is_object()) {
    int64_t value = 0;
    // A nonzero warning overrides a passed verdict; zero or a missing field leaves the verdict as
    // it was.
    if (IntegerAt(*nvme, "critical_warning", &value) && value != 0) reading.passed = false;
    if (IntegerAt(*nvme, "temperature", &value) && value > -128 && value < 1000) {
      reading.haveTemperature = true;
      reading.temperature = int32_t(value);
    }
    int64_t spare = 0, threshold = 0;
    if (IntegerAt(*nvme, "available_spare", &spare) && IntegerAt(*nvme, "available_spare_threshold", &threshold)) {
      // Both are turned round into wear, so that more is worse, as with ATA: threshold 10 and
      // spare 97 give 90 and 3, while a spare of 10 gives 90 and so reaches the limit.
      reading.originallyAvailable = 100 - Percent(threshold);
      reading.useAttempts = 100 - Percent(spare);
    }
    return reading;
  }

  auto attributes = root.find("ata_smart_attributes");
  if (attributes == root.end() || !attributes->is_object()) return reading;
  auto table = attributes->find("table");
  if (table == attributes->end() || !table->is_array()) return reading;
  // The ATA data block holds 30 attributes.
  size_t seen = 0;
  for (const nlohmann::json& entry : *table) {
    if (++seen > 30) break;
    int64_t id = 0, raw = 0;
    if (!IntegerAt(entry, "id", &id)) continue;
    auto rawObject = entry.find("raw");
    if (rawObject == entry.end() || !IntegerAt(*rawObject, "value", &raw)) continue;
    // Raw values may pack further data above the lowest byte, and only that byte counts. For 194
    // it is read as signed, so 0xFB means -5.
    uint8_t byte0 = uint8_t(raw & 0xFF);
    if (id == 194) {
      reading.haveTemperature = true;
      reading.temperature = int8_t(byte0);
    } else if (id == 5) {
      reading.useAttempts = byte0;
      int64_t threshold = 0;
      // Without a usable threshold originallyAvailable stays 0, which switches the spare block
      // check off.
      if (IntegerAt(entry, "thresh", &threshold) && threshold >= 0 && threshold <= 255)
        reading.originallyAvailable = uint32_t(threshold);
    }
  }
  return reading;
}

SmartCheckResult EvaluateSmartReading(const SmartReading& reading, const SmartDisk& disk,
                                      const SmartCheckSettings& settings, const std::string& timeText,
                                      int32_t* lastStatus) {
  SmartCheckResult result;
  const std::string model = LogSafe(disk.model), serial = LogSafe(disk.serial);
  const char* t = timeText.c_str();
  const bool named = !timeText.empty() && !disk.model.empty();
  if (reading.outcome == SmartReading::kNotResponding) {
    DaemonLog("[%s] : ATA device '%s', serial number '%s', is not responding, it may be due to disk sleep state. (0x%08lX)\n",
              t, model.c_str(), serial.c_str(), long(kStatusNotResponding));
    *lastStatus = kStatusNotResponding;
    result.status = kStatusNotResponding;
    return result;
  }
  if (reading.outcome == SmartReading::kUnsupported) {
    DaemonLog("[%s] : S.M.A.R.T. not supported, ATA device '%s', serial number '%s'. (0x%08lX)\n", t, model.c_str(),
              serial.c_str(), long(kStatusNoSmart));
    SetUnlessAsleep(lastStatus, kStatusNoSmart);
    result.status = kStatusNoSmart;
    return result;
  }
  if (settings.verbose) DaemonLog("\n----- Starting -----\n");
  if (!reading.passed) {
    SetUnlessAsleep(lastStatus, kStatusThresholdExceeded);
    if (named) DaemonLog("[%s] : SMART threshold exceeded, ATA device '%s', serial number '%s'.\n", t, model.c_str(), serial.c_str());
    if (settings.verbose) DaemonLog("----- Complete -----\n\n");
    result.status = kStatusThresholdExceeded;
    return result;
  }
  if (settings.temperatureThreshold != 255) {
    // A disk without a temperature counts as 0, which cannot exceed a threshold because thresholds
    // are unsigned.
    int32_t celsius = reading.haveTemperature ? reading.temperature : 0;
    result.temperature = celsius;
    float fahrenheit = float(celsius) * 1.8f + 32.0f;
    if (celsius > int32_t(settings.temperatureThreshold)) {
      SetUnlessAsleep(lastStatus, kStatusTemperature);
      if (named)
        DaemonLog("[%s] : Temperature threshold exceeded, ATA device '%s', serial number '%s', current temperature is %.1fF (%uC) degrees.\n",
                  t, model.c_str(), serial.c_str(), double(fahrenheit), unsigned(celsius));
      result.status = kStatusTemperature;
    } else {
      if (named && (settings.verbose || !(settings.alwaysNotify && settings.notifyByAlert))) {
        DaemonLog("[%s] : ATA device '%s', serial number '%s', reports it is functioning normally.\n", t, model.c_str(),
                  serial.c_str());
        // Keeps negative values away from the unsigned conversion in the format.
        if (celsius > 0)
          DaemonLog("[%s] : ATA device '%s', serial number '%s', reports it is functioning at a temperature of %.1fF (%uC) degrees.\n",
                    t, model.c_str(), serial.c_str(), double(fahrenheit), unsigned(celsius));
      }
      SetUnlessAsleep(lastStatus, kStatusOK);
    }
    if (settings.verbose) DaemonLog("----- Complete -----\n\n");
  }
  // With 0 available, even 0 use attempts would satisfy the comparison below and call the blocks
  // exhausted.
  if (settings.checkSpareBlocks && reading.originallyAvailable != 0) {
    result.useAttempts = reading.useAttempts;
    result.originallyAvailable = reading.originallyAvailable;
    if (reading.useAttempts >= reading.originallyAvailable) {
      // A temperature failure found above keeps its place in the status; the counts and the log
      // line still tell of the spare blocks.
      if (result.status == 0) result.status = kStatusSpareExhausted;
      if (named)
        DaemonLog("[%s] : The spare blocks for ATA device '%s', serial number '%s', appear to be exhausted. (Originally Available: %u) (Use Attempts: %u)\n",
                  t, model.c_str(), serial.c_str(), reading.originallyAvailable, reading.useAttempts);
    } else if (named) {
      DaemonLog("[%s] : Spare blocks for ATA device '%s', serial number '%s', appear to still be available. (Total Available: %u) (Use Attempts: %u)\n",
                t, model.c_str(), serial.c_str(), reading.originallyAvailable, reading.useAttempts);
    }
    if (settings.verbose) DaemonLog("----- Complete -----\n\n");
  }
  return result;
}
