// The Files view on real widgets (offscreen) over a drive list whose records name real mounted
// loop volumes: what it lists and enables, and whole runs of the file tests through the real
// file tests server, its report opened in the real report window.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>
#include <fstream>

#include "DOIManager.h"
#include "FileTestsOperationClass.h"
#include "FileTestsViewController.h"
#include "GuiTestSupport.h"
#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "PlixFileTestsComm.h"
#include "ProcessTable.h"
#include "ProgressToolbarController.h"
#include "ReportWindow.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "core/PlixAppController.h"
#include "drives/DriveList.h"

namespace {

// A mounted ext4 loop volume holding a small tree; unmounted and detached on every path out.
class MountedVolume {
 public:
  // Each failing step returns early and leaves mMounted false, so Ready() reports the failure and
  // the destructor skips the unmount. Name() dereferences mLoop, which is still null when
  // mkfs.ext4 failed; the tests therefore assert Ready() before they call it.
  MountedVolume() {
    const std::string image = mDir.Path() + "/ext4.img";
    bwtest::RunCommand({"truncate", "-s", "16M", image});
    // The -F is needed because the target is a regular file, not a block device, and mkfs.ext4
    // would otherwise ask or refuse.
    const auto made = bwtest::RunCommand({"mkfs.ext4", "-q", "-F", "-L", "Files Volume", image});
    if (made.exitCode != 0) return;
    mLoop = std::make_unique<bwtest::LoopDevice>(image);
    mMountPoint = mDir.Path() + "/mnt";
    bwtest::RunCommand({"mkdir", "-p", mMountPoint});
    if (bwtest::RunCommand({"mount", "-t", "ext4", mLoop->Path(), mMountPoint}).exitCode != 0) return;
    mMounted = true;
    // Eight folders of twenty files give 160 small files, so a run has a tree to walk and does not
    // end on an empty volume.
    for (int d = 0; d < 8; ++d) {
      const std::string folder = mMountPoint + "/folder" + std::to_string(d);
      bwtest::RunCommand({"mkdir", "-p", folder});
      for (int f = 0; f < 20; ++f) std::ofstream(folder + "/file" + std::to_string(f)) << "data";
    }
    // This file claims to be a property list and is not one, which gives a file test something to
    // record; the report test relies on it when it expects logHasRecords.
    std::ofstream(mMountPoint + "/broken.plist") << "not a property list";
  }
  ~MountedVolume() {
    // The destructor body runs before the members go, so the volume is unmounted first. The lazy
    // form (-l) detaches the mount point even while something still has a file open on it.
    if (mMounted) bwtest::RunCommand({"umount", "-l", mMountPoint});
  }
  bool Ready() const { return mMounted; }
  std::string Name() const { return mLoop->Name(); }
  const std::string& MountPoint() const { return mMountPoint; }

