// The report of a rebuild on a Recovery system that lacks the save panel: no question is asked,
// the report is written as plain text at the root of the rebuilt volume, named after the date
// in the user's locale with every '/' and ':' made a '.', so that the one file lands where the
// rule says even when the locale's date has slashes. A damaged volume, the real (hurried)
// rebuild server, Replace clicked in the report window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QDate>
#include <QLocale>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "AppTestSupport.h"
#include "ProgramServerTest.h"
#include "DriveInfoClass.h"
#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "PlixServerComm.h"
#include "ProgramRebuildHost.h"
#include "RebuildSessionRecords.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "app/core/PlixAppController.h"
#include "common/Environment.h"
#include "common/NotificationCenter.h"
#include "DirectoryViewRules.h"
#include "drives/DriveList.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "DiskArbitration.h"
#include "reportwindow/ReportWindow.h"
#include "SharedLogCapture.h"
#include "RebuildOperationClass.h"
#include "ScriptedRebuildServer.h"
#include "MessagePort.h"
#include "SupportMenu.h"

namespace {

using programtest::TurnUntil;

constexpr uint64_t kAutosaveVolumeBytes = 8ull << 20;

class RecoveryAutosaveAloneTest : public programtest::ProgramServerTest<::testing::Test> {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ASSERT_NO_FATAL_FAILURE(StartProgramWithServer(true));
  }
  void TearDown() override {
    EndRunningRebuild();
    // The rebuilt volume is mounted again at the end: it goes before its loop device.
    if (mLoop) {
      char point[1024] = {};
      if (GetMountPoint(mLoop->Name().c_str(), point, sizeof point) == 0)
        (void)UnmountDisk(mLoop->Name().c_str(), 30, false, false);
    }
    if (mLinkMade) ServerCommDispose(&mLink);
    mApp.reset();
    DisposeDriveList();
    mLoop.reset();
    SetRunLoopClock(nullptr);
    QLocale::setDefault(QLocale::system());
    unsetenv(kRecoveryVariable);
    ResetEnvironmentCacheForTesting();
  }

  ProgramRebuildHost& Host() { return *static_cast<ProgramRebuildHost*>(mApp->RebuildServerController()); }

  std::unique_ptr<bwtest::LoopDevice> mLoop;
};

