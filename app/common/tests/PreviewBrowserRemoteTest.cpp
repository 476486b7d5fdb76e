// The application's side of the preview browser's remote control with the real browser program
// of the built bundle on this test program's own session bus: it is started once and then found
// by its signature, the preview sequences post exactly their messages while it runs, the quits
// end it without its quit notice, its own quit notice is handled one at a time; and without a
// session bus every start fails at once instead of waiting for a readiness that cannot come.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "GuiTestSupport.h"
#include "ProcessIdentity.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"
#include "common/MainBundle.h"
#include "common/PreviewBrowserRemote.h"
#include "common/ProcessUtils.h"

namespace {

namespace fs = std::filesystem;
using namespace previewremote;

// Turns the run loop until done, bounded so that a fault ends the test instead of hanging it.
bool TurnUntil(const std::function<bool()>& done) {
  const double start = MonotonicSeconds();
  while (!done() && MonotonicSeconds() - start < 60) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
  return done();
}

// A bundle whose executable, if it ever ran, would leave a file behind.
struct FakeBundle {
  bwtest::TempDir dir;
  std::string bundle = dir / "Fake Preview.app";
  std::string ran = dir / "ran";
  explicit FakeBundle(const char* executableName = "Fake", bool executable = true) {
    fs::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << (executableName ? std::string("<key>CFBundleExecutable</key><string>") + executableName + "</string>" : "")
        << "<key>CFBundlePackageType</key><string>APPL</string></dict></plist>\n";
    const std::string program = bundle + "/Contents/MacOS/Fake";
    std::ofstream(program) << "#!/bin/sh\ntouch '" << ran << "'\n";
    fs::permissions(program, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
};

}  // namespace

// Without a session bus nothing can be started or steered: each entry fails at once, with the
// status posting gives, and starts nothing. Run in a fresh process, whose bus is unreachable
// from the start (the connection is made once per process).
TEST(PreviewBrowserRemote, WithoutASessionBusEveryStartFailsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    int code = 0;
    {
      FakeBundle fake;
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (fake.dir / "no-bus")).c_str(), 1);
      guitest::EnsureApplication();
      ManualRunLoopClock clock;
      SetRunLoopClock(&clock);
      const double start = clock.Now();
      PreviewBrowserRemote remote(fake.bundle);
      const PreviewStartResult results[] = {remote.Start(), remote.ShowRebuildPreview("sdy1", "sdy2", false),
                                            remote.ShowFileTestsPreview("sdy1", false)};
      for (const auto& r : results) {
        if (r.failedStep != PreviewStartStep::kLaunch || r.status != kNoSessionBusStatus || r.launched) code = 2;
      }
      if (clock.Now() != start) code = 3;  // not one run-loop turn
      if (remote.ObserveQuitting([] {})) code = 4;
      SetRunLoopClock(nullptr);
    }
    _exit(code);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// Tests that find the browser by its signature among all of this user's processes run with no
// other test beside them (and so no other browser).
class PreviewBrowserAlone : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(guitest::EnsureSessionBus().empty());
    guitest::EnsureApplication();
    ASSERT_FALSE(ProcessUtils::IsAppRunning(kPreviewBrowserSignature)) << "another preview browser of this user runs";
  }
};

TEST_F(PreviewBrowserAlone, StartFailsAtTheStepThatIsMissing) {
  FakeBundle good, unnamed(nullptr), outside("../../../Fake"), notExecutable("Fake", false);
  const struct {
    const char* what;
    std::string bundle;
    PreviewStartStep step;
    const std::string* ranMarker;
  } cases[] = {
      {"no bundle at the path", good.dir / "Missing.app", PreviewStartStep::kBundle, nullptr},
      {"no executable named", unnamed.bundle, PreviewStartStep::kExecutable, &unnamed.ran},
      {"an executable name leading out of the bundle", outside.bundle, PreviewStartStep::kExecutable, &outside.ran},
      {"an executable that cannot run", notExecutable.bundle, PreviewStartStep::kExecutable, &notExecutable.ran},
  };
  for (const auto& c : cases) {
    PreviewBrowserRemote remote(c.bundle);
    const PreviewStartResult r = remote.Start();
    EXPECT_EQ(r.failedStep, c.step) << c.what;
    EXPECT_FALSE(r.launched) << c.what;
    if (c.ranMarker) {
      EXPECT_FALSE(fs::exists(*c.ranMarker)) << c.what;
    }
  }
  // A program that never announces itself: started, then 60 once the wait (on the run loop's
  // clock) is over.
  {
    ManualRunLoopClock clock;
    SetRunLoopClock(&clock);
    const double start = clock.Now();
    PreviewBrowserRemote remote(good.bundle);
    const PreviewStartResult r = remote.Start();
    const double waited = clock.Now() - start;
    SetRunLoopClock(nullptr);
    EXPECT_EQ(r.failedStep, PreviewStartStep::kReadiness);
    EXPECT_EQ(r.status, kNotReadyStatus);
    EXPECT_TRUE(r.launched);
    EXPECT_GE(waited, kReadinessSeconds);
    EXPECT_LT(waited, kReadinessSeconds + 1);
    EXPECT_TRUE(TurnUntil([&] { return fs::exists(good.ran); }));
  }
  // Without a main bundle there is no path at all.
  const std::string mainBundle = MainBundlePath();
  SetMainBundlePath("");
  EXPECT_EQ(PreviewBrowserRemote().Start().failedStep, PreviewStartStep::kPath);
  SetMainBundlePath(mainBundle);
}