 private:
  // The order of these members matters: they are destroyed from the bottom up, so the loop device
  // is released before the temporary directory that holds its image file.
  bwtest::TempDir mDir;
  std::unique_ptr<bwtest::LoopDevice> mLoop;
  std::string mMountPoint;
  bool mMounted = false;
};

// The drive list for one test, emptied again at its end.
class DriveListScope {
 public:
  // The drive list is global to the process, so records left behind would show up in the next
  // test's popup.
  ~DriveListScope() { DisposeDriveList(); }
  // The record belongs to the global list. The returned pointer is good only until the next
  // DisposeDriveList(), which a test may call itself in mid-run.
  DriveInfoClass* Add(const std::string& displayName, const std::string& bsdName, const std::string& mountPath,
                      uint64_t flags) {
    DriveInfoClass* drive = DriveInfoClass::InitAndAppend(displayName);
    drive->SetBSDName(bsdName);
    drive->SetMountPath(mountPath);
    // The flags are assigned whole, not added to, so a record has exactly the bits the test names,
    // and kDriveMounted must be passed each time it is wanted.
    drive->mFlags = flags;
    return drive;
  }
};

// The real server, started through the application's link as the application starts it.
class RealServer {
 public:
  RealServer() {
    // The runtime directory is set twice, here for this process and below for the server's
    // environment, so that both sides use the same path under this object's temporary directory.
    setenv("BRINDLEWICK_RUNTIME_DIR", (mRuntime.Path() + "/run").c_str(), 1);
    const std::string helpers = mRuntime.Path() + "/Bundle/Contents/Helpers";
    bwtest::RunCommand({"mkdir", "-p", helpers});
    // The link gives the built server the place and name it has inside a bundle. EXPECT is used
    // because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_EQ(symlink(BW_FILETESTS_SERVER, (helpers + "/BrindlewickFileTestsServer").c_str()), 0);
    SetFileTestsBundlePath(mRuntime.Path() + "/Bundle");
    SetFileTestsServerEnvironment({"BRINDLEWICK_RUNTIME_DIR=" + mRuntime.Path() + "/run"});
    FileTestsCommInit(&link);
    // The result is kept rather than checked here, so that the test can stop on it with ASSERT_EQ;
    // it stays at -1 if the start was never reached.
    startStatus = FileTestsCommStart(&link, nullptr);
  }
  ~RealServer() {
    // A stopped process cannot act on a request to quit, so it is continued first. The pid test
    // matters as well: kill() with 0 or a negative number would signal a whole process group.
    if (link.serverPid > 0 && !link.serverEnded) kill(link.serverPid, SIGCONT);
    FileTestsCommQuitAndRelease(&link);
    // The wait ends when the link has noted the server's end, or after 10 seconds. The run loop
    // has to be turned meanwhile, since a plain sleep would leave the link's own work undone.
    const double deadline = MonotonicSeconds() + 10;
    while (link.serverPid > 0 && !link.serverEnded && MonotonicSeconds() < deadline)
      RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
    // The link is disposed only after the wait, because the loop above still reads its fields and
    // runs its callbacks.
    FileTestsCommDispose(&link);
    // Both settings are global to the process and point into a directory about to be removed, so
    // they are reset for the next test.
    SetFileTestsBundlePath("");
    SetFileTestsServerEnvironment({});
  }
  // The host keeps a plain pointer to this link, so a test must declare its RealServer before its
  // host; the host is then destroyed first.
  PlixFileTestsComm link;
  int32_t startStatus = -1;

 private:
  bwtest::TempDir mRuntime;
};

// The application's part of the operation's host: the link, the main thread's posts as the
// application makes them, and the real report window. The operation is deleted once its run
// has returned, as the application controller does when the report window closes.
class WindowedApplicationHost final : public FileTestsHost {
 public:
  explicit WindowedApplicationHost(PlixFileTestsComm* link) : mLink(link) {}
  ~WindowedApplicationHost() override { delete window; }

  // Set by the test after construction: the view needs the host in its services, so the host has
  // to exist first. DeleteWhenRunReturned() asks this view whether the run has returned.
  FileTestsViewController* view = nullptr;
  ReportWindow* window = nullptr;
  FileTestsReportContents shown;
  // Pairs of application code and system code, in the order they were reported.
  std::vector<std::pair<int32_t, int32_t>> errors;
  bool operationDeleted = false;

