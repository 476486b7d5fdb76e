// The viewer as an application: the manual of the enclosing bundle, a viewer outside any
// bundle, Open, closing the last document, the boot disc's flag and event, the menu items;
// and the real program, started inside the built bundle and copied outside it, on a display
// of its own.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtPdf/QPdfDocument>
#include <QtPdf/QPdfSelection>
#include <filesystem>
#include <csignal>
#include <unistd.h>

#include "GuiTestSupport.h"
#include "HelpController.h"
#include "HelpDocument.h"
#include "PdfFixtures.h"
#include "ProcessIdentity.h"
#include "ScopedVariable.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "common/Environment.h"
#include "common/ProcessUtils.h"

namespace fs = std::filesystem;

namespace {

// Upper bound shared by the event-loop waits, the start of Xvfb, the start of a child viewer and
// the viewer's bus reply. The waits end as soon as their condition holds, so a passing test does
// not spend it.
constexpr int kWaitSeconds = 60;

// Turns the event loop until done() or the deadline.
bool TurnUntil(const std::function<bool()>& done, int seconds = kWaitSeconds) {
  QDeadlineTimer deadline(std::chrono::seconds{seconds});
  // done() is asked before the deadline, so a condition that already holds succeeds without
  // turning the loop. processEvents returns once nothing is pending, so done() may run many times
  // in quick succession and must bear being repeated.
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

using bwtest::ScopedVariable;

// Gives each test a session bus, the shared QApplication and a fresh temporary folder. Most tests
// drive a HelpController inside this process; the last two start the real program and watch it
// through the bus and an X server.
class HelpApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mBus = guitest::EnsureSessionBus();
    guitest::EnsureApplication();
    // Same setting as in main(). The application is shared between tests, so closing a test's last
    // window must not ask it to quit.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  // dir/Brindlewick.app with the manual (a three-page fixture) and the viewer's own bundle path.
  std::string MakeBundleTree(const std::string& dir) {
    const std::string resources = dir + "/Brindlewick.app/Contents/Resources";
    fs::create_directories(resources);
    helptest::WriteWriterPdf(resources + "/Brindlewick Manual.pdf", {{300, 400}, {300, 400}, {300, 400}}, false);
    // The viewer's bundle lies inside the application's, so the search has to skip its own ".app".
    // From Brindlewick.app/Contents/Helpers/BrindlewickHelp.app it drops the last component,
    // passes Helpers and Contents, and stops at Brindlewick.app.
    const std::string own = dir + "/Brindlewick.app/Contents/Helpers/BrindlewickHelp.app";
    fs::create_directories(own + "/Contents/MacOS");
    return own;
  }

  // Looks at every top-level widget of the process, so a window left visible by an earlier test
  // would count as well.
  static bool AnyVisibleWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible()) return true;
    }
    return false;
  }

  // Empty when no session bus could be had; the tests that need the bus assert on it first.
  std::string mBus;
  bwtest::TempDir mDir;
};

TEST_F(HelpApplicationTest, OpensTheManualOfTheEnclosingBundle) {
  // The controller is given only the viewer's own bundle path. The two launch steps then run in
  // the order main() uses, and finding the manual is left to them.
  HelpController controller(MakeBundleTree(mDir.Path()));
  controller.WillFinishLaunching();
  controller.DidFinishLaunching();
  ASSERT_EQ(controller.Documents().size(), 1u);
  HelpDocument* document = controller.Documents().front().get();
  EXPECT_EQ(document->FilePath().toStdString(), mDir / "Brindlewick.app/Contents/Resources/Brindlewick Manual.pdf");
  EXPECT_TRUE(document->isVisible());
  EXPECT_EQ(document->CurrentPageNumber(), 0);
  EXPECT_EQ(document->ZoomFactor(), 1.0);
}

