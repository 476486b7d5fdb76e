// The main window with its disk tools bound, over a real drive list of loop devices whose
// volumes the real (hurried) rebuild server mounts and unmounts. Alerts are answered through
// the real dialogs.
#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "DOIManager.h"
#include "DiskToolsBinding.h"
#include "DriveList.h"
#include "DriveListBuild.h"
#include "GuiTestSupport.h"
#include "HostedViews.h"
#include "InfoWindowController.h"
#include "LoopDevices.h"
#include "MainWindowController.h"
#include "RealServerSuite.h"
#include "ServerMountService.h"
#include "app/core/PlixAppController.h"
#include "common/MainBundle.h"
#include "common/NotificationCenter.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace bwtest {

using guitest::AlertAnswerer;

inline bool WaitUntilReleased(const std::string& loopName) {
  for (int look = 0; look < 500; ++look) {
    if (LoopDeviceBackingFile(loopName).empty()) return true;
    usleep(10000);
  }
  return false;
}

// The application's side: the drive list rebuilt and announced when the disks change, as the
// application controller does.
inline void RebuildDriveList() {
  ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
  NotificationCenter::Default().PostNotification({kDriveListChangedNotification, nullptr, {}});
}

class LoopDriveWindowSuite : public bwtest::RealServerSuite {
 protected:
  void SetUp() override {
    bwtest::RealServerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    guitest::EnsureApplication();
    MainWindowController::SetAnimationMilliseconds(1);
    SetMainBundlePath(BW_TEST_BUNDLE_DIR);
    InstallServerMountService();
    static DiskArbClass session;
    if (!gDiskArb) {
      ASSERT_EQ(session.Init(), 0);
    }
  }
  void TearDown() override {
    mBinding.reset();
    mWindow.reset();
    ForgetViews();
    for (const std::string& name : mNames) DiskInfoWindowController::CloseWindowForBSDName(QString::fromStdString(name));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const std::string& name : mNames)
      if (IsDeviceMounted(name.c_str())) UnmountDisk(name.c_str(), 10, true, false);
    SetDiskArbMountService({});
    SetRememberedBSDName(nullptr);
    DisposeDriveList();
  }

  // A loop disk of one HFS Plus volume, mounted when asked, and the drive list over it.
  std::string Volume(const std::string& file, const std::string& volumeName, bool mounted) {
    const std::string image = Image(file, 16 << 20);
    Run({"mkfs.hfsplus", "-v", volumeName, image});
    mLoops.push_back(std::make_unique<bwtest::LoopDevice>(image));
    const std::string name = mLoops.back()->Name();
    mNames.push_back(name);
    if (mounted) {
      EXPECT_EQ(MountDisk(name.c_str(), 30), 0) << name;
    }
    RebuildDriveList();
    return name;
  }

  // The window over the given views (null: placeholders) with the disk tools bound, the
  // Directory tool shown.
  void OpenWindow(std::unique_ptr<MainWindowTool> directory, std::unique_ptr<MainWindowTool> files) {
    mWindow->InitViews(std::move(directory), std::move(files), nullptr);
    DiskToolsBindingEnvironment tools;
    // As the application does, the drive selected before the rebuild is selected again.
    tools.driveListChanged = [this] {
      const QString selected = mWindow->SelectedBSDName();
      RebuildDriveList();
      if (!selected.isEmpty()) mWindow->SelectDriveWithBSDName(selected);
    };
    tools.supportMenuBar = &mMenuBar;
    tools.supportOptionChosen = [](int) {};
    tools.keyboardModifiers = [this] { return keys; };
    mBinding = std::make_unique<DiskToolsBinding>(mWindow.get(), tools);
    mBinding->Attach();
    mWindow->show();
    mWindow->SelectTool(0);
  }
  // Makes the window, before the views that need it.
  void MakeWindow() {
    MainWindowEnvironment env;
    env.isActive = [] { return true; };
    env.initializationComplete = [] { return true; };
    env.isBusy = [] { return false; };
    env.ejectableOrExternal = [](const QString&) { return false; };
    env.frameSettingsFile = QString::fromStdString(*dir / "frame.ini");
    mWindow = std::make_unique<MainWindowController>(env);
  }
  // The suite's views go after the window.
  virtual void ForgetViews() {}

  QAction* Item(const QString& identifier) { return mWindow->GetToolbarItem(identifier); }
  // Holds or lets go of Alt (and Shift) as the window sees the keys.
  void Hold(Qt::KeyboardModifiers held) {
    const bool altChanged = held.testFlag(Qt::AltModifier) != keys.testFlag(Qt::AltModifier);
    keys = held;
    if (!altChanged) return;
    QKeyEvent event(held.testFlag(Qt::AltModifier) ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Alt, held);
    QApplication::sendEvent(mWindow.get(), &event);
  }
  bool HasInfoWindow(const std::string& name) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return DiskInfoWindowController::FindWindowForBSDName(QString::fromStdString(name)) != nullptr;
  }

  // The application object exists before the first widget.
  struct Application {
    Application() { guitest::EnsureApplication(); }
  } mApplication;
  PlixAppController mApp;
  Qt::KeyboardModifiers keys = Qt::NoModifier;
  QMenuBar mMenuBar;
  std::vector<std::unique_ptr<bwtest::LoopDevice>> mLoops;
  std::vector<std::string> mNames;
  std::unique_ptr<MainWindowController> mWindow;
  std::unique_ptr<DiskToolsBinding> mBinding;
};

}  // namespace bwtest
