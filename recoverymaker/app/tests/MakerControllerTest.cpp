// The maker's controller: the launch sequence with its checks, and the disk-change debounce on
// the test clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "MakerController.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SharedLogCapture.h"
#include "TempDir.h"
#include "app/core/AppException.h"

namespace {

// Records what the controller asked of the window.
class RecordingWindow : public MakerMainWindow {
 public:
  // Kept in call order, so a test can compare the whole sequence or only the last request.
  std::vector<std::string> calls;
  void ShowWindow() override { calls.push_back("show"); }
  void ShowAnimatedSpinner() override { calls.push_back("spinner"); }
  void HideAnimatedSpinner() override { calls.push_back("hide spinner"); }
  void EnableWindowElements() override { calls.push_back("enable"); }
  void ShowProgress() override { calls.push_back("progress"); }
  void HideProgress() override { calls.push_back("hide progress"); }
  // Neither test here starts a creation, so there is no progress view to hand out.
  ProgressView* Progress() override { return nullptr; }
  void ShowSecureBootInstructions() override { calls.push_back("secure boot"); }
  void Pump(double) override {}
};

// The good configuration. Its MinimumSize must reach the context as minDestSize 1000, and the text
// "1000" must stay the first of its kind here, because the launch test replaces it to get a bad
// file.
const char kGoodFore[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>MinimumSize</key><integer>1000</integer><key>MaximumSize</key><integer>2000</integer>
<key>ConnectionLocations</key><array><string>External</string></array>
<key>ConnectionTypes</key><array><string>USB</string></array></dict></plist>
)";

// A maker bundle with a configuration and, unless told otherwise, a tool.
std::string MakeMakerBundle(const bwtest::TempDir& dir, const std::string& fore, bool withTool) {
  const std::string bundle = dir / "Brindlewick Recovery Maker.app";
  // mkdir makes one level at a time, so each parent has to come before its children.
  mkdir(bundle.c_str(), 0755);
  mkdir((bundle + "/Contents").c_str(), 0755);
  mkdir((bundle + "/Contents/Resources").c_str(), 0755);
  mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
  bwtest::WriteFileBytes(bundle + "/Contents/Resources/Fore.plist", fore);
  if (withTool) bwtest::WriteFileBytes(bundle + "/Contents/MacOS/Flashwright", "#!/bin/sh\n");
  return bundle;
}

// One word picks the check that fails: a program's name gives that program an empty path, "kernel"
// denies file system support, and an empty word lets everything pass. The lambdas copy the word
// because the probe outlives this call.
EnvironmentProbe ProbeMissing(const std::string& missing) {
  EnvironmentProbe probe;
  probe.programPath = [missing](const char* name) {
    return missing == name ? std::string() : std::string("/usr/bin/") + name;
  };
  // Any path that was found counts as executable, so the result does not depend on what this
  // machine has in /usr/bin.
  probe.isExecutable = [](const std::string& path) { return !path.empty(); };
  probe.kernelSupports = [missing](const char*) { return missing != "kernel"; };
  return probe;
}

TEST(MakerLaunch, ChecksRaiseTheirCodesAndAGoodLaunchBuildsTheLists) {
  bwtest::TempDir dir;
  // Turns MinimumSize into 0 and leaves MaximumSize at 2000, so the file still parses and only the
  // value is refused.
  const std::string noMinimum = std::string(kGoodFore).replace(std::string(kGoodFore).find("1000"), 4, "0");
  struct Case {
    const char* name;
    const char* missing;
    std::string fore;
    bool withTool;
    bool secureBoot;
    int32_t app, os;  // 0, 0: no error
  };
  // Different causes may share a code: a missing restore program, formatter or kernel driver all
  // give 5002, while a missing cp gives 5003. An unreadable configuration and a minimum of 0 both
  // give 5005 with OS code 2.
  const Case cases[] = {
      {"restore missing", "bwrestore", kGoodFore, true, false, 5002, 5002},
      {"copy missing", "cp", kGoodFore, true, false, 5003, 5003},
      {"formatter missing", "mkfs.hfsplus", kGoodFore, true, false, 5002, 5002},
      {"no hfsplus in kernel", "kernel", kGoodFore, true, false, 5002, 5002},
      {"minimum size 0", "", noMinimum, true, false, 5005, 2},
      {"not a property list", "", "garbage", true, false, 5005, 2},
      {"tool missing", "", kGoodFore, false, false, 2, 2},
      {"full secure boot", "", kGoodFore, true, true, 0, 0},
      {"good", "", kGoodFore, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so the row without a tool cannot find one left by the row before.
    bwtest::TempDir caseDir;
    RecoveryContext context;
    context.settings.sysRoot = caseDir / "sys";  // no media at all
    context.settings.applicationsFolder = caseDir / "Applications/";
    context.settings.productVolumeRoot = caseDir / "Volumes/BK";
    mkdir(context.settings.sysRoot.c_str(), 0755);
    initRecoveryContext(&context);
    MakerEnvironment environment;
    environment.bundlePath = MakeMakerBundle(caseDir, c.fore, c.withTool);
    environment.probe = ProbeMissing(c.missing);
    const bool secureBoot = c.secureBoot;
    // With status 19 and no output the launch goes on to the lists, as the "good" row shows.
    // Status 0 with this output and wait code 0 leads to the secure boot window instead.
    environment.firmware = [secureBoot](const char*, std::string* output, int32_t* waitCode) -> StatusCode {
      if (!secureBoot) return 19;
      *output = "%02";
      *waitCode = 0;
      return 0;
    };
    environment.countMountedVolumes = [] { return 7; };
    int notificationsStarted = 0;
    // Only counts the start and drops the callback, so no disk change can reach the controller
    // during the launch.
    environment.startMediaNotifications = [&](std::function<void(const char*)>) {
      ++notificationsStarted;
      return 0;
    };
    RecordingWindow window;
    MakerController controller(&context, environment);
    controller.SetMainWindow(&window);
    std::vector<MakerList> announced;
    context.listComplete = [&](MakerList list) { announced.push_back(list); };
    try {
      const LaunchOutcome outcome = controller.Launch();
      // Launch returned normally, so a row that expects an error fails here.
      EXPECT_EQ(c.app, 0) << "raised nothing";
      if (c.secureBoot) {
        EXPECT_EQ(outcome, LaunchOutcome::kSecureBootWindow);
        // The instructions are the only thing asked of the window: no spinner, no enabling, and no
        // list is announced.
        EXPECT_EQ(window.calls, std::vector<std::string>{"secure boot"});
        EXPECT_TRUE(announced.empty());
      } else {
        EXPECT_EQ(outcome, LaunchOutcome::kListsBuilt);
        EXPECT_EQ(announced.size(), 3u);
        EXPECT_EQ(notificationsStarted, 1);
        EXPECT_EQ(controller.MountedVolumes(), 7);
        EXPECT_EQ(context.configuration.minDestSize, 1000u);
        EXPECT_NE(context.makerVolume[0], '\0');  // the volume holding the test folder
        EXPECT_EQ(window.calls.back(), "enable");
      }
    } catch (const AppException& e) {
      // Both codes are read through below, so the test must stop here if either is missing.
      ASSERT_TRUE(e.appError && e.osError);
      EXPECT_EQ(e.appError->code, c.app);
      EXPECT_EQ(e.osError->code, c.os);
      // A failed check must raise before the first list is announced.
      EXPECT_TRUE(announced.empty());
    }
    releaseRecoveryContext(&context);
  }
}

TEST(MakerDiskChanges, DebounceTimesTheRebuildOnTheTestClock) {
  bwtest::SharedLogCapture log("MakerTests");
  // The clock has to be in place before the controller arms its first timer, since pending times
  // are compared with this clock's time.
  ManualRunLoopClock clock;
  SetRunLoopClock(&clock);
  bwtest::TempDir dir;
  RecoveryContext context;
  context.settings.sysRoot = dir / "sys";
  context.settings.applicationsFolder = dir / "Applications/";
  context.settings.productVolumeRoot = dir / "Volumes/BK";
  mkdir(context.settings.sysRoot.c_str(), 0755);
  initRecoveryContext(&context);
  int mounted = 0;  // as the controller last counted (no launch here)
  MakerEnvironment environment;
  // Reads the variable by reference, so setting it to 1 further down looks like a new mount to the
  // controller.
  environment.countMountedVolumes = [&] { return mounted; };
  MakerController controller(&context, environment);
  RecordingWindow window;
  controller.SetMainWindow(&window);
  int rebuilds = 0;
  // Counts the flash drive list only, so a rebuild that announces several lists still counts as
  // one.
  context.listComplete = [&](MakerList list) { rebuilds += list == MakerList::kFlashDrives; };

  // 25 changes, one a second: the first arms 5 s, changes 2 to 20 each replace it by 7 s,
  // later ones leave it alone and change 21 logs the continuous-change line.
  struct Step {
    int change;
    double expectedDelay;  // from the change's time; -1: from the time of change 20
    uint32_t additional;
  };
  // Change 20 comes 19 s after the start and sets the rebuild to 26 s. Change 25 at 24 s still
  // finds it at 26 s, so endless changes cannot put the rebuild off for ever. The additional count
  // is the change number less one.
  const Step steps[] = {{1, 5.0, 0},  {2, 7.0, 1},   {10, 7.0, 9},   {19, 7.0, 18},
                        {20, 7.0, 19}, {21, -1, 20}, {22, -1, 21}, {25, -1, 24}};
  const double start = clock.Now();
  double change20Time = 0;
  int done = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    // The counter carries on from row to row, so changes between the listed ones are sent too. The
    // first change comes without a wait, which is why 25 changes take 24 s.
    for (; done < step.change; ++done) {
      clock.Advance(done == 0 ? 0 : 1.0);
      controller.IoRegistryChanged("IOMedia");
    }
    const double now = clock.Now();
    if (step.change == 20) change20Time = now;
    ASSERT_TRUE(controller.RebuildPending());
    EXPECT_DOUBLE_EQ(controller.PendingRebuildTime(), step.expectedDelay < 0 ? change20Time + 7.0 : now + step.expectedDelay);
    EXPECT_EQ(controller.AdditionalUpdates(), step.additional);
  }
  EXPECT_DOUBLE_EQ(clock.Now() - start, 24.0);
  int continuousLines = 0;
  for (const std::string& message : log.Messages())
    continuousLines += message == "IORegistry appears to be changing continuously. (IOMedia)";
  // Changes 21 to 25 all come after the limit, yet the line is logged once, not five times.
  EXPECT_EQ(continuousLines, 1);

  // The mount count did not change: the timer fires and nothing is rebuilt.
  controller.IoRegistryChanged(nullptr);
  // The rebuild stands at 26 s and the clock at 24 s, so a 10 s run is long enough for the timer
  // to fire.
  RunLoopRunInMode(kRunLoopDefaultMode, 10.0, false);
  EXPECT_FALSE(controller.RebuildPending());
  EXPECT_EQ(controller.AdditionalUpdates(), 0u);
  EXPECT_EQ(rebuilds, 0);
  // The window is enabled again even when the timer finds nothing to rebuild.
  EXPECT_EQ(window.calls.back(), "enable");

  // A new mount: the next quiet period rebuilds the lists once.
  mounted = 1;
  controller.IoRegistryChanged("IOMedia");
  // A delay of 5 s, not 7, shows that the fired timer also ended the earlier series of changes.
  EXPECT_DOUBLE_EQ(controller.PendingRebuildTime(), clock.Now() + 5.0);
  RunLoopRunInMode(kRunLoopDefaultMode, 10.0, false);
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(controller.MountedVolumes(), 1);

  // During a creation changes are ignored; afterwards they are seen again.
  context.creationRunning = true;
  controller.IoRegistryChanged("IOMedia");
  // The earlier timer has already fired, so nothing pending means this change armed none.
  EXPECT_FALSE(controller.RebuildPending());
  context.creationRunning = false;
  controller.IoRegistryChanged("IOMedia");
  EXPECT_TRUE(controller.RebuildPending());

  releaseRecoveryContext(&context);
  // The clock is a local object, so the run loop must let go of it before the test returns.
  SetRunLoopClock(nullptr);
}

}  // namespace
