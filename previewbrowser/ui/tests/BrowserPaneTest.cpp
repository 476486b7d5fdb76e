// The browser pane: its naming and routing rules as tables, then the pane over real folders
// (hostile names, hidden items, navigation, links to another disk, a folder removed while
// shown, the folder watch on the test clock), over real HFS Plus volumes (the disk popup, the
// volume figures, the folder size, a volume unmounted while shown) and through its widgets.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QToolButton>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "BrowserPaneRules.h"
#include "BrowserView.h"
#include "BrowserViewController.h"
#include "BrowserVolumes.h"
#include "common/Environment.h"
#include "FileUtils.h"
#include "common/NotificationCenter.h"
#include "PaneMountEvents.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "UiTestApplication.h"

using namespace bwtest;
using namespace std::chrono_literals;

namespace {

const std::string kInvalidUTF8 = std::string("bad\xff\xfe") + "name";
const std::string kNewline = "two\nlines";
const std::string kLongName = std::string(250, 'L') + ".long";  // 255 bytes, the longest a name gets

// A clock the test moves.
struct TestClock {
  FolderWatch::Clock::time_point now{};
  FolderWatch::Now function() {
    return [this] { return now; };
  }
};

// Counts a notification of one name from one pane.
class Announcements {
 public:
  Announcements(const char* name, const void* pane) {
    mToken = NotificationCenter::Default().AddObserver(name, pane, [this](const Notification&) { ++mCount; });
  }
  ~Announcements() { NotificationCenter::Default().RemoveObserver(mToken); }
  int count() const { return mCount; }

