// The application controller's state: when it is busy, when idle processing may run, quitting
// refused while busy, and the environment tests with their caches.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "ScopedVariable.h"
#include "SharedLogCapture.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "SystemTextEncoding.h"
#include "common/Environment.h"
#include "names/TextEncodings.h"
#include "app/core/PlixAppController.h"
#include "drives/DriveList.h"

namespace {

// Stand-ins for operation objects: the controller only keeps their addresses.
int gOperationStandIn;
// Points to a plain int, so the result must never be dereferenced. All that counts is that it is
// not null, which the controller takes as an operation under way.
RebuildOperationClass* Rebuild() { return reinterpret_cast<RebuildOperationClass*>(&gOperationStandIn); }
FileTestsOperationClass* FileTest() { return reinterpret_cast<FileTestsOperationClass*>(&gOperationStandIn); }

// The fields up to dead describe the situation, and busy and idleOK are the answers expected for
// it. The quitting field is not a setting but a request the test has to make itself.
struct StateCase {
  const char* name;
  bool rebuild, fileTest;
  uint32_t serverTasks;
  bool diskImage, driveList, initialized, quitting, dead;
  bool busy, idleOK;
};

// Sets both the true and the false values, so nothing depends on the controller's defaults. It
// leaves quitting out, since that state is reached through QuitRunning, which looks at the values
// set here and so must be called afterwards.
void Apply(PlixAppController& c, const StateCase& s) {
  c.setRebuilderObject(s.rebuild ? Rebuild() : nullptr);
  c.setFileTestingObject(s.fileTest ? FileTest() : nullptr);
  c.setRSBusyWithTask(s.serverTasks);
  c.setIsRebuildingDiskImage(s.diskImage);
  c.setBuildingDriveList(s.driveList);
  c.setInitializationComplete(s.initialized);
  c.setDeadOrDying(s.dead);
}

// A rebuild, a file test or a server task makes the controller busy, unless the task serves a disk
// image or the drive list. Idle processing follows other rules: it goes on during a rebuild or
// file test, but stops for any server task, while the drive list is being built, before start-up
// has finished, when quitting, and when the helper is gone. Task count 1 with the image flag thus
// gives neither busy nor idle.
const StateCase kStateCases[] = {
    // name                          rebuild fileTest tasks image  list   init   quit   dead   busy   idleOK
    {"idle after start-up",           false, false,   0, false, false, true,  false, false, false, true},
    {"before start-up finished",      false, false,   0, false, false, false, false, false, false, false},
    {"rebuild running",               true,  false,   0, false, false, true,  false, false, true,  true},
    {"file test running",             false, true,    0, false, false, true,  false, false, true,  true},
    {"server task",                   false, false,   1, false, false, true,  false, false, true,  false},
    {"server task for a disk image",  false, false,   1, true,  false, true,  false, false, false, false},
    {"server task for the drive list",false, false,   2, false, true,  true,  false, false, false, false},
    {"drive list without task",       false, false,   0, false, true,  true,  false, false, false, false},
    {"helper gone for good",          false, false,   0, false, false, true,  false, true,  false, false},
    {"quitting",                      false, false,   0, false, false, true,  true,  false, false, false},
};

TEST(Controller, BusyAndIdleProcessingTable) {
  apptest::EnsureApplication();
  for (const auto& s : kStateCases) {
    SCOPED_TRACE(s.name);
    // A new controller for each row, because a quit accepted in one row would carry over into the
    // next.
    PlixAppController c;
    Apply(c, s);
    if (s.quitting) c.QuitRunning();
    EXPECT_EQ(c.IsBusy(), s.busy);
    EXPECT_EQ(c.IsOKToPerformIdleProcessing(), s.idleOK);
    // Constructing a controller registers it as the shared one.
    EXPECT_EQ(PlixAppController::SharedAppController(), &c);
  }
  // The last controller of the loop is gone, and its destructor must have cleared the shared
  // pointer rather than leave it dangling.
  EXPECT_EQ(PlixAppController::SharedAppController(), nullptr);
}

TEST(Controller, QuitIsRefusedWhileBusyAndContinueRunningRestored) {
  apptest::EnsureApplication();
  for (const auto& s : kStateCases) {
    SCOPED_TRACE(s.name);
    PlixAppController c;
    Apply(c, s);
    c.QuitRunning();
    // Every row asks to quit here, whatever its quitting field says, so being busy alone decides.
    // A refused request must also leave continueRunning true, or the main loop would end with work
    // still under way.
    EXPECT_EQ(c.InProcessOfQuitting(), !s.busy);
    EXPECT_EQ(c.continueRunning(), s.busy);
  }
}

TEST(Controller, InitialStateAndClassMethods) {
  apptest::EnsureApplication();
  // Asked before any controller exists: the class method has to answer false without a shared
  // object to read from.
  EXPECT_FALSE(PlixAppController::UserRequestedCancel());
  PlixAppController c;
  EXPECT_TRUE(c.continueRunning());
  EXPECT_TRUE(c.forcedCaseIsInsensitive());
  EXPECT_FALSE(c.cancelRequested() || c.skipRequested() || c.isRebuilding() || c.initializationComplete());
  c.setCancelRequested(true);
  c.setSkipRequested(true);
  // The class methods take no object and must find the flags just set through the shared
  // controller.
  EXPECT_TRUE(PlixAppController::UserRequestedCancel());
  EXPECT_TRUE(PlixAppController::UserRequestedSkip());
  EXPECT_EQ(PlixAppController::AppName().toStdString(), "Brindlewick");
  EXPECT_EQ(PlixAppController::CreateAppBundlePath(), BW_TEST_BUNDLE_DIR);
  {
    bwtest::TempDir dir;  // a bundle without a name: the built-in one
    std::filesystem::create_directories(dir / "Y.app/Contents");
    SetMainBundlePath(dir / "Y.app");
    EXPECT_EQ(PlixAppController::AppName().toStdString(), "Brindlewick");
    // Restored while the temporary folder still exists, so the main bundle never names a removed
    // folder.
    SetMainBundlePath(BW_TEST_BUNDLE_DIR);
  }
}

using bwtest::ScopedVariable;

TEST(Environment, VariablesCountOnlyWhenExactlyOne) {
  struct Case {
    const char* value;
    bool yes;
  };
  // The value is compared as a whole, without trimming and without conversion to a number: "11", "
  // 1" and "1 " all count as unset.
  const Case cases[] = {{"1", true}, {nullptr, false}, {"0", false}, {"", false}, {"11", false}, {" 1", false},
                        {"1 ", false}, {"true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    bwtest::SharedLogCapture log("AppCoreTests");
    ScopedVariable recovery(kRecoveryVariable, c.value);
    ScopedVariable disc(kBootDiscVariable, c.value);
    // Has to follow the two variables. The answer is kept from the first question on, so without
    // the reset each case would see the answer of the case before.
    ResetEnvironmentCacheForTesting();
    // Asked three times to show that the answer stays the same and that the log line below is
    // written once, not once per question.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(BootedFromRecoveryHD(), c.yes);
      EXPECT_EQ(BootedFromQVT(), c.yes);
    }
    size_t lines = 0;
    // Adds one for each message that matches exactly. Only a positive answer is logged, so the
    // other cases expect none.
    for (const auto& m : log.Messages()) lines += m == "Started from Recovery environment.";
    EXPECT_EQ(lines, c.yes ? 1u : 0u);
  }
  // The answer is kept for the process: a later change of the variable does not count.
  ScopedVariable recovery(kRecoveryVariable, nullptr);
  ResetEnvironmentCacheForTesting();
  // This question stores the negative answer, so the variable set on the next line comes too late
  // to count.
  EXPECT_FALSE(BootedFromRecoveryHD());
  setenv(kRecoveryVariable, "1", 1);
  EXPECT_FALSE(BootedFromRecoveryHD());
  // Drops the stored answer, so that a later test asks the environment afresh.
  ResetEnvironmentCacheForTesting();
}

TEST(Environment, RecoveryVersionsAndVersionText) {
  struct Case {
    int32_t major, minor;
    bool lacks;
  };
  // The limit is 10.13, with the major number compared first: 11.0 lies above it despite its minor
  // 0, and 9.20 below it despite its minor 20.
  const Case cases[] = {{10, 12, false}, {10, 13, true}, {11, 0, true}, {10, 15, true}, {9, 20, false}};
  for (const auto& c : cases) EXPECT_EQ(RecoveryVersionLacksBuildSDKSupport(c.major, c.minor), c.lacks);
  int32_t major = 0, minor = 0, bugFix = -1;
  ASSERT_EQ(SystemVersion(&major, &minor, &bugFix), 0);
  EXPECT_EQ(SystemVersionString(), QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(bugFix));
  // Each output is optional; a caller that wants only the status may pass null for all three.
  EXPECT_EQ(SystemVersion(nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(LanguageCode().isEmpty());
  // Only the language is wanted, without a region, so "en_US" would have to come back as "en".
  EXPECT_FALSE(LanguageCode().contains(u'_'));
}

TEST(Environment, SystemTextEncodingFollowsTheLocale) {
  struct Case {
    uint32_t encoding;
    bool macRoman;
  };
  // Encoding 0 comes twice, each time after another one, so the flag has to follow the current
  // encoding in both directions and not stick at its first value.
  for (const Case c : {Case{1, false}, Case{0, true}, Case{25, false}, Case{0, true}}) {
    SetSystemTextEncodingOverride(c.encoding);
    EXPECT_EQ(SetSystemTextEncoding(), 0) << c.encoding;
    EXPECT_EQ(MacRomanIsCurrent(), c.macRoman) << c.encoding;
  }
  // The override holds for the whole process, so it is taken back for the tests that follow.
  SetSystemTextEncodingOverride(std::nullopt);
}

TEST(Environment, BootDiscMarker) {
  apptest::EnsureApplication();
  bwtest::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    const char* recovery;
    bool disc;
  };
  // Two conditions must hold: a recovery system, and a marker whose first eight characters are
  // "revision" in lower case. What follows the word does not matter, so "revision 512" and the
  // bare word both count, while seven characters are too few.
  const Case cases[] = {
      {"marker on a recovery system", "revision 512\n", "1", true},
      {"exactly the word", "revision", "1", true},
      {"seven characters", "revisio", "1", false},
      {"capitalised", "Revision 5", "1", false},
      {"no marker", std::nullopt, "1", false},
      {"marker on a normal system", "revision 5", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable recovery(kRecoveryVariable, c.recovery);
    // After the variable is set and before the controller is asked, since the recovery answer is
    // cached.
    ResetEnvironmentCacheForTesting();
    std::string marker = dir / ".bkrev";
    // Clears whatever an earlier case left; removing a file that is not there is no error.
    std::filesystem::remove(marker);
    if (c.marker) bwtest::WriteFileBytes(marker, *c.marker);
    PlixAppController controller;
    // A root on a writable file system that is a mount point of its own: /proc is one.
    controller.SetEnvironmentPathsForTesting("/proc", marker);
    bool flag = false;
    EXPECT_EQ(controller.BootedFromZarvexDisc(&flag), 0);
    EXPECT_EQ(flag, c.disc);
    // Cached: the marker's removal changes nothing, and the flag is written both ways now.
    std::filesystem::remove(marker);
    bool again = !c.disc;
    EXPECT_EQ(controller.BootedFromZarvexDisc(&again), 0);
    EXPECT_EQ(again, c.disc);
  }
  ResetEnvironmentCacheForTesting();
}

TEST(Environment, BootDiskLockedFollowsTheRootsMount) {
  apptest::EnsureApplication();
  // Mounting needs root, so for other users the test is reported as skipped, not as passed.
  if (geteuid() != 0) GTEST_SKIP() << bwtest::kSkipNeedsRoot << ": mounts a tmpfs";
  bwtest::TempDir dir;
  struct Case {
    const char* name;
    const char* options;  // null: no mount
    bool locked;
    bool raises;
  };
  const Case cases[] = {
      {"read-only mount", "ro,size=1m", true, false},
      {"writable mount without a medium", "rw,size=1m", false, false},
      {"no mount at the root", nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = dir / "root";
    // The same folder serves every case, and creating it again does nothing. Without a mount it is
    // an ordinary folder, which is what the last case needs.
    std::filesystem::create_directories(root);
    if (c.options) {
      // Fatal, because without the mount the case would test the folder below it.
      ASSERT_EQ(bwtest::RunCommand({"mount", "-t", "tmpfs", "-o", c.options, "bwtest", root}).exitCode, 0);
    }
    PlixAppController controller;
    controller.SetEnvironmentPathsForTesting(root, dir / "marker");
    if (c.raises) {
      try {
        controller.BootDiskIsLocked();
        ADD_FAILURE() << "no exception";
      } catch (const AppException& e) {
        // The failure carries both an application code and a system code, and both have to arrive.
        EXPECT_EQ(e.appError->code, 2000);
        EXPECT_EQ(e.osError->code, -56);
      }
    } else {
      EXPECT_EQ(controller.BootDiskIsLocked(), c.locked);
    }
    if (c.options) {
      // Has to come off before the next case, which would otherwise find this mount still at the
      // root.
      EXPECT_EQ(bwtest::RunCommand({"umount", root}).exitCode, 0);
      // Cached: the answer stays after the mount is gone.
      EXPECT_EQ(controller.BootDiskIsLocked(), c.locked);
    }
  }
}

TEST(Environment, BootDiskLockedFollowsTheStartupRecordOfTheDriveList) {
  apptest::EnsureApplication();
  bwtest::TempDir dir;  // a writable root: the drive list decides
  const struct {
    const char* name;
    // Combinations of startup, writability and mount flags, one value per record. Either of the
    // two read-only flags locks the disk, but only on a startup record: on any other record it is
    // ignored.
    std::vector<uint64_t> flags;  // the records' flags, in list order
    bool locked;
  } cases[] = {
      {"no startup record", {0, kDriveNotWritable}, false},
      {"startup volume writable", {kDriveStartup}, false},
      {"startup medium not writable", {0, kDriveStartup | kDriveNotWritable}, true},
      {"startup volume mounted read-only", {kDriveStartup | kDriveReadOnlyMount}, true},
      {"the first startup record decides", {kDriveStartup, kDriveStartup | kDriveNotWritable}, false},
  };
  for (const auto& c : cases) {
    // Appends in the order given, which matters for the last case: its first startup record is
    // writable, so the locked one behind it changes nothing.
    for (uint64_t flags : c.flags) DriveInfoClass::InitAndAppend("Disk")->mFlags = flags;
    PlixAppController controller;
    controller.SetEnvironmentPathsForTesting(dir.Path(), dir / "marker");
    EXPECT_EQ(controller.BootDiskIsLocked(), c.locked) << c.name;
    // The list is shared by the whole process. Records left in it would come first in the next
    // case and decide its answer.
    DisposeDriveList();
  }
}

}  // namespace

namespace {

TEST(Controller, RootPrivilegesAsRootAndWithoutALauncher) {
  if (geteuid() != 0) GTEST_SKIP() << bwtest::kSkipNeedsRoot << ": becomes another user in a child";
  SetMainBundlePath(BW_TEST_BUNDLE_DIR);
  {
    PlixAppController controller;
    EXPECT_EQ(controller.GetRootPrivileges("/x/BrindlewickRebuildServer"), 0);  // nothing asked
    // Root already has the rights, so no authorization is created.
    EXPECT_EQ(controller.authorization(), nullptr);
  }
  // Not root, and the bundle has no launcher: no authorization can be made.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user has changed, the process may no longer change its group.
    // Exit code 100 marks a failed change and 101 a wrong result.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    PlixAppController controller;
    int32_t status = controller.GetRootPrivileges("/x/BrindlewickRebuildServer");
    // Ends the child at once, without running the remaining tests or the parent's exit handlers a
    // second time.
    _exit(status == 2012 && controller.authorization() == nullptr ? 0 : 101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended normally, so a child killed by a signal
  // fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
