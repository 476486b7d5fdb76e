// The copy log window and the copy window under the offscreen platform: their cells, texts and
// figures, the Stop button reaching a real copy, and a whole copy job driving both.
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "CopyTexts.h"
#include "FileCopyTaskWindowsHost.h"
#include "FileCopyWindowController.h"
#include "LogWindowController.h"
#include "StackedThread.h"
#include "TempDir.h"
#include "UiTestApplication.h"
#include "common/NotificationCenter.h"
#include "host/CopyEngine.h"

using namespace bwtest;

namespace {

// Drives the copy log and the copy window step by step: first the log's cell texts without a
// window, then each window by direct calls, and last a real FileCopyTask on its own thread that
// reports through FileCopyTaskWindowsHost. Counts and progress go into FileCopyWindowController
// and failures into LogWindowController, while a click on Stop travels the other way, through the
// window's stop flag into the task's feedback. SetUp has to run first because widgets cannot exist
// without an application object. Copied files are real and lie in temporary folders, so errors and
// results come from the file system.
class CopyWindows : public ::testing::Test {
 protected:
  void SetUp() override { uitest::EnsureApplication(); }
};

using Column = LogWindowPresenter::Column;

}  // namespace

TEST_F(CopyWindows, LogCellsShowCodesFilesAndIconsByType) {
  LogWindowPresenter log;
  log.addMessage(LogMessage::WithType(kLogMessageError, FilePath("/Volumes/T/a"), std::string("broke"), -39));
  // The trailing 0 is the entry's time and leaves the date cell empty. The first entry omits that
  // argument and does get a date.
  log.addMessage(LogMessage::WithType(kLogMessageWarning, std::nullopt, std::nullopt, std::nullopt, 0));
  // The byte 0xFF cannot occur in UTF-8, so the file cell shows U+FFFD in its place.
  log.addMessage(LogMessage::WithType(kLogMessageError, FilePath(std::string("/v/bad\xff")), std::string("x"), 5));
  struct Case {
    int row;
    Column column;
    QString text;
  };
  const Case cases[] = {
      {0, Column::kCode, "-39"}, {0, Column::kFile, "/Volumes/T/a"}, {0, Column::kMessage, "broke"},
      {1, Column::kCode, ""},    {1, Column::kFile, ""},             {1, Column::kMessage, ""},
      {1, Column::kDateTime, ""}, {2, Column::kFile, QString("/v/bad") + QChar(0xFFFD)},
      {3, Column::kCode, ""},  // past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(log.cellText(c.row, c.column), c.text);
  }
  EXPECT_FALSE(log.cellText(0, Column::kDateTime).isEmpty());
  struct IconCase {
    int32_t type;
    LogIcon icon;
  };
  // Types 1 to 3 have icons; 0 and 4 lie just outside that range and must give none.
  for (const IconCase c : {IconCase{1, LogIcon::kNote}, IconCase{2, LogIcon::kWarning}, IconCase{3, LogIcon::kStop},
                           IconCase{4, LogIcon::kNone}, IconCase{0, LogIcon::kNone}})
    EXPECT_EQ(LogWindowPresenter::iconFor(c.type), c.icon) << c.type;
  // The entry keeps the name's own bytes for the log file and the reveal.
  EXPECT_EQ(log.fileToReveal(2)->string().value_or(""), "/v/bad\xff");
}

TEST_F(CopyWindows, TheLogWindowStartsWithANoteAndRevealsOnlyEntriesWithAFile) {
  LogWindowController window;
  ASSERT_EQ(window.logTableView()->rowCount(), 1);
  EXPECT_EQ(window.presenter().messages()[0].messageType, kLogMessageNote);
  // Columns 2, 3 and 4 hold the code, the file and the message, so the opening note fills only the
  // last of them.
  EXPECT_EQ(window.logTableView()->item(0, 2)->text(), "");
  EXPECT_EQ(window.logTableView()->item(0, 3)->text(), "");
  EXPECT_EQ(window.logTableView()->item(0, 4)->text(), CopyTexts::kLogWindowNote);
  window.addMessage(LogMessage::WithType(kLogMessageError, FilePath("/Volumes/T/lost"), std::string("gone"), 5));
  ASSERT_EQ(window.logTableView()->rowCount(), 2);
  EXPECT_EQ(window.logTableView()->item(1, 2)->text(), "5");

  std::vector<std::string> revealed;
  auto token = NotificationCenter::Default().AddObserver(kLogWindowRevealFileNotification, nullptr,
                                                         [&](const Notification& n) {
                                                           // The path travels as a byte array, so a name that
                                                           // is not valid UTF-8 would arrive unchanged.
                                                           revealed.push_back(n.userInfo["path"].toByteArray().toStdString());
                                                         });
  window.logTableView()->selectRow(0);
  EXPECT_TRUE(revealed.empty()) << "the note names no file";
  window.logTableView()->selectRow(1);
  // The observer writes to a local vector by reference, and the notification center is shared, so
  // it must be removed before the test returns.
  NotificationCenter::Default().RemoveObserver(token);
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], "/Volumes/T/lost");
}