TEST_F(RecoveryAutosaveAloneTest, TheReportIsSavedAtTheVolumesRootUnderADateWithoutSlashes) {
  // A Recovery system; what the program logs goes to a file the test reads.
  bwtest::SharedLogCapture log("RecoveryAutosave");
  ResetEnvironmentCacheForTesting();
  if (!BootedFromRHDMissingSupportForBuildSDK()) GTEST_SKIP() << "this system's version is not read as a recent one";
  // A locale whose short date is written with slashes.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  ASSERT_TRUE(QLocale().toString(QDate::currentDate(), QLocale::ShortFormat).contains(QLatin1Char('/')));

  const std::string image = mDir / "volume.img";
  const std::string tree = mDir / "tree";
  std::filesystem::create_directories(tree + "/Docs");
  std::ofstream(tree + "/Docs/letter.txt") << std::string(5000, 'L');
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = kAutosaveVolumeBytes, .name = "Saved"});
  ASSERT_EQ(bwtest::RunHfsFixture({"populate", image, tree}).exitCode, 0);
  ASSERT_EQ(bwtest::RunHfsFixture({"damage", image, "destroy-folder-record"}).exitCode, 0);
  mLoop = std::make_unique<bwtest::LoopDevice>(image);
  ASSERT_EQ(mApp->BuildDriveList(), 0);
  ASSERT_NE(FindDriveByBSDName(mLoop->Name().c_str()), nullptr);

  apptest::AlertAnswerer answerer;
  NotificationCenter::Default().PostNotification(
      {kRebuildDiskNotification, nullptr, {{kRebuildBSDNameKey, QString::fromStdString(mLoop->Name())}}});
  ASSERT_TRUE(TurnUntil([&] { return Host().reportWindow() != nullptr && Host().reportWindow()->isVisible(); }));
  QPushButton* replace = Host().reportWindow()->ActionButton();
  ASSERT_TRUE(replace->isEnabled());
  replace->click();
  ASSERT_TRUE(TurnUntil([&] { return mApp->rebuilderObject() == nullptr && !mApp->RebuildThreadRunning(); }));
  for (const apptest::SeenAlert& alert : answerer.seen)
    ADD_FAILURE() << "alert: " << alert.message.toStdString() << " / " << alert.info.toStdString();
  bool had = false;
  EXPECT_EQ(mApp->ResultCodeOfDrive(FindDriveByBSDName(mLoop->Name().c_str()), &had), 0);
  EXPECT_TRUE(had);

  // The report's place: the root of the mounted volume, its name the rule's.
  char point[1024] = {};
  ASSERT_EQ(GetMountPoint(mLoop->Name().c_str(), point, sizeof point), 0) << "the rebuilt volume is not mounted";
  const std::string today =
      QLocale().toString(QDate::currentDate(), QLocale::ShortFormat).replace(QLatin1Char('/'), QLatin1Char('.')).toStdString();
  const std::string prefix = std::string(point) + "/Brindlewick Report " + today;
  std::vector<std::filesystem::path> reports;
  for (const auto& entry : std::filesystem::directory_iterator(point))
    if (entry.path().filename().string().rfind("Brindlewick Report ", 0) == 0) reports.push_back(entry.path());
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("Forced to autosave the report. (" + std::string(point) + ")"), std::string::npos) << logged;
  // Where the volume is mounted read-only the write fails, and the log says where it was made.
  bool readOnly = false;
  for (const MountTableEntry& mount : [] {
         std::vector<MountTableEntry> mounts;
         (void)ReadMountTable(&mounts);
         return mounts;
       }())
    if (mount.target == point) readOnly = mount.readOnly;
  if (readOnly) {
    EXPECT_TRUE(reports.empty());
    const size_t at = logged.find("Unable to create report file at " + prefix);
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string line = logged.substr(at, logged.find('\n', at) - at);
    EXPECT_NE(line.find(".txt"), std::string::npos) << line;
    return;
  }
  ASSERT_EQ(reports.size(), 1u) << logged;
  const std::string path = reports[0].string();
  EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
  EXPECT_EQ(reports[0].filename().string().find(':'), std::string::npos) << path;
  EXPECT_EQ(reports[0].extension(), ".txt");
  std::ifstream in(reports[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty());
}

// On such a Recovery system the two dumps of the Support menu do nothing but remove the menu:
// no save panel, no alert, no request to the server, the options cleared with the menu.
TEST(RecoveryDumpTest, ADumpOnlyRemovesTheSupportMenu) {
  apptest::EnsureApplication();
  bwtest::SharedLogCapture log("RecoveryDump");
  ResetEnvironmentCacheForTesting();
  struct Reset {
    ~Reset() {
      unsetenv(kRecoveryVariable);
      ResetEnvironmentCacheForTesting();
    }
  } reset;
  if (!BootedFromRHDMissingSupportForBuildSDK()) GTEST_SKIP() << "this system's version is not read as a recent one";
  PlixAppController app;
  app.RegisterSupportObservers();
  QMenuBar bar;
  apptest::AlertAnswerer alerts;
  int panels = 0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      ++panels;
      panel->reject();
    }
  });
  watch.start(5);
  for (int tag : {9005, 9006}) {
    SCOPED_TRACE(tag);
    SupportMenu::AddSupportMenu(&bar);
    ASSERT_TRUE(SupportMenu::AddSupportMenuItem(&bar, 9002, [&app, &bar](int chosen) { app.SupportOptionChosen(&bar, chosen); }));
    SupportMenu::SupportMenuItem(&bar)->menu<QMenu*>()->actions().value(0)->trigger();
    SupportOptions options;
    app.CopySupportOptions(&options);
    ASSERT_NE(options.flags, 0u);
    ASSERT_TRUE(SupportMenu::AddSupportMenuItem(&bar, tag, [&app, &bar](int chosen) { app.SupportOptionChosen(&bar, chosen); }));
    QAction* dump = nullptr;
    for (QAction* action : SupportMenu::SupportMenuItem(&bar)->menu<QMenu*>()->actions())
      if (action->data().toInt() == tag) dump = action;
    ASSERT_NE(dump, nullptr);
    dump->trigger();
    QElapsedTimer timer;
    timer.start();
    while (SupportMenu::SupportMenuItem(&bar) != nullptr && timer.elapsed() < 20000)
      QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(SupportMenu::SupportMenuItem(&bar), nullptr);
    app.CopySupportOptions(&options);
    EXPECT_EQ(options.flags, 0u);
  }
  EXPECT_EQ(panels, 0);
  EXPECT_TRUE(alerts.seen.empty());
}