#if defined(BW_BUILT_BUNDLE)

namespace {

const std::string kBuiltBrowser = BW_BUILT_BUNDLE "/Contents/Helpers/Brindlewick Preview.app";

// The processes running the built browser's executable.
std::vector<int32_t> BrowserProcesses() {
  std::error_code ec;
  const fs::path executable = fs::canonical(kBuiltBrowser + "/Contents/MacOS/BrindlewickPreview", ec);
  std::vector<int32_t> pids, found;
  if (ec || ListProcessIDs(&pids) != 0) return found;
  for (int32_t pid : pids) {
    std::string path;
    if (ReadProcessExecutable(pid, &path) == 0 && fs::path(path) == executable) found.push_back(pid);
  }
  return found;
}

// Ends every browser this test started, also when it fails.
struct BrowserReaper {
  ~BrowserReaper() {
    for (int32_t pid : BrowserProcesses()) kill(pid, SIGKILL);
  }
};

// The session's notifications as this process receives them.
class Recorder {
 public:
  Recorder() {
    mReceiver.Listen(QDBusConnection::sessionBus(), [this](const ReceivedNotification& n) { mSeen.push_back(n); });
  }
  // Notifications from one connection arrive in order: once the marker is here, so is all
  // this process posted before it.
  void Settle() {
    const QString marker = QStringLiteral("PreviewBrowserRemoteTestMarker%1").arg(++mMarkers);
    ASSERT_EQ(PostDistributedNotification(marker, QString(), {}), 0);
    ASSERT_TRUE(TurnUntil([&] { return Count(marker) == 1; }));
  }
  int Count(const QString& name, size_t from = 0) const {
    int n = 0;
    for (size_t i = from; i < mSeen.size(); ++i) n += mSeen[i].name == name ? 1 : 0;
    return n;
  }
  // What arrived from index from on, markers left out.
  std::vector<std::pair<QString, QVariantMap>> Since(size_t from) const {
    std::vector<std::pair<QString, QVariantMap>> out;
    for (size_t i = from; i < mSeen.size(); ++i)
      if (!mSeen[i].name.startsWith("PreviewBrowserRemoteTestMarker")) out.emplace_back(mSeen[i].name, mSeen[i].userInfo);
    return out;
  }
  size_t Size() const { return mSeen.size(); }

 private:
  BusReceiver mReceiver;
  std::vector<ReceivedNotification> mSeen;
  int mMarkers = 0;
};

class PreviewBrowserProgram : public PreviewBrowserAlone {
 protected:
  void SetUp() override {
    PreviewBrowserAlone::SetUp();
    SetMainBundlePath(BW_BUILT_BUNDLE);
    ASSERT_TRUE(fs::exists(kBuiltBrowser)) << "build the brindlewickpreview_bundle target";
  }
  BrowserReaper reaper;
};

std::pair<QString, QVariantMap> Volume(const char* bsdName, int type, int pane) {
  return {kSetBrowserVolumeNotification,
          {{kVolumeBSDNameKey, bsdName}, {kVolumeTypeKey, type}, {kBrowserIDKey, pane}, {kEjectableKey, false}}};
}
std::pair<QString, QVariantMap> MenuDisabled() {
  return {kSetMenuItemStateNotification, {{kMenuItemTagKey, 106}, {kMenuItemStateKey, false}}};
}
std::pair<QString, QVariantMap> Environment(bool locked) { return {kEnvironmentInfoNotification, {{kBootDiskLockedKey, locked}}}; }
std::pair<QString, QVariantMap> OnePane() { return {kWindowConfigNotification, {{kDualBrowserStateKey, 0}}}; }

}  // namespace