TEST_F(HelpApplicationTest, OutsideAnyBundleNothingOpensAndOpenStillWorks) {
  const std::string pdf = mDir / "other.pdf";
  helptest::WriteWriterPdf(pdf, {{300, 400}}, false);
  fs::create_directories(mDir / "loose");
  HelpController controller(mDir / "loose");
  controller.WillFinishLaunching();
  controller.DidFinishLaunching();
  EXPECT_TRUE(controller.Documents().empty());
  EXPECT_FALSE(AnyVisibleWindow());

  // The Open panel, answered as a user would.
  bool answered = false;
  // Queued before OpenDoc() because that call does not return until the panel is answered; the
  // lambda runs in the panel's own event loop. It captures locals by reference, which stay alive
  // because OpenDoc() returns within this test.
  QTimer::singleShot(0, [&] {
    TurnUntil([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; });
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    // Without a panel, answered stays false and the check after OpenDoc() reports it.
    if (!dialog) return;
    EXPECT_TRUE(dialog->nameFilters().join(' ').contains("*.pdf"));
    dialog->selectFile(QString::fromStdString(pdf));
    answered = true;
    // accept() is protected in QFileDialog but public in QDialog. The call through the base is
    // virtual, so the file dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();
  });
  controller.OpenDoc();
  EXPECT_TRUE(answered);
  ASSERT_EQ(controller.Documents().size(), 1u);
  EXPECT_EQ(controller.Documents().front()->FilePath().toStdString(), pdf);
}

TEST_F(HelpApplicationTest, ClosingTheLastDocumentEndsTheViewer) {
  const std::string a = mDir / "a.pdf", b = mDir / "b.pdf";
  helptest::WriteWriterPdf(a, {{300, 400}}, false);
  helptest::WriteWriterPdf(b, {{300, 400}}, false);
  HelpController controller(mDir.Path());
  int ended = 0;
  QObject::connect(&controller, &HelpController::LastDocumentClosed, [&] { ++ended; });
  QString error;
  ASSERT_TRUE(controller.OpenDocument(QString::fromStdString(a), &error)) << error.toStdString();
  ASSERT_TRUE(controller.OpenDocument(QString::fromStdString(b), &error)) << error.toStdString();
  // A failed open must leave the list alone: the two documents opened before are still the only
  // ones.
  EXPECT_FALSE(controller.OpenDocument(QString::fromStdString(mDir / "absent.pdf"), &error));
  ASSERT_EQ(controller.Documents().size(), 2u);

  // Closing takes the document out of the list before close() returns, so index 0 names the other
  // document in the second call. The signal must come once, with the list already empty.
  EXPECT_TRUE(controller.Documents()[0]->close());
  EXPECT_EQ(controller.Documents().size(), 1u);
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(controller.Documents()[0]->close());
  EXPECT_TRUE(controller.Documents().empty());
  EXPECT_EQ(ended, 1);
  // No event loop runs in this test, so deletions put off with deleteLater are carried out here,
  // while the controller still exists.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(HelpApplicationTest, BootDiscVariableSetsThePresentationOptionOnlyWhenExactlyOne) {
  // A null value stands for an unset variable. "11" would pass a test of the first character and "
  // 1" a conversion to a number, so the two hold the comparison to the exact text.
  const struct {
    const char* value;
    bool set;
  } cases[] = {{"1", true}, {nullptr, false}, {"0", false}, {"", false}, {"11", false}, {" 1", false}, {"yes", false}};
  for (const auto& c : cases) {
    // The variable has to be in place before PerformQVTTasks() reads it. Each case gets a new
    // controller, so an option set by one case cannot show up in the next.
    ScopedVariable variable(kBootDiscVariable, c.value);
    HelpController controller(mDir.Path());
    controller.PerformQVTTasks();
    EXPECT_EQ(controller.PresentationOptions() == kPresentationDisableAppleMenu, c.set) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(HelpApplicationTest, DisableAppleMenuEventFromTheSameUserSetsTheFlag) {
  ASSERT_FALSE(mBus.empty()) << "no session bus";
  HelpController controller(mDir.Path());
  // This step alone has to make the controller reachable on the bus, since the events are sent
  // straight after it.
  controller.WillFinishLaunching();
  EXPECT_FALSE(controller.ShouldDisableAppleMenuItems());

  // An unknown event changes nothing; the viewer's own event sets the flag.
  ASSERT_EQ(SendBusEvent(kHelpSignature, kHelpEventClass, FourCharCode("XXXX"), {}), 0);
  ASSERT_EQ(SendBusEvent(kHelpSignature, kHelpEventClass, kDisableAppleMenuEventID, {}), 0);
  // SendBusEvent() returning 0 does not mean the event has been handled; delivery needs this
  // process's event loop to turn.
  ASSERT_TRUE(TurnUntil([&] { return controller.ShouldDisableAppleMenuItems(); }));
  // Taken as a baseline, because the test fixes only a lower limit for how often receiving the
  // event applies the mode. The activation that follows must add exactly one.
  const int applied = controller.SystemUIModeApplications();
  EXPECT_GE(applied, 1);
  // Each activation applies the mode again.
  controller.DidBecomeActive();
  EXPECT_EQ(controller.SystemUIModeApplications(), applied + 1);

  // A controller that never received the event has no mode to apply when it is activated.
  HelpController fresh(mDir.Path());
  fresh.DidBecomeActive();
  EXPECT_EQ(fresh.SystemUIModeApplications(), 0);
}

TEST_F(HelpApplicationTest, EventsFromAnotherUsersProcessAreIgnored) {
  // A real process of another user.
  QProcess other;
  other.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "120"});
  ASSERT_TRUE(other.waitForStarted());
  // It runs as root until setpriv has changed its user.
  uint32_t otherUser = 0;
  // Checking too early would read the starting user, whose events are accepted. setpriv replaces
  // itself with sleep, so the process number stays the same throughout.
  ASSERT_TRUE(TurnUntil([&] {
    return ReadProcessUser(static_cast<int32_t>(other.processId()), &otherUser) == 0 && otherUser == 65534;
  }));
  const struct {
    const char* who;
    int32_t pid;
    bool accepted;
  } cases[] = {{"this process", getpid(), true},
               {"another user's process", static_cast<int32_t>(other.processId()), false},
               {"unknown sender", 0, false},
               {"no such process", -5, false}};
  for (const auto& c : cases) {
    // The flag stays set once accepted, so a controller shared between cases would carry the first
    // case's result into the refusals.
    HelpController controller(mDir.Path());
    ReceivedEvent event;
    event.eventClass = kHelpEventClass;
    event.eventID = kDisableAppleMenuEventID;
    event.senderPID = c.pid;
    // Called directly so that the sender can be chosen; an event sent over the bus would carry
    // this process as its sender. For 0 and -5 no owner can be established, and the event is
    // refused.
    controller.HandleEvent(event);
    EXPECT_EQ(controller.ShouldDisableAppleMenuItems(), c.accepted) << c.who;
  }
  other.kill();
  other.waitForFinished();
}

