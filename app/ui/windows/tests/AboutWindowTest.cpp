// The About window: one window at a time, a new one after closing; the version from the
// bundle; the web-site button's title and address by the user's language, disabled on a
// Recovery system or a read-only boot disk; "r" shows the build identifier; Alt and a click on
// the icon open the system information.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "GuiTestSupport.h"
#include "AboutPresenter.h"
#include "AboutWindowController.h"
#include "ScopedVariable.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "SystemInfoWindow.h"
#include "TempDir.h"
#include "app/core/PlixAppController.h"
#include "common/Environment.h"
#include "common/MainBundle.h"

namespace {

using guitest::EnsureApplication;

// Checks the presenter's texts and addresses on plain values, then drives the real window with
// simulated clicks and keys. The window tests share one open instance, the main bundle path and
// the cached environment, so each puts back what it changed. Closing only schedules the window's
// deletion, and no event loop runs here; CloseAboutWindow therefore delivers the pending deletions
// itself, so that the next ShowAboutWindow starts afresh.
void CloseAboutWindow() {
  if (AboutWindowController* window = AboutWindowController::OpenInstance()) window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A bundle whose information names a version and the two web addresses; removed at the end.
struct AboutBundle {
  bwtest::TempDir dir;
  AboutBundle() {
    const std::string contents = dir / "Test.app/Contents";
    std::filesystem::create_directories(contents);
    QFile plist(QString::fromStdString(contents + "/Info.plist"));
    EXPECT_TRUE(plist.open(QIODevice::WriteOnly));
    plist.write(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "<key>CFBundleShortVersionString</key><string>5.0.2</string>\n"
        "<key>BKWebsiteAddress</key><string>https://maker.example/</string>\n"
        "<key>BKDistributorWebsiteAddress</key><string>https://distributor.example/</string>\n"
        "</dict>\n</plist>\n");
    plist.close();
    SetMainBundlePath(dir / "Test.app");
  }
  // A destructor's body runs before its members are destroyed, so the path is cleared while the
  // directory still exists.
  ~AboutBundle() { SetMainBundlePath(std::string()); }
};

}  // namespace

TEST(AboutPresenter, VersionTitleAndAddressFollowTheBundleAndTheLanguage) {
  // "jv" begins with the same letter as "ja" but must get the default title and address; "ja-JP"
  // shows that a region suffix does not prevent the match.
  const struct {
    const char* language;
    const char* title;
    const char* url;
  } cases[] = {
      {"en-US", "Visit the Zarvex Website", "https://maker.example/"},
      {"ja", "Visit the Distributor's Website", "https://distributor.example/"},
      {"ja-JP", "Visit the Distributor's Website", "https://distributor.example/"},
      {"jv", "Visit the Zarvex Website", "https://maker.example/"},
      {"", "Visit the Zarvex Website", "https://maker.example/"},
  };
  for (const auto& c : cases) {
    // The values are the version, the language, the flag that disables the button, the maker's
    // address and the distributor's address.
    AboutPresenter presenter({"5.0", c.language, false, "https://maker.example/", "https://distributor.example/"});
    EXPECT_EQ(presenter.WebsiteButtonTitle(), c.title) << c.language;
    EXPECT_EQ(presenter.WebsiteUrl().toString(), c.url) << c.language;
    EXPECT_TRUE(presenter.WebsiteButtonEnabled());
  }
  EXPECT_EQ(AboutPresenter({"5.0.2", "en", false, {}, {}}).VersionText(), "5.0.2");
  EXPECT_FALSE(AboutPresenter({"", "en", false, {}, {}}).VersionText().has_value()) << "no version: label kept";
  EXPECT_FALSE(AboutPresenter({"5.0", "en", true, {}, {}}).WebsiteButtonEnabled());

  // The address is escaped as UTF-8 (a percent sign included); its own delimiters stay.
  const AboutPresenter escaped({"5.0", "en", false, "https://maker.example/caf\u00e9 page?q=a&b=%41#top", {}});
  // The accented letter becomes its two UTF-8 bytes, C3 and A9, and the space %20. The percent
  // sign of "%41" becomes %25, giving "%2541", so the text is not read as an escape already made.
  EXPECT_EQ(QString::fromLatin1(escaped.WebsiteUrl().toEncoded()).toStdString(), "https://maker.example/caf%C3%A9%20page?q=a&b=%2541#top");
  EXPECT_FALSE(AboutPresenter({"5.0", "en", false, {}, {}}).WebsiteUrl().isValid()) << "no address";
}

TEST(AboutWindow, OneWindowAtATimeAndANewOneAfterClosing) {
  EnsureApplication();
  AboutBundle bundle;
  AboutWindowController* first = AboutWindowController::ShowAboutWindow();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->VersionLabel()->text(), "5.0.2");
  EXPECT_EQ(AboutWindowController::ShowAboutWindow(), first) << "the same window, brought to the front";
  int windows = 0;
  // Each comparison adds 1 for an About window and 0 for any other top-level widget.
  for (QWidget* widget : QApplication::topLevelWidgets()) windows += qobject_cast<AboutWindowController*>(widget) != nullptr;
  EXPECT_EQ(windows, 1);
  first->grab().save(QString::fromStdString(bundle.dir / "about.png"));

  CloseAboutWindow();
  // Holds only because CloseAboutWindow delivers the deferred deletion; after close() alone the
  // object would still be waiting for it.
  EXPECT_EQ(AboutWindowController::OpenInstance(), nullptr) << "freed when closed";
  AboutWindowController* second = AboutWindowController::ShowAboutWindow();
  // The pointer is not compared with the first one, since a new window may be given the address of
  // the freed one.
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->isVisible());
  CloseAboutWindow();
}