  PlixFileTestsComm* FileTestsLink() override { return mLink; }
  // No link or no started server counts as not running. If the process table cannot be read the
  // answer is true, so that a server which may still be alive is not taken for gone. A zombie
  // ('Z') or dead ('X') entry still has its pid in the table but runs no more, so it counts as
  // ended.
  bool FileTestsServerRunning() override {
    std::vector<ProcessEntry> processes;
    if (mLink == nullptr || mLink->serverPid <= 0) return false;
    if (ReadProcessTable(&processes) != 0) return true;
    for (const ProcessEntry& p : processes)
      if (p.pid == mLink->serverPid) return p.state != 'Z' && p.state != 'X';
    return false;
  }
  void ProgressPrimaryDescription(const std::string&) override {}
  void ProgressSecondaryDescription(const std::string&) override {}
  void PercentComplete(uint32_t) override {}
  void ProgressIndeterminate(bool) override {}
  void SetCancelToolEnabled(bool) override {}
  void SetSkipToolEnabled(bool) override {}
  void FileTestsReportFinished() override {}
  void FileTestsFinished(DriveInfoClass*) override {}
  void ReportAppError(int32_t appCode, int32_t osCode) override {
    // The lock lets a thread other than the test's append an error. The tests read the list
    // without it, and so do that only after they have waited for the run to return.
    std::lock_guard<std::mutex> hold(mLock);
    errors.push_back({appCode, osCode});
  }
  void PostShowReportWindow(FileTestsOperationClass*) override {
    // The queued call runs later from the application's event loop, never inside this call, so the
    // notification's observers work on the main thread whichever thread posted it.
    QMetaObject::invokeMethod(qApp, [] {
      NotificationCenter::Default().PostNotification({kShowFileTestsReportWindowNotification, nullptr, {}});
    }, Qt::QueuedConnection);
  }
  void PostKillOperation(FileTestsOperationClass* operation) override {
    // The operation is captured as a plain pointer, so nothing else may delete it between this
    // post and DeleteWhenRunReturned().
    QMetaObject::invokeMethod(qApp, [this, operation] { DeleteWhenRunReturned(operation); }, Qt::QueuedConnection);
  }
  int32_t ShowReportWindow(const FileTestsReportContents& contents) override {
    // The contents are copied so that a test can still look at them after the window and the
    // operation are gone. A window from an earlier report is deleted before it is replaced.
    shown = contents;
    delete window;
    window = new ReportWindow(ReportType::kFileTests, contents.log, contents.index,
                              QString::fromStdString(contents.diskName));
    window->Open();
    window->show();
    return 0;
  }
  bool BootedFromDiscOrRecovery() override { return false; }
  int32_t OpenPreviewBrowser(const std::string&) override { return 0; }
  int32_t QuitPreviewBrowser() override { return 0; }
  int32_t ProcessPriority() override { return 0; }
  void SetProcessPriority(int32_t) override {}
  void MountIfNotMounted(DriveInfoClass*) override {}

 private:
  // Deleting the operation while its run is still on the stack or on its thread would pull it from
  // under the running code. While the view reports a run in progress, this puts itself off by 10
  // ms at a time and keeps the event loop free. Without a view it deletes at once.
  void DeleteWhenRunReturned(FileTestsOperationClass* operation) {
    if (view != nullptr && view->RunInProgress()) {
      QTimer::singleShot(10, qApp, [this, operation] { DeleteWhenRunReturned(operation); });
      return;
    }
    // The report window goes first: it shows the operation's log.
    delete window;
    // Reset so that the host's destructor does not delete the window a second time.
    window = nullptr;
    PlixAppController* app = PlixAppController::SharedAppController();
    // The controller's pointer is cleared only if it still names this operation, so a newer one
    // would be left registered.
    if (app->fileTestingObject() == operation) app->setFileTestingObject(nullptr);
    delete operation;
    // Set last, since the tests wait on this flag and then check what the deletion has left
    // behind.
    operationDeleted = true;
  }

