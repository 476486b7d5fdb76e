// A picture of the program's main window kept for review: the window with its menus, the
// splash gone and the Directory tool showing the drive list, drawn under the offscreen platform
// and written as a PNG beside the test run's other files.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QMenuBar>
#include <QPixmap>
#include <QSet>
#include <iostream>

#include "ApplicationMenus.h"
#include "DirectoryViewController.h"
#include "DirectoryViewHost.h"
#include "DriveList.h"
#include "GuiTestSupport.h"
#include "HostedViews.h"
#include "MainWindowController.h"
#include "TempDir.h"
#include "app/core/PlixAppController.h"

namespace {

// How many colours the image holds, counting up to `enough`.
int ColoursUpTo(const QImage& image, int enough) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      seen.insert(image.pixel(x, y));
      if (seen.size() >= enough) return enough;
    }
  }
  return static_cast<int>(seen.size());
}

}  // namespace

TEST(MainWindowPicture, TheMainWindowWithItsDriveListIsDrawnAndKept) {
  guitest::EnsureApplication();
  MainWindowController::SetAnimationMilliseconds(1);
  PlixAppController controller;
  const std::vector<std::pair<const char*, const char*>> drives{
      {"Macintosh HD", "bwtestpic1p2"}, {"Photos", "bwtestpic2s1"}, {"Backup", "bwtestpic3p1"}};
  for (const auto& [name, bsd] : drives) {
    DriveInfoClass* record = DriveInfoClass::InitAndAppend(name);
    ASSERT_TRUE(record->SetBSDName(bsd));
  }
  AppDirectoryViewHost host;
  DirectoryViewController::Sources sources;
  sources.computeAllDOI = [] {};
  bwtest::TempDir dir;
  QString picturePath;
  {
    DirectoryViewController directory(&host, sources);
    MainWindowEnvironment env;
    env.isActive = [] { return true; };
    env.initializationComplete = [] { return true; };
    env.isBusy = [] { return false; };
    env.ejectableOrExternal = [](const QString&) { return false; };
    env.frameSettingsFile = QString::fromStdString(dir / "frame.ini");
    MainWindowController window(env);
    controller.SetMainWindowController(&window);
    InstallApplicationMenus(&controller, &window);
    window.InitViews(MakeDirectoryTool(&directory), nullptr, nullptr);
    window.SetDiskTools(MainWindowDiskTools{});
    window.show();
    window.SelectTool(0);
    ASSERT_EQ(window.CurrentView(), directory.view());
    ASSERT_TRUE(window.SelectDriveWithBSDName(QStringLiteral("bwtestpic2s1")));

    // The drive list is what the Directory tool offers.
    QComboBox* popup = directory.drivePopup();
    ASSERT_NE(popup, nullptr);
    QStringList offered;
    for (int i = 0; i < popup->count(); ++i) offered << popup->itemText(i);
    for (const auto& [name, bsd] : drives)
      EXPECT_TRUE(offered.filter(QString::fromUtf8(name)).size() == 1) << name << ": " << offered.join('|').toStdString();
    EXPECT_FALSE(window.menuBar()->actions().isEmpty());

    const QPixmap picture = window.grab();
    ASSERT_FALSE(picture.isNull());
    const QString folder = QDir::tempPath() + QStringLiteral("/brindlewick-test-pictures/program");
    ASSERT_TRUE(QDir().mkpath(folder));
    picturePath = folder + QStringLiteral("/main-window.png");
    ASSERT_TRUE(picture.save(picturePath, "PNG")) << picturePath.toStdString();
    std::cout << "The main window's picture: " << picturePath.toStdString() << std::endl;
    controller.SetMainWindowController(nullptr);
  }
  SetRememberedBSDName(nullptr);
  DisposeDriveList();

  // What was written is a picture of the whole window, not a blank one.
  QImage kept;
  ASSERT_TRUE(kept.load(picturePath, "PNG")) << picturePath.toStdString();
  EXPECT_GE(kept.width(), 200);
  EXPECT_GE(kept.height(), 100);
  EXPECT_GE(ColoursUpTo(kept, 3), 3) << "the picture is blank: " << picturePath.toStdString();
}