 private:
  NotificationCenter::Token mToken;
  int mCount = 0;
};

std::vector<QString> RowTexts(const BrowserViewController& pane) {
  std::vector<QString> texts;
  for (int row = 0; row < pane.rowCount(); ++row) texts.push_back(pane.rowText(row));
  return texts;
}

// Turns the main loop until done(); the bound, in time rather than turns (other tests' mounts
// wake the mount watch many times a second on a busy machine), is only reached when what is
// awaited never comes.
bool TurnUntil(const std::function<bool()>& done) {
  QDeadlineTimer bound(std::chrono::seconds{60});
  while (!done() && !bound.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return done();
}

class BrowserPane : public ::testing::Test {
 protected:
  void SetUp() override { uitest::EnsureApplication(); }
};

class BrowserPaneOnVolumes : public BrowserVolumesTest {
 protected:
  void SetUp() override {
    BrowserVolumesTest::SetUp();
    uitest::EnsureApplication();
  }
};

}  // namespace

TEST(BrowserPaneRules, NamesReadAsTheListShowsThem) {
  struct Case {
    std::string name;
    bool isFolder;
    bool showExtensions;
    QString text;
  };
  const Case cases[] = {
      {"Tools.app", true, false, "Tools"},
      {"v1.2", true, false, "v1.2"},
      {"notes.txt", false, false, "notes"},
      {"archive.tar.gz", false, false, "archive.tar"},
      {".profile", false, false, ".profile"},
      {"notes.txt", false, true, "notes.txt"},
      {"Tools.app", true, true, "Tools.app"},
      {"", false, false, "Missing File"},
      {kInvalidUTF8 + ".txt", false, false, QString::fromUtf8("bad\uFFFD\uFFFDname")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BrowserPaneRules::DisplayName(c.name, c.isFolder, c.showExtensions), c.text) << c.name;
}

TEST(BrowserPaneRules, SizesAndVolumeFigures) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  struct Case {
    uint64_t bytes;
    QString text;
  };
  const Case cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {1000, "1.00 KB (1,000 bytes)"},
      {1300, "1.30 KB (1,300 bytes)"},
      {1234567, "1.23 MB (1,234,567 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserPaneRules::SizeText(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(BrowserPaneRules::VolumeFigureText(2048000), "2.05 MB   (1.95 MiB)");
}

TEST(BrowserPaneRules, UpButtonAndRevealRouting) {
  struct Up {
    std::optional<std::string> folder, mount;
    bool enabled;
  };
  const Up ups[] = {
      {"/mnt/disk", "/mnt/disk", false},   // at the mount point
      {"/mnt/disk/a", "/mnt/disk", true},
      {"/mnt/diskette/a", "/mnt/disk", false},  // not below it, only sharing its text
      {"/mnt/disk/a", "/mnt/disk/", true},
      {"/usr", "/", true},
      {"/", "/", false},
      {std::nullopt, "/mnt/disk", false},
      {"/mnt/disk/a", std::nullopt, false},
  };
  for (const auto& u : ups)
    EXPECT_EQ(BrowserPaneRules::UpButtonEnabled(u.folder, u.mount), u.enabled)
        << u.folder.value_or("nil") << " on " << u.mount.value_or("nil");

  struct Reveal {
    const char* item;
    const char* left;
    const char* right;
    bool toLeft, toRight;
  };
  const Reveal reveals[] = {
      {"sdb2", "sdb2", "loop3", true, false},
      {"loop3", "sdb2", "loop3", false, true},
      {"loop3", "loop3", "loop3", true, true},
      {"sdc1", "sdb2", "loop3", true, false},  // a third volume: the left pane
      {"", "", "", true, false},
  };
  for (const auto& r : reveals) {
    auto panes = BrowserPaneRules::RevealTargets(r.item, r.left, r.right);
    EXPECT_EQ(panes.left, r.toLeft) << r.item;
    EXPECT_EQ(panes.right, r.toRight) << r.item;
  }
  EXPECT_FALSE(BrowserPaneRules::LinkedFolder(std::nullopt, "/usr"));
  EXPECT_FALSE(BrowserPaneRules::LinkedFolder("/usr", std::nullopt));
}

TEST_F(BrowserPane, ListsHostileNamesSortedWithHiddenItemsButLibrary) {
  TempDir dir;
  const std::string folder = dir / "shown";
  mkdir(folder.c_str(), 0755);
  for (const std::string& name : {std::string("beta.txt"), std::string("Alpha"), std::string(".hidden"),
                                  std::string("gamma"), kInvalidUTF8, kNewline, kLongName})
    WriteFileBytes(folder + "/" + name, name);
  mkdir((folder + "/Library").c_str(), 0755);
  mkdir((folder + "/.secret").c_str(), 0755);

  BrowserViewController pane(0);
  ASSERT_TRUE(pane.setDirectoryPath(folder, false));
  const std::vector<std::string> listed = pane.dirContents();
  EXPECT_EQ(listed.size(), 7u);
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), "Library") != listed.end());
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), ".hidden") == listed.end());
  // Case-insensitive order: Alpha before beta before gamma before Library.
  auto at = [&](const std::string& name) { return std::find(listed.begin(), listed.end(), name) - listed.begin(); };
  EXPECT_LT(at("Alpha"), at("beta.txt"));
  EXPECT_LT(at("beta.txt"), at("gamma"));
  EXPECT_LT(at("gamma"), at("Library"));
  const auto texts = RowTexts(pane);
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), "beta") != texts.end());
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), QString::fromUtf8("bad\uFFFD\uFFFDname")) != texts.end());

  // Each hostile name selects, and its facts come from the item under its own bytes.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  for (const std::string& name : {kInvalidUTF8, kNewline, kLongName}) {
    pane.selectItem(name);
    ASSERT_EQ(pane.selectedItem(), name);
    EXPECT_EQ(pane.selectedItemPath(), folder + "/" + name);
    EXPECT_EQ(pane.facts().size, QString("%1 bytes").arg(name.size())) << name;
    EXPECT_FALSE(pane.facts().modified.isEmpty());
  }

  pane.setShowHiddenFiles(true);
  EXPECT_EQ(pane.dirContents().size(), 9u);
  pane.setShowHiddenFiles(false);
  EXPECT_EQ(pane.dirContents().size(), 7u);
}