  PlixFileTestsComm* mLink;
  std::mutex mLock;
};

// Turns the main thread (run loop and Qt events) until done() or a generous bound.
template <typename Done>
bool TurnUntil(Done done, double seconds = 60) {
  // The condition is tried before the first turn, so one that already holds returns true without
  // running any event. When the bound passes, the result is false and the caller's assertion fails
  // instead of the test hanging.
  const double deadline = MonotonicSeconds() + seconds;
  while (!done()) {
    if (MonotonicSeconds() > deadline) return false;
    // Short slices keep the wait close to the event: done() is tried again after each turn of at
    // most 0.02.
    RunLoopRunInMode(kRunLoopDefaultMode, 0.02, true);
  }
  return true;
}

// What the view and its host were told through the services.
struct ServiceLog {
  std::vector<std::string> calls;
  // The callbacks capture this object, so it must outlive every view that holds them. The fixture
  // owns the log and the views are locals of the test bodies, which gives that order.
  FilesViewServices Services(FileTestsHost* application, filesview::PermissionEnvironment permissions =
                                                             filesview::PermissionEnvironment::Default()) {
    FilesViewServices s;
    s.application = application;
    // This entry takes the lock because Calls() may read the list while another thread reports the
    // server's state.
    s.tellServerBusy = [this](bool busy) {
      std::lock_guard<std::mutex> hold(lock);
      calls.push_back(busy ? "ApBy" : "ApNo");
    };
    s.stopIdleProcessing = [this] { calls.push_back("stopIdle"); };
    s.resetDisksCheckTimer = [this] { calls.push_back("resetDisksCheck"); };
    s.suspendDOI = [this](bool suspend) { calls.push_back(suspend ? "DOI suspend" : "DOI resume"); };
    s.permissions = std::move(permissions);
    return s;
  }
  std::vector<std::string> Calls() {
    // A copy is returned, so the caller compares a fixed list even if another entry arrives
    // meanwhile.
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  std::mutex lock;
};

// The fixture's members are built in the order they are declared and destroyed in reverse, and
// that order is part of the design: the application object comes before any widget, and the clock
// is in place before anything waits. Views, hosts and servers are locals of each test and so are
// gone before any of these members.
class FilesViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    mainToolbar = window.addToolBar("Main");
  }
  template <typename T>
  T* Child(FileTestsViewController& view, const char* name) {
    // The lookup is by type and object name together. A renamed widget or a changed class gives
    // null, which the tests would then dereference.
    return view.view()->findChild<T*>(name);
  }
  bool WindowShows(QToolBar* bar) {
    // The test window is not shown by the fixture, so isVisible() would be no use here; isHidden()
    // tells whether the bar itself was hidden. The area check also catches a bar that was removed
    // from the window's layout but is still its child.
    return bar != nullptr && bar->parent() == &window && window.toolBarArea(bar) != Qt::NoToolBarArea &&
           !bar->isHidden();
  }

  // The application object exists before the first widget.
  struct Application {
    Application() { guitest::EnsureApplication(); }
  } application;
  // The run loop's clock hurried: the operation's and the link's waits pass five times as fast.
  struct HurriedClock {
    HurriedClock() : clock(5) { SetRunLoopClock(&clock); }
    // The global pointer is cleared in the destructor body, before the clock member it points to
    // is destroyed.
    ~HurriedClock() { SetRunLoopClock(nullptr); }
    bwtest::HurriedRunLoopClock clock;
  } hurried;
  QMainWindow window;
  QToolBar* mainToolbar = nullptr;
  PlixAppController app;
  DriveListScope drives;
  ServiceLog log;
};

}  // namespace

