// The Hardware view's manual test of one disk and the saving of its results: the daemon is
// asked for the disk's report; a disk that does not answer (asleep) is woken by a read of its
// first 512 bytes and asked again, ten times at most; the results text is saved as rich text.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/StatusCodes.h"

class PlixDaemonComm;
struct PlixServerComm;
class QTextDocument;
struct SmartDeviceRecord;

// The daemon's answer when the disk does not respond.
inline constexpr StatusCode kSmartDeviceNotResponding = 7021;
// How many wake-up reads a manual test makes before it gives up.
inline constexpr int kManualTestWakeUps = 10;
inline constexpr uint32_t kWakeReadBytes = 512;

struct DeviceTestAnswer {
  StatusCode status = 0;  // the link's or the daemon's status; 0 with the report in text
  QString text;
};

struct ManualTestPlay {
  // One request for the report.
  std::function<DeviceTestAnswer()> ask;
  // Reads the first bytes of the whole disk of that name.
  std::function<void(const std::string& wholeDisk)> wake;
  // The text shown when the disk keeps not responding and said nothing.
  QString noResponseText;
};

// Runs the manual test of the record: the text to append to the results, or none.
std::optional<QString> RunManualTest(const SmartDeviceRecord& record, const ManualTestPlay& play,
                                     int* requests = nullptr);

// The daemon's report of the record over the link.
DeviceTestAnswer AskDaemonForReport(PlixDaemonComm* link, const SmartDeviceRecord& record);
// The wake-up read through the rebuild server (errors do not matter: the read only wakes it).
void WakeDiskThroughServer(PlixServerComm* link, const std::string& wholeDisk);
// The localized "SMARTNORESPOND" of the daemon's text table in the bundle, or the built-in text.
QString NoResponseText();

// The name a saved report is proposed under: the device's title, a blank, "Hardware Report".
QString ProposedReportName(const QString& deviceTitle);
// Writes the document as rich text to path, replacing the file whole or leaving it as it
// was. false with *error saying why.
bool SaveReport(const QTextDocument& document, const QString& path, QString* error);
