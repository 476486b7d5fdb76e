// The disk tools on real volumes of loop devices, mounted and unmounted through the real
// (hurried) rebuild server: the Unmount item's states, unmount, mount and Force with Alt; a
// three-volume disk ejected after its confirmation, its information windows closed and its
// loop device let go; a declined confirmation that changes nothing; a disk held by someone
// else refused with its status; the server's mounting permission restored with nothing
// selected. Alerts are answered through the real dialogs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "DiskArbitration.h"
#include "DiskToolsController.h"
#include "DriveList.h"
#include "DriveListBuild.h"
#include "GuiTestSupport.h"
#include "InfoWindowController.h"
#include "LoopDevices.h"
#include "RealServerSuite.h"
#include "ServerMountService.h"
#include "SmartDeviceList.h"
#include "app/core/PlixAppController.h"
#include "common/MainBundle.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

// Shows texts in failure messages as text.
static void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

constexpr char kHFSPlusPartitionType[] = "48465300-0000-11AA-AA11-00306543ECAC";

// Qt allows one application object per process, so an existing one is reused. The platform
// variable is set before construction because that is when Qt picks its platform plugin. argc and
// argv are static because QApplication keeps referring to them for as long as it lives.
QApplication* DiskToolsApplication() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "disktools_tests";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);
}

// One alert as it was shown, and how it was answered.
using guitest::AlertAnswerer;

// The window's side: the current view, and what the tools asked of it.
struct TestHost : DiskToolsHost {
  DiskToolView CurrentView() const override { return view; }
  bool HardwareManualTabSelected() const override { return manualTab; }
  void SetDriveListSpinnerRunning(bool running) override { spinnerChanges.push_back(running); }
  void RestoreOptionTitles() override { ++titleRestores; }
  void IORegistryChanged() override { ++registryChanges; }
  void ShowSupportOptionsSheet() override { ++supportSheets; }

  // Tests assign this directly to move the tools from one view to another.
  DiskToolView view = DiskToolView::kDirectory;
  bool manualTab = false;
  // Keeps each call in order, so a test can check that starts and stops come in pairs and not just
  // how many there were.
  std::vector<bool> spinnerChanges;
  int titleRestores = 0;
  int registryChanges = 0;
  int supportSheets = 0;
};

// Looks up to 500 times with 10 ms between looks, so it gives up after about 5 seconds. An empty
// backing file means the loop device has been let go, which may happen a little after the eject
// call returns.
bool WaitUntilReleased(const std::string& loopName) {
  for (int look = 0; look < 500; ++look) {
    if (LoopDeviceBackingFile(loopName).empty()) return true;
    usleep(10000);
  }
  return false;
}

// Gives each test a bundle path, the server-backed mount service, a disk arbitration session and a
// fresh TestHost. Tests enter what they open or mount in mOpened and mMounted through the helpers,
// and TearDown undoes it from those lists even when a test stopped halfway.
class DiskTools : public bwtest::RealServerSuite {
 protected:
  void SetUp() override {
    bwtest::RealServerSuite::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    DiskToolsApplication();
    SetMainBundlePath(BW_TEST_BUNDLE_DIR);
    InstallServerMountService();
    // Static, so the session outlives the single test; Init is called only while gDiskArb is still
    // null.
    static DiskArbClass session;
    if (!gDiskArb) {
      ASSERT_EQ(session.Init(), 0);
    }
  }
  void TearDown() override {
    for (const QString& name : mOpened) DiskInfoWindowController::CloseWindowForBSDName(name);
    // No event loop runs between tests, so pending deleteLater calls have to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const std::string& name : mMounted)
      if (IsDeviceMounted(name.c_str())) UnmountDisk(name.c_str(), 10, true, false);
    // Comes after the forced unmounts above, which should still go through the installed mount
    // service.
    SetDiskArbMountService({});
    DisposeDriveList();
  }

