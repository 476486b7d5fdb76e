// The main window hosting the real Directory view over records of the process's drive list:
// the view's popup selection drives the toolbar, drives are selected by name, and Alt retitles
// the Rebuild button.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QPushButton>

#include "DirectoryViewController.h"
#include "DirectoryViewHost.h"
#include "DriveList.h"
#include "GuiTestSupport.h"
#include "HostedViews.h"
#include "MainWindowController.h"
#include "TempDir.h"
#include "app/core/PlixAppController.h"

// Builds two drive records, hosts a real Directory view in a main window and checks the chain from
// the view's selection to the toolbar and from Alt to the Rebuild button. The window environment
// is made of fixed answers: active, initialized, never busy. The drive records must exist before
// the view selects them by name, and the list is disposed of only after the view and window are
// gone.
TEST(MainWindowDirectory, TheDirectoryViewIsHostedAndDrivesTheToolbar) {
  guitest::EnsureApplication();
  MainWindowController::SetAnimationMilliseconds(1);
  PlixAppController app;
  for (const auto& [name, bsd] : {std::pair{"Mac HD", "bwtestmw7p1"}, std::pair{"Data", "bwtestmw7p2"}}) {
    DriveInfoClass* record = DriveInfoClass::InitAndAppend(name);
    ASSERT_TRUE(record->SetBSDName(bsd));
  }
  // This flag is one of those that disable Info in a drive view, so selecting the second drive
  // must give the opposite result from the first.
  FindDriveByBSDName("bwtestmw7p2")->mFlags = kDriveAPFSVolume;
  AppDirectoryViewHost host;
  DirectoryViewController::Sources sources;
  sources.computeAllDOI = [] {};
  bwtest::TempDir dir;
  {
    // Declared before the window, so the window is destroyed first, while the view it hosts still
    // exists.
    DirectoryViewController directory(&host, sources);
    MainWindowEnvironment env;
    env.isActive = [] { return true; };
    env.initializationComplete = [] { return true; };
    env.isBusy = [] { return false; };
    env.ejectableOrExternal = [](const QString&) { return false; };
    env.frameSettingsFile = QString::fromStdString(dir / "frame.ini");
    MainWindowController window(env);
    window.InitViews(MakeDirectoryTool(&directory), nullptr, nullptr);
    MainWindowDiskTools tools;
    // Does nothing, but has to be set: a disk tool without its do-function stays disabled, and the
    // Info check below would fail.
    tools.doInfo = [](const QString&) {};
    window.SetDiskTools(tools);
    window.show();
    window.SelectTool(0);
    ASSERT_EQ(window.CurrentView(), directory.view());

    ASSERT_TRUE(window.SelectDriveWithBSDName(QStringLiteral("bwtestmw7p1")));
    EXPECT_EQ(window.SelectedBSDName(), QStringLiteral("bwtestmw7p1"));
    QAction* info = window.GetToolbarItem(kInfoToolIdentifier);
    EXPECT_TRUE(info->isEnabled());
    // Choosing the Apple File System volume in the popup turns Info off.
    ASSERT_TRUE(window.SelectDriveWithBSDName(QStringLiteral("bwtestmw7p2")));
    EXPECT_FALSE(info->isEnabled());
    EXPECT_FALSE(window.SelectDriveWithBSDName(QStringLiteral("nothere")));

    // sendEvent delivers the event before it returns, so the button's title can be checked on the
    // next line.
    QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    QApplication::sendEvent(&window, &alt);
    EXPECT_EQ(directory.rebuildButton()->text(), QStringLiteral("Rebuild..."));
    QKeyEvent altUp(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    QApplication::sendEvent(&window, &altUp);
    EXPECT_EQ(directory.rebuildButton()->text(), QStringLiteral("Rebuild"));
  }
  SetRememberedBSDName(nullptr);
  DisposeDriveList();
}
