// The report window's decisions, driven through tables: the overlay and divider by the number
// of details entries, the text-size limits and their lock while a build runs, which save and
// print commands are enabled, what each closing button means, the browser a row is revealed
// in, the proposed file name, the path a row reveals (never outside its volume), the bounded
// catalog look-up of the main thread, and the row cache's cancel and pause.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "BoundedReportNameSource.h"
#include "ReportRowCache.h"
#include "ReportWindowPresenter.h"
#include "ReportWindowTestSupport.h"

namespace {

// The entry counts sit on both sides of each limit: 0 against 1 for the explanatory text, 9999
// against 10000 for kBackgroundDetailsThreshold. A shift of either limit by one breaks a row of
// the table.
TEST(ReportWindowPresenter, TheEntryCountChoosesTheOverlayTheDividerAndTheCommands) {
  struct Case {
    int64_t entries;
    DetailsOverlay overlay;
    bool atOnce;
    int divider;  // at split height 500, overlay 80; -1: left alone
    bool saveWhole, saveDetails;
  } cases[] = {
      {0, DetailsOverlay::kEmptyText, true, 425, true, false},
      {1, DetailsOverlay::kNone, true, -1, true, true},
      {9999, DetailsOverlay::kNone, true, -1, true, true},
      {10000, DetailsOverlay::kShowDetails, false, 390, false, false},
      {250000, DetailsOverlay::kShowDetails, false, 390, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    ReportWindowPresenter p(ReportType::kRebuild, c.entries);
    EXPECT_EQ(p.Overlay(), c.overlay);
    EXPECT_EQ(p.BuildRowsAtOnce(), c.atOnce);
    // At split height 500 the explanation leaves a strip of 75 (divider 425) and Show Details
    // leaves its own 80 plus 30 (divider 390). With no overlay the optional is empty, which
    // value_or turns into -1.
    EXPECT_EQ(p.DividerForOverlay(500, 80).value_or(-1), c.divider);
    // Save and print must agree for every part. The whole report includes the details, so it is
    // refused until a large report's rows are measured, while an empty report can still be saved
    // whole. The summary never depends on the rows.
    for (ReportCommand command : {ReportCommand::kSave, ReportCommand::kPrint}) {
      EXPECT_EQ(p.CommandEnabled(command, kWholeReportPart), c.saveWhole);
      EXPECT_TRUE(p.CommandEnabled(command, kSummaryPart));
      EXPECT_EQ(p.CommandEnabled(command, kDetailsPart), c.saveDetails);
    }
  }
}

TEST(ReportWindowPresenter, TheDividerKeepsItsLimitsAndAnOverlayWhole) {
  ReportWindowPresenter covered(ReportType::kFileTests, 10000);
  ReportWindowPresenter open(ReportType::kFileTests, 5);
  EXPECT_EQ(ReportWindowPresenter::MinDivider(), 50);
  // Of 600 points, 500 leaves 100 below the divider, the overlay's 80 and 20 more. Without an
  // overlay the limit is 550, which leaves the details 50.
  EXPECT_EQ(covered.MaxDivider(600, 80), 500);
  EXPECT_EQ(open.MaxDivider(600, 80), 550);
  // Only an overlay taller than its pane moves the divider: 60 is too little for 80, so the
  // divider goes to 600 - 80 - 6 = 514, the 6 being the handle. A pane of exactly 80 is enough,
  // and an uncovered list may be squeezed to 10.
  struct Case {
    const ReportWindowPresenter* p;
    int bottom;
    int divider;  // -1: stays
  } cases[] = {{&covered, 60, 600 - 80 - 6}, {&covered, 80, -1}, {&open, 10, -1}};
  for (const Case& c : cases) EXPECT_EQ(c.p->DividerAfterResize(600, c.bottom, 80, 6).value_or(-1), c.divider);
  // The build's progress overlay is held the same way.
  ASSERT_TRUE(covered.StartBuild());
  EXPECT_EQ(covered.DividerAfterResize(600, 20, 70, 6).value_or(-1), 600 - 70 - 6);
}

// Each loop ends on the 0 returned at a limit, so the step counts measure the range itself. The
// second starts from -4, not from 0, hence 46 steps to reach 42.
TEST(ReportWindowPresenter, TextSizeGoesFourStepsDownAndFortyTwoUpAndNotWhileABuildRuns) {
  ReportWindowPresenter p(ReportType::kRebuild, 3);
  int steps = 0;
  while (p.MakeTextSmaller() == -1) ++steps;
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(p.PointSizeOffset(), kMinPointSizeOffset);
  EXPECT_FALSE(p.CommandEnabled(ReportCommand::kTextSmaller));
  steps = 0;
  while (p.MakeTextLarger() == 1) ++steps;
  EXPECT_EQ(steps, 46);
  EXPECT_EQ(p.PointSizeOffset(), kMaxPointSizeOffset);
  EXPECT_FALSE(p.CommandEnabled(ReportCommand::kTextLarger));

  // While rows are measured in the background nothing else renders them.
  ReportWindowPresenter large(ReportType::kRebuild, 20000);
  ASSERT_TRUE(large.StartBuild());
  EXPECT_EQ(large.MakeTextLarger(), 0);
  EXPECT_EQ(large.MakeTextSmaller(), 0);
  EXPECT_FALSE(large.CommandEnabled(ReportCommand::kTextLarger));
  // The end of the build lifts the lock, and the refused calls left the offset at 0, so this step
  // is an ordinary first one.
  large.BuildEnded(false);
  EXPECT_EQ(large.MakeTextLarger(), 1);
}

TEST(ReportWindowPresenter, ABuildThatIsCancelledOffersShowDetailsAgain) {
  ReportWindowPresenter p(ReportType::kRebuild, 10000);
  // Too many entries to measure at once, so no rows count as shown although no build is running
  // yet.
  EXPECT_FALSE(p.RowsShown());
  ASSERT_TRUE(p.StartBuild());
  EXPECT_FALSE(p.StartBuild());  // one build at a time
  EXPECT_EQ(p.Overlay(), DetailsOverlay::kBuildProgress);
  p.BuildEnded(true);
  EXPECT_EQ(p.Overlay(), DetailsOverlay::kShowDetails);
  EXPECT_FALSE(p.RowsShown());
  ASSERT_TRUE(p.StartBuild());
  // RowsMeasured is not called here: a build that ends uncancelled must itself record that the
  // rows are measured, or the list would stay hidden with no overlay over it.
  p.BuildEnded(false);
  EXPECT_EQ(p.Overlay(), DetailsOverlay::kNone);
  EXPECT_TRUE(p.RowsShown());
  EXPECT_TRUE(p.CommandEnabled(ReportCommand::kSave, kDetailsPart));
}

TEST(ReportWindowPresenter, ButtonsTitlesAndTheRevealBrowserFollowTheReportType) {
  struct Case {
    ReportType type;
    const char* preview;
    int32_t browser;
    bool actionKeepsWindow;
  } cases[] = {
      {ReportType::kRebuild, "Preview", 1, true},
      {ReportType::kWrapperRepair, "Preview", 1, false},
      {ReportType::kFileTests, "Examine", 0, false},
  };
  for (const Case& c : cases) {
    ReportWindowPresenter p(c.type, 1);
    EXPECT_EQ(p.PreviewButtonTitle(), c.preview);
    EXPECT_EQ(p.BrowserID(), c.browser);
    const ReportClosing action = p.ActionPressed();
    EXPECT_EQ(action.closedBy, 1);
    EXPECT_EQ(action.keepWindow, c.actionKeepsWindow);
    // Cancel is pressed on the presenter that already took the action, so ClosedBy must give the
    // later choice. Even a rebuild, whose action keeps the window, lets it go on cancel.
    const ReportClosing cancel = p.CancelPressed();
    EXPECT_EQ(cancel.closedBy, -128);
    EXPECT_FALSE(cancel.keepWindow);
    EXPECT_EQ(p.ClosedBy(), -128);
  }
  ReportWindowPresenter p(ReportType::kRebuild, 1);
  EXPECT_TRUE(p.CommandEnabled(ReportCommand::kAppendSystemInfo));
  p.SystemInfoAppended();
  EXPECT_FALSE(p.CommandEnabled(ReportCommand::kAppendSystemInfo));
  // A null disk name falls back to the program's name, so the proposal never starts with a bare
  // space.
  EXPECT_EQ(ReportWindowPresenter::ProposedSaveName(QString()), "Brindlewick Report");
  EXPECT_EQ(ReportWindowPresenter::ProposedSaveName("Macintosh HD"), "Macintosh HD Report");
}

TEST(ReportWindowPresenter, RowHeightsAreTheTextPlusTenOrTheDefault) {
  EXPECT_EQ(ReportRowHeight(0, 300), 17);
  EXPECT_EQ(ReportRowHeight(40.7, 0), 17);
  // 40.7 + 10 is 50.7 and gives 50: the fraction is cut off, not rounded.
  EXPECT_EQ(ReportRowHeight(40.7, 300), 50);
}

// The figures fit 4 points added to the text and 15 kept free of the room. For text 596 and room
// 215, the need is 596 + 4 - 100 = 500 and the usable room 200. As 500 is not below half of that,
// the window takes all 200 and the divider drops 500 - 100 = 400. With details of only 300 the
// drop stops at 200, so that 100 remain. Without usable room the divider stays too.
TEST(ReportWindowPresenter, TheSummaryGrowsIntoTheRoomBelowTheWindowThenIntoTheDetails) {
  struct Case {
    const char* what;
    double text;
    int visible, room, details;
    int grow, drop;
  } cases[] = {
      {"all shown", 96, 100, 400, 300, 0, 0},
      {"little needed: the window grows by it", 196, 100, 415, 300, 100, 0},
      {"much needed: the whole room, then the divider", 596, 100, 215, 600, 200, 400},
      {"the details keep 100", 996, 100, 215, 300, 200, 200},
      {"no room: nothing moves", 596, 100, 15, 300, 0, 0},
      {"a window past the screen's edge does not shrink", 596, 100, -40, 300, 0, 0},
  };
  for (const Case& c : cases) {
    const SummaryGrowth g = GrowSummary(c.text, c.visible, c.room, c.details);
    EXPECT_EQ(g.windowGrowth, c.grow) << c.what;
    EXPECT_EQ(g.dividerDrop, c.drop) << c.what;
  }
}

TEST(ReportRevealPath, PathsStayOnTheirVolume) {
  QTemporaryDir volume;
  QTemporaryDir elsewhere;
  const QString mount = volume.path();
  // Only the folder is made; notes.txt never exists. A path is therefore judged by the part that
  // does exist, and a missing item is no reason to refuse it.
  QDir().mkpath(mount + "/Docs");
  QFile::link(elsewhere.path(), mount + "/Docs/away");  // a link on the volume to outside it
  // The expected path keeps the link's own spelling: links are resolved to test where the path
  // lands, not to rewrite what is returned.
  QFile::link(mount + "/Docs", mount + "/inside");      // and one that stays
  struct Case {
    const char* what;
    QString name, location;
    QString path;  // empty: none
  } cases[] = {
      {"a file in a folder", "notes.txt", "Disk/Docs", mount + "/Docs/notes.txt"},
      {"a file at the top", "notes.txt", "Disk", mount + "/notes.txt"},
      {"a link that stays on the volume", "notes.txt", "Disk/inside", mount + "/inside/notes.txt"},
      {"a name that climbs", "..", "Disk/Docs", ""},
      {"a name holding a slash", "../../etc/passwd", "Disk/Docs", ""},
      {"a name that is a path", "a/b", "Disk", ""},
      {"a folder that climbs", "passwd", "Disk/../../etc", ""},
      {"a dot folder", "x", "Disk/./Docs", ""},
      {"another volume's name", "notes.txt", "Disk2/Docs", ""},
      {"a location off the volume", "notes.txt", "Other/Docs", ""},
      {"a link that leaves the volume", "notes.txt", "Disk/Docs/away", ""},
      {"no name", "", "Disk/Docs", ""},
      {"no location", "notes.txt", "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<QString> path = ReportRevealPath(c.name, c.location, "Disk", mount);
    EXPECT_EQ(path.value_or(QString()), c.path) << c.what;
  }
  // A mount point that is not absolute gives no path, and one with a trailing slash must not lead
  // to a doubled slash in the result.
  EXPECT_FALSE(ReportRevealPath("notes.txt", "Disk", "Disk", "relative/mount"));
  EXPECT_EQ(ReportRevealPath("notes.txt", "Disk", "Disk", mount + "/").value_or(QString()), mount + "/notes.txt");
}

// A catalog that answers only when the test lets it.
class HeldCatalog : public ReportNameSource {
 public:
  bool NodeWithPath(uint32_t cnid, ReportCatalogNode* node) override { return Node(cnid, node); }
  bool Node(uint32_t cnid, ReportCatalogNode* node) override {
    std::unique_lock<std::mutex> hold(mLock);
    // Counted before the wait, so a look-up that is still held already shows in Asked.
    ++mAsked;
    mChanged.notify_all();
    // Only 99 is held; other numbers are answered at once. The wait gives up mLock, which lets
    // Asked and Release run on the test's thread meanwhile.
    mChanged.wait(hold, [&] { return mReleased || cnid != 99; });
    node->name = QStringLiteral("item %1").arg(cnid);
    node->parentID = 2;
    return true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mLock);
    // Stays set, so a later look-up of 99 would no longer wait.
    mReleased = true;
    mChanged.notify_all();
  }
  int Asked() {
    std::lock_guard<std::mutex> hold(mLock);
    return mAsked;
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  bool mReleased = false;
  int mAsked = 0;
};

TEST(BoundedReportNameSource, ALookUpWithoutAnswerGivesNoNameAndTheLinkIsNotAskedTwice) {
  auto catalog = std::make_shared<HeldCatalog>();
  BoundedReportNameSource names(catalog, std::chrono::milliseconds(50));
  ReportCatalogNode node;
  ASSERT_TRUE(names.Node(20, &node));
  EXPECT_EQ(node.name, "item 20");
  // The catalog cannot answer before Release, so the call can only come back through the bound of
  // 50 ms.
  EXPECT_FALSE(names.NodeWithPath(99, &node));  // held: past the bound
  // While that look-up still runs, the next one is not sent.
  EXPECT_FALSE(names.Node(21, &node));
  // 20 and 99 reached the catalog; 21 was turned away before it, or the count would be 3.
  EXPECT_EQ(catalog->Asked(), 2);
  catalog->Release();
  // Once it has ended, look-ups go through again.
  bool answered = false;
  // The held look-up ends on its own time after Release, so the test tries again until one gets
  // through, with up to 2000 pauses of 5 ms, about 10 seconds, before it fails.
  for (int i = 0; i < 2000 && !answered; ++i) {
    answered = names.Node(22, &node);
    if (!answered) usleep(5000);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(node.name, "item 22");
}

TEST(ReportRowCache, EveryEntryIsMeasuredInKeyOrderAndACancelStopsAfterTheRow) {
  rwtest::ReportFixture fixture(30);
  int rendered = 0;
  ReportRowRenderer render = [&](const ReportEntryRef& ref) {
    ++rendered;
    auto text = std::make_unique<QTextDocument>();
    // Odd numbers get two lines and even ones an empty document, so both the measured height and
    // the default of 17 appear. The fixture counts from 100, which makes the odd rows the tall
    // ones.
    if (ref.cnid % 2) text->setPlainText(QStringLiteral("line\nline"));
    return text;
  };
  ReportRowCacheControl control;
  std::vector<ReportCacheRow> rows;
  EXPECT_EQ(BuildReportRowCache(&fixture.index, render, 300, &control, &rows), RowCacheResult::kComplete);
  ASSERT_EQ(rows.size(), 30u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ref.cnid, 100 + i);
    if (i % 2) EXPECT_GT(rows[i].height, 17);
    else EXPECT_EQ(rows[i].height, 17);
  }
  // Cancelled during the fifth row: the rows after it stay unmeasured.
  rendered = 0;
  // The same control and rows are used again, so the build has to start them afresh: row 5 had a
  // height from the first build and must read 0, and the counter must stand at 5 rather than go on
  // from 30.
  EXPECT_EQ(BuildReportRowCache(&fixture.index, render, 300, &control, &rows,
                                [&](int64_t measured) { if (measured == 5) control.cancel.store(true); }),
            RowCacheResult::kCancelled);
  EXPECT_EQ(rendered, 5);
  EXPECT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[5].height, 0);
  EXPECT_EQ(control.measured.load(), 5);
  // A paused build measures nothing until it is let go.
  ReportRowCacheControl paused;
  // Set before the thread starts, so that no row can be measured ahead of the pause.
  paused.pause.store(true);
  std::vector<ReportCacheRow> pausedRows;
  std::thread build([&] {
    // A renderer may return no document; the row still counts as measured, as the final 30 shows.
    BuildReportRowCache(&fixture.index, [](const ReportEntryRef&) { return std::unique_ptr<QTextDocument>(); },
                        300, &paused, &pausedRows);
  });
  for (int i = 0; i < 20; ++i) usleep(1000);
  EXPECT_EQ(paused.measured.load(), 0);
  paused.pause.store(false);
  // The thread works on locals of this test by reference, so it must be joined before they go. The
  // counter is read after that, when it is final.
  build.join();
  EXPECT_EQ(paused.measured.load(), 30);
}

}  // namespace
