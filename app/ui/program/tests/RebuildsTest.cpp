// The controller's rebuild records and its handling of rebuild requests and ends that need no
// server: the session's results, the server's end-of-rebuild record, the report's autosave
// name, refused requests, and the end of a rebuild with the alerts its record asks for.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <cstring>
#include <vector>

#include "AppTestSupport.h"
#include "ControllerRebuildState.h"
#include "DriveInfoClass.h"
#include "HeadlessRebuildHost.h"
#include "ProgramMainEnvironment.h"
#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"
#include "RebuildOperationClass.h"
#include "RebuildSessionRecords.h"
#include "TempDir.h"
#include "app/core/AppException.h"
#include "app/core/PlixAppController.h"
#include "common/NotificationCenter.h"
#include "drives/DOIManager.h"
#include "drives/DriveList.h"
#include "reportwindow/ReportWindow.h"
#include <QTextBrowser>
#include <fstream>
#include <sstream>

namespace {

// Drives the rebuild bookkeeping without a server: tables of cases feed the record helpers
// directly, and a fixture feeds the controller while an operation that never started stands in for
// a running rebuild. FinishRecord makes the raw bytes for both the parser's test and the
// controller's tests, so they all assume one layout. Outcomes are read back through the
// controller's getters, the session results and the alerts an AlertAnswerer collects. The drive
// list outlives a single test, so the fixture removes the placed operation first and then empties
// the list.
TEST(RebuildSessionResultsTest, RebuildsOfOneRunAreKeptPerDriveAndDate) {
  struct Step {
    const char* what;
    std::string name;
    uint32_t oldDate, newDate;
    int32_t code;
    bool finished;
    // Expected afterwards: the code under (name, lookupDate), and the number of entries.
    uint32_t lookupDate;
    std::optional<int32_t> expected;
    size_t entries;
  };
  // The steps share one results object and run in order, each starting from the entries the
  // earlier ones left. The third moves disk4s2 from date 100 to 200, which is why the fourth finds
  // nothing under 100.
  const std::vector<Step> steps = {
      {"a first rebuild adds an entry", "disk4s2", 100, 100, 0, true, 100, 0, 1},
      {"an unfinished one with code 0 is a cancel", "disk4s2", 100, 100, 0, false, 100, -128, 1},
      {"a new creation date replaces the old one", "disk4s2", 100, 200, 2150, true, 200, 2150, 1},
      {"the old date is gone", "disk4s2", 200, 200, 2150, true, 100, std::nullopt, 1},
      {"another drive of the same date is its own entry", "disk5s2", 200, 200, 2151, true, 200, 2151, 2},
      {"an entry of the same name and another date is not touched", "disk4s2", 300, 300, 0, true, 200, 2150, 3},
      {"a new unfinished drive keeps its code as it is", "disk6", 7, 7, 0, false, 7, 0, 4},
  };
  RebuildSessionResults results;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // An entry is found by name and old date together, then takes the new date and code. Only an
    // entry that already exists turns an unfinished 0 into -128: disk4s2 does so in the second
    // step, while disk6 has no entry yet and stores 0.
    results.UpdateForCompletedRebuild(s.name, s.oldDate, s.newDate, s.code, s.finished);
    EXPECT_EQ(results.ResultCodeOf(s.name, s.lookupDate), s.expected);
    EXPECT_EQ(results.Entries().size(), s.entries);
  }
  // Four entries exist here: disk4s2 under 200 and under 300, disk5s2 and disk6.
  results.RemoveForDisk("disk4s2");
  EXPECT_EQ(results.Entries().size(), 3u);
  EXPECT_FALSE(results.ResultCodeOf("disk4s2", 200).has_value());
  EXPECT_EQ(results.ResultCodeOf("disk4s2", 300), 0);  // only the first entry of the name went
  results.RemoveForDisk("");
  EXPECT_EQ(results.Entries().size(), 3u);
}

// The name starts at byte 0 and the four flags sit at bytes 128 to 131. Both copies stop at the
// given size, so a record of 131 bytes loses its fourth flag and one of 133 ends in an extra zero.
std::vector<uint8_t> FinishRecord(const std::string& name, size_t size, std::array<uint8_t, 4> flags) {
  std::vector<uint8_t> record(size, 0);
  // No terminator is copied. A shorter name is ended by the zero fill, but a name of 128
  // characters runs right up to the flags.
  std::memcpy(record.data(), name.data(), std::min(name.size(), size));
  for (size_t i = 0; i < 4 && 128 + i < size; ++i) record[128 + i] = flags[i];
  return record;
}