TEST_F(BrowserPane, NavigatesByFilesFoldersUpAndPathAndIgnoresMissingItems) {
  TempDir dir;
  const std::string top = dir / "top";
  const std::string inner = top + "/" + kInvalidUTF8;
  mkdir(top.c_str(), 0755);
  mkdir(inner.c_str(), 0755);
  WriteFileBytes(inner + "/file", "x");
  mkdir((top + "/other").c_str(), 0755);

  BrowserViewController pane(0);
  Announcements announced(kBrowserDirectoryChangedNotification, &pane);
  // A file shows its folder.
  ASSERT_TRUE(pane.setDirectoryPath(inner + "/file", true));
  EXPECT_EQ(pane.pathText(), inner);
  EXPECT_EQ(announced.count(), 1);
  // A missing item changes nothing and is not announced.
  EXPECT_FALSE(pane.setDirectoryPath(top + "/gone", true));
  EXPECT_EQ(pane.pathText(), inner);
  EXPECT_EQ(pane.dirContents(), std::vector<std::string>{"file"});
  EXPECT_EQ(announced.count(), 1);

  // Up selects the folder it came from, named by bytes that are not UTF-8.
  pane.upButtonPressed();
  EXPECT_EQ(pane.pathText(), top);
  EXPECT_EQ(pane.selectedItem(), kInvalidUTF8);
  EXPECT_EQ(announced.count(), 2);
  // A double click opens it again under its own bytes.
  pane.tableDoubleClick();
  EXPECT_EQ(pane.pathText(), inner);
  EXPECT_TRUE(pane.selectedRows().empty());
  // The path control's component goes to that folder.
  const size_t topIndex = FilePath(top).pathComponents().size() - 1;
  pane.pathControlClick(topIndex);
  EXPECT_EQ(pane.pathText(), top);
  EXPECT_EQ(announced.count(), 4);
  // Revealing selects the item in its folder.
  pane.revealFile(FilePath(inner + "/file"));
  EXPECT_EQ(pane.pathText(), inner);
  EXPECT_EQ(pane.selectedItem(), "file");
}

TEST_F(BrowserPane, ALinkToAnotherDiskAsksFirstAndALinkOnTheSameDiskDoesNot) {
  TempDir dir;
  const std::string here = dir / "here";
  mkdir(here.c_str(), 0755);
  mkdir((here + "/target").c_str(), 0755);
  symlink((here + "/target").c_str(), (here + "/near").c_str());
  // /proc is another file system on every Linux system.
  symlink("/proc/self", (here + "/far").c_str());
  symlink((here + "/nowhere").c_str(), (here + "/broken").c_str());

  BrowserViewController pane(0);
  std::vector<QString> questions;
  bool answer = false;
  BrowserViewController::Callbacks callbacks;
  callbacks.askYesNo = [&](const QString& question) {
    questions.push_back(question);
    return answer;
  };
  pane.setCallbacks(callbacks);

  ASSERT_TRUE(pane.setDirectoryPath(here, false));
  pane.selectItem("near");
  pane.tableDoubleClick();
  EXPECT_EQ(pane.pathText(), here + "/target");
  EXPECT_TRUE(questions.empty());
  // Examining the link and its target leaves the process's working folder off their volume
  // (a folder there could not be unmounted).
  std::error_code failed;
  const std::string workingFolder = std::filesystem::read_symlink("/proc/self/cwd", failed).string();
  EXPECT_NE(workingFolder.rfind(dir.Path(), 0), 0u) << workingFolder;

  const std::vector<std::pair<bool, std::string>> farCases = {{false, here}, {true, "/proc"}};
  for (const auto& [yes, shown] : farCases) {
    pane.setDirectoryPath(here, false);
    answer = yes;
    pane.selectItem("far");
    pane.tableDoubleClick();
    EXPECT_EQ(pane.pathText().value_or("").substr(0, shown.size()), shown) << "answer " << yes;
  }
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_TRUE(questions.front().startsWith("The item selected is a symbolic link"));

  pane.setDirectoryPath(here, false);
  pane.selectItem("broken");
  pane.tableDoubleClick();
  EXPECT_EQ(pane.pathText(), here);
}

