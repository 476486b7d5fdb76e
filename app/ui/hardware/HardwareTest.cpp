/*
 * Runs a manual disk test as a loop over two callbacks, ask and wake, so the loop itself knows
 * neither the daemon nor the server. AskDaemonForReport and WakeDiskThroughServer do the real work
 * behind those callbacks, and NoResponseText supplies the fallback wording. Saving is separate:
 * SaveReport turns the results document into bytes and puts them in place through a QSaveFile.
 */
#include "HardwareTest.h"

#include <QSaveFile>
#include <QTextDocument>
#include <vector>

#include "DaemonLink.h"
#include "PlixServerComm.h"
#include "PropertyListTree.h"
#include "RichText.h"
#include "SmartDeviceList.h"
#include "common/MainBundle.h"

std::optional<QString> RunManualTest(const SmartDeviceRecord& record, const ManualTestPlay& play, int* requests) {
  int asked = 0;
  // With kManualTestWakeUps at 10, a disk that keeps answering 7021 is woken 10 times and asked 11
  // times: the eleventh answer finds wakeUps at 10 and ends the loop.
  for (int wakeUps = 0;; ++wakeUps) {
    DeviceTestAnswer answer = play.ask();
    ++asked;
    if (answer.status == kSmartDeviceNotResponding) {
      if (wakeUps < kManualTestWakeUps) {
        if (!record.wholeDiskBSDName.empty() && play.wake) play.wake(record.wholeDiskBSDName);
        continue;
      }
      if (requests) *requests = asked;
      return answer.text.isEmpty() ? play.noResponseText : answer.text;
    }
    if (requests) *requests = asked;
    if (answer.status == 0 && !answer.text.isEmpty()) return answer.text;
    return std::nullopt;
  }
}

DeviceTestAnswer AskDaemonForReport(PlixDaemonComm* link, const SmartDeviceRecord& record) {
  if (!link) return {kDaemonNotConnected, QString()};
  std::vector<uint16_t> units;
  int32_t status = 0;
  const StatusCode sent = link->TestDevice(record, false, &units, &status);
  if (sent != 0) return {sent, QString()};
  // Report text wins over the daemon's status, so from here 7021 reaches the loop only with an
  // empty text.
  if (!units.empty()) return {0, QString::fromUtf16(reinterpret_cast<const char16_t*>(units.data()), qsizetype(units.size()))};
  return {status, QString()};
}

void WakeDiskThroughServer(PlixServerComm* link, const std::string& wholeDisk) {
  if (!link) return;
  std::vector<uint8_t> buffer(kWakeReadBytes);
  ServerCommReadBlocks(link, wholeDisk.c_str(), 0, kWakeReadBytes, buffer.data(), 0, 7200);
}

QString NoResponseText() {
  const std::string path = MainBundleResourcePath("DaemonLocalizable", "plist");
  PropertyListNode table;
  if (!path.empty() && ReadPropertyListTree(path.c_str(), size_t(1) << 20, &table, nullptr) == 0)
    if (const PropertyListNode* text = table.Find("SMARTNORESPOND"); text && text->kind == PropertyListNode::kString)
      return QString::fromStdString(text->text);
  return QStringLiteral(
      "The drive did not respond to the test (7021); it may be asleep. Wait a moment, then test it again.");
}

QString ProposedReportName(const QString& deviceTitle) {
  return deviceTitle + QStringLiteral(" %1").arg(QStringLiteral("Hardware Report"));
}

bool SaveReport(const QTextDocument& document, const QString& path, QString* error) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  const QByteArray rtf = WriteRichText(document);
  // The file at path is replaced only by commit, so a short write has to stop before it.
  if (file.write(rtf) != rtf.size() || !file.commit()) {
    if (error) *error = file.errorString();
    file.cancelWriting();
    return false;
  }
  return true;
}