// The server's record that a rebuild has ended, as a scripted server sends it: the mount alerts
// are read from a record of exactly 132 bytes; one of 131 (cut short) shows none, yet the
// operation is closed all the same.
TEST(RebuildFinishRecordAloneTest, OnlyAWholeRecordShowsItsMountAlertsAndEitherClosesTheOperation) {
  apptest::EnsureApplication();
  struct Row {
    const char* what;
    size_t size;
    bool alert;
  } rows[] = {{"whole record", kRebuildFinishedRecordSize, true}, {"one byte short", kRebuildFinishedRecordSize - 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bwtest::TempDir dir;
    setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
    mkdir((dir / "run").c_str(), 0700);
    // The record names a disk that could not be mounted again, with the other flags clear.
    MessageBytes record(row.size, 0);
    const std::string name = "bwnodisk9";
    std::copy(name.begin(), name.end(), record.begin());
    if (row.size > 131) record[131] = 1;
    bwtest::ScriptedRebuildServer server(dir, [record, sent = false](uint32_t code, const MessageBytes&) mutable {
      bwtest::ScriptedAction action;
      if (code == kMsgACK2) action.reply = EncodeKeepAliveAnswer();
      if (code == kMsgKfsk || code == kMsgQUIT || code == kMsgApNo) action.reply = EncodeStatus(0);
      // The first 'Kfsk' is answered, then the record follows, once.
      if (code == kMsgKfsk && !sent) {
        sent = true;
        action.send.push_back({kMsgROpF, record});
      }
      return action;
    });
    ASSERT_TRUE(server.Ready());
    bwtest::HurriedRunLoopClock clock{100};
    SetRunLoopClock(&clock);
    auto app = std::make_unique<PlixAppController>();
    app->RegisterRebuildObservers();
    PlixServerComm link;
    ServerCommInit(&link, app->RebuildServerController());
    struct Dispose {
      PlixServerComm* link;
      ~Dispose() {
        ServerCommDispose(link);
        SetRunLoopClock(nullptr);
        unsetenv(kMessagePortRuntimeFolderVariable);
      }
    } dispose{&link};
    ASSERT_EQ(ServerCommCreateLocalPort(&link), 0);
    ServerCommUseServerProcess(&link, server.Pid());
    ASSERT_EQ(ServerCommConnect(&link), 0);
    // A rebuild that the record ends.
    app->setRebuilderObject(new RebuildOperationClass(
        static_cast<RebuildHost*>(static_cast<ProgramRebuildHost*>(app->RebuildServerController())), &link,
        RebuildOpOptions{}));

    apptest::AlertAnswerer answerer;
    ASSERT_EQ(ServerCommKillFsck(&link), 0);
    const double deadline = MonotonicSeconds() + 60;
    while (app->rebuilderObject() != nullptr && MonotonicSeconds() < deadline)
      RunLoopRunInMode(kRunLoopDefaultMode, 0.02, true);
    EXPECT_EQ(app->rebuilderObject(), nullptr) << "the operation was closed";
    EXPECT_FALSE(app->isRebuilding());
    // Let anything the end queued run before counting the alerts.
    const double settle = MonotonicSeconds() + 1;
    while (MonotonicSeconds() < settle) RunLoopRunInMode(kRunLoopDefaultMode, 0.02, true);
    bool mountAlert = false;
    for (const apptest::SeenAlert& alert : answerer.seen) {
      if ((alert.message + alert.info).contains(QString::fromStdString(name))) mountAlert = true;
      else ADD_FAILURE() << "alert: " << alert.message.toStdString() << " / " << alert.info.toStdString();
    }
    EXPECT_EQ(mountAlert, row.alert);
    EXPECT_EQ(app->rsBusyWithTask(), 0u);
    DisposeDriveList();
  }
}

}  // namespace
