// The search: the matching and size rules as tables, then walks of real volumes (the HFS Plus
// source under bwhfsmount, ext4 loops) with hidden items, a link loop, a tree deeper than any
// walk goes, a stop and an unmount of the searched volume, and the window offscreen.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "BrowserVolumes.h"
#include "SearchTask.h"
#include "SearchWindowController.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "UiTestApplication.h"
#include "common/NotificationCenter.h"
#include "ui_SearchWindow.h"

using namespace bwtest;

namespace {

// Turns the main loop (answering the walk's calls) until done(), bounded far beyond any walk
// here (a stuck walk fails).
bool TurnSearchUntil(const std::function<bool()>& done) {
  // The bound is one clock for the whole wait, not for each turn, so a walk that keeps posting
  // events still runs into it.
  QElapsedTimer bound;
  bound.start();
  // done() is asked once per turn: it may consume what it looks at.
  for (;;) {
    // Asking before the time check means a condition that already holds returns true without
    // turning the loop at all.
    if (done()) return true;
    if (bound.elapsed() >= 120000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
}

// Runs a whole search: the walk's error code.
std::optional<int32_t> RunSearch(SearchTask& task, bool showHidden) {
  // An empty result has two causes, a start that was refused and a walk that outlived the bound.
  // Callers that compare with 0 fail on both.
  if (!task.startSearch(showHidden)) return std::nullopt;
  std::optional<int32_t> result;
  // The code is stored inside the condition because the tick that reports it ends the wait. The
  // wait's own result can be dropped, since a timeout leaves the optional empty.
  TurnSearchUntil([&] { return (result = task.timerTick()).has_value(); });
  return result;
}

// Sorting frees the tests from the order in which the walk meets items. Duplicates are kept, so an
// item listed twice breaks an exact comparison.
std::vector<std::string> ResultNames(const SearchTask& task) {
  std::vector<std::string> names;
  for (const SearchResult& r : task.results()) names.push_back(r.filePath.lastPathComponent());
  std::sort(names.begin(), names.end());
  return names;
}

// A path without volume information gives an empty list rather than a failure here; the callers
// notice it by the number of popup titles or volumes.
VolumeInfoList ListOf(const std::string& mountPoint) {
  VolumeInfoList list;
  if (auto info = VolumeInfo::volumeInfoForPath(mountPoint)) list.add(std::move(info));
  return list;
}

class SearchOnVolumes : public BrowserVolumesTest {
 protected:
  void SetUp() override {
    BrowserVolumesTest::SetUp();
    // A skip in the base SetUp() returns only from that function, so it has to be asked about
    // again before going on.
    if (IsSkipped()) return;
    uitest::EnsureApplication();
  }
};

}  // namespace

TEST(SearchRules, NamesAndSizesMatchAsTheCriteriaSay) {
  struct Case {
    const char* what;
    SearchCriteria criteria;
    std::string name;
    bool isDirectory;
    uint64_t size;
    bool matches;
  };
  // The size fields stay at their defaults, which the row "a folder by name" depends on: with a
  // size limit in force, folders would not match.
  const auto named = [](const char* text, int item) {
    SearchCriteria c;
    c.nameText = text;
    c.nameItem = item;
    return c;
  };
  const auto sized = [](uint64_t limit, int item) {
    SearchCriteria c;
    c.sizeLimit = limit;
    c.sizeItem = item;
    return c;
  };
  // The limit itself belongs to both directions: 1000 passes "at most 1000" and "at least 1000",
  // while 1001 and 999 fail their side. Name items 0 and 2 both mean "contains".
  const Case cases[] = {
      {"contains, any case", named("READ", 0), "ReadMe.txt", false, 1, true},
      {"contains with item 2", named("READ", 2), "ReadMe.txt", false, 1, true},
      {"is: longer name", named("READ", kSearchNameIsItem), "ReadMe.txt", false, 1, false},
      {"is: same name", named("READ", kSearchNameIsItem), "read", false, 1, true},
      {"is: mixed case", named("READ", kSearchNameIsItem), "Read", false, 1, true},
      {"not found", named("READ", 0), "notes", false, 1, false},
      {"empty text matches all", named("", kSearchNameIsItem), "anything", true, 0, true},
      {"a folder by name", named("doc", 0), "docs", true, 0, true},
      {"bad UTF-8 name still searched", named("name", 0), "bad\xff\xfename", false, 1, true},
      {"markup is text", named("<b>", 0), "a <b>bold</b> name", false, 1, true},
      {"at most: below", sized(1000, kSearchSizeAtMostItem), "f", false, 999, true},
      {"at most: exactly", sized(1000, kSearchSizeAtMostItem), "f", false, 1000, true},
      {"at most: above", sized(1000, kSearchSizeAtMostItem), "f", false, 1001, false},
      {"at least: exactly", sized(1000, kSearchSizeAtLeastItem), "f", false, 1000, true},
      {"at least: below", sized(1000, kSearchSizeAtLeastItem), "f", false, 999, false},
      {"a size criterion excludes folders", sized(1000, kSearchSizeAtMostItem), "d", true, 0, false},
      {"no size criterion keeps folders", sized(0, kSearchSizeAtMostItem), "d", true, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SearchMatches(c.criteria, c.name, c.isDirectory, c.size), c.matches) << c.what;

  struct LimitCase {
    QString text;
    int segment;
    uint64_t limit;
  };
  // Units are decimal and the fraction is cut before multiplying: "1.9" KB becomes 1 x 1000 =
  // 1000, not 1900. Text that is empty, negative or no number gives 0, which means no size
  // criterion, and a product too large for 64 bits stays at UINT64_MAX.
  const LimitCase limits[] = {
      {"1.9", kSearchSegmentKB, 1000},        {"2", kSearchSegmentMB, 2000000},
      {"3", kSearchSegmentGB, 3000000000ull}, {"750", kSearchNoSegment, 750},
      {"", kSearchSegmentKB, 0},              {"abc", kSearchSegmentKB, 0},
      {"-5", kSearchSegmentKB, 0},            {" 12 ", kSearchSegmentKB, 12000},
      {"99999999999999999999999", kSearchSegmentGB, UINT64_MAX},
  };
  for (const LimitCase& c : limits)
    EXPECT_EQ(SearchSizeLimit(c.text, c.segment), c.limit) << c.text.toStdString() << " " << c.segment;
}

TEST_F(SearchOnVolumes, AWalkOfTheVolumeFindsByNameSizeAndHiddenPreference) {
  SearchTask task(ListOf(sSource->Point()));
  // One volume gives three titles because two entries stand before the volumes. The first volume
  // is therefore item 2 and a second one item 3.
  ASSERT_EQ(task.popupTitles().size(), 3u);
  EXPECT_FALSE(task.searchButtonEnabled()) << "no volume chosen";
  task.choosePopupItem(2);
  EXPECT_FALSE(task.searchButtonEnabled()) << "no criterion";
  task.setNameText("NOTE");
  EXPECT_TRUE(task.searchButtonEnabled());
  ASSERT_EQ(RunSearch(task, false), 0);
  EXPECT_EQ(ResultNames(task), (std::vector<std::string>{"note 0", "note 1", "note 2", "note 3", "note 4"}));
  EXPECT_FALSE(task.searching());

  // Folders match by name and carry no size.
  task.setNameText("inner");
  ASSERT_EQ(RunSearch(task, false), 0);
  // This must stop the test on failure, as the lines below index the first result. It also shows
  // that a new search replaces the "note" matches of the previous one.
  ASSERT_EQ(ResultNames(task), std::vector<std::string>{"inner"});
  EXPECT_TRUE(task.results()[0].isDirectory);
  EXPECT_FALSE(task.results()[0].fileSize.has_value());
  EXPECT_EQ(task.results()[0].filePath.string(), *sSource / "docs/inner");

  // Both forks count: "forked" has 1,000 + 300 bytes; 1.3 KB means at least 1,000.
  task.setNameText("");
  task.setSizeText("1.3");
  task.setSizeSegment(kSearchSegmentKB);
  task.setSizeItem(kSearchSizeAtLeastItem);
  ASSERT_EQ(RunSearch(task, false), 0);
  ASSERT_FALSE(task.results().empty());
  for (const SearchResult& r : task.results()) {
    EXPECT_FALSE(r.isDirectory);
    // A match without a size counts as 0 and so fails the check instead of slipping through.
    EXPECT_GE(r.fileSize.value_or(0), 1000u) << r.filePath.description();
  }
  const auto names = ResultNames(task);
  // Ends the test if "forked" is missing, because the iterator found below is dereferenced
  // unchecked.
  ASSERT_NE(std::find(names.begin(), names.end(), "forked"), names.end());
  const auto forked = std::find_if(task.results().begin(), task.results().end(),
                                   [](const SearchResult& r) { return r.filePath.lastPathComponent() == "forked"; });
  EXPECT_EQ(forked->fileSize, 1300u);

  // Hidden items only with the preference on at the start.
  task.setSizeText("");
  task.setNameText("profile");
  ASSERT_EQ(RunSearch(task, false), 0);
  EXPECT_TRUE(task.results().empty());
  ASSERT_EQ(RunSearch(task, true), 0);
  EXPECT_EQ(ResultNames(task), std::vector<std::string>{".profile"});
}

TEST_F(SearchOnVolumes, WalksEndOnLinkLoopsDepthAndStop) {
  // The process id keeps the folder apart from one left behind by another run.
  const std::string work = *sTarget / ("search" + std::to_string(getpid()));
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // Runs on a failed ASSERT too, which returns from the test early. Being declared before the
  // task, it is destroyed after it. Without it the deep chain would stay on the target volume,
  // which the window test searches as well.
  struct Cleanup {
    std::string path;
    ~Cleanup() { RunCommand({"rm", "-rf", path}); }
  } cleanup{work};
  // A link to its own folder and one out of the volume: listed, never followed.
  ASSERT_EQ(mkdir((work + "/looped").c_str(), 0755), 0);
  ASSERT_EQ(symlink(".", (work + "/looped/again").c_str()), 0);
  ASSERT_EQ(symlink("/", (work + "/looped/outside").c_str()), 0);
  WriteFileBytes(work + "/looped/needle", "n");

  SearchTask task(ListOf(sTarget->Point()));
  task.choosePopupItem(2);
  task.setNameText("needle");
  ASSERT_EQ(RunSearch(task, false), 0);
  // Following "again" would reach the same file a second time as looped/again/needle, so exactly
  // one match proves the link was not entered.
  EXPECT_EQ(ResultNames(task), std::vector<std::string>{"needle"});
  task.setNameText("again");
  ASSERT_EQ(RunSearch(task, false), 0);
  EXPECT_EQ(ResultNames(task), std::vector<std::string>{"again"});

  // A chain of folders deeper than any walk goes ends the walk with an error.
  {
    // The chain is built relative to open descriptors, so no path grows with the depth and runs
    // into the system's path length limit.
    const int top = open(work.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    int fd = top;
    for (uint64_t level = 0; level < kDirectoryDepthLimit + 2; ++level) {
      ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
      const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      // The parent is closed before the check of the child, so a failed open does not leak it. The
      // top descriptor is spared here and closed after the loop.
      if (fd != top) close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    close(fd);
    close(top);
  }
  task.setNameText("nothing has this name");
  const std::optional<int32_t> deep = RunSearch(task, false);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, ELOOP);

  // A stop ends a running walk at its next item.
  task.setNameText("d");
  // The name "d" matches the folders of the chain, so the number of results shows roughly how far
  // the walk got.
  ASSERT_TRUE(task.startSearch(false));
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
  task.stopSearch();
  EXPECT_FALSE(task.searching());
  std::optional<int32_t> stopped;
  // searching() turns false as soon as the stop is asked for, but the walk itself ends later, so
  // the ticks go on until its code arrives.
  ASSERT_TRUE(TurnSearchUntil([&] { return (stopped = task.timerTick()).has_value(); }));
  EXPECT_TRUE(task.callbackData().mStop.load());
  EXPECT_LT(task.results().size(), kDirectoryDepthLimit);
}

TEST_F(SearchOnVolumes, UnmountingTheSearchedVolumeStopsItAndDropsIt) {
  TempDir dir;
  Ext4Volume gone(dir, "gone", 16ull << 20);
  ASSERT_TRUE(gone.Ready()) << gone.Why();
  for (int i = 0; i < 200; ++i) WriteFileBytes(gone / ("file" + std::to_string(i)), "x");
  VolumeInfoList list = ListOf(sSource->Point());
  if (auto info = VolumeInfo::volumeInfoForPath(gone.Point())) list.add(std::move(info));
  ASSERT_EQ(list.volInfoList().size(), 2u);
  SearchTask task(list);
  task.choosePopupItem(3);
  task.setNameText("file");
  ASSERT_TRUE(task.startSearch(false));
  QCoreApplication::processEvents();
  // The handler is called directly while the volume is still mounted; the real unmount follows
  // only after the walk has ended.
  task.deviceDidUnmount(gone.Point());
  EXPECT_FALSE(task.searching());
  EXPECT_EQ(task.popupIndex(), 0);
  ASSERT_EQ(task.popupTitles().size(), 3u) << "the volume left the popup";
  // Either sign of the end will do, a code from the tick or the walk's own done flag. The wait is
  // needed because a directory still held open would make the unmount fail as busy.
  ASSERT_TRUE(TurnSearchUntil([&] { return task.timerTick().has_value() || task.callbackData().mDone.load(); }));
  EXPECT_TRUE(gone.Unmount()) << "the walk holds nothing on the volume";
  EXPECT_FALSE(task.startSearch(false)) << "no volume chosen";
}

TEST_F(SearchOnVolumes, TheWindowSearchesShowsMatchesAndRevealsOne) {
  const std::string work = *sTarget / ("window" + std::to_string(getpid()));
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  struct Cleanup {
    std::string path;
    ~Cleanup() { RunCommand({"rm", "-rf", path}); }
  } cleanup{work};
  // The byte 0xff is never valid in UTF-8, and the newline and tags would show if the table read
  // names as markup. The space after \xff also ends the hex escape.
  const std::string odd = std::string("zq\xff odd\n<b>x<i>");
  WriteFileBytes(work + "/" + odd, std::string(2000, 'z'));
  ASSERT_EQ(mkdir((work + "/zq folder").c_str(), 0755), 0);

  auto* window = new SearchWindowController(ListOf(sTarget->Point()), [] { return false; }, [] { return true; });
  Ui::SearchWindow& ui = window->ui();
  EXPECT_TRUE(window->resultsHidden());
  // The window is never shown, so plain isVisible() would be false in any case; isVisibleTo() asks
  // whether the table itself is hidden within it.
  EXPECT_FALSE(ui.resultsTableView->isVisibleTo(window));
  EXPECT_FALSE(ui.stopButton->isEnabled());

  struct ButtonCase {
    int disk;
    const char* name;
    const char* size;
    bool enabled;
  };
  // A volume is required plus at least one of name and size: a name with item 0 is not enough, nor
  // is a volume alone.
  const ButtonCase buttons[] = {
      {0, "zq", "", false}, {2, "", "", false}, {2, "zq", "", true}, {2, "", "1", true}};
  for (const ButtonCase& c : buttons) {
    ui.diskPopup->setCurrentIndex(c.disk);
    ui.fileNameText->setText(c.name);
    ui.fileSizeText->setText(c.size);
    EXPECT_EQ(ui.searchButton->isEnabled(), c.enabled) << c.disk << " '" << c.name << "' '" << c.size << "'";
  }
  // The last row left "1" in the size field, and any size criterion would exclude the folder
  // expected below.
  ui.fileSizeText->setText("");
  ui.fileNameText->setText("ZQ");
  ui.searchButton->click();
  EXPECT_FALSE(window->resultsHidden());
  EXPECT_TRUE(ui.stopButton->isEnabled());
  EXPECT_FALSE(ui.diskPopup->isEnabled());
  EXPECT_TRUE(ui.fileNameText->isEnabled());
  ASSERT_TRUE(TurnSearchUntil([&] {
    // The test drives the timer's action itself, so the outcome does not depend on when the
    // window's own timer fires.
    window->searchTimerAction();
    return !window->task().searching();
  }));
  EXPECT_FALSE(ui.stopButton->isEnabled());
  EXPECT_TRUE(ui.diskPopup->isEnabled());
  // item() returns null for a cell that does not exist, so a wrong row count has to end the test
  // here.
  ASSERT_EQ(ui.resultsTableView->rowCount(), 2);
  EXPECT_EQ(ui.resultsCountLabel->text(), "2 items");
  // Sorted by name: the folder, then the odd file shown as plain text with U+FFFD.
  EXPECT_EQ(ui.resultsTableView->item(0, 0)->text(), "zq folder");
  EXPECT_EQ(ui.resultsTableView->item(0, 2)->text(), "--");
  EXPECT_EQ(ui.resultsTableView->item(1, 0)->text(), QString::fromUtf8("zq\xef\xbf\xbd odd\n<b>x<i>"));
  EXPECT_EQ(ui.resultsTableView->item(1, 2)->text(), "2.00 KB");

  QByteArray revealed;
  // The path is taken as bytes because the 0xff in the name would not survive a conversion to
  // QString.
  auto token = NotificationCenter::Default().AddObserver(
      kSearchWindowRevealFileNotificationName, nullptr,
      [&](const Notification& n) { revealed = n.userInfo.value("path").toByteArray(); });
  ui.resultsTableView->selectRow(1);
  // The observer writes to a local variable by reference, so it is removed before that variable
  // goes out of scope.
  NotificationCenter::Default().RemoveObserver(token);
  EXPECT_EQ(revealed.toStdString(), work + "/" + odd) << "the match's own bytes";
  window->close();  // deletes itself
  // Deferred deletes normally wait for an event loop to run; sending them here frees the window
  // before the test ends.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