// The first view sees only records that must be left out, the second sees two more that qualify.
// The earlier four stay in the list, so the later count of 2 out of six records also shows that
// they are still passed over.
TEST_F(FilesViewFixture, ListsOnlyWritableMountedVolumesAndEnablesStartByTheBoxes) {
  MountedVolume volume;
  ASSERT_TRUE(volume.Ready());
  {
    // Nothing testable: "No Disks Available", and Start stays off whatever the boxes say.
    drives.Add("Read Only", volume.Name(), volume.MountPoint(), kDriveMounted | kDriveReadOnlyMount);
    drives.Add("APFS", volume.Name(), volume.MountPoint(), kDriveMounted | kDriveAPFSVolume);
    drives.Add("Not Writable", volume.Name(), volume.MountPoint(), kDriveMounted | kDriveNotWritable);
    drives.Add("Gone", "loop-none-such", "", kDriveMounted);
    FileTestsViewController view(&window, log.Services(nullptr));
    auto* popup = Child<QComboBox>(view, "drivePopup");
    auto* start = Child<QPushButton>(view, "startButton");
    // The popup still has one row, the placeholder text, so the number of drives and the number of
    // rows differ when the list is empty.
    EXPECT_EQ(view.DriveCount(), 0u);
    ASSERT_EQ(popup->count(), 1);
    EXPECT_EQ(popup->itemText(0), "No Disks Available");
    EXPECT_FALSE(popup->isEnabled());
    EXPECT_FALSE(view.SelectedBSDName().has_value());
    for (bool check : {true, false}) {
      Child<QCheckBox>(view, "checkFilesCheckbox")->setChecked(check);
      EXPECT_FALSE(start->isEnabled());
    }
    EXPECT_EQ(Child<QLabel>(view, "repairPermsField")->text().toStdString(),
              "A disk with OS X installed must have correct user permissions for proper operation. Unavailable, "
              "there are no disks available.");
  }
  // A testable volume named by a disk: plain text, duplicates kept, looked up by kernel name.
  drives.Add("Twin", volume.Name(), volume.MountPoint(), kDriveMounted);
  // The markup and the line break must come through as typed, which shows that the name is neither
  // interpreted nor trimmed.
  drives.Add("<b>Twin</b>\n", volume.Name(), volume.MountPoint(), kDriveMounted);
  FileTestsViewController view(&window, log.Services(nullptr));
  auto* popup = Child<QComboBox>(view, "drivePopup");
  auto* start = Child<QPushButton>(view, "startButton");
  auto* check = Child<QCheckBox>(view, "checkFilesCheckbox");
  auto* repair = Child<QCheckBox>(view, "repairPermsCheckbox");
  EXPECT_EQ(view.DriveCount(), 2u);
  ASSERT_EQ(popup->count(), 2);
  EXPECT_EQ(popup->itemText(1), "<b>Twin</b>\n");
  // One kernel name per popup row, in the same order, with duplicates kept; a row's index is what
  // ties the two together.
  EXPECT_EQ(view.BSDParallelNames(), (std::vector<std::string>{volume.Name(), volume.Name()}));
  EXPECT_TRUE(view.SelectDriveWithBSDName(volume.Name()));
  // A name that is not in the list returns false and leaves the earlier selection as it was, which
  // the next check confirms.
  EXPECT_FALSE(view.SelectDriveWithBSDName("sda9"));
  EXPECT_EQ(view.SelectedBSDName(), volume.Name());

  // With both boxes off there is nothing to run, so Start must go off; ticking either one that is
  // offered is enough to bring it back.
  check->setChecked(false);
  EXPECT_FALSE(repair->isChecked());
  EXPECT_FALSE(start->isEnabled());
  check->setChecked(true);
  EXPECT_TRUE(start->isEnabled());

  // This host runs no system that repairs permissions.
  EXPECT_FALSE(repair->isEnabled());
  EXPECT_EQ(Child<QLabel>(view, "repairPermsField")->text(),
            "Unavailable, repairing permissions is no longer supported in macOS.");

  // A drive-list build in progress, then its end.
  NotificationCenter::Default().PostNotification({kIORegistryChangedNotification, nullptr, {}});
  // These checks follow the post without a turn of the run loop, so the view has to react within
  // PostNotification() itself.
  EXPECT_FALSE(popup->isEnabled());
  EXPECT_FALSE(start->isEnabled());
  EXPECT_FALSE(Child<QWidget>(view, "driveListProgressSpinner")->isHidden());
  NotificationCenter::Default().PostNotification({kDriveListChangedNotification, nullptr, {}});
  EXPECT_TRUE(popup->isEnabled());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_TRUE(Child<QWidget>(view, "driveListProgressSpinner")->isHidden());
}

// The volume's own system version is fixed by a property list and only the running system's
// version changes from row to row, so any difference in the box or its text comes from the running
// version.
TEST_F(FilesViewFixture, TheVersionTableDecidesThePermissionsBoxOfTheSelectedVolume) {
  MountedVolume volume;
  ASSERT_TRUE(volume.Ready());
  bwtest::RunCommand({"mkdir", "-p", volume.MountPoint() + "/System/Library/CoreServices",
                      volume.MountPoint() + "/Library/Receipts"});
  // This gives the volume the system version 10.4.11, together with the folders made above, so
  // that it looks like a disk with an installed system.
  std::ofstream(volume.MountPoint() + "/System/Library/CoreServices/SystemVersion.plist")
      << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>ProductBuildVersion</key><string>8S2167"
         "</string><key>ProductVersion</key><string>10.4.11</string></dict></plist>\n";
  drives.Add("Tiger", volume.Name(), volume.MountPoint(), kDriveMounted);

  struct Row {
    filesview::SystemVersion running;
    bool offered;
    const char* text;
  };
  // For the same 10.4.11 volume, a running 10.5 offers the repair, 10.8 refuses it as an
  // unsupported version, and 10.12 refuses it with the text for systems that no longer repair at
  // all.
  const Row rows[] = {
      {{10, 5, 0}, true,
       "A disk with OS X installed must have correct user permissions for proper operation. Check this to repair "
       "any incorrect user permissions."},
      {{10, 8, 0}, false,
       "A disk with OS X installed must have correct user permissions for proper operation. Unavailable, "
       "unsupported OS X version."},
      {{10, 12, 0}, false, "Unavailable, repairing permissions is no longer supported in macOS."},
  };
  for (const Row& row : rows) {
    // The minor number (5, 8 or 12) is added to a failure message, which tells the rows apart.
    SCOPED_TRACE(row.running.minor);
    filesview::PermissionEnvironment env = filesview::PermissionEnvironment::Default();
    // The version is copied into the callback, so the callback does not depend on the loop's row
    // reference.
    env.runningVersion = [v = row.running] { return std::optional<filesview::SystemVersion>(v); };
    FileTestsViewController view(&window, log.Services(nullptr, env));
    auto* repair = Child<QCheckBox>(view, "repairPermsCheckbox");
    EXPECT_EQ(repair->isEnabled(), row.offered);
    EXPECT_EQ(Child<QLabel>(view, "repairPermsField")->text().toStdString(), row.text);
    if (row.offered) {
      // Only the repair ticked still enables Start.
      Child<QCheckBox>(view, "checkFilesCheckbox")->setChecked(false);
      repair->setChecked(true);
      EXPECT_TRUE(Child<QPushButton>(view, "startButton")->isEnabled());
    }
  }
}