TEST(AboutWindow, TheWebsiteButtonOpensTheAddressAndRShowsTheBuild) {
  EnsureApplication();
  AboutBundle bundle;
  std::vector<QUrl> opened;
  // Records the address in place of opening it. The lambda refers to the local vector, so it has
  // to be taken out again before the test ends.
  AboutWindowController::SetUrlOpenerForTesting([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  AboutWindowController* window =
      AboutWindowController::ShowAboutWindow({"5.0", "en", false, "https://maker.example/", {}});
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->VisitWebsiteButton()->text(), "Visit the Zarvex Website");
  QTest::mouseClick(window->VisitWebsiteButton(), Qt::LeftButton);
  // An assertion rather than an expectation, because the next line reads the first element.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString(), "https://maker.example/");

  EXPECT_TRUE(window->BuildLabel()->text().isEmpty());
  QTest::keyClick(window, Qt::Key_X);
  EXPECT_TRUE(window->BuildLabel()->text().isEmpty()) << "other keys are not the window's";
  QTest::keyClick(window, Qt::Key_R);
  EXPECT_EQ(window->BuildLabel()->text(), "V520-B1809");
  // Emptied so that the next check can pass only if the shifted key writes the text again.
  window->BuildLabel()->clear();
  QTest::keyClick(window, Qt::Key_R, Qt::ShiftModifier);
  EXPECT_EQ(window->BuildLabel()->text(), "V520-B1809") << "upper-case R";
  AboutWindowController::SetUrlOpenerForTesting(nullptr);
  CloseAboutWindow();
}

TEST(AboutWindow, SystemInformationOpensOnlyWithAlt) {
  EnsureApplication();
  AboutBundle bundle;
  AboutWindowController* window = AboutWindowController::ShowAboutWindow({"5.0", "en", false, {}, {}});
  ASSERT_NE(window, nullptr);
  // Counts visible windows only, as a closed one may still be listed among the top-level widgets.
  auto infoWindows = [] {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
      count += qobject_cast<SystemInfoWindow*>(widget) != nullptr && widget->isVisible();
    return count;
  };
  // The plain click comes first, so the count of 1 below can only be due to the click with Alt.
  QTest::mouseClick(window->SystemInfoButton(), Qt::LeftButton);
  EXPECT_EQ(infoWindows(), 0) << "a plain click";
  QTest::mouseClick(window->SystemInfoButton(), Qt::LeftButton, Qt::AltModifier);
  EXPECT_EQ(infoWindows(), 1) << "with Alt";
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<SystemInfoWindow*>(widget)) widget->close();
  CloseAboutWindow();
}

TEST(AboutWindow, TheWebsiteButtonIsDisabledOnARecoverySystemAndABootDisc) {
  EnsureApplication();
  AboutBundle bundle;
  {
    SCOPED_TRACE("Recovery system");
    bwtest::ScopedVariable recovery(kRecoveryVariable, "1");
    // The environment's answer is cached, so the cache is dropped after the variable is set and
    // before the controller and the window ask for it.
    ResetEnvironmentCacheForTesting();
    PlixAppController controller;
    // A writable root of its own: only the Recovery system counts.
    controller.SetEnvironmentPathsForTesting("/proc", bundle.dir / "marker");
    AboutWindowController* window = AboutWindowController::ShowAboutWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->VisitWebsiteButton()->isEnabled());
    CloseAboutWindow();
  }
  // The variable has its earlier value again at the end of the block, but the cached answer would
  // still be the Recovery system's.
  ResetEnvironmentCacheForTesting();
  {
    SCOPED_TRACE("normal system");
    bwtest::ScopedVariable recovery(kRecoveryVariable, nullptr);
    ResetEnvironmentCacheForTesting();
    PlixAppController controller;
    controller.SetEnvironmentPathsForTesting("/proc", bundle.dir / "marker");
    AboutWindowController* window = AboutWindowController::ShowAboutWindow();
    ASSERT_NE(window, nullptr);
    // The counterpart of the first case: the paths are the same and only the variable differs, so
    // the variable alone accounts for the disabled button there.
    EXPECT_TRUE(window->VisitWebsiteButton()->isEnabled());
    CloseAboutWindow();
  }
  // Only the last case needs root to mount. The two before it have already run, and their failures
  // still count though the test then reports a skip.
  if (geteuid() != 0) GTEST_SKIP() << bwtest::kSkipNeedsRoot << ": the boot disc case mounts a read-only tmpfs";
  {
    SCOPED_TRACE("read-only boot disc");
    bwtest::ScopedVariable recovery(kRecoveryVariable, nullptr);
    ResetEnvironmentCacheForTesting();
    const std::string root = bundle.dir / "root";
    std::filesystem::create_directories(root);
    // The ro option makes the new root read-only even for root. A failed mount ends the test here,
    // before the guard below exists, so nothing is unmounted that was not mounted.
    ASSERT_EQ(bwtest::RunCommand({"mount", "-t", "tmpfs", "-o", "ro,size=1m", "bwtest", root}).exitCode, 0);
    // Unmounts on every way out of the block, including a failed assertion. It is declared before
    // the controller and so outlives it, and it runs before the bundle's directory, which contains
    // the mount point, is removed.
    struct Unmount {
      std::string path;
      ~Unmount() { bwtest::RunCommand({"umount", path}); }
    } unmount{root};
    PlixAppController controller;
    controller.SetEnvironmentPathsForTesting(root, bundle.dir / "marker");
    AboutWindowController* window = AboutWindowController::ShowAboutWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->VisitWebsiteButton()->isEnabled());
    CloseAboutWindow();
  }
  // Keeps the answer cached in the last case from reaching later tests in the same process.
  ResetEnvironmentCacheForTesting();
}