TEST(RebuildFinishRecordTest, OnlyARecordOfExactlyItsSizeIsRead) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool read;
    std::string name;
    std::array<bool, 4> flags;  // journal not restored, journal moved, preview media, not mounted
  };
  // The flag bytes 1, 2, 3 and 255 show that any nonzero value reads as true, not just 1. The
  // refused sizes on either side pin the length to 132, which is 128 bytes of name and 4 of flags.
  const std::vector<Case> cases = {
      {"a mounted volume", FinishRecord("loop7", 132, {0, 0, 0, 0}), true, "loop7", {false, false, false, false}},
      {"every flag", FinishRecord("loop7", 132, {1, 2, 3, 255}), true, "loop7", {true, true, true, true}},
      {"one byte short", FinishRecord("loop7", 131, {0, 0, 0, 1}), false, "", {}},
      {"one byte long", FinishRecord("loop7", 133, {0, 0, 0, 1}), false, "", {}},
      {"empty", {}, false, "", {}},
      // A name that fills its field without a terminator is cut to 127 bytes, never read beyond.
      {"a name without its terminator", FinishRecord(std::string(128, 'n'), 132, {0, 0, 0, 0}), true,
       std::string(127, 'n'), {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<RebuildFinishRecord> record = ParseRebuildFinishRecord(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(record.has_value(), c.read);
    // A refusal was expected if this is reached, since the assertion above has already compared
    // it; there are no fields to check.
    if (!record) continue;
    EXPECT_EQ(record->bsdName, c.name);
    EXPECT_EQ(record->journalNotRestored, c.flags[0]);
    EXPECT_EQ(record->externalJournalMoved, c.flags[1]);
    EXPECT_EQ(record->previewMediaRemain, c.flags[2]);
    EXPECT_EQ(record->couldNotMount, c.flags[3]);
  }
  // The size is the right one, so only a check of the pointer itself can refuse this.
  EXPECT_FALSE(ParseRebuildFinishRecord(nullptr, 132).has_value());
}

TEST(RebuildAutosaveTest, TheReportIsOneFileAtTheVolumesRoot) {
  bwtest::TempDir dir;
  const QString root = QString::fromStdString(dir.Path());
  struct Case {
    const char* date;
    const char* name;
  };
  for (const Case& c : {Case{"12/17/26, 10:04 PM", "Brindlewick Report 12.17.26, 10.04 PM.txt"},
                        Case{"17.12.2026 22:04", "Brindlewick Report 17.12.2026 22.04.txt"},
                        Case{"2026/12/17 22:04:05", "Brindlewick Report 2026.12.17 22.04.05.txt"}}) {
    SCOPED_TRACE(c.date);
    const QString path = AutosaveReportPath(root, QStringLiteral("Brindlewick Report "), QString::fromUtf8(c.date));
    // A slash left in the date would turn the name into folders: "12/17/26" would put the file two
    // levels below the root. Comparing the folder and the file name separately catches that, and
    // opening the file then proves the path can be created.
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(root).absolutePath());
    EXPECT_EQ(QFileInfo(path).fileName(), QString::fromUtf8(c.name));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  }
}

TEST(RebuildDiskImageRequestTest, PathAndNameAreBoundedToTheirFields) {
  RebuildDiskImageRequest request;
  EXPECT_TRUE(SetDiskImageRequestPath(&request, "/images/Backup 2026.img"));
  EXPECT_STREQ(request.imageName, "Backup 2026.img");
  // The path of 601 characters fits its field, but the name of 600 is cut to 511 plus its
  // terminator. A cut name still counts as success, whereas a path of 2048 characters is refused.
  EXPECT_TRUE(SetDiskImageRequestPath(&request, "/" + std::string(600, 'x')));
  EXPECT_EQ(std::strlen(request.imageName), 511u);
  EXPECT_FALSE(SetDiskImageRequestPath(&request, std::string(2048, 'p')));
  // Without a slash the whole path is the name. The same request is filled again after a refusal,
  // so a refusal must not spoil it for later use.
  EXPECT_TRUE(SetDiskImageRequestPath(&request, "plain.img"));
  EXPECT_STREQ(request.imageName, "plain.img");
}

class ControllerRebuildAloneTest : public ::testing::Test {
 protected:
  void SetUp() override { apptest::EnsureApplication(); }
  void TearDown() override {
    // The operation was given the headless host and a drive, so it goes before both. The
    // controller's pointer is cleared before the delete so that it never points at a freed
    // operation.
    if (RebuildOperationClass* op = app.rebuilderObject()) {
      app.setRebuilderObject(nullptr);
      delete op;
    }
    DisposeDriveList();
  }
  // The name and creation date set here are the pair under which session results are kept. The
  // drive belongs to the list, so the returned pointer is dead after DisposeDriveList.
  DriveInfoClass* AddDrive(const std::string& bsdName, uint32_t creationDate) {
    DriveInfoClass* drive = DriveInfoClass::InitAndAppend("Test Volume");
    drive->SetBSDName(bsdName);
    drive->mCreationDate = creationDate;
    return drive;
  }
  // An operation that never started, standing for a running rebuild.
  RebuildOperationClass* PlaceOperation(DriveInfoClass* drive) {
    // The null link means this operation has no server to talk to. As it never starts, the
    // rebuilding flag has to be set by hand below.
    auto* op = new RebuildOperationClass(&headless, nullptr, {});
    op->SetDrive(drive);
    app.setRebuilderObject(op);
    app.setIsRebuilding(true);
    return op;
  }
  PlixAppController app;
  HeadlessRebuildHost headless;
};

TEST_F(ControllerRebuildAloneTest, RefusedRequestsRaiseTheirErrorsAndLeaveARunningRebuildAlone) {
  DriveInfoClass* drive = AddDrive("loop91", 5);
  struct Case {
    const char* what;
    QVariantMap userInfo;
    bool running;
    int32_t appCode, osCode;
  };
  // The first two cases share the app code 2007, and only the OS code, 2 or 22, tells a missing
  // name from an unknown device.
  const std::vector<Case> cases = {
      {"no device name", {{QStringLiteral("Other"), 1}}, false, 2007, 2},
      {"a device without a record", {{kRebuildBSDNameKey, QStringLiteral("loop99")}}, false, 2007, 22},
      {"a second request", {{kRebuildBSDNameKey, QStringLiteral("loop91")}}, true, 2032, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RebuildOperationClass* running = c.running ? PlaceOperation(drive) : nullptr;
    try {
      app.RebuildDiskNotificationHandler({kRebuildDiskNotification, nullptr, c.userInfo});
      ADD_FAILURE() << "no error raised";
    } catch (const AppException& e) {
      ASSERT_TRUE(e.appError && e.osError);
      EXPECT_EQ(e.appError->code, c.appCode);
      EXPECT_EQ(e.osError->code, c.osCode);
    }
    // This covers both situations: with nothing running, no operation may have been created, and
    // with one running, the refused request must not have replaced it.
    EXPECT_EQ(app.rebuilderObject(), running);
    EXPECT_FALSE(app.RebuildThreadRunning());
    if (running) {
      EXPECT_TRUE(app.isRebuilding());
      app.setRebuilderObject(nullptr);
      delete running;
    }
  }
  // A notification without user info is no request at all.
  EXPECT_NO_THROW(app.RebuildDiskNotificationHandler({kRebuildDiskNotification, nullptr, {}}));
}

TEST_F(ControllerRebuildAloneTest, TheEndClosesTheOperationAndShowsOnlyTheAlertsOfAWholeRecord) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    size_t alerts;
    // The drive's session result: a rebuild that never finished is first recorded as it ended
    // (0), then, for the same drive, counted as cancelled.
    int32_t result;
  };
  // All cases use the same controller, drive name and date, so the session result carries over and
  // their order matters. The first finds no entry and stores 0; the later ones find that entry,
  // and their unfinished 0 becomes -128. The short record has three flags set within its length
  // and still raises no alert, while the last case raises one for each of its three flags.
  const std::vector<Case> cases = {
      {"a record one byte short", FinishRecord("loop92", 131, {1, 1, 1, 1}), 0, 0},
      {"a volume that could not be mounted", FinishRecord("loop92", 132, {0, 0, 0, 1}), 1, -128},
      {"not mounted, journal moved and preview media left", FinishRecord("loop92", 132, {0, 1, 1, 1}), 3, -128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveInfoClass* drive = AddDrive("loop92", 77);
    PlaceOperation(drive);
    // Both modes are set to the opposite of what is expected afterwards, so the checks below prove
    // that the end of the rebuild resets them.
    app.setFullScavengingMode(true);
    app.setForcedCaseIsInsensitive(false);
    // It must exist before the rebuild ends, because the alerts come up during that call.
    apptest::AlertAnswerer answerer;
    app.RebuildOpFinished(c.record.data(), c.record.size(), true);
    EXPECT_EQ(answerer.seen.size(), c.alerts);
    EXPECT_EQ(app.rebuilderObject(), nullptr);
    EXPECT_FALSE(app.isRebuilding());
    EXPECT_FALSE(app.fullScavengingMode());
    EXPECT_TRUE(app.forcedCaseIsInsensitive());
    EXPECT_EQ(app.rsBusyWithTask(), 0u);
    // The result is the rebuilt drive's, whatever the window shows.
    bool had = false;
    // A code of 0 could also mean that no result is known, so the separate flag has to be checked
    // as well.
    EXPECT_EQ(app.ResultCodeOfDrive(drive, &had), c.result);
    EXPECT_TRUE(had);
    // The next case adds the same name and date again; without this the list would hold two such
    // drives.
    DisposeDriveList();
  }
}

// The main window's Directory view asks the controller, through the window's environment, for a
// drive's last result and to rebuild an encrypted image it found.
TEST_F(ControllerRebuildAloneTest, TheDirectoryViewsQuestionsReachTheController) {
  const MainWindowEnvironment env = MainEnvironment(&app);
  ASSERT_TRUE(env.driveResultCode && env.canRebuildDiskImages && env.rebuildDiskImage);
  DriveInfoClass* drive = AddDrive("loop93", 88);
  // An arbitrary value that must survive: when there is no result, the callback answers false and
  // leaves the output alone.
  int32_t code = 12345;
  EXPECT_FALSE(env.driveResultCode(*drive, &code)) << "no rebuild of this drive yet";
  EXPECT_EQ(code, 12345);

  PlaceOperation(drive);
  {
    apptest::AlertAnswerer answerer;
    const std::vector<uint8_t> record = FinishRecord("loop93", 132, {0, 0, 0, 1});
    app.RebuildOpFinished(record.data(), record.size(), true);
  }
  EXPECT_TRUE(env.driveResultCode(*drive, &code)) << "the rebuild's result is known now";
  // It is 0 rather than -128 because this drive had no earlier entry when the unfinished rebuild
  // was recorded.
  EXPECT_EQ(code, 0) << "recorded as the rebuild ended";

  env.rebuildDiskImage("/srv/images/Encrypted Home.dmg");
  EXPECT_EQ(app.diskImagePath(), QStringLiteral("/srv/images/Encrypted Home.dmg"));
  // The manager is shared by the whole process, so a pause must not outlast this test.
  DOIManager::Shared().Resume();
}

TEST_F(ControllerRebuildAloneTest, ThePlainTextReportReplacesAnOlderLongerFile) {
  // The report contents hold plain pointers to this log and index, so both must outlive the report
  // window, which is closed at the end of the test.
  MessageLogClass log;
  ReportDetailIndexClass index;
  ASSERT_EQ(log.OpenDatabase(false), 0);
  ASSERT_EQ(index.Create(), 0);
  // The cast is unchecked and relies on the controller's host really being a ProgramRebuildHost.
  auto* host = static_cast<ProgramRebuildHost*>(app.RebuildServerController());
  RebuildReportContents contents;
  contents.reportType = 1;
  contents.diskName = "Plain Volume";
  contents.bsdName = "loop93";
  contents.actionTitle = "Replace";
  contents.log = &log;
  contents.index = &index;
  host->OpenReportWindow(contents);
  ReportWindow* window = host->reportWindow();
  ASSERT_NE(window, nullptr);
  const std::string summary = window->SummaryView()->toPlainText().toStdString();

  bwtest::TempDir dir;
  const std::string path = dir / "report.txt";
  // The old file is far longer than the report, so writing over it without truncating would leave
  // a tail of x characters. The temporary stream closes at the end of this statement, before the
  // report is written.
  std::ofstream(path) << std::string(100000, 'x');
  ASSERT_TRUE(app.WritePlainTextReport(window, QString::fromStdString(path)));
  std::stringstream written;
  written << std::ifstream(path).rdbuf();
  // Nothing was added to the log or the index, so only three line breaks follow the summary.
  EXPECT_EQ(written.str(), summary + "\n\n\n");
  // A folder that is not there: no file, and the answer says so.
  EXPECT_FALSE(app.WritePlainTextReport(window, QString::fromStdString(dir / "missing/report.txt")));
  host->CloseReportWindow();
  EXPECT_EQ(host->reportWindow(), nullptr);
}

}  // namespace