TEST_F(FilesViewFixture, StartWhileTheApplicationIsBusyDoesNothing) {
  MountedVolume volume;
  ASSERT_TRUE(volume.Ready());
  drives.Add("Data", volume.Name(), volume.MountPoint(), kDriveMounted);
  FileTestsViewController view(&window, log.Services(nullptr));
  // The busy mark is set directly, with no operation behind it, so that StartAction() meets a busy
  // application. The empty call log below shows that it gives up before telling any service.
  app.setRSBusyWithTask(1);
  view.StartAction();
  app.setRSBusyWithTask(0);
  EXPECT_EQ(app.fileTestingObject(), nullptr);
  EXPECT_FALSE(view.RunInProgress());
  EXPECT_TRUE(WindowShows(mainToolbar));
  EXPECT_TRUE(log.Calls().empty());
  // Cancel without a running test does nothing either.
  view.CancelToolAction();
  EXPECT_TRUE(Child<QPushButton>(view, "startButton")->isEnabled());
}

// The failing run sends no percentages, so the values the test feeds in are the only ones the
// progress toolbar gets.
TEST_F(FilesViewFixture, ARunWithoutALinkClampsNothingAwayAndGivesTheControlsBack) {
  MountedVolume volume;
  ASSERT_TRUE(volume.Ready());
  drives.Add("Data", volume.Name(), volume.MountPoint(), kDriveMounted);
  // No server link: the run fails at once and sends no progress of its own.
  WindowedApplicationHost host(nullptr);
  FileTestsViewController view(&window, log.Services(&host));
  host.view = &view;
  view.StartAction();
  // Read before the run loop is turned, while the toolbar made by StartAction() is sure to be the
  // current one.
  ProgressToolbarController* progress = view.ProgressToolbar();
  ASSERT_NE(progress, nullptr);
  // Each pair is the value given and the value shown: 140 is cut to 100, 37 passes unchanged, and
  // 0 after 37 shows that the display may also go back.
  const std::pair<uint32_t, double> percents[] = {{140, 100}, {37, 37}, {0, 0}, {100, 100}};
  for (auto [in, shown] : percents) {
    view.PercentComplete(in);
    EXPECT_EQ(progress->minorStepNumber(), shown) << in;
  }
  ASSERT_TRUE(TurnUntil([&] { return host.operationDeleted; }));
  // The whole list is compared, so a second report of the same failure would fail the test too.
  EXPECT_EQ(host.errors, (std::vector<std::pair<int32_t, int32_t>>{{kFTNoLinkErr, 1}}));
  EXPECT_EQ(host.window, nullptr);
  // No report was built and nothing was cancelled: the end itself gives everything back.
  EXPECT_TRUE(WindowShows(mainToolbar));
  EXPECT_EQ(view.toolbar(), nullptr);
  EXPECT_TRUE(Child<QPushButton>(view, "startButton")->isEnabled());
  EXPECT_TRUE(Child<QComboBox>(view, "drivePopup")->isEnabled());
  EXPECT_TRUE(Child<QCheckBox>(view, "checkFilesCheckbox")->isEnabled());
  EXPECT_FALSE(app.IsBusy());
}