TEST_F(CopyWindows, ThePreflightCountRedrawsEveryItemBelow10000ThenEvery200ms) {
  FileCopyWindowController window;
  CopyWindowPresenter::Clock::time_point now{};
  // The window reads the time from this variable, so time stands still until the test moves it and
  // the limits are met exactly.
  window.setClock([&] { return now; });
  window.initWindowForPreflight();
  // A maximum of 0, equal to the minimum, is how QProgressBar shows a busy bar without a
  // percentage.
  EXPECT_EQ(window.progressBar()->maximum(), 0) << "indeterminate";
  EXPECT_FALSE(window.copiedLabel()->isVisibleTo(&window));
  // The clock does not move during these 9,999 calls, so the last name can only show if each call
  // redraws regardless of time.
  for (int i = 1; i < 10000; ++i) window.incrementPreflightCountWithName(QString("item %1").arg(i));
  EXPECT_EQ(window.itemText()->text(), "9999     item 9999");
  struct Case {
    int advanceMs;
    QString shown;
  };
  const Case cases[] = {
      {0, "9999     item 9999"},      // the 10,000th at once: not redrawn
      {100, "9999     item 9999"},    // 10,001st within 0.2 s of the last redraw
      {150, "10002     item 10002"},  // 0.25 s after it
      {0, "10002     item 10002"},
  };
  int count = 9999;
  for (const Case& c : cases) {
    // The steps add up since the last redraw: 0, 100, then 250 ms, which passes 200 and redraws at
    // 10002. The last call comes 0 ms after that redraw and changes nothing.
    now += std::chrono::milliseconds(c.advanceMs);
    ++count;
    window.incrementPreflightCountWithName(QString("item %1").arg(count));
    EXPECT_EQ(window.itemText()->text(), c.shown) << count;
  }
  // Calls that do not redraw still count: 9,999 plus the four cases gives 10,003.
  EXPECT_EQ(window.totalFileCount(), 10003u);
}

TEST_F(CopyWindows, ProgressShowsTheBarBytesAndErrorsOnlyOnceCounted) {
  FileCopyWindowController window;
  // isVisible() is true only when the parent window is shown too, so the window must be shown
  // before the checks on its labels.
  window.show();
  window.initCopyProgressWithTotalByteCount(3000000);
  EXPECT_TRUE(window.copiedText()->isVisible());
  EXPECT_FALSE(window.errorsLabel()->isVisible());
  CopyFeedbackParams params;
  params.numBytesCopied = 1500000;
  params.setLastFile("/Volumes/T", "half way");
  window.updateCopyProgress(&params);
  // The bar counts in hundredths of a percent. With 1,500,000 of 3,000,000 bytes copied it stands
  // half a point above the plain ratio of 50.
  EXPECT_EQ(window.progressBar()->value(), 5050) << "50.5 percent";
  EXPECT_EQ(window.copiedText()->text(), "1.50 MB of 3.00 MB");
  EXPECT_EQ(window.itemText()->text(), "half way");
  EXPECT_FALSE(window.errorsLabel()->isVisible()) << "no error counted yet";
  params.numErrors = 2;
  window.updateCopyProgress(&params);
  EXPECT_TRUE(window.errorsLabel()->isVisible());
  EXPECT_EQ(window.errorsText()->text(), "2");
  window.grab().save(QString::fromStdString(testing::TempDir() + "copy-window.png"));
}

