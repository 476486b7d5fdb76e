// What a disk's health report says, and the daemon's verdict on it: the drive's own verdict,
// its temperature against the user's threshold and its spare blocks.
#pragma once
#include <cstdint>
#include <string>

#include "host/SmartDiskScan.h"

// The exit status the reader and smartctl use for a disk that is asleep and was not woken.
inline constexpr int kSmartStandbyStatus = 7;
// Exit statuses of the root reader beyond smartctl's own.
inline constexpr int kSmartReaderRefused = 120;   // not a disk the reader may read
inline constexpr int kSmartReaderNoTool = 121;    // smartctl could not be run
inline constexpr int kSmartReaderTimedOut = 122;  // smartctl did not end in time
// Most bytes of a report read.
inline constexpr size_t kSmartReportMaxBytes = size_t(1) << 20;

struct SmartReading {
  enum Outcome { kRead, kNotResponding, kUnsupported } outcome = kUnsupported;
  bool passed = true;
  bool haveTemperature = false;
  int32_t temperature = 0;  // °C
  uint32_t useAttempts = 0;
  uint32_t originallyAvailable = 0;
};

// Reads smartctl's JSON report. Anything that is not a report with a health verdict is
// kUnsupported; ATA: the verdict, raw byte 0 of attributes 194 (signed) and 5 and the
// threshold of 5; NVMe: a critical warning fails, the health log's temperature, 100 - spare
// threshold as originally available, 100 - spare as use attempts.
SmartReading ParseSmartReport(const std::string& json);

struct SmartCheckSettings {
  uint8_t temperatureThreshold = 55;  // 255: the temperature is not checked
  bool checkSpareBlocks = true;
  bool verbose = false;
  bool alwaysNotify = false;
  bool notifyByAlert = false;
};

struct SmartCheckResult {
  int32_t status = 0;
  int32_t temperature = 255;
  uint32_t useAttempts = 0;
  uint32_t originallyAvailable = 0;
};

// The verdict on one disk's reading, logging what it finds. *lastStatus is the daemon's last
// test status: once 7021 it stays so until the caller resets it.
SmartCheckResult EvaluateSmartReading(const SmartReading& reading, const SmartDisk& disk,
                                      const SmartCheckSettings& settings, const std::string& timeText,
                                      int32_t* lastStatus);
