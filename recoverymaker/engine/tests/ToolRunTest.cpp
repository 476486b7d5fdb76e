// Running Flashwright: the scripted stand-in started as a real child through the pipe, its
// exit statuses and signals, the arguments it is given, and the refusals before it starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "AuthLauncher.h"
#include "LoopDevice.h"
#include "MakerFixtures.h"
#include "RecordingProgressView.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "ToolLauncher.h"
#include "ToolRun.h"

namespace {

// A maker bundle whose Flashwright is the stand-in, a product application, and a small loop
// device whose name the tool is given as destination and source (the stand-in touches neither).
class ToolRunFixture : public ::testing::Test {
 protected:
  // Builds a bundle, an application and a device in a temporary folder, so each test has its own
  // script and log. A test writes a script, calls Run, and compares the returned status with the
  // stage in the context and the text or value in the view. The later tests need no bundle of this
  // kind: they check the command line that is built, the launcher's refusals and its real start as
  // root, and a creation without records.
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    bwtest::CreateSparseFile(dir / "disk.img", 1 << 20);
    loop = std::make_unique<bwtest::LoopDevice>(dir / "disk.img");
    bundle = dir / "Brindlewick Recovery Maker.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    // The script and the log lie beside this link, not beside the program it points to, so each
    // bundle keeps its own pair.
    std::filesystem::create_symlink(BW_FAKE_FLASH_PROGRAM, bundle + "/Contents/MacOS/Flashwright");
    application = makertest::MakeProductApp(dir.Path(), "Brindlewick.app", "5.2.1");
    authorization.bundlePath = bundle;
    authorization.resourcePath = bundle + "/Contents/Resources";
    // Makes the tool start directly instead of through pkexec, so no run waits for a password
    // dialog.
    authorization.asRoot = true;
    source.kind = kRecoverySourceHFSPartition;
    CopyField(source.bsdName, sizeof source.bsdName, loop->Name());
    context.mainWindow = &view;
  }

  // Replaces any earlier script. The stream closes when the function returns, so the whole script
  // is written before Run starts the child.
  void Script(const std::vector<std::string>& lines) {
    std::ofstream script(bundle + "/Contents/MacOS/Flashwright.script", std::ios::trunc);
    for (const std::string& line : lines) script << line << "\n";
  }

  // The context and the view are members and are not reset here, so a second Run in one test
  // begins with whatever the first one left in them.
  StatusCode Run(const std::string& description = "  description") {
    return runFlashwrightTool(&context, loop->Name(), &source, "/com.apple.recovery.boot/BaseSystem.dmg", application,
                              &authorization, description);
  }

  bwtest::TempDir dir;
  // Made in SetUp because the image file must exist first. Declared after dir so that it is
  // destroyed first, while the folder holding its image is still there.
  std::unique_ptr<bwtest::LoopDevice> loop;
  std::string bundle;
  std::string application;
  ToolAuthorization authorization;
  RecoverySourceCandidate source;
  RecoveryContext context;
  RecordingProgressView view;
};

struct RunCase {
  const char* name;
  std::vector<std::string> script;
  StatusCode outcome;
  // Text the view must show last, after the child has ended; empty when no line set one.
  const char* text;
};