TEST_F(HelpApplicationTest, MenuValidationFollowsTheRecoverySystem) {
  const std::string pdf = mDir / "menu.pdf";
  helptest::WriteWriterPdf(pdf, {{300, 400}}, false);
  const struct {
    const char* recovery;
    bool openAndAbout;
  } cases[] = {{nullptr, true}, {"0", true}, {"1", false}};
  for (const auto& c : cases) {
    ScopedVariable variable(kRecoveryVariable, c.recovery);
    // Environment values are cached, so the cache is dropped after the variable changes and before
    // the controller asks for it.
    ResetEnvironmentCacheForTesting();
    HelpController controller(mDir.Path());
    QString error;
    ASSERT_TRUE(controller.OpenDocument(QString::fromStdString(pdf), &error)) << error.toStdString();
    HelpDocument* document = controller.Documents().front().get();
    std::map<QString, bool> enabled;
    // Item states are brought up to date when a menu is about to show, so the signal is emitted by
    // hand instead of opening the menu. Keys are the item texts without the mnemonic "&", gathered
    // from all menus into one map.
    for (QMenu* menu : document->menuBar()->findChildren<QMenu*>()) {
      emit menu->aboutToShow();
      for (QAction* action : menu->actions()) enabled[action->text().remove('&')] = action->isEnabled();
    }
    const std::string label = c.recovery ? c.recovery : "(unset)";
    // at() throws for a missing key, so an item that was renamed or dropped fails the test instead
    // of reading as disabled.
    EXPECT_EQ(enabled.at(QString::fromUtf8("Open\u2026")), c.openAndAbout) << label;
    EXPECT_EQ(enabled.at("About BrindlewickHelp"), c.openAndAbout) << label;
    EXPECT_TRUE(enabled.at("Close")) << label;
    // Expected even though the document has a single page: the menu item, unlike the window's
    // button, does not follow the page position.
    EXPECT_TRUE(enabled.at("Next Page")) << label;
  }
  // The last case cached the recovery setting. By now its variable is restored, and dropping the
  // cache keeps that setting out of later tests.
  ResetEnvironmentCacheForTesting();
}