TEST_F(FilesViewFixture, AFileTestShowsProgressThenTheReportAndGivesTheControlsBack) {
  MountedVolume volume;
  ASSERT_TRUE(volume.Ready());
  drives.Add("Files Volume", volume.Name(), volume.MountPoint(), kDriveMounted);
  RealServer server;
  ASSERT_EQ(server.startStatus, 0);
  WindowedApplicationHost host(&server.link);
  FileTestsViewController view(&window, log.Services(&host));
  host.view = &view;
  auto* start = Child<QPushButton>(view, "startButton");
  auto* popup = Child<QComboBox>(view, "drivePopup");
  auto* check = Child<QCheckBox>(view, "checkFilesCheckbox");
  ASSERT_TRUE(start->isEnabled());

  // A click on the button, not a direct StartAction(), so the connection between the two is tested
  // as well.
  start->click();
  // Running: the progress toolbar in the main toolbar's place, every control off.
  ProgressToolbarController* progress = view.ProgressToolbar();
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(WindowShows(progress->toolbar()));
  EXPECT_FALSE(WindowShows(mainToolbar));
  EXPECT_EQ(view.toolbar(), progress->toolbar());
  // An index of -1 means the tool is absent: a file test offers Cancel but no Skip.
  EXPECT_EQ(progress->IndexOfToolWithIdentifier(kToolbarSkipItem), -1);
  EXPECT_GE(progress->IndexOfToolWithIdentifier(kToolbarCancelItem), 0);
  EXPECT_EQ(progress->PrimaryDescription(), "Running file tests on 'Files Volume' \u2026");
  EXPECT_FALSE(start->isEnabled());
  EXPECT_FALSE(popup->isEnabled());
  EXPECT_FALSE(check->isEnabled());
  EXPECT_TRUE(Child<QLabel>(view, "checkFilesField")->property("dimmed").toBool());
  EXPECT_NE(app.fileTestingObject(), nullptr);
  EXPECT_TRUE(app.IsBusy());

  // The report opens, and the toolbar and controls come back.
  ASSERT_TRUE(TurnUntil([&] { return host.window != nullptr && !view.RunInProgress(); }));
  // The wait above needs both conditions, because the window is opened by a posted call and can
  // exist before the run has returned and the controls are back.
  EXPECT_TRUE(host.window->isVisible());
  EXPECT_EQ(host.shown.bsdName, volume.Name());
  EXPECT_EQ(host.shown.mountPath, volume.MountPoint());
  EXPECT_TRUE(host.shown.logHasRecords);  // the broken property list at least
  EXPECT_TRUE(host.errors.empty());
  EXPECT_TRUE(WindowShows(mainToolbar));
  EXPECT_FALSE(WindowShows(progress->toolbar()));
  EXPECT_EQ(view.toolbar(), nullptr);
  EXPECT_TRUE(start->isEnabled());
  EXPECT_TRUE(popup->isEnabled());
  EXPECT_TRUE(check->isEnabled());
  EXPECT_FALSE(Child<QLabel>(view, "checkFilesField")->property("dimmed").toBool());

  // Closing the report ends the operation; the tested drive is the one to select again.
  SetRememberedBSDName(nullptr);
  // Closing is reported to the operation directly. It then asks the host to delete it, and the
  // host does that from the event loop, hence the wait.
  app.fileTestingObject()->ReportWindowClosed(1);
  ASSERT_TRUE(TurnUntil([&] { return host.operationDeleted; }));
  // The buffer starts as zeros, so it is a valid empty string if nothing is written to it.
  char remembered[128] = {};
  GetRememberedBSDName(remembered);
  EXPECT_EQ(std::string(remembered), volume.Name());
  // The order is checked as a whole: idle work stops and the busy and suspend calls go out at the
  // start, then each is undone once and the disks check timer is reset.
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"stopIdle", "ApBy", "DOI suspend", "ApNo", "DOI resume",
                                                   "resetDisksCheck"}));
}