TEST_F(BrowserPane, TheWatchListsAgainOnceAfterItsLatencyAndAFolderRemovedStaysListed) {
  TempDir dir;
  const std::string parent = dir / "parent";
  const std::string shown = parent + "/shown";
  mkdir(parent.c_str(), 0755);
  mkdir(shown.c_str(), 0755);
  WriteFileBytes(shown + "/first", "1");

  TestClock clock;
  BrowserViewController pane(0, clock.function());
  ASSERT_TRUE(pane.setDirectoryPath(shown, false));
  ASSERT_TRUE(pane.folderWatch().watching());
  pane.selectItem("first");

  // Two changes fold into one pass after 2.2 seconds of the clock from the first.
  WriteFileBytes(shown + "/second", "2");
  ASSERT_TRUE(TurnUntil([&] { return pane.folderWatch().pending(); }));
  clock.now += 1s;
  WriteFileBytes(shown + "/third", "3");
  QCoreApplication::processEvents();
  clock.now += 1100ms;
  EXPECT_FALSE(pane.folderWatch().poll());
  EXPECT_EQ(pane.rowCount(), 1);
  clock.now += 100ms;
  EXPECT_TRUE(pane.folderWatch().poll());
  EXPECT_EQ(pane.dirContents(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(pane.selectedRows().empty());
  EXPECT_FALSE(pane.folderWatch().pending());

  // Removed while shown: the list stays as it was, nothing is watched, and up still leads out.
  std::filesystem::remove_all(shown);
  ASSERT_TRUE(TurnUntil([&] { return pane.folderWatch().pending(); }));
  clock.now += kFolderWatchLatency;
  EXPECT_TRUE(pane.folderWatch().poll());
  EXPECT_EQ(pane.pathText(), shown);
  EXPECT_EQ(pane.rowCount(), 3);
  EXPECT_FALSE(pane.folderWatch().watching());
  pane.selectItem("first");
  pane.tableDoubleClick();  // the item is gone: nothing happens
  EXPECT_EQ(pane.pathText(), shown);
  pane.upButtonPressed();
  EXPECT_EQ(pane.pathText(), parent);
  EXPECT_EQ(pane.rowCount(), 0);
}

TEST_F(BrowserPane, UpFromAFolderWhoseParentWentKeepsRowsNamingTheirItems) {
  TempDir dir;
  const std::string parent = dir / "parent";
  const std::string shown = parent + "/shown";
  mkdir(parent.c_str(), 0755);
  mkdir(shown.c_str(), 0755);
  WriteFileBytes(shown + "/kept", "k");
  BrowserViewController pane(0);
  ASSERT_TRUE(pane.setDirectoryPath(shown, false));
  // The parent is renamed: up cannot show it, and the rows keep naming the items under the
  // folder shown, never under the parent's path.
  const std::string moved = dir / "moved";
  rename(parent.c_str(), moved.c_str());
  pane.upButtonPressed();
  EXPECT_EQ(pane.pathText(), shown);
  EXPECT_EQ(pane.pathToRowItem(0), shown + "/kept");
}

TEST_F(BrowserPane, NothingIsWatchedInTheRecoverySystem) {
  TempDir dir;
  setenv(kRecoveryVariable, "1", 1);
  ResetEnvironmentCacheForTesting();
  BrowserViewController pane(0);
  const bool shown = pane.setDirectoryPath(dir.Path(), false);
  const bool watching = pane.folderWatch().watching();
  unsetenv(kRecoveryVariable);
  ResetEnvironmentCacheForTesting();
  EXPECT_TRUE(shown);
  EXPECT_FALSE(watching);
  ASSERT_TRUE(pane.setDirectoryPath(dir.Path(), false));
  EXPECT_TRUE(pane.folderWatch().watching());
}

TEST_F(BrowserPaneOnVolumes, ThePopupShowsAVolumeItsFiguresAndFolderSizes) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  BrowserViewController pane(0);
  pane.initDiskPopup();
  pane.deviceDidMount(sSource->Point());
  ASSERT_EQ(pane.volumeInfoList().volInfoList().size(), 1u) << "the HFS Plus volume is listed";
  ASSERT_EQ(pane.popupTitles().size(), 3u);
  Announcements announced(kBrowserDirectoryChangedNotification, &pane);

  pane.diskPopupAction(kPopupFirstVolume);
  EXPECT_EQ(pane.pathText(), sSource->Point());
  EXPECT_EQ(announced.count(), 1);
  EXPECT_FALSE(pane.upButtonEnabled());
  EXPECT_TRUE(pane.capacityText().contains("   (")) << pane.capacityText().toStdString();
  EXPECT_FALSE(pane.availableText().isEmpty());
  const auto& names = pane.dirContents();
  EXPECT_TRUE(std::find(names.begin(), names.end(), "Library") != names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), ".profile") == names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "Deleted Users") == names.end());

  // A file's size counts both forks.
  pane.selectItem("forked");
  EXPECT_EQ(pane.facts().size, "1.30 KB (1,300 bytes)");
  // Two rows: no facts.
  pane.setSelectedRows({0, 1});
  EXPECT_TRUE(pane.facts().size.isEmpty());
  EXPECT_TRUE(pane.facts().kind.isEmpty());

  // A folder's size is the data and resource lengths of everything in it, judged by du.
  for (const char* folder : {"docs", "Library"}) {
    pane.selectItem(folder);
    EXPECT_EQ(pane.facts().size, "Calculating Size");
    pane.folderSizeTask().wait();
    EXPECT_FALSE(pane.folderSizeTimerAction());
    const std::string path = *sSource / folder;
    CommandResult du = RunCommand({"du", "-s", "-b", "--apparent-size", path});
    CommandResult dirs = RunCommand({"find", path, "-type", "d", "-printf", "%s\\n"});
    ASSERT_EQ(du.exitCode, 0) << du.err;
    uint64_t expected = std::stoull(du.out);
    std::istringstream folderSizes(dirs.out);
    for (uint64_t size = 0; folderSizes >> size;) expected -= size;
    EXPECT_EQ(pane.facts().size, BrowserPaneRules::SizeText(expected)) << folder;
  }

  // The remote control's type marks the volume's title; type 0 gives the plain name back.
  const std::string bsdName = pane.volumeInfoList().volInfoList()[0]->bsdName();
  ASSERT_FALSE(bsdName.empty());
  pane.setTypeForVolume(kPreviewVolumePreview, bsdName);
  EXPECT_TRUE(pane.popupTitles()[kPopupFirstVolume].endsWith(" (Preview)"));
  EXPECT_EQ(pane.volumeInfoList().volInfoList()[0]->volumeType(), kPreviewVolumePreview);
  pane.setTypeForVolume(kPreviewVolumeUnknown, bsdName);
  const QString plain = pane.popupTitles()[kPopupFirstVolume];
  EXPECT_FALSE(plain.endsWith(")")) << plain.toStdString();
  pane.setTypeForVolume(kPreviewVolumeOriginal, "nosuchdisk9");
  EXPECT_EQ(pane.popupTitles()[kPopupFirstVolume], plain);
  pane.setDirectoryFilePath(std::nullopt, false);
  pane.selectVolumeByBSDName(bsdName);
  EXPECT_EQ(pane.pathText(), sSource->Point());
  EXPECT_EQ(pane.popupIndex(), kPopupFirstVolume);

  // Inside the volume the up button is enabled; item 0 empties the pane, unannounced.
  pane.setDirectoryPath(*sSource / "docs/inner", true);
  EXPECT_TRUE(pane.upButtonEnabled());
  const int before = announced.count();
  pane.diskPopupAction(kPopupNoVolume);
  EXPECT_FALSE(pane.pathText());
  EXPECT_EQ(pane.rowCount(), 0);
  EXPECT_EQ(pane.popupIndex(), kPopupNoVolume);
  EXPECT_EQ(announced.count(), before);

  // Linked navigation re-roots a folder of the system's volume onto the HFS volume.
  if (FileUtils::volumeSubstringOfPath("/etc") == "/") {
    EXPECT_EQ(BrowserPaneRules::LinkedFolder("/etc", sSource->Point()), sSource->Point() + "/etc");
  }
}