// In killedWithoutEnd the outcome is the bare signal number 9, not 128 + 9. In
// dittoErrorWaitsForTheErase the final text is the erase text, so output is still read after the
// error until the tool exits. In floodWithoutNewline the bare "out" ends the line of 3,000,000
// bytes, which lets the next line count.
const RunCase kRuns[] = {
    {"restoreSucceeds", {"out XSTA setup", "out XSTA restore", "out PINF 100", "out XSTA finish", "exit 0"}, 0,
     kTextFinishing},
    {"eraseThenExitZeroIsFailure", {"out XSTA restore", "out XSTA finish", "out Error So Erasing", "exit 0"},
     kToolErasedAfterFailure, kTextErasingDrive},
    {"eraseThenExitStatus", {"out CJRCR start", "out CJRCR EXIT 0", "out Error So Erasing", "exit 28"}, 28,
     kTextErasingDrive},
    {"checksumFailedWins", {"out XSTA restore", "out Checksum failed", "out Error So Erasing", "exit 5"},
     kToolChecksumFailed, kTextErasingDrive},
    {"dittoErrorWaitsForTheErase", {"out ditto start 9", "out ditto error", "out Error So Erasing", "exit 3"},
     kToolDittoError, kTextErasingDrive},
    {"killedWithoutEnd", {"out XSTA restore", "out PINF 10", "signal 9"}, 9, kTextCopying},
    {"exitWithoutOwnLine", {"exit 125"}, 125, ""},
    {"floodWithoutNewline", {"out XSTA restore", "bytes 3000000", "out", "out PINF 20", "exit 0"}, 0, kTextCopying},
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because the fixture is already a Test;
// TestWithParam would bring in a second Test base.
class ToolRunCases : public ToolRunFixture, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ToolRunCases, OutcomeCountsTheExitStatus) {
  const RunCase& c = GetParam();
  Script(c.script);
  EXPECT_EQ(Run(), c.outcome);
  // Holds for killed and silent tools as well, whose output never reaches this stage, so the run
  // itself must set it once the child has ended.
  EXPECT_EQ(context.stage, kStageEnd);
  EXPECT_EQ(view.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ToolRunCases, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolRunFixture, ToolGetsItsSixArgumentsAndASecondRunStartsAtSetup) {
  Script({"out XSTA restore", "out PINF 30", "exit 0"});
  ASSERT_EQ(Run("  one two"), 0);
  EXPECT_EQ(view.value, 30);
  // Clears the old 30 so that the second check can't pass on the first run's value. Assigning in
  // place keeps the address that the context points to.
  view = RecordingProgressView{};
  ASSERT_EQ(Run("  again"), 0);
  EXPECT_EQ(view.value, 30);  // the second run's restore line is read from stage 0 again
  const std::string log = bwtest::ReadFileBytes(bundle + "/Contents/MacOS/Flashwright.log");
  // The order is destination, source, image, application, resource folder, description. The
  // description keeps its two leading spaces and stays one argument despite the space inside it.
  const std::string first = loop->Name() + "\t" + loop->Name() + "\t/com.apple.recovery.boot/BaseSystem.dmg\t" +
                            application + "\t" + bundle + "/Contents/Resources\t  one two\n";
  // Only the beginning is compared, which leaves room for what the second run adds to the log.
  EXPECT_EQ(log.substr(0, first.size()), first);
}

TEST_F(ToolRunFixture, UserCancelEndsAHangingOrFloodingTool) {
  // The cancel comes at the second question for the tool that waits, after 50 reads of the
  // flood (which never lets the reader wait).
  for (const auto& [endless, questions] : {std::pair{"hang", 2}, std::pair{"bytes 1000000000000", 50}}) {
    SCOPED_TRACE(endless);
    Script({"out XSTA restore", endless});
    int asked = 0;
    // The count is copied into limit because C++17 lambdas can't capture a structured binding. The
    // function refers to asked, which lives for one turn of the loop; the next turn installs a new
    // function before it runs the tool. Once the limit is reached, every further question is
    // answered with yes too.
    authorization.cancelRequested = [&, limit = questions] { return ++asked >= limit; };
    EXPECT_EQ(Run(), kCreationUserCanceled);
    EXPECT_EQ(context.stage, kStageEnd);
  }
}

// Names and paths that could make the tool erase or read the wrong thing are refused before it
// starts; missing ones are 6000.
TEST_F(ToolRunFixture, ArgumentsRefusedBeforeTheToolStarts) {
  // A complete bundle with a foreign identifier: the application must be the expected product, not
  // just any existing bundle.
  const std::string other = makertest::MakeBundle(
      dir.Path(), "Other.app", makertest::InfoPlist({{"CFBundleIdentifier", "com.example.Other"}}));
  const std::string image = "/com.apple.recovery.boot/BaseSystem.dmg";
  const std::string resources = bundle + "/Contents/Resources";
  const std::string dev = loop->Name();
  // The first row is accepted, and each later row changes just one of its four inputs, so the
  // status belongs to that input. Empty inputs and unusable application paths have statuses of
  // their own; the last two rows fail by length and by a byte that is not valid UTF-8.
  const struct {
    std::string destination;
    std::string sourceName;
    std::string image;
    std::string app;
    StatusCode status;
  } cases[] = {
      {dev, dev, image, application, 0},
      {"", dev, image, application, kToolLaunchArgumentMissing},
      {dev, "", image, application, kToolLaunchArgumentMissing},
      {dev, dev, image, "", kToolLaunchArgumentMissing},
      {"../" + dev, dev, image, application, kInvalidArgumentErr},
      {dev, "sda/../" + dev, image, application, kInvalidArgumentErr},
      {"nosuchdisk9", dev, image, application, kInvalidArgumentErr},
      {dev, dev, "relative/BaseSystem.dmg", application, kInvalidArgumentErr},
      {dev, dev, "/../../etc/shadow", application, kInvalidArgumentErr},
      {dev, dev, image, "Brindlewick.app", kInvalidArgumentErr},
      {dev, dev, image, other, kInvalidArgumentErr},
      {dev, dev, image, dir / "Missing.app", kInvalidArgumentErr},
      {dev, dev, image, "/" + std::string(2100, 'a'), kToolApplicationPathUnusable},
      {dev, dev, image, "/tmp/\xff.app", kToolApplicationPathUnusable},
  };
  for (const auto& c : cases) {
    RecoverySourceCandidate record;
    CopyField(record.bsdName, sizeof record.bsdName, c.sourceName);
    std::vector<std::string> arguments;
    EXPECT_EQ(BuildToolArguments(c.destination, &record, c.image, c.app, resources, "  d", &arguments), c.status)
        << c.destination << " " << c.sourceName << " " << c.image << " " << c.app;
    // A refusal must leave the list empty, so a caller never holds a partly filled set of
    // arguments.
    EXPECT_EQ(arguments.size(), c.status == 0 ? 6u : 0u);
  }
  // Nothing was started for a refusal.
  Script({"exit 0"});
  // The script would let the tool succeed if it were started, so both the status and the absent
  // log show that the refusal came first.
  EXPECT_EQ(runFlashwrightTool(&context, "../" + dev, &source, image, application, &authorization, "  d"),
            kInvalidArgumentErr);
  EXPECT_FALSE(std::filesystem::exists(bundle + "/Contents/MacOS/Flashwright.log"));
}

TEST(ToolCommand, AsUserThroughPkexecAndTheLauncherBesideTheTool) {
  ToolAuthorization authorization;
  authorization.pkexecPath = "/usr/bin/pkexec";
  const std::vector<std::string> args = {"sdb2", "sda3", "/x/BaseSystem.dmg", "/Applications/B.app", "/R"};
  ToolCommand command = BuildToolCommand("/opt/M.app/Contents/MacOS/Flashwright", args, authorization);
  EXPECT_TRUE(command.throughPkexec);
  EXPECT_EQ(command.program, "/usr/bin/pkexec");
  // Through pkexec the first argument is the launcher's full path, taken from the tool's folder,
  // and the tool follows by bare name, since the launcher accepts no path for it.
  std::vector<std::string> expected = {"/opt/M.app/Contents/MacOS/BrindlewickMakerLauncher", "Flashwright"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(command.arguments, expected);

  authorization.asRoot = true;
  command = BuildToolCommand("/opt/M.app/Contents/MacOS/Flashwright", args, authorization);
  EXPECT_FALSE(command.throughPkexec);
  EXPECT_EQ(command.program, "/opt/M.app/Contents/MacOS/Flashwright");
  EXPECT_EQ(command.arguments, args);

  StatusCode status = 0;
  EXPECT_EQ(getToolPath("/opt/M.app", &status), "/opt/M.app/Contents/MacOS/Flashwright");
  EXPECT_EQ(status, 0);
  // The bundle path has 1,011 characters and the part down to the tool adds 27. At 1,038 the
  // result is too long, which gives an empty path and a status instead of a shortened one.
  EXPECT_EQ(getToolPath("/" + std::string(1010, 'm'), &status), "");
  EXPECT_EQ(status, kToolPathMissing);
}

// The launcher starts nothing but Flashwright, and that only from its own folder when the
// folder and the program pass the ownership checks.
TEST(MakerLauncher, AdmitsOnlyFlashwrightFromItsOwnFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // These four fail on the name alone: none given, another program, an absolute path, a relative
  // path. A successful start would replace the test process, so only refusals are tried
  // in-process.
  EXPECT_EQ(RunToolLauncher({"launcher"}, "Flashwright", "test"), kLauncherUsage);
  EXPECT_EQ(RunToolLauncher({"launcher", "BrindlewickRebuildServer"}, "Flashwright", "test"), kLauncherUsage);
  EXPECT_EQ(RunToolLauncher({"launcher", "/bin/sh", "-c", "true"}, "Flashwright", "test"), kLauncherUsage);
  EXPECT_EQ(RunToolLauncher({"launcher", "../Flashwright"}, "Flashwright", "test"), kLauncherUsage);
  // No Flashwright lies beside this test program.
  EXPECT_EQ(RunToolLauncher({"launcher", "Flashwright", "sdb2"}, "Flashwright", "test"), kLauncherUnsafe);
}

// The built launcher run as root (as pkexec runs it): it replaces itself with the Flashwright
// of its own folder, which then ends with its own status and reads its arguments; a program
// others may write, or a link, is refused.
TEST(MakerLauncher, BuiltLauncherStartsItsFolderFlashwrightInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  bwtest::TempDir dir;
  const std::string folder = dir / "MacOS";
  std::filesystem::create_directories(folder);
  // Both programs are copied, not linked: the launcher looks in its own folder, and a link in
  // place of the tool is refused, as the end of this test shows.
  std::filesystem::copy_file(BW_MAKER_LAUNCHER, folder + "/BrindlewickMakerLauncher");
  std::filesystem::copy_file(BW_FAKE_FLASH_PROGRAM, folder + "/Flashwright");
  std::string reason;
  // The folder's place depends on the machine. If its ownership or modes already fail the check,
  // the launcher would refuse everything and the test could show nothing.
  if (!IsRootOwnedProgramPath(folder + "/Flashwright", &reason))
    GTEST_SKIP() << "the test folder fails the ownership check itself: " << reason;
  bwtest::WriteFileBytes(folder + "/Flashwright.script", "out XSTA setup\nexit 28\n");
  bwtest::CommandResult result =
      bwtest::RunCommand({folder + "/BrindlewickMakerLauncher", "Flashwright", "sdb2", "sda3", "/i", "/A.app", "/R"});
  // The tool's 28 arrives as the launcher's own exit code because the tool runs in the same
  // process.
  EXPECT_EQ(result.exitCode, 28) << result.err;
  EXPECT_EQ(result.out, "XSTA setup\n");
  // The name Flashwright is used up by the launcher; the tool gets only the five arguments after
  // it.
  EXPECT_EQ(bwtest::ReadFileBytes(folder + "/Flashwright.log"), "sdb2\tsda3\t/i\t/A.app\t/R\n");

  // Group write permission is the only change since the successful start, so the refusal below is
  // due to it.
  std::filesystem::permissions(folder + "/Flashwright", std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  result = bwtest::RunCommand({folder + "/BrindlewickMakerLauncher", "Flashwright", "sdb2"});
  EXPECT_EQ(result.exitCode, kLauncherUnsafe) << result.err;
  std::filesystem::remove(folder + "/Flashwright");
  std::filesystem::create_symlink(BW_FAKE_FLASH_PROGRAM, folder + "/Flashwright");
  result = bwtest::RunCommand({folder + "/BrindlewickMakerLauncher", "Flashwright", "sdb2"});
  EXPECT_EQ(result.exitCode, kLauncherUnsafe) << result.err;
}

TEST(MakeRecoveryDisk, MissingRecordsAreRefused) {
  RecoveryContext context;
  RecordingProgressView view;
  ToolAuthorization authorization;
  EXPECT_EQ(makeRecoveryDisk(&context, 0, 0, 0, &authorization, &view), kCreationRecordMissing);
  EXPECT_FALSE(context.creationRunning);
  // The view is attached even when the call is refused, so a context that outlives its view is
  // left with a dangling pointer.
  EXPECT_EQ(context.mainWindow, &view);
}

}  // namespace
