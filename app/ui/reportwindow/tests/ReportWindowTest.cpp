// The report window's widgets under the offscreen platform, on real report logs: the details
// by the number of entries (the explanation, the rows measured at once, Show Details), the
// background build with its cancel, the text size, the reveal notification as a recorder on a
// private session bus receives it, the closing choices and the proposed file name.
#include <gtest/gtest.h>

#include <QAction>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>
#include <QListView>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextBrowser>
#include <QtDBus/QDBusConnection>
#include <filesystem>
#include <signal.h>
#include <sys/wait.h>

#include "ReportWindow.h"
#include "ReportWindowTestSupport.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "common/DistributedNotifications.h"
#include "common/NotificationCenter.h"
#include "common/ProcessUtils.h"

namespace {

// The large logs are made once for the program.
rwtest::ReportFixture& Log(int entries) {
  // Tests share these logs, so none may change them. References handed out stay valid as other
  // sizes are added, because each fixture is held by its own pointer until the program ends.
  static std::map<int, std::unique_ptr<rwtest::ReportFixture>> logs;
  std::unique_ptr<rwtest::ReportFixture>& log = logs[entries];
  if (!log) log = std::make_unique<rwtest::ReportFixture>(entries);
  return *log;
}

std::unique_ptr<QTextDocument> Summary(const char* text) {
  auto summary = std::make_unique<QTextDocument>();
  // The text goes in as HTML without escaping, which lets a caller pass line breaks as tags. The
  // size is set outright so that the text size test has a point size to compare. Callers pass the
  // document as a temporary that dies with the statement, so the window cannot go on using it.
  summary->setHtml(QStringLiteral("<p style=\"font-size:12pt\">%1</p>").arg(text));
  return summary;
}

bool SaveEnabled(ReportWindow& window, const QString& text) {
  // Looks through the first menu only and compares the whole title, ellipsis included. A missing
  // item is reported as a failure, so that it cannot pass for a disabled one.
  for (QAction* action : window.menuBar()->actions()[0]->menu()->actions())
    if (action->text() == text) return action->isEnabled();
  ADD_FAILURE() << "no menu item " << text.toStdString();
  return false;
}

TEST(ReportWindow, TheNumberOfEntriesDecidesWhatCoversTheDetails) {
  struct Case {
    int entries;
    bool emptyText, showDetails;
    int rows;
    bool saveDetails, saveWhole;
  } cases[] = {
      {0, true, false, 0, false, true},
      {9999, false, false, 9999, true, true},
      {10000, false, true, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    rwtest::ReportFixture& log = Log(c.entries);
    ReportWindow window(ReportType::kFileTests, &log.log, &log.index, "Disk");
    // The summary and the explanation are given before Open in every case, yet the explanation may
    // appear only for the log with no entries.
    window.SetSummary(*Summary("Summary of the test"));
    window.SetEmptyDetails(Qt::lightGray, "No problems were found.");
    window.Open();
    window.show();
    // Lets the layout settle, since the splitter sizes and the width of the rows are read below.
    QCoreApplication::processEvents();
    rwtest::KeepPicture(&window, QStringLiteral("entries-%1").arg(c.entries));
    // There may be no explanation view at all, so the pointer is tested before its visibility.
    EXPECT_EQ(window.EmptyDetailsView() && window.EmptyDetailsView()->isVisible(), c.emptyText);
    EXPECT_EQ(window.ShowDetailsOverlay()->isVisible(), c.showDetails);
    EXPECT_EQ(window.DetailsView()->model()->rowCount(), c.rows);
    EXPECT_EQ(SaveEnabled(window, "Save Details as PDF…"), c.saveDetails);
    EXPECT_EQ(SaveEnabled(window, "Save Report as PDF…"), c.saveWhole);
    EXPECT_EQ(window.PreviewButton()->text(), "Examine");
    const int height = window.Splitter()->height();
    if (c.emptyText) {
      // The explanation gets a fixed strip of 75, whatever the height of the window.
      EXPECT_EQ(window.Splitter()->sizes()[0], height - 75);
      EXPECT_EQ(window.EmptyDetailsView()->toPlainText(), "No problems were found.");
    }
    if (c.showDetails) {
      // The overlay's preferred height and 30 more, the same rule as the presenter's 500 - 80 - 30
      // = 390.
      EXPECT_EQ(window.Splitter()->sizes()[0], height - window.ShowDetailsOverlay()->sizeHint().height() - 30);
    }
    if (c.rows) {
      // Measured at the width shown: one line of text per row.
      auto text = window.RenderRow(0);
      // A document has a margin of its own by default, which would add to its height. Without it,
      // and wrapped at the viewport's width, the text must come to the cached height less 10.
      text->setDocumentMargin(0);
      text->setTextWidth(window.DetailsView()->viewport()->width());
      EXPECT_EQ(window.CachedRowHeight(0), int(text->size().height() + 10));
      // The last row is rendered too, which shows that the far end of the log can be reached and
      // not only the rows in view.
      EXPECT_TRUE(window.RenderRow(c.rows - 1)->toPlainText().contains("notes.txt"));
    }
  }
}

TEST(ReportWindow, ACancelledBuildBringsShowDetailsBackAndANewOneBuildsTheRows) {
  rwtest::ReportFixture& log = Log(10000);
  ReportWindow window(ReportType::kRebuild, &log.log, &log.index, "Disk");
  window.Open();
  window.show();
  QSignalSpy ended(&window, &ReportWindow::BuildEnded);
  std::vector<QString> posted;
  // With an empty name the observer hears the window's notifications whatever they are called, so
  // the list compared at the end also shows that nothing else was posted.
  const NotificationCenter::Token token = NotificationCenter::Default().AddObserver(
      QString(), &window, [&](const Notification& n) { posted.push_back(n.name); });

  // This pause must not be remembered: it is never lifted, and yet the second build below runs to
  // its end.
  window.PauseBuild(true);  // nothing yet: no build runs
  window.ShowDetails();
  EXPECT_TRUE(window.ProgressOverlay()->isVisible());
  EXPECT_FALSE(window.ShowDetailsOverlay()->isVisible());
  EXPECT_EQ(window.ProgressBar()->maximum(), 10000);
  EXPECT_FALSE(window.Presenter().TextSizeEnabled());
  window.MakeTextLarger();  // refused while the build runs
  EXPECT_EQ(window.Presenter().PointSizeOffset(), 0);
  rwtest::KeepPicture(&window, "building");
  // Only asks for the end. The build stops on its own and reports through BuildEnded, so the
  // overlays are checked after that signal has come.
  window.CancelShowDetails();
  // Each wait returns at the signal or after 10 seconds, so the loop costs a quick build nothing
  // and gives a slow one more than eight minutes.
  for (int i = 0; i < 50 && ended.empty(); ++i) ended.wait(10000);
  ASSERT_EQ(ended.size(), 1);
  // The signal's argument says whether the build was cancelled.
  EXPECT_TRUE(ended.at(0).at(0).toBool());
  EXPECT_TRUE(window.ShowDetailsOverlay()->isVisible());
  EXPECT_FALSE(window.ProgressOverlay()->isVisible());
  // The rows measured before the cancel are dropped, so a new build begins from nothing and the
  // list never shows half a report.
  EXPECT_EQ(window.CacheRowCount(), 0);
  EXPECT_EQ(window.DetailsView()->model()->rowCount(), 0);

  window.ShowDetails();
  // Measuring 10000 rows takes minutes in the sanitizer build on a busy machine.
  for (int i = 0; i < 50 && ended.size() < 2; ++i) ended.wait(10000);
  ASSERT_EQ(ended.size(), 2);
  EXPECT_FALSE(ended.at(1).at(0).toBool());
  EXPECT_EQ(window.DetailsOverlayView(), nullptr);
  EXPECT_EQ(window.DetailsView()->model()->rowCount(), 10000);
  EXPECT_GT(window.CachedRowHeight(9999), 17);
  EXPECT_TRUE(window.DetailsView()->alternatingRowColors());
  rwtest::KeepPicture(&window, "built");
  // The observer writes to posted by reference, so it is removed while that list still exists.
  NotificationCenter::Default().RemoveObserver(token);
  EXPECT_EQ(posted, (std::vector<QString>{"ReportBuildCacheCanceledNotification",
                                          "ReportBuildCacheFinishedNotification"}));
}

TEST(ReportWindow, TextSizeChangesTheTextsAndTheRowsWithinItsLimits) {
  rwtest::ReportFixture log(3);
  ReportWindow window(ReportType::kWrapperRepair, &log.log, &log.index, "Disk");
  window.SetSummary(*Summary("Summary"));
  window.Open();
  window.show();
  QCoreApplication::processEvents();
  // Height and font are noted at offset 0, as the base for the comparisons after the steps.
  const int normalRow = window.CachedRowHeight(0);
  const double normalFont = window.SummaryView()->document()->begin().charFormat().fontPointSize();
  // Ten presses, of which four count; the others are refused at -4. The 60 that follow go from
  // there to 42 in 46 steps and are then refused as well.
  for (int i = 0; i < 10; ++i) window.MakeTextSmaller();
  EXPECT_EQ(window.Presenter().PointSizeOffset(), -4);
  EXPECT_LT(window.CachedRowHeight(0), normalRow);
  for (int i = 0; i < 60; ++i) window.MakeTextLarger();
  EXPECT_EQ(window.Presenter().PointSizeOffset(), 42);
  EXPECT_GT(window.CachedRowHeight(0), normalRow);
  QTextCursor cursor(window.SummaryView()->document());
  // A cursor reports the format of the character before it, so one step forward reads the first
  // letter of the summary.
  cursor.movePosition(QTextCursor::NextCharacter);
  // The offset is added to the original size. Presses refused at a limit leave no trace, and going
  // down first and then up loses nothing.
  EXPECT_DOUBLE_EQ(cursor.charFormat().fontPointSize(), normalFont + 42);
  rwtest::KeepPicture(&window, "text-largest");

  // The system information is appended once, after an empty line, in the text size shown.
  QTextDocument info;
  QTextCursor infoCursor(&info);
  QTextCharFormat sized;
  // The information arrives at its normal size of 10 while the window stands at +42. It has to be
  // enlarged when it is appended, which gives the 52 checked at the end.
  sized.setFontPointSize(10);
  infoCursor.insertText("Memory: 16 GB", sized);
  window.SetSystemInfo(info);
  window.AppendSystemInfo();
  // The second call must do nothing, or the text would stand there twice.
  window.AppendSystemInfo();
  const QString shown = window.SummaryView()->toPlainText();
  EXPECT_TRUE(shown.endsWith("Summary\n\nMemory: 16 GB")) << shown.toStdString();
  EXPECT_EQ(shown.count("Memory"), 1);
  EXPECT_FALSE(window.Presenter().CommandEnabled(ReportCommand::kAppendSystemInfo));
  QTextCursor last(window.SummaryView()->document());
  last.movePosition(QTextCursor::End);
  EXPECT_DOUBLE_EQ(last.charFormat().fontPointSize(), 52);
}

TEST(ReportWindow, ALongSummaryGrowsTheWindowWithinTheScreen) {
  rwtest::ReportFixture log(3);
  ReportWindow window(ReportType::kRebuild, &log.log, &log.index, "Disk");
  QString lines;
  for (int i = 0; i < 40; ++i) lines += QStringLiteral("Line %1<br>").arg(i);
  // The byte array behind this pointer lives until the end of the statement, which is long enough
  // for Summary to copy the text.
  window.SetSummary(*Summary(lines.toUtf8().constData()));
  window.Open();
  // Too low for 40 lines, and at the top of the screen, so the summary needs more height and there
  // is room below for it.
  window.resize(640, 360);
  window.move(0, 0);
  window.show();
  QCoreApplication::processEvents();
  // Scrolled down first, so that the 0 checked at the end shows a real return to the top.
  window.SummaryView()->verticalScrollBar()->setValue(50);
  const int before = window.height();
  const int screenBottom = window.screen()->availableGeometry().bottom();
  window.MaximizeSummaryDisplay();
  QCoreApplication::processEvents();
  rwtest::KeepPicture(&window, "summary-grown");
  EXPECT_GT(window.height(), before);
  // Measured with the window's frame, since a frame past the usable edge would also put part of
  // the window off the screen.
  EXPECT_LE(window.frameGeometry().bottom(), screenBottom);
  EXPECT_EQ(window.SummaryView()->verticalScrollBar()->value(), 0);
}

TEST(ReportWindow, TheButtonsCloseWithTheUsersChoice) {
  struct Case {
    ReportType type;
    bool action;
    int closedBy;
    bool stillExists;  // the rebuild goes on with its window
  } cases[] = {
      {ReportType::kRebuild, true, 1, true},
      {ReportType::kRebuild, false, -128, false},
      {ReportType::kFileTests, true, 1, false},
  };
  rwtest::ReportFixture log(2);
  for (const Case& c : cases) {
    ReportWindow window(c.type, &log.log, &log.index, "Disk");
    window.Open();
    window.show();
    int16_t seen = 0;
    // The choice is read inside the notification, so it must be set before the window announces
    // that it closes. An observer that asked too early would see 0.
    const NotificationCenter::Token token = NotificationCenter::Default().AddObserver(
        "ReportWindowClosingNotification", &window,
        [&](const Notification& n) { seen = static_cast<const ReportWindow*>(n.object)->ClosedBy(); });
    (c.action ? window.ActionButton() : window.CancelButton())->click();
    NotificationCenter::Default().RemoveObserver(token);
    EXPECT_EQ(seen, c.closedBy);
    // The choice can still be read after the close. Clicking either button hides the window, also
    // for the rebuild that keeps it.
    EXPECT_EQ(window.ClosedBy(), c.closedBy);
    EXPECT_FALSE(window.isVisible());
  }
  // The glossary's button opens its dock and follows it when it closes.
  ReportWindow window(ReportType::kRebuild, &log.log, &log.index, "Disk");
  // Without a glossary there is nothing to open, so the button stays disabled until SetGlossary.
  EXPECT_FALSE(window.GlossaryButton()->isEnabled());
  window.SetGlossary(*Summary("Term: meaning"));
  window.Open();
  window.show();
  ASSERT_TRUE(window.GlossaryButton()->isEnabled());
  window.GlossaryButton()->click();
  EXPECT_TRUE(window.GlossaryDock()->isVisible());
  // Closed through the dock itself and not the button, whose checked state must follow, or the
  // next click would try to close what is already closed.
  window.GlossaryDock()->close();
  EXPECT_FALSE(window.GlossaryButton()->isChecked());
  // The preview button asks the operation to start and stop the preview.
  QSignalSpy preview(&window, &ReportWindow::PreviewToggled);
  window.PreviewButton()->click();
  window.PreviewButton()->click();
  ASSERT_EQ(preview.size(), 2);
  EXPECT_TRUE(preview.at(0).at(0).toBool());
  EXPECT_FALSE(preview.at(1).at(0).toBool());
}

// Answers the save panel once it shows: notes the name it proposes, then saves at path (or
// cancels when path is empty).
class SavePanelAnswer : public QObject {
 public:
  explicit SavePanelAnswer(QString path) : mPath(std::move(path)) {
    mTimer.setInterval(10);
    // SaveReport does not return until its panel is answered, so the answer comes from a timer
    // that runs inside the panel's own event loop. The object must therefore exist before
    // SaveReport is called.
    QObject::connect(&mTimer, &QTimer::timeout, this, [this] {
      auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // No panel yet: the timer stays on and looks again 10 ms later.
      if (!panel) return;
      // Stopped before answering, so that one panel gets one answer.
      mTimer.stop();
      mTitle = panel->windowTitle();
      const QStringList selected = panel->selectedFiles();
      mProposed = selected.isEmpty() ? QString() : QFileInfo(selected.front()).fileName();
      if (mPath.isEmpty()) {
        panel->reject();
      } else {
        panel->selectFile(mPath);
        // QFileDialog makes accept protected, while QDialog has it public; the call through the
        // base still runs the dialog's own version.
        static_cast<QDialog*>(panel)->accept();
      }
    });
    mTimer.start();
  }
  QString mPath, mTitle, mProposed;
  QTimer mTimer;
};

TEST(ReportWindow, SavingProposesTheDiskNameOrBrindlewickReport) {
  rwtest::ReportFixture log(2);
  QTemporaryDir folder;
  struct Case {
    QString disk;
    QString savedAt;  // empty: the panel is cancelled
    QString proposed;
  } cases[] = {
      {QString(), folder.path() + "/first.pdf", "Brindlewick Report"},
      {"Disk", QString(), "Disk Report"},
  };
  for (const Case& c : cases) {
    ReportWindow window(ReportType::kFileTests, &log.log, &log.index, c.disk);
    window.SetSummary(*Summary("Summary"));
    window.Open();
    window.show();
    SavePanelAnswer answer(c.savedAt);
    EXPECT_EQ(window.SaveReport(kWholeReportPart), !c.savedAt.isEmpty());
    EXPECT_EQ(answer.mTitle, "Save Report File");
    // Only the beginning is compared, which leaves room for a file extension after the name.
    EXPECT_TRUE(answer.mProposed.startsWith(c.proposed)) << answer.mProposed.toStdString();
    // A cancelled panel must not mark the report as saved.
    EXPECT_EQ(window.ReportSaved(), !c.savedAt.isEmpty());
    if (!c.savedAt.isEmpty()) {
      EXPECT_GT(QFileInfo(c.savedAt).size(), 0);
    }
  }
  // No details: saving them alone is refused before any panel.
  rwtest::ReportFixture empty(0);
  ReportWindow window(ReportType::kFileTests, &empty.log, &empty.index, "Disk");
  window.Open();
  // Nothing stands ready to answer a panel here, so if one opened the test would hang rather than
  // fail.
  EXPECT_FALSE(window.SaveReport(kDetailsPart));
}

// A copy of sleep in a bundle with the given signature: a running browser, ended with the object.
class RunningBrowser {
 public:
  RunningBrowser(const QString& folder, const char* signature) {
    const std::string bundle = folder.toStdString() + "/Browser.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    QFile info(QString::fromStdString(bundle + "/Contents/Info.plist"));
    if (info.open(QIODevice::WriteOnly))
      info.write(QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>CFBundleSignature</key><string>") + signature +
                 "</string><key>CFBundlePackageType</key><string>APPL</string></dict></plist>\n");
    // Closed before the program starts, so that the whole property list is on disk when the
    // signature is looked up.
    info.close();
    const std::string program = bundle + "/Contents/MacOS/Browser";
    // The reveal test starts a second browser in the same folder after ending the first, so the
    // program may already be there; without the overwrite option the copy would throw.
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    mPid = fork();
    if (mPid == 0) {
      execl(program.c_str(), program.c_str(), "60", nullptr);
      // Reached only if the program could not be started. The child leaves at once, without
      // running the exit handlers and destructors it inherited from the test.
      _exit(127);
    }
    // The new process takes a moment to become visible under its signature, so the constructor
    // polls for up to 5 seconds. A window that looked sooner would find no browser and post
    // nothing.
    for (int i = 0; i < 500 && !ProcessUtils::IsAppRunning(FourCharCode("BKt7")); ++i) usleep(10000);
  }
  ~RunningBrowser() {
    // A failed fork leaves -1, and kill with -1 would signal every process the user may reach.
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      // Waits until the process is really gone, so that the next case finds no browser and its
      // program file can be written again.
      waitpid(mPid, nullptr, 0);
    }
  }

 private:
  pid_t mPid = -1;
};

TEST(ReportWindow, SelectingARowRevealsItsItemInTheRunningBrowser) {
  // The bus has to be there before the first use of sessionBus, which connects to it; where none
  // can be started the test is skipped.
  if (guitest::EnsureSessionBus().empty()) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": dbus-daemon";
  std::vector<ReceivedNotification> heard;
  bool marked = false;
  BusReceiver recorder;
  ASSERT_TRUE(recorder.Listen(QDBusConnection::sessionBus(), [&](const ReceivedNotification& n) {
    if (n.name == "ZPRevealItemNotification") heard.push_back(n);
    if (n.name == "ReportWindowTestMark") marked = true;
  }));
  QTemporaryDir volume;
  QTemporaryDir programs;
  struct Case {
    ReportType type;
    const char* name;
    const char* location;
    bool browserRuns;
    int browserID;  // -1: nothing posted
    QString path;
  } cases[] = {
      {ReportType::kFileTests, "notes.txt", "Disk/Docs", true, 0, volume.path() + "/Docs/notes.txt"},
      {ReportType::kWrapperRepair, "notes.txt", "Disk/Docs", true, 1, volume.path() + "/Docs/notes.txt"},
      {ReportType::kFileTests, "notes.txt", "Disk/Docs", false, -1, {}},
      {ReportType::kFileTests, "../../../etc/passwd", "Disk/Docs", true, -1, {}},
      {ReportType::kFileTests, "passwd", "Disk/../../etc", true, -1, {}},
  };
  std::unique_ptr<RunningBrowser> browser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.browserRuns && !browser) browser = std::make_unique<RunningBrowser>(programs.path(), "BKt7");
    // The browser is kept from case to case, ended for the one that needs none and started again
    // for the next. The last two cases thus fail to reveal because of their paths, not for lack of
    // a browser.
    if (!c.browserRuns) browser.reset();
    rwtest::ReportFixture log(2, c.name, c.location);
    ReportWindow window(c.type, &log.log, &log.index, "Disk");
    window.SetBrowserSignature(FourCharCode("BKt7"));
    window.SetBSDDiskName("loop7");
    // Ties the disk name given to the window to the mount point: "Disk/Docs" becomes the volume's
    // folder and "/Docs". The name "Disk" must match the first part of the location, or there
    // would be no path.
    window.SetVolumeResolver([&](const QString& bsd) -> std::optional<RevealVolume> {
      if (bsd != "loop7") return std::nullopt;
      return RevealVolume{"Disk", volume.path()};
    });
    window.Open();
    window.show();
    // Only what the selection itself causes may count.
    heard.clear();
    window.DetailsView()->setCurrentIndex(window.DetailsView()->model()->index(1, 0));
    // Signals from one connection arrive in order: once the mark posted after the selection
    // is back, so is any reveal.
    marked = false;
    PostDistributedNotification("ReportWindowTestMark", QString(), {});
    // The bound is on rounds and not on time, as each round returns as soon as no events are left.
    // Without the mark the test fails here, so an empty list below cannot be mere delay.
    for (int i = 0; i < 60000 && !marked; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(marked);
    if (c.browserID < 0) {
      // Either no browser runs or the path would leave the volume; in both cases the window must
      // stay silent instead of posting a partial notification.
      EXPECT_TRUE(heard.empty());
      continue;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].userInfo.value("ZPRevealItemPathKey").toString(), c.path);
    EXPECT_EQ(heard[0].userInfo.value("ZPBrowserIDKey").toInt(), c.browserID);
  }
}

}  // namespace