TEST_F(HelpApplicationTest, BuiltManualIsARealDocument) {
  const QString manual = QStringLiteral(BW_APP_BUNDLE_DIR "/Contents/Resources/Brindlewick Manual.pdf");
  QPdfDocument pdf(nullptr);
  ASSERT_EQ(pdf.load(manual), QPdfDocument::Error::None);
  ASSERT_GE(pdf.pageCount(), 3);
  QString all;
  // The line break between pages keeps the last word of one page from running into the first word
  // of the next.
  for (int page = 0; page < pdf.pageCount(); ++page) all += pdf.getAllText(page).text() + '\n';
  for (const char* words : {"Brindlewick Manual", "How a rebuild goes", "The report",
                            "What Brindlewick does not do on Linux", "Apple menu"}) {
    EXPECT_TRUE(all.contains(QLatin1String(words))) << words;
  }
  // Every heading of the text made it into the PDF.
  const std::string text = bwtest::ReadFileBytes(BW_MANUAL_SOURCE);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Matches second-level headings only: "### " has a third "#" where the blank must be. For "##
    // The report" the text looked for is "The report".
    if (line.rfind("## ", 0) == 0) {
      EXPECT_TRUE(all.contains(QString::fromStdString(line.substr(3)))) << line;
    }
  }
}

// An X server of the test's own, for the real program.
class OwnDisplay {
 public:
  OwnDisplay() {
    // With -displayfd the server picks a free display number itself and writes it to standard
    // output once it is ready, so the line is both the name and the sign that clients may connect.
    // "7" becomes ":7".
    mServer.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
    if (!mServer.waitForStarted()) return;
    QDeadlineTimer deadline(std::chrono::seconds{kWaitSeconds});
    // Waits for a whole line, since part of one could cut the number short. If the server ends or
    // time runs out, the name stays empty and the tests assert on that.
    while (!mServer.canReadLine() && !deadline.hasExpired() && mServer.state() == QProcess::Running) {
      mServer.waitForReadyRead(200);
    }
    const QByteArray line = mServer.readLine().trimmed();
    if (!line.isEmpty()) mName = ":" + line.toStdString();
  }
  ~OwnDisplay() {
    // Asked to end first so that it can remove its lock and socket; killed only if that takes
    // longer than ten seconds.
    mServer.terminate();
    if (!mServer.waitForFinished(10000)) mServer.kill();
    mServer.waitForFinished();
  }
  const std::string& Name() const { return mName; }

  // The display's windows as xwininfo lists them.
  std::string Windows() const {
    return bwtest::RunCommand({"xwininfo", "-display", mName, "-root", "-tree"}, {}, 30).out;
  }

 private:
  QProcess mServer;
  std::string mName;
};

// Waits until the viewer (process pid, running while running()) has finished launching and
// turns its event loop: an event sent with a reply wanted comes back only from there.
bool ViewerLaunched(int32_t pid, const std::function<bool()>& running) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString name = SignatureBusName(kHelpSignature);
  // Comparing the owner's process number keeps a name held by some other process from counting. A
  // viewer that has ended also stops the wait, which is why running() is asked again below.
  if (!TurnUntil([&] { return !running() || bus.interface()->servicePid(name).value() == uint(pid); })) {
    ADD_FAILURE() << "the viewer did not take its bus name";
    return false;
  }
  if (!running()) {
    ADD_FAILURE() << "the viewer ended";
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(name, kEventPath, kEventInterface, kEventMember);
  call << kHelpEventClass << kDisableAppleMenuEventID << QVariantMap();
  const QDBusMessage reply = bus.call(call, QDBus::Block, kWaitSeconds * 1000);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    ADD_FAILURE() << "the viewer did not answer: " << reply.errorMessage().toStdString();
    return false;
  }
  return true;
}

// A viewer the application's own launch started, ended with the test.
class DetachedViewer {
 public:
  explicit DetachedViewer(int32_t pid) : mPid(pid) {}
  ~DetachedViewer() {
    // kill() with 0 or a negative number addresses process groups, 0 being the test's own, so such
    // a number must not reach it.
    if (mPid <= 0) return;
    kill(mPid, SIGKILL);
    // The viewer is not held as a QProcess, so its end is polled for; the next test then finds the
    // bus name free.
    TurnUntil([this] { return !Running(); });
  }
  bool Running() const {
    uint32_t uid = 0;
    // An ended process that nobody has collected yet still has its entry under /proc and a
    // readable user, so state Z has to be ruled out separately.
    return mPid > 0 && ReadProcessUser(mPid, &uid) == 0 && ProcessState() != 'Z';
  }

