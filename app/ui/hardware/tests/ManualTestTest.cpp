// The manual test's requests and wake-up reads for each way the daemon answers, and the
// results text saved as rich text: read back as it was shown, or, where it cannot be written,
// an error and no file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QGuiApplication>
#include <QTextDocument>

#include "HardwareTest.h"
#include "RichText.h"
#include "SmartDeviceList.h"
#include "TempDir.h"

namespace {

// Creates the application on the first call and hands the same object back afterwards; it is never
// deleted. The platform variable has to be set before the constructor, which reads it, so that the
// tests run without a display. The argument count and array are static because QGuiApplication
// keeps using them for as long as it lives.
QGuiApplication* EnsureGuiApplication() {
  static QGuiApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "hardware_tests";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return app;
}

TEST(ManualTest, RequestsAndWakeUpsFollowTheDaemonsAnswers) {
  struct Case {
    const char* name;
    std::vector<DeviceTestAnswer> answers;  // the last one repeats
    std::string wholeDisk;
    int requests;
    int wakeUps;
    std::optional<QString> shown;
  };
  const DeviceTestAnswer asleep{kSmartDeviceNotResponding, QString()};
  // Ten silent answers, then an eleventh with words of its own: the last answer's text has to win
  // over the general no-response text.
  std::vector<DeviceTestAnswer> tenAsleepThenText(10, asleep);
  tenAsleepThenText.push_back({kSmartDeviceNotResponding, "still asleep: standby"});
  const std::vector<Case> cases = {
      {"report at once", {{0, "SMART overall-health: PASSED"}}, "sda", 1, 0, QString("SMART overall-health: PASSED")},
      {"asleep eleven times", {asleep}, "sda", 11, 10, QString("no response")},
      {"the eleventh answer's own text", tenAsleepThenText, "sda", 11, 10, QString("still asleep: standby")},
      {"wakes after three", {asleep, asleep, asleep, {0, "report"}}, "sda", 4, 3, QString("report")},
      {"no whole disk: asked again without reads", {asleep}, "", 11, 0, QString("no response")},
      {"another status shows nothing", {{2779, QString()}}, "sda", 1, 0, std::nullopt},
      {"an empty report shows nothing", {{0, QString()}}, "sda", 1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartDeviceRecord record;
    record.wholeDiskBSDName = c.wholeDisk;
    size_t next = 0;
    int wakeUps = 0;
    ManualTestPlay play;
    // The counter keeps growing while the index stops at the last answer. With the single asleep
    // answer, all eleven requests read index 0; with four answers, the requests read 0, 1, 2 and
    // 3.
    play.ask = [&] { return c.answers[std::min(next++, c.answers.size() - 1)]; };
    play.wake = [&](const std::string& disk) {
      EXPECT_EQ(disk, c.wholeDisk);
      ++wakeUps;
    };
    play.noResponseText = "no response";
    int requests = 0;
    EXPECT_EQ(RunManualTest(record, play, &requests), c.shown);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(wakeUps, c.wakeUps);
  }
}

TEST(ManualTest, TheProposedNameKeepsTheModelsTrailingBlank) {
  EXPECT_EQ(ProposedReportName("WDC WD10EZEX "), "WDC WD10EZEX  Hardware Report");
}

TEST(ManualTest, ASavedReportReadsBackAndAFailedSaveLeavesNoFile) {
  EnsureGuiApplication();
  bwtest::TempDir dir;
  QTextDocument results;
  // Holds what rich text has to escape or could lose: two-byte characters, braces, backslashes and
  // a blank before a line end. The literal is split before the C because the hex escape would
  // otherwise take it as a further digit.
  results.setPlainText(QString::fromUtf8("Disk: Caf\xc3\xa9 SSD \n{braces} and \\backslash\\\nTemperature: 31\xc2\xb0""C"));
  const QString path = QString::fromStdString(dir / "report.rtf");
  QString error;
  ASSERT_TRUE(SaveReport(results, path, &error)) << error.toStdString();
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  std::unique_ptr<QTextDocument> back = ReadRichText(saved.readAll());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toPlainText(), results.toPlainText());

  // Places nothing can be written to: an error in words, no file, an old file untouched.
  bwtest::WriteFileBytes(dir / "plain", "a file, not a folder");
  // The first place lacks its parent folder; the second has a plain file where the folder should
  // be.
  std::vector<std::string> places = {dir / "missing/report.rtf", dir / "plain/report.rtf"};
  const std::string readOnly = dir / "readonly";
  mkdir(readOnly.c_str(), 0500);
  if (geteuid() != 0) places.push_back(readOnly + "/report.rtf");  // root writes anyway
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    // Cleared for each place, so that a message left from the one before cannot satisfy the check
    // below.
    error.clear();
    EXPECT_FALSE(SaveReport(results, QString::fromStdString(place), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_NE(access(place.c_str(), F_OK), 0);
  }
  // The checks in the loop do not return from the test when they fail, so the folder's mode is put
  // back in either case.
  chmod(readOnly.c_str(), 0700);
}

}  // namespace