// Between StartAction() and the checks after the cancel the run loop is not turned, so the toolbar
// and controls must be given back by CancelToolAction() itself and not by the end of the
// operation.
TEST_F(FilesViewFixture, CancelRestoresAtOnceAndTheOperationEndsOnItsOwn) {
  MountedVolume volume;
  ASSERT_TRUE(volume.Ready());
  drives.Add("Files Volume", volume.Name(), volume.MountPoint(), kDriveMounted);
  RealServer server;
  ASSERT_EQ(server.startStatus, 0);
  WindowedApplicationHost host(&server.link);
  {
    // The inner block destroys the view before the host and the server. The wait for the
    // operation's deletion is inside it, because the host asks the view about the run until then.
    FileTestsViewController view(&window, log.Services(&host));
    host.view = &view;
    view.StartAction();
    ASSERT_NE(view.ProgressToolbar(), nullptr);
    ASSERT_FALSE(WindowShows(mainToolbar));
    view.CancelToolAction();
    EXPECT_TRUE(WindowShows(mainToolbar));
    EXPECT_EQ(view.toolbar(), nullptr);
    EXPECT_TRUE(Child<QPushButton>(view, "startButton")->isEnabled());
    EXPECT_TRUE(Child<QComboBox>(view, "drivePopup")->isEnabled());
    EXPECT_TRUE(Child<QCheckBox>(view, "checkFilesCheckbox")->isEnabled());
    // The progress toolbar object outlives its place in the window. Its Cancel tool is renamed and
    // switched off, so it cannot be used a second time.
    EXPECT_EQ(view.ProgressToolbar()->ToolWithIdentifier(kToolbarCancelItem)->text(), "Canceling");
    EXPECT_FALSE(view.ProgressToolbar()->ToolWithIdentifier(kToolbarCancelItem)->isEnabled());
    // The operation stops the server and ends by itself; no report is shown.
    EXPECT_TRUE(TurnUntil([&] { return host.operationDeleted; }));
    EXPECT_EQ(host.window, nullptr);
    EXPECT_TRUE(host.errors.empty());
    EXPECT_FALSE(app.IsBusy());
  }
}

// The run starts from a drive record that is freed twice over, once during the test and once while
// the report is open. What the operation needs later must come from its own copies or from a new
// lookup by kernel name.
TEST_F(FilesViewFixture, ADriveListRebuildDuringTheRunTouchesNoFreedRecord) {
  MountedVolume volume;
  ASSERT_TRUE(volume.Ready());
  drives.Add("Files Volume", volume.Name(), volume.MountPoint(), kDriveMounted);
  RealServer server;
  ASSERT_EQ(server.startStatus, 0);
  WindowedApplicationHost host(&server.link);
  FileTestsViewController view(&window, log.Services(&host));
  host.view = &view;
  view.StartAction();
  ASSERT_NE(app.fileTestingObject(), nullptr);
  // The list is rebuilt while the test runs: every record the run started with is freed.
  DisposeDriveList();
  DriveInfoClass* rebuilt = drives.Add("Files Volume", volume.Name(), volume.MountPoint(), kDriveMounted);
  NotificationCenter::Default().PostNotification({kDriveListChangedNotification, nullptr, {}});
  ASSERT_TRUE(TurnUntil([&] { return host.window != nullptr && !view.RunInProgress(); }));
  // Compared with the volume and a literal, since the record the run started with no longer
  // exists.
  EXPECT_EQ(host.shown.bsdName, volume.Name());
  EXPECT_EQ(host.shown.diskName, "Files Volume");
  // Rebuilt once more before the report closes: the end looks the drive up by its name.
  DisposeDriveList();
  rebuilt = drives.Add("Files Volume", volume.Name(), volume.MountPoint(), kDriveMounted);
  SetRememberedBSDName(nullptr);
  app.fileTestingObject()->ReportWindowClosed(1);
  ASSERT_TRUE(TurnUntil([&] { return host.operationDeleted; }));
  char remembered[128] = {};
  GetRememberedBSDName(remembered);
  // The remembered name is compared with the newest record, the only one of the three still alive
  // at this point.
  EXPECT_EQ(std::string(remembered), rebuilt->BSDName());
}