TEST_F(BrowserPaneOnVolumes, AVolumeUnmountedWhileShownEmptiesItsPaneAndOnlyLeavesTheOther) {
  TempDir host;
  SourceVolume own(host);
  ASSERT_TRUE(own.Ready()) << own.Why();
  BrowserViewController showing(0), other(1);
  showing.deviceDidMount(sSource->Point());
  showing.deviceDidMount(own.Point());
  // The other pane lists the volume that goes first, so its chosen item moves up.
  other.deviceDidMount(own.Point());
  other.deviceDidMount(sSource->Point());
  ASSERT_EQ(showing.popupTitles().size(), 4u);
  ASSERT_EQ(other.popupTitles().size(), 4u);
  showing.diskPopupAction(kPopupFirstVolume + 1);
  ASSERT_EQ(showing.pathText(), own.Point());
  showing.selectItem("docs");  // a folder-size walk on the volume
  showing.folderSizeTask().wait();
  // The walk leaves the process's working folder off the volume, or the volume could not go.
  std::error_code failed;
  const std::string workingFolder = std::filesystem::read_symlink("/proc/self/cwd", failed).string();
  EXPECT_NE(workingFolder.rfind(own.Point(), 0), 0u) << workingFolder;
  other.diskPopupAction(kPopupFirstVolume + 1);
  ASSERT_EQ(other.pathText(), sSource->Point());

  PaneMountEvents events({&showing, &other});
  ASSERT_EQ(events.start(), 0);
  Announcements announced(kBrowserDirectoryChangedNotification, &showing);
  ASSERT_TRUE(own.Mount().Unmount());
  ASSERT_TRUE(TurnUntil([&] { return showing.popupTitles().size() == 3u; }));

  EXPECT_FALSE(showing.pathText());
  EXPECT_EQ(showing.rowCount(), 0);
  EXPECT_EQ(showing.popupIndex(), kPopupNoVolume);
  EXPECT_EQ(announced.count(), 1);
  EXPECT_FALSE(showing.folderSizeTask().running());
  ASSERT_TRUE(TurnUntil([&] { return other.popupTitles().size() == 3u; }));
  EXPECT_EQ(other.pathText(), sSource->Point());
  EXPECT_EQ(other.popupIndex(), kPopupFirstVolume);
  EXPECT_GT(other.rowCount(), 0);
}