TEST_F(CopyWindows, StopClosesTheWindowAndTheCopyEndsAtItsNextWrite) {
  TempDir dir;
  WriteFileBytes(dir / "large", std::string(8u << 20, 'l'));
  mkdir((dir / "out").c_str(), 0755);
  FileCopyWindowController window;
  window.show();
  window.initCopyProgressWithTotalByteCount(8u << 20);
  QTest::mouseClick(window.stopButton(), Qt::LeftButton);
  EXPECT_FALSE(window.isVisible()) << "gone before the copy has ended";
  EXPECT_TRUE(window.stopFlag());

  FileCopyTaskWindowsHost host(&window, nullptr);
  FileCopyTask task({FilePath(dir / "large")}, FilePath(dir / "out"), &host);
  // Stop was clicked before this task existed. The window kept its flag, and this call passes it
  // on by setting userCanceled in the feedback it is given.
  window.updateCopyProgress(&task.feedback());  // the next refresh tells the copy
  EXPECT_TRUE(task.feedback().userCanceled.load());
  int error = 0;
  EXPECT_FALSE(task.copyFile(FilePath(dir / "large"), FilePath(dir / "out"), "large", &error));
  EXPECT_EQ(error, kCopyCanceledErrno);
  // No partial file may stay behind under the target name.
  EXPECT_NE(access((dir / "out/large").c_str(), F_OK), 0);
}

TEST_F(CopyWindows, AWholeCopyDrivesBothWindowsFromItsThread) {
  TempDir dir;
  mkdir((dir / "tree").c_str(), 0755);
  WriteFileBytes(dir / "tree/one", std::string(3000, '1'));
  WriteFileBytes(dir / "tree/two", "2");
  mkdir((dir / "out").c_str(), 0755);
  mkdir((dir / "out/tree").c_str(), 0755);  // in the way: the folder cannot be made
  FileCopyWindowController window;
  LogWindowController log;
  FileCopyTaskWindowsHost host(&window, &log);
  host.setRefreshInterval(1);
  FileCopyTask task({FilePath(dir / "tree"), FilePath(dir / "tree/one")}, FilePath(dir / "out"), &host);
  // The task takes the host in its constructor, so the host can learn of the task only afterwards,
  // and must do so before the thread starts.
  host.setTask(&task);
  QEventLoop loop;
  StackedThread copyThread;
  ASSERT_EQ(copyThread.Start(kCopyThreadStackBytes, [&] {
    task.start();
    // The quit is queued to the loop's own thread. If the copy ends before exec() begins, the
    // event waits and still ends the loop; a direct call made that early would be lost.
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  }), 0);
  loop.exec();
  copyThread.Join();
  // Handles events the copy thread posted that were still waiting when the loop quit, so the
  // checks see the windows' final state.
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.isVisible()) << "closed at the end";
  EXPECT_EQ(window.totalFileCount(), 3u) << "the folder's two files and the file on its own";
  EXPECT_EQ(ReadFileBytes(dir / "out/one"), std::string(3000, '1'));
  // Making out/tree fails with EEXIST, which adds one log row, and the copy goes on to the second
  // source, tree/one.
  ASSERT_EQ(log.logTableView()->rowCount(), 2) << "the note and the folder that could not be made";
  EXPECT_EQ(log.logTableView()->item(1, 2)->text(), QString::number(EEXIST));
  EXPECT_EQ(log.logTableView()->item(1, 3)->text(), QString::fromStdString(dir / "tree"));
  // Nothing in this test shows the log window, so it is the logged error that brought it up.
  EXPECT_TRUE(log.isVisible());
}

TEST(CopyModifiers, ShiftAndControlAreTheOverrideOptionIsNot) {
  struct Case {
    Qt::KeyboardModifiers keys;
    bool overrides;
  };
  // The last case holds Alt together with Shift: the mask still finds Shift, so an extra key does
  // not undo the override.
  for (const Case c : {Case{Qt::ShiftModifier, true}, Case{Qt::ControlModifier, true}, Case{Qt::AltModifier, false},
                       Case{Qt::NoModifier, false}, Case{Qt::ShiftModifier | Qt::AltModifier, true}})
    EXPECT_EQ((CopyModifierFlags(c.keys) & kPermissionOverrideModifiers) != 0, c.overrides) << int(c.keys);
}