 private:
  char ProcessState() const {
    const std::string stat = bwtest::ReadFileBytes("/proc/" + std::to_string(mPid) + "/stat");
    // The program name stands in parentheses and may itself contain blanks or parentheses, so the
    // last one counts. In "412 (a) b) S 1" the state is the S two characters after it.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
  }
  int32_t mPid;
};

// The real viewer as a child on the display and the test's session bus.
class RunningViewer {
 public:
  RunningViewer(const std::string& program, const std::string& display) {
    // The changes go into the child's environment only. Removing the two variables keeps settings
    // of the machine running the test from altering what the viewer does.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove(kBootDiscVariable);
    env.remove(kRecoveryVariable);
    mProcess.setProcessEnvironment(env);
    mProcess.setProcessChannelMode(QProcess::ForwardedChannels);
    mProcess.start(QString::fromStdString(program), {});
    mProcess.waitForStarted(kWaitSeconds * 1000);
  }
  ~RunningViewer() {
    mProcess.kill();
    mProcess.waitForFinished();
  }
  bool Running() const { return mProcess.state() == QProcess::Running; }

  bool Launched() {
    return ViewerLaunched(static_cast<int32_t>(mProcess.processId()), [this] { return Running(); });
  }

 private:
  QProcess mProcess;
};

TEST_F(HelpApplicationTest, RealViewerInTheBuiltBundleShowsItsManual) {
  ASSERT_FALSE(mBus.empty()) << "no session bus";
  const std::string program =
      BW_APP_BUNDLE_DIR "/Contents/Helpers/BrindlewickHelp.app/Contents/MacOS/BrindlewickHelp";
  // The bundle holds the program just built.
  ASSERT_EQ(bwtest::ReadFileBytes(program), bwtest::ReadFileBytes(BW_HELP_PROGRAM));
  OwnDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";

  // Started as the application's Help command starts it: detached, without arguments.
  ScopedVariable displayVariable("DISPLAY", display.Name().c_str());
  // LaunchDetached() is given no environment, so the viewer's settings are made in this process.
  // The test's own QApplication already exists and keeps the platform it started with.
  ScopedVariable platform("QT_QPA_PLATFORM", "xcb");
  ScopedVariable bootDisc(kBootDiscVariable, nullptr);
  ScopedVariable recovery(kRecoveryVariable, nullptr);
  int32_t pid = 0;
  ASSERT_EQ(LaunchDetached(program.c_str(), &pid), 0);
  // Wrapped at once so that a failing assertion below still ends the viewer. Declared after the
  // display, it is destroyed first, while the X server is still there.
  DetachedViewer viewer(pid);
  ASSERT_TRUE(ViewerLaunched(pid, [&viewer] { return viewer.Running(); }));
  std::string windows;
  // The window may appear on the server later than the bus reply, so the listing is repeated. The
  // text looked for is the window title followed by its instance and class names.
  EXPECT_TRUE(TurnUntil([&] {
    windows = display.Windows();
    return windows.find("\"Brindlewick Manual.pdf\": (\"BrindlewickHelp\" \"BrindlewickHelp\")") != std::string::npos;
  })) << windows;
  EXPECT_TRUE(viewer.Running());
}

TEST_F(HelpApplicationTest, RealViewerOutsideAnyBundleShowsNoWindow) {
  ASSERT_FALSE(mBus.empty()) << "no session bus";
  OwnDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  const std::string copy = mDir / "BrindlewickHelp";
  fs::copy_file(BW_HELP_PROGRAM, copy);
  RunningViewer viewer(copy, display.Name());
  // Finding no window proves something only after launching has finished, so this has to come
  // before the listing.
  ASSERT_TRUE(viewer.Launched());
  const std::string windows = display.Windows();
  EXPECT_EQ(windows.find(".pdf"), std::string::npos) << windows;
  EXPECT_EQ(windows.find("\"BrindlewickHelp\" \"BrindlewickHelp\""), std::string::npos) << windows;
  // It keeps running, waiting for Open.
  EXPECT_TRUE(viewer.Running());
}

}  // namespace