TEST_F(BrowserPaneOnVolumes, TheWidgetsFollowThePaneAndForwardKeysAndClicks) {
  BrowserViewController pane(0);
  BrowserView view(&pane);
  view.resize(420, 560);
  view.show();
  pane.initDiskPopup();
  pane.deviceDidMount(sSource->Point());
  pane.diskPopupAction(kPopupFirstVolume);
  EXPECT_EQ(view.diskPopup()->currentIndex(), kPopupFirstVolume);
  EXPECT_EQ(view.fileTableView()->model()->rowCount(), pane.rowCount());
  EXPECT_FALSE(view.upButton()->isEnabled());

  // Ctrl+Up at the mount point goes to its parent although the button is disabled.
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::ControlModifier);
  QApplication::sendEvent(view.fileTableView(), &up);
  const std::string parent = FilePath(sSource->Point()).parent().string().value_or("");
  EXPECT_EQ(pane.pathText(), parent);
  pane.setDirectoryPath(sSource->Point(), false);

  // A right click on a row outside the selection selects it alone.
  auto* table = view.fileTableView();
  const int docs = static_cast<int>(std::find(pane.dirContents().begin(), pane.dirContents().end(), "docs") -
                                    pane.dirContents().begin());
  ASSERT_GE(pane.rowCount(), docs + 3);
  pane.setSelectedRows({docs + 1, docs + 2});
  EXPECT_EQ(table->selectionModel()->selectedIndexes().size(), 2);
  const QRect rect = table->visualRect(table->model()->index(docs, 0));
  ASSERT_TRUE(rect.isValid());
  QContextMenuEvent click(QContextMenuEvent::Mouse, rect.center(), table->viewport()->mapToGlobal(rect.center()));
  QApplication::sendEvent(table->viewport(), &click);
  EXPECT_EQ(pane.selectedRows(), std::vector<int>{docs});
  EXPECT_EQ(table->selectionModel()->selectedIndexes().size(), 1);
  EXPECT_EQ(view.sizeText()->text(), "Calculating Size");
  EXPECT_FALSE(view.kindText()->text().isEmpty());

  // Ctrl+Down opens the folder; the path control shows one button per component.
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::ControlModifier);
  QApplication::sendEvent(table, &down);
  EXPECT_EQ(pane.pathText(), *sSource / "docs");
  EXPECT_EQ(view.pathControl()->findChildren<QToolButton*>().size(),
            static_cast<qsizetype>(FilePath(*sSource / "docs").pathComponents().size()));
  for (auto* component : view.pathControl()->findChildren<QToolButton*>()) EXPECT_TRUE(component->isVisible());
  EXPECT_TRUE(view.upButton()->isEnabled());
  const QPixmap shot = view.grab();
  EXPECT_FALSE(shot.isNull());
  shot.save(QString::fromStdString(std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/BrowserView.png"));

  // Item 0 empties the list and the path control.
  view.diskPopup()->setCurrentIndex(kPopupNoVolume);
  emit view.diskPopup()->activated(kPopupNoVolume);
  EXPECT_EQ(view.fileTableView()->model()->rowCount(), 0);
  EXPECT_TRUE(view.pathControl()->findChildren<QToolButton*>().empty());
  // The walk stopped by the double click left the working folder off the volume.
  std::error_code failed;
  const std::string workingFolder = std::filesystem::read_symlink("/proc/self/cwd", failed).string();
  EXPECT_NE(workingFolder.rfind(sSource->Point(), 0), 0u) << workingFolder;
}