TEST_F(PreviewBrowserProgram, StartedOnceDrivenAndQuit) {
  Recorder bus;
  PreviewBrowserRemote remote;
  EXPECT_EQ(remote.bundlePath(), kBuiltBrowser);

  // Started and ready.
  const PreviewStartResult first = remote.Start();
  ASSERT_TRUE(first.ok()) << int(first.failedStep) << " status " << first.status;
  EXPECT_TRUE(first.launched);
  EXPECT_EQ(BrowserProcesses(), std::vector<int32_t>{first.pid});
  EXPECT_EQ(bus.Count(kProcessInitializationCompleteNotification), 1);
  // A second start finds it by its signature and starts nothing.
  const PreviewStartResult second = remote.Start();
  EXPECT_TRUE(second.ok());
  EXPECT_FALSE(second.launched);
  EXPECT_EQ(BrowserProcesses(), std::vector<int32_t>{first.pid});

  using Posted = std::vector<std::pair<QString, QVariantMap>>;
  const struct {
    const char* what;
    std::function<PreviewStartResult()> run;
    Posted posted;
  } sequences[] = {
      {"rebuild with the original", [&] { return remote.ShowRebuildPreview("sdy1", "sdy2", false); },
       {Volume("sdy1", 1, 0), Volume("sdy2", 2, 1), MenuDisabled(), Environment(false)}},
      {"rebuild, the preview alone", [&] { return remote.ShowRebuildPreview("", "sdy2", true); },
       {Volume("sdy2", 2, 0), MenuDisabled(), Environment(true)}},
      {"file tests of a named volume", [&] { return remote.ShowFileTestsPreview("sdy3", false); },
       {Volume("sdy3", 0, 0), OnePane(), MenuDisabled(), Environment(false)}},
      {"file tests without a BSD name", [&] { return remote.ShowFileTestsPreview("", true); },
       {OnePane(), MenuDisabled(), Environment(true)}},
  };
  for (const auto& s : sequences) {
    const size_t from = bus.Size();
    const PreviewStartResult r = s.run();
    EXPECT_TRUE(r.ok()) << s.what;
    EXPECT_FALSE(r.launched) << s.what;
    bus.Settle();
    EXPECT_EQ(bus.Since(from), s.posted) << s.what;
    // The browser took them and goes on running.
    EXPECT_EQ(BrowserProcesses(), std::vector<int32_t>{first.pid}) << s.what;
  }

  // A report row's item while the browser runs.
  size_t from = bus.Size();
  EXPECT_EQ(remote.RevealItem("/Volumes/x/file", kRightPane), 0);
  bus.Settle();
  EXPECT_EQ(bus.Since(from), (Posted{{kRevealItemNotification, {{kRevealItemPathKey, "/Volumes/x/file"}, {kBrowserIDKey, 1}}}}));

  // The rebuild's quit: it ends, silently, within the wait.
  from = bus.Size();
  EXPECT_EQ(remote.QuitForRebuild(), 0);
  EXPECT_TRUE(BrowserProcesses().empty());
  EXPECT_FALSE(ProcessUtils::IsAppRunning(kPreviewBrowserSignature));
  bus.Settle();
  EXPECT_EQ(bus.Since(from), (Posted{{kQuitRunningNotification, {}}}));
  // With no browser running, revealing and quitting post nothing.
  EXPECT_EQ(remote.RevealItem("/Volumes/x/file", kLeftPane), 0);
  EXPECT_EQ(remote.QuitForRebuild(), 0);
  EXPECT_EQ(remote.QuitLeftOver(), 0);
  bus.Settle();
  EXPECT_EQ(bus.Since(from), (Posted{{kQuitRunningNotification, {}}}));

  // A browser left over at start-up is asked by event to quit without its notice.
  const PreviewStartResult again = remote.Start();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.launched);
  from = bus.Size();
  EXPECT_EQ(remote.QuitLeftOver(), 0);
  EXPECT_TRUE(TurnUntil([] { return BrowserProcesses().empty(); }));
  bus.Settle();
  EXPECT_EQ(bus.Count(kQuitting, from), 0);
}

TEST_F(PreviewBrowserProgram, QuitNoticeIsHandledOneAtATime) {
  Recorder bus;
  PreviewBrowserRemote remote;
  int handled = 0;
  ASSERT_TRUE(remote.ObserveQuitting([&] {
    // The operation's handling turns the run loop: a notice arriving meanwhile is not handled.
    if (++handled == 1) {
      EXPECT_EQ(PostDistributedNotification(kQuitting, QString(), {}), 0);
      bus.Settle();
      EXPECT_EQ(bus.Count(kQuitting), 2);
    }
  }));
  const PreviewStartResult started = remote.Start();
  ASSERT_TRUE(started.ok()) << int(started.failedStep) << " status " << started.status;
  // Closing its window (as a termination request does) makes the browser announce its quit.
  ASSERT_EQ(kill(started.pid, SIGTERM), 0);
  ASSERT_TRUE(TurnUntil([&] { return handled > 0 && BrowserProcesses().empty(); }))
      << "handled " << handled << ", browsers running " << BrowserProcesses().size();
  bus.Settle();
  EXPECT_EQ(handled, 1);
  // Once the first is done, the next notice is handled again.
  ASSERT_EQ(PostDistributedNotification(kQuitting, QString(), {}), 0);
  bus.Settle();
  EXPECT_EQ(handled, 2);
}

#endif  // BW_BUILT_BUNDLE