  // The name is recorded before the window opens. A test may open the same name twice, so mOpened
  // can hold duplicates and TearDown then closes a name whose window is already gone.
  void OpenInfo(const std::string& name) {
    mOpened.push_back(QString::fromStdString(name));
    DiskInfoWindowController::ShowInfoWindow(DiskInfoWindowController::Kind::kVolume, mOpened.back());
  }
  // Delivers pending deletions first, so that a window already closed but not yet destroyed is not
  // found.
  bool HasInfoWindow(const std::string& name) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return DiskInfoWindowController::FindWindowForBSDName(QString::fromStdString(name)) != nullptr;
  }
  // A failed ASSERT leaves only this helper, not the test, which is why tests check
  // HasFatalFailure after calling it.
  void Mount(const std::string& name) {
    mMounted.push_back(name);
    ASSERT_EQ(MountDisk(name.c_str(), 30), 0) << name;
  }

  TestHost host;
  std::vector<QString> mOpened;
  std::vector<std::string> mMounted;
};

// Takes one volume through its states: mounted and idle or busy, forced off, offered for mounting,
// declined, and mounted again. The counts checked along the way depend on whether the volume can
// be kept busy on this system.
TEST_F(DiskTools, UnmountMountAndForceWithAlt) {
  const std::string image = Image("volume.img", 16 << 20);
  Run({"mkfs.hfsplus", "-v", "Mac HD", image});
  bwtest::LoopDevice loop(image);
  const std::string name = loop.Name();
  const QString qname = QString::fromStdString(name);
  Mount(name);
  if (HasFatalFailure()) return;
  // The tools find drives through this list, so it has to exist before the first question about
  // the volume.
  ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
  DiskToolsController tools(&host);

  const UnmountToolState plain = tools.UnmountState(qname, false);
  EXPECT_TRUE(plain.enabled);
  EXPECT_EQ(plain.label, QStringLiteral("Unmount"));
  EXPECT_EQ(plain.image, QStringLiteral("Unmount"));
  EXPECT_EQ(tools.UnmountState(qname, true).label, QStringLiteral("Force Unmount"));
  EXPECT_FALSE(tools.UnmountState(QString(), false).enabled);
  host.view = DiskToolView::kHardware;
  EXPECT_FALSE(tools.UnmountState(qname, false).enabled) << "only the Directory and Files views unmount";
  host.view = DiskToolView::kDirectory;

  // A volume in use: a plain Unmount is refused and says so once; Force (Alt) unmounts it.
  // Only a volume the mount program serves can be forced while in use (a kernel file system
  // stays busy): elsewhere Force unmounts an idle volume.
  std::vector<MountTableEntry> mounts;
  ASSERT_EQ(FindDeviceMounts(name.c_str(), &mounts), 0);
  ASSERT_FALSE(mounts.empty());
  // rfind with position 0 is a prefix test: "fuseblk" and "fuse.something" match, "hfsplus" does
  // not.
  const bool servedByProgram = mounts.front().fileSystemType.rfind("fuse", 0) == 0;
  int busy = -1;
  if (servedByProgram) {
    // An open descriptor on the mount point keeps the volume in use. It stays open through the
    // forced unmount below, to show that Force works on a busy volume.
    busy = open(mounts.front().target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    AlertAnswerer answer(QStringLiteral("Unmount"));
    const StatusCode status = tools.UnmountTool(qname, false);
    EXPECT_NE(status, 0);
    // The confirmation comes first, then the failure alert.
    ASSERT_EQ(answer.alerts.size(), 2u);
    EXPECT_EQ(answer.alerts[0].text, QStringLiteral("Unmount Mac HD?"));
    EXPECT_EQ(answer.alerts[1].text, QStringLiteral("The volume could not be unmounted."));
    EXPECT_TRUE(IsDeviceMounted(name.c_str()));
  }
  {
    AlertAnswerer answer(QStringLiteral("Unmount"));
    EXPECT_EQ(tools.UnmountTool(qname, true), 0);
    ASSERT_EQ(answer.alerts.size(), 1u) << "the confirmation only";
    EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  }
  if (busy >= 0) close(busy);
  // Each action ran the Directory view's spinner and told of the change.
  const int actions = servedByProgram ? 2 : 1;
  std::vector<bool> spins;
  // For two actions this expects true, false, true, false. The refused unmount counts as well,
  // because the tool runs the spinner and reports the change whatever the status is.
  for (int i = 0; i < actions; ++i) spins.insert(spins.end(), {true, false});
  EXPECT_EQ(host.spinnerChanges, spins);
  EXPECT_EQ(host.registryChanges, actions);

  // TestHost only counts IORegistryChanged and rebuilds nothing, so the list is rebuilt here to
  // get a record of the unmounted volume.
  ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
  const UnmountToolState unmounted = tools.UnmountState(qname, true);
  EXPECT_TRUE(unmounted.enabled);
  EXPECT_EQ(unmounted.label, QStringLiteral("Mount")) << "Alt never changes Mount";
  {
    AlertAnswerer answer(QStringLiteral("Cancel"));
    // Declining returns 0, and the single alert shows that no failure was reported.
    EXPECT_EQ(tools.UnmountTool(qname, false), 0);
    ASSERT_EQ(answer.alerts.size(), 1u);
    EXPECT_EQ(answer.alerts[0].text, QStringLiteral("Mount Mac HD?"));
    EXPECT_FALSE(IsDeviceMounted(name.c_str())) << "declined";
  }
  {
    AlertAnswerer answer(QStringLiteral("Mount"));
    EXPECT_EQ(tools.UnmountTool(qname, false), 0);
    EXPECT_EQ(answer.alerts.size(), 1u);
    EXPECT_TRUE(IsDeviceMounted(name.c_str()));
  }
  // The two extra restores belong to the declined and the accepted mount, so the total is 4 with
  // the busy unmount and 3 without it.
  EXPECT_EQ(host.titleRestores, actions + 2);
}

TEST_F(DiskTools, EjectingAThreeVolumeDiskAsksClosesItsWindowsAndLetsItGo) {
  const std::string image = Image("three.img", 64 << 20);
  // The script goes to sfdisk as its input. Three partitions of 16 MiB take 48 of the image's 64
  // MiB, leaving room for the GPT tables and alignment.
  Run({"sfdisk", "-q", image}, std::string("label: gpt\nsize=16M, type=") + kHFSPlusPartitionType +
                                   "\nsize=16M, type=" + kHFSPlusPartitionType + "\nsize=16M, type=" +
                                   kHFSPlusPartitionType + "\n");
  bwtest::LoopDevice loop(image, bwtest::LoopOptions{.partitions = true});
  const std::string disk = loop.Name();
  const std::string parts[] = {loop.PartitionName(1), loop.PartitionName(2), loop.PartitionName(3)};
  Run({"mkfs.hfsplus", "-v", "Alpha", "/dev/" + parts[0]});
  Run({"mkfs.hfsplus", "-v", "Beta", "/dev/" + parts[1]});
  Run({"mkfs.hfsplus", "-v", "Gamma", "/dev/" + parts[2]});
  // Only the second partition is mounted while the first is selected below, so the eject has to
  // reach beyond the selected partition.
  Mount(parts[1]);
  if (HasFatalFailure()) return;
  ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
  for (const std::string& part : parts) OpenInfo(part);
  DiskToolsController tools(&host);
  const QString selected = QString::fromStdString(parts[0]);

  {
    // Someone else holds the disk: the eject is refused with its status, said once.
    ASSERT_EQ(UnmountDisk(parts[1].c_str(), 10, false, false), 0);
    // On a block device O_EXCL without O_CREAT claims it exclusively, and Linux refuses that while
    // the device is in use. That is why the partition is unmounted first.
    const int holder = open(loop.Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    AlertAnswerer answer(QStringLiteral("Eject"));
    EXPECT_EQ(tools.Eject(selected), kDiskArbEjectFailed);
    // Lets go of the claim, as the eject further down needs the disk to be free.
    close(holder);
    ASSERT_EQ(answer.alerts.size(), 2u);
    EXPECT_TRUE(answer.alerts[0].info.startsWith(QStringLiteral("Its 3 volumes"))) << answer.alerts[0].info.toStdString();
    EXPECT_EQ(answer.alerts[1].text, QStringLiteral("The disk could not be ejected."));
    EXPECT_TRUE(answer.alerts[1].info.contains(QStringLiteral("(Error 4904.)"))) << answer.alerts[1].info.toStdString();
    // The loop device still has its image, so the refused eject left the disk attached.
    EXPECT_FALSE(LoopDeviceBackingFile(disk).empty());
  }

  // The refused eject had already closed the information windows, so both the mount and the
  // windows are set up again for the eject that should succeed.
  Mount(parts[1]);
  for (const std::string& part : parts) OpenInfo(part);
  AlertAnswerer answer(QStringLiteral("Eject"));
  EXPECT_EQ(tools.Eject(selected), 0);
  ASSERT_EQ(answer.alerts.size(), 1u) << "the confirmation only";
  EXPECT_TRUE(answer.alerts[0].text.startsWith(QStringLiteral("Eject "))) << answer.alerts[0].text.toStdString();
  // The names include volumes that are not mounted: only Beta is, yet the count is 3.
  EXPECT_EQ(answer.alerts[0].info, QStringLiteral("Its 3 volumes will be unmounted: Alpha, Beta, Gamma."));
  for (const std::string& part : parts) EXPECT_FALSE(HasInfoWindow(part)) << part;
  EXPECT_FALSE(IsDeviceMounted(parts[1].c_str()));
  EXPECT_TRUE(WaitUntilReleased(disk)) << LoopDeviceBackingFile(disk);
}

TEST_F(DiskTools, ADeclinedEjectChangesNothing) {
  const std::string image = Image("single.img", 16 << 20);
  Run({"mkfs.hfsplus", "-v", "Solo", image});
  bwtest::LoopDevice loop(image);
  const std::string name = loop.Name();
  Mount(name);
  if (HasFatalFailure()) return;
  ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
  OpenInfo(name);
  DiskToolsController tools(&host);

  AlertAnswerer answer(QStringLiteral("Cancel"));
  EXPECT_EQ(tools.Eject(QString::fromStdString(name)), 0);
  ASSERT_EQ(answer.alerts.size(), 1u) << "no failure alert";
  EXPECT_EQ(answer.alerts[0].text, QStringLiteral("Eject Solo?"));
  EXPECT_TRUE(HasInfoWindow(name));
  EXPECT_TRUE(IsDeviceMounted(name.c_str()));
  EXPECT_FALSE(LoopDeviceBackingFile(name).empty());
  // The spinner starts only after the confirmation, so a declined eject never touches it.
  EXPECT_TRUE(host.spinnerChanges.empty());
  // The one restore comes from the early return of the declined path.
  EXPECT_EQ(host.titleRestores, 1);
}

TEST_F(DiskTools, TheHardwareViewEjectsADeviceWithoutADriveRecord) {
  const std::string image = Image("device.img", 16 << 20);
  Run({"mkfs.hfsplus", "-v", "Device", image});
  bwtest::LoopDevice loop(image);
  const std::string name = loop.Name();
  // With the drive list emptied, the device can be found only through its SMART record.
  DisposeDriveList();
  std::unique_ptr<SmartDeviceList> devices;
  InitSmartDeviceList(&devices);
  // Disposes of the list on every way out, including a failed ASSERT. It is declared after devices
  // and so destroyed before it, while the pointer is still valid.
  struct Dispose {
    std::unique_ptr<SmartDeviceList>* holder;
    ~Dispose() { DisposeSmartDeviceList(holder); }
  } cleanup{&devices};
  // Puts a list with a single hand-made record in place of whatever the initialisation left in
  // this pointer.
  devices = std::make_unique<SmartDeviceList>();
  auto record = std::make_unique<SmartDeviceRecord>();
  record->wholeDiskBSDName = name;
  devices->push_back(std::move(record));
  host.view = DiskToolView::kHardware;
  DiskToolsController tools(&host);

  AlertAnswerer answer(QStringLiteral("Eject"));
  EXPECT_EQ(tools.Eject(QString::fromStdString(name)), 0);
  ASSERT_EQ(answer.alerts.size(), 1u);
  // For a device called loop0 the text is "Eject loop0?". The volume name "Device" does not
  // appear, because names are listed only from two volumes up.
  EXPECT_EQ(answer.alerts[0].text, QString::fromStdString("Eject " + name + "?")) << "named by its whole disk";
  EXPECT_TRUE(WaitUntilReleased(name));
  EXPECT_TRUE(host.spinnerChanges.empty()) << "the spinner is the Directory view's";
}

TEST_F(DiskTools, InfoOpensOneWindowPerDriveAndShiftAltTheSupportSheet) {
  const std::string image = Image("info.img", 16 << 20);
  Run({"mkfs.hfsplus", "-v", "Facts", image});
  bwtest::LoopDevice loop(image);
  const std::string name = loop.Name();
  const QString qname = QString::fromStdString(name);
  ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
  DiskToolsController tools(&host);
  // The tool opens this window itself instead of OpenInfo, so its name is entered by hand for
  // TearDown.
  mOpened.push_back(qname);

  // In the Hardware view the answer turns on the Manual tab; in the Directory and Files views it
  // turns on the selection.
  const struct {
    DiskToolView view;
    bool manualTab;
    const char* selected;  // null: the loop device
    bool enabled;
  } states[] = {
      {DiskToolView::kDirectory, false, nullptr, true},  {DiskToolView::kFiles, false, nullptr, true},
      {DiskToolView::kDirectory, false, "", false},      {DiskToolView::kHardware, false, nullptr, false},
      {DiskToolView::kHardware, true, nullptr, true},    {DiskToolView::kNone, false, nullptr, false},
  };
  for (const auto& c : states) {
    host.view = c.view;
    host.manualTab = c.manualTab;
    const QString selected = c.selected ? QString::fromUtf8(c.selected) : qname;
    EXPECT_EQ(tools.CanShowInfo(selected), c.enabled) << static_cast<int>(c.view) << " " << c.manualTab;
  }
  host.view = DiskToolView::kDirectory;
  EXPECT_FALSE(tools.CanEject(QString()));

  tools.Info(qname, false, false);
  DiskInfoWindowController* window = DiskInfoWindowController::FindWindowForBSDName(qname);
  ASSERT_NE(window, nullptr);
  EXPECT_NE(qobject_cast<DriveInfoWindowController*>(window), nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Facts"));
  // Alt alone must not open the support sheet, which needs Shift as well.
  tools.Info(qname, false, true);
  EXPECT_EQ(DiskInfoWindowController::FindWindowForBSDName(qname), window) << "brought forward, not another";

  // Shift and Alt: the Support options sheet only.
  DiskInfoWindowController::CloseWindowForBSDName(qname);
  EXPECT_FALSE(HasInfoWindow(name));
  tools.Info(qname, true, true);
  EXPECT_EQ(host.supportSheets, 1);
  EXPECT_FALSE(HasInfoWindow(name));
  // One restore for each of the three Info calls; closing the window directly adds none.
  EXPECT_EQ(host.titleRestores, 3);
}

TEST_F(DiskTools, TheServersMountingPermissionIsRestoredEvenWithNothingSelected) {
  // UnmountTool reads the earlier permission from the shared application controller, so one has to
  // exist for this test.
  PlixAppController app;
  DiskToolsController tools(&host);
  std::vector<int> sent;
  std::vector<int32_t> statuses;
  // Sends the message over the suite's own link instead of the global one, and records both the
  // value sent and the server's status.
  tools.SetMountPermissionProc([&](bool disallow) {
    sent.push_back(disallow ? 1 : 0);
    statuses.push_back(ServerCommDisallowMounting(link, disallow ? 1 : 0));
    return statuses.back();
  });
  for (const bool disallowed : {true, false}) {
    SCOPED_TRACE(disallowed ? "mounting disallowed" : "mounting allowed");
    sent.clear();
    statuses.clear();
    app.setDisallowMounting(disallowed);
    AlertAnswerer answer(QStringLiteral("OK"));
    EXPECT_EQ(tools.UnmountTool(QString(), false), 0);
    EXPECT_TRUE(answer.alerts.empty());
    // With mounting disallowed the sequence is 0 then 1; with mounting allowed it is 0 then 0. The
    // first value is the temporary permission, the second the restored one.
    EXPECT_EQ(sent, (std::vector<int>{0, disallowed ? 1 : 0}));
    EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0})) << "the server took both";
  }
  EXPECT_TRUE(host.spinnerChanges.empty());
}

}  // namespace
