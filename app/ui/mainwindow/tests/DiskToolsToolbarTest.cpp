// The main window's disk tools over a real drive list of loop devices: the Unmount item follows
// a mount and an unmount made through it (Force with Alt), Info opens the drive's information
// window (Shift and Alt the Support options sheet), and Eject asks and lets the loop device go.
#include <fcntl.h>
#include <unistd.h>

#include <QPushButton>

#include "DirectoryViewController.h"
#include "DiskArbitration.h"
#include "DirectoryViewHost.h"
#include "LoopDriveWindowSuite.h"

static void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using bwtest::WaitUntilReleased;
using guitest::AlertAnswerer;

class DiskToolsToolbar : public bwtest::LoopDriveWindowSuite {
 protected:
  // The window with the Directory view.
  void OpenWindow() {
    MakeWindow();
    DirectoryViewController::Sources sources;
    sources.computeAllDOI = [] {};
    mDirectory = std::make_unique<DirectoryViewController>(&mDirectoryHost, sources);
    LoopDriveWindowSuite::OpenWindow(MakeDirectoryTool(mDirectory.get()), nullptr);
  }
  void ForgetViews() override { mDirectory.reset(); }

  AppDirectoryViewHost mDirectoryHost;
  std::unique_ptr<DirectoryViewController> mDirectory;
};

TEST_F(DiskToolsToolbar, TheUnmountItemFollowsAMountAndAnUnmountMadeThroughIt) {
  const std::string name = Volume("volume.img", "Mac HD", true);
  if (HasFailure()) return;
  OpenWindow();
  const QString qname = QString::fromStdString(name);
  ASSERT_TRUE(mWindow->SelectDriveWithBSDName(qname));
  QAction* unmount = Item(kUnmountToolIdentifier);
  const auto expectItem = [&](const QString& label, const QString& image, const char* when) {
    EXPECT_TRUE(unmount->isEnabled()) << when;
    EXPECT_EQ(unmount->text(), label) << when;
    EXPECT_EQ(unmount->property("imageName").toString(), image) << when;
  };
  expectItem(QStringLiteral("Unmount"), QStringLiteral("Unmount"), "mounted");
  Hold(Qt::AltModifier);
  expectItem(QStringLiteral("Force Unmount"), QStringLiteral("Unmount"), "mounted, Alt held");
  Hold(Qt::NoModifier);
  expectItem(QStringLiteral("Unmount"), QStringLiteral("Unmount"), "Alt let go");

  {
    AlertAnswerer answer(QStringLiteral("Unmount"));
    unmount->trigger();
    EXPECT_EQ(answer.Texts(), std::vector<QString>{QStringLiteral("Unmount Mac HD?")});
  }
  EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  EXPECT_EQ(mWindow->SelectedBSDName(), qname) << "selected again after the rebuild";
  expectItem(QStringLiteral("Mount"), QStringLiteral("Mount"), "unmounted");
  Hold(Qt::AltModifier);
  expectItem(QStringLiteral("Mount"), QStringLiteral("Mount"), "Alt never changes Mount");
  Hold(Qt::NoModifier);

  {
    AlertAnswerer answer(QStringLiteral("Mount"));
    unmount->trigger();
    EXPECT_EQ(answer.Texts(), std::vector<QString>{QStringLiteral("Mount Mac HD?")});
  }
  EXPECT_TRUE(IsDeviceMounted(name.c_str()));
  expectItem(QStringLiteral("Unmount"), QStringLiteral("Unmount"), "mounted again");

  // Alt held through the action: a forced unmount, which takes a volume in use where the mount
  // program serves it (a kernel file system stays busy, so there it is left idle), and the plain
  // titles after it.
  std::vector<MountTableEntry> mounts;
  ASSERT_EQ(FindDeviceMounts(name.c_str(), &mounts), 0);
  ASSERT_FALSE(mounts.empty());
  int busy = -1;
  if (mounts.front().fileSystemType.rfind("fuse", 0) == 0) {
    busy = open(mounts.front().target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(busy, 0);
  }
  Hold(Qt::AltModifier);
  expectItem(QStringLiteral("Force Unmount"), QStringLiteral("Unmount"), "before the forced unmount");
  {
    AlertAnswerer answer(QStringLiteral("Unmount"));
    unmount->trigger();
    EXPECT_EQ(answer.Texts().size(), 1u) << "the confirmation only";
  }
  if (busy >= 0) close(busy);
  EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  expectItem(QStringLiteral("Mount"), QStringLiteral("Mount"), "after the forced unmount");
  Hold(Qt::NoModifier);
  EXPECT_EQ(mDirectory->rebuildButton()->text(), QStringLiteral("Rebuild"));
}

TEST_F(DiskToolsToolbar, InfoOpensTheDrivesWindowAndShiftAltTheSupportSheet) {
  const std::string name = Volume("info.img", "Facts", false);
  if (HasFailure()) return;
  OpenWindow();
  const QString qname = QString::fromStdString(name);
  ASSERT_TRUE(mWindow->SelectDriveWithBSDName(qname));
  QAction* info = Item(kInfoToolIdentifier);
  ASSERT_TRUE(info->isEnabled());

  info->trigger();
  DiskInfoWindowController* window = DiskInfoWindowController::FindWindowForBSDName(qname);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Facts"));
  EXPECT_EQ(mWindow->SupportOptionsSheet(), nullptr);

  DiskInfoWindowController::CloseWindowForBSDName(qname);
  Hold(Qt::ShiftModifier | Qt::AltModifier);
  info->trigger();
  EXPECT_FALSE(HasInfoWindow(name)) << "Shift and Alt open the sheet only";
  SupportOptionsWindowController* sheet = mWindow->SupportOptionsSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(Item(kUnmountToolIdentifier)->text(), QStringLiteral("Mount"));
  sheet->done(QDialog::Rejected);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(mWindow->SupportOptionsSheet(), nullptr);
}

TEST_F(DiskToolsToolbar, EjectAsksAndLetsTheLoopDiskGo) {
  const std::string name = Volume("eject.img", "Solo", true);
  if (HasFailure()) return;
  OpenWindow();
  const QString qname = QString::fromStdString(name);
  ASSERT_TRUE(mWindow->SelectDriveWithBSDName(qname));
  // A loop disk is neither removable nor external: the toolbar keeps Eject off for it, and the
  // tools agree. The window's Eject hook still reaches the tool.
  EXPECT_FALSE(Item(kEjectToolIdentifier)->isEnabled());
  const MainWindowDiskTools hooks = mBinding->Hooks();
  EXPECT_FALSE(hooks.canEject(qname));

  {
    AlertAnswerer answer(QStringLiteral("Cancel"));
    hooks.doEject(qname);
    EXPECT_EQ(answer.Texts(), std::vector<QString>{QStringLiteral("Eject Solo?")});
  }
  EXPECT_TRUE(IsDeviceMounted(name.c_str())) << "declined";
  EXPECT_FALSE(LoopDeviceBackingFile(name).empty());

  {
    AlertAnswerer answer(QStringLiteral("Eject"));
    hooks.doEject(qname);
    EXPECT_EQ(answer.Texts(), std::vector<QString>{QStringLiteral("Eject Solo?")}) << "no failure alert";
  }
  EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  EXPECT_TRUE(WaitUntilReleased(name)) << LoopDeviceBackingFile(name);
}

}  // namespace
