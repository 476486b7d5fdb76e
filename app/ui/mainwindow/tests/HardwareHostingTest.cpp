// The main window hosting the real Hardware view over the real (hurried) daemon: the view is
// shown and hidden by the toolbar, and "Info" follows its disk selection and its tab.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTabWidget>

#include "GuiTestSupport.h"
#include "HardwareDaemonBench.h"
#include "HardwareViewController.h"
#include "MainWindowController.h"
#include "TempDir.h"

namespace {

// The daemon with the sysfs files the device list reads, and the view's settings on it.
struct HostedHardware {
  hwtest::HardwareDaemonBench bench;
  PlixDaemonComm link;
  HardwareViewSettings settings;

  explicit HostedHardware(const std::vector<daemontest::FakeDisk>& disks) : bench(disks), link(bench.settings) {
    for (const auto& disk : disks) {
      const std::string block = bench.fixture.dir / ("sys/block/" + disk.name);
      bwtest::WriteFileBytes(block + "/size", "2000\n");
      bwtest::WriteFileBytes(block + "/ro", "0\n");
      mkdir((block + "/queue").c_str(), 0755);
      bwtest::WriteFileBytes(block + "/queue/rotational", "1\n");
    }
    settings.sources.sysRoot = bench.fixture.dir / "sys";
    settings.sources.volumeNames = [](const std::string&, std::string* names, uint16_t* count) {
      *names = kSmartNoVolumesText;
      *count = 0;
      return StatusCode(0);
    };
    settings.showMessage = [](const QString&) {};
    EXPECT_EQ(link.Start(), 0);
  }
  ~HostedHardware() { link.Stop(); }
};

}  // namespace

TEST(MainWindowHardware, TheHardwareViewIsHostedAndInfoFollowsItsManualTab) {
  guitest::EnsureApplication();
  MainWindowController::SetAnimationMilliseconds(1);
  HostedHardware hosted({{"sda", "WD-GOOD 01", "Good Disk", daemontest::ReaderPlay::kHealthy}});
  HardwareViewController hardware(hosted.settings);
  ASSERT_EQ(hardware.DevicePopup()->count(), 1);

  bwtest::TempDir dir;
  MainWindowEnvironment env;
  env.isActive = [] { return true; };
  env.initializationComplete = [] { return true; };
  env.isBusy = [] { return false; };
  env.ejectableOrExternal = [](const QString&) { return false; };
  env.frameSettingsFile = QString::fromStdString(dir / "frame.ini");
  QStringList info;
  {
    MainWindowController window(env);
    window.InitViews(nullptr, nullptr, MakeHardwareTool(&hardware));
    MainWindowDiskTools tools;
    tools.doInfo = [&info](const QString& name) { info << name; };
    window.SetDiskTools(tools);
    window.show();

    window.SelectTool(2);
    EXPECT_EQ(window.CurrentView(), &hardware);
    EXPECT_TRUE(hardware.isVisible());
    EXPECT_EQ(window.SelectedBSDName(), QStringLiteral("sda"));
    QAction* infoItem = window.GetToolbarItem(kInfoToolIdentifier);
    EXPECT_TRUE(infoItem->isEnabled());
    infoItem->trigger();
    EXPECT_EQ(info, QStringList{QStringLiteral("sda")});
    const QString folder = QDir::tempPath() + QStringLiteral("/brindlewick-test-pictures/mainwindow");
    QDir().mkpath(folder);
    window.grab().save(folder + QStringLiteral("/hardware.png"));

    // On the automatic-diagnostics tab Info has nothing to show.
    hardware.TabView()->setCurrentWidget(hardware.AutoDiagnosticsTabItem());
    EXPECT_FALSE(infoItem->isEnabled());
    hardware.TabView()->setCurrentIndex(0);
    EXPECT_TRUE(infoItem->isEnabled());

    // The Directory tool is a placeholder until its view is part of the build.
    window.SelectTool(0);
    EXPECT_EQ(window.CurrentTool(), MainTool::kDirectory);
    EXPECT_FALSE(hardware.isVisible());
    EXPECT_TRUE(window.SelectedBSDName().isEmpty());
    EXPECT_FALSE(infoItem->isEnabled());
  }
  // The window leaves the view to its owner.
  EXPECT_EQ(hardware.parent(), nullptr);
}
