// A whole creation over real devices: an HFS Plus loop volume as recovery source (mounted for
// the run and unmounted after it), a mounted ext4 loop volume as destination, and the scripted
// stand-in as Flashwright; an application on the destination is refused before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "LoopDevice.h"
#include "MakerFixtures.h"
#include "RecordingProgressView.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "ToolRun.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace {

namespace fs = std::filesystem;

struct MountedFolder {
  std::string path;
  ~MountedFolder() {
    if (!path.empty()) bwtest::RunCommand({"umount", path});
  }
};

// The records are filled in by hand rather than by a scan, so a test depends on no other drive or
// application of the machine. These tests need loop devices and both mkfs programs, and are
// skipped without them.
class MakeRecoveryDiskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    if (!bwtest::HaveProgram("mkfs.ext4") || !bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << "needs mkfs";
    // One session serves the whole test process. It is static so that later tests find it open and
    // do not call Init again.
    static DiskArbClass session;
    if (!session.HasSession()) {
      ASSERT_EQ(session.Init(), 0);
    }
    bwtest::CreateSparseFile(dir / "dest.img", 40ull << 20);
    bwtest::CreateSparseFile(dir / "source.img", 16ull << 20);
    ASSERT_EQ(bwtest::RunCommand({"mkfs.ext4", "-q", "-F", "-L", "FLASH", dir / "dest.img"}).exitCode, 0);
    ASSERT_EQ(bwtest::RunCommand({"mkfs.hfsplus", "-v", "Recovery HD", dir / "source.img"}).exitCode, 0);
    destLoop = std::make_unique<bwtest::LoopDevice>(dir / "dest.img");
    sourceLoop = std::make_unique<bwtest::LoopDevice>(dir / "source.img");
    fs::create_directories(dir / "mnt");
    ASSERT_EQ(bwtest::RunCommand({"mount", "-t", "ext4", destLoop->Path(), dir / "mnt"}).exitCode, 0);
    // Set only after the mount has succeeded; until then the path is empty and the destructor has
    // nothing to unmount.
    mounted.path = dir / "mnt";

    bundle = dir / "Maker.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Resources");
    // The link bears the tool's real name, since the path to start is built from the bundle path
    // and that name.
    fs::create_symlink(BW_FAKE_FLASH_PROGRAM, bundle + "/Contents/MacOS/Flashwright");
    authorization.bundlePath = bundle;
    authorization.resourcePath = bundle + "/Contents/Resources";
    // Starts the tool directly, without pkexec; the test of the rights switches this off again.
    authorization.asRoot = true;

    auto drive = std::make_shared<FlashDriveCandidate>();
    CopyField(drive->bsdName, sizeof drive->bsdName, destLoop->Name());
    context.flashDrives.push_back(drive);
    auto source = std::make_shared<RecoverySourceCandidate>();
    CopyField(source->bsdName, sizeof source->bsdName, sourceLoop->Name());
    source->displayName = "Recovery HD";
    source->version = "10.13.6";
    source->build = "17G65";
    source->kind = kRecoverySourceHFSPartition;
    // The path is given from the root of the source volume, not from the folder where it gets
    // mounted.
    CopyField(source->imagePath, sizeof source->imagePath, "/com.apple.recovery.boot/BaseSystem.dmg");
    context.recoverySources.push_back(source);
  }

  void AddApplication(const std::string& folder) {
    auto app = std::make_shared<ApplicationCandidate>();
    app->path = makertest::MakeProductApp(folder, "Brindlewick.app", "5.2.1");
    app->name = "Brindlewick";
    app->version = "5.2.1";
    // Goes in at the front so that index 0 names the application just added.
    context.applications.insert(context.applications.begin(), app);
  }

  // Must be called before the creation, as the tool reads the script when it runs. A line "out
  // ..." is printed by the tool and "exit n" ends it with that status; a new script replaces the
  // old one.
  void Script(const std::vector<std::string>& lines) {
    std::ofstream script(bundle + "/Contents/MacOS/Flashwright.script", std::ios::trunc);
    for (const std::string& line : lines) script << line << "\n";
  }

  // The order of these members matters, because they are destroyed from last to first: the
  // destination is unmounted, then the loop devices are released, and only then is the folder with
  // their image files deleted.
  bwtest::TempDir dir;
  std::unique_ptr<bwtest::LoopDevice> destLoop, sourceLoop;
  MountedFolder mounted;
  std::string bundle;
  ToolAuthorization authorization;
  RecoveryContext context;
  RecordingProgressView view;
};

TEST_F(MakeRecoveryDiskFixture, RunsTheToolWithTheDescriptionAndUnmountsTheSource) {
  AddApplication(dir / "Applications");
  Script({"out XSTA setup", "out XSTA restore", "out PINF 64", "exit 0"});
  EXPECT_EQ(makeRecoveryDisk(&context, 0, 0, 0, &authorization, &view), 0);
  EXPECT_FALSE(context.creationRunning);
  EXPECT_EQ(context.stage, kStageEnd);
  EXPECT_EQ(view.value, 64);
  // The source was mounted for the run only and must be gone, while the destination, mounted
  // before the creation, must be left as it was.
  EXPECT_FALSE(IsDeviceMounted(sourceLoop->Name().c_str()));
  EXPECT_TRUE(IsDeviceMounted(destLoop->Name().c_str()));
  const std::string log = bwtest::ReadFileBytes(bundle + "/Contents/MacOS/Flashwright.log");
  EXPECT_NE(log.find("\t  Zarvex Brindlewick Recovery Maker: macOS Recovery: \"Recovery HD\" Version 10.13.6 Build "
                     "17G65\n  Application: Brindlewick Version: 5.2.1 From: " +
                     dir / "Applications/Brindlewick.app"),
            std::string::npos)
      << log;
}

TEST_F(MakeRecoveryDiskFixture, FailedToolIsTheResultAndTheSourceIsStillUnmounted) {
  AddApplication(dir / "Applications");
  // The tool announces the erase and still exits with 0. Judged by the exit status alone this
  // would pass as success, so the notice has to turn the outcome into a failure.
  Script({"out CJRCR start", "out CJRCR EXIT 0", "out Error So Erasing", "exit 0"});
  EXPECT_EQ(makeRecoveryDisk(&context, 0, 0, 0, &authorization, &view), kToolErasedAfterFailure);
  EXPECT_FALSE(IsDeviceMounted(sourceLoop->Name().c_str()));
  EXPECT_EQ(view.text, kTextErasingDrive);
}

TEST_F(MakeRecoveryDiskFixture, ApplicationOnTheDestinationIsRefusedBeforeAnythingRuns) {
  // The folder lies under the destination's mount point, so the chosen application would be on the
  // very volume the creation is to use.
  AddApplication(dir / "mnt/Applications");
  Script({"exit 0"});
  EXPECT_EQ(makeRecoveryDisk(&context, 0, 0, 0, &authorization, &view), kCreationApplicationOnDestination);
  EXPECT_FALSE(fs::exists(bundle + "/Contents/MacOS/Flashwright.log"));
  EXPECT_FALSE(IsDeviceMounted(sourceLoop->Name().c_str()));
  EXPECT_TRUE(IsDeviceMounted(destLoop->Name().c_str()));
}

// Without root the rights come from pkexec at each start of the tool: nothing is kept between
// creations, so a refusal ends only its own creation and the next one asks again. The stand-in
// pkexec records each request, refuses the first (as a dismissed dialog does) and then starts
// the tool the launcher names, from the launcher's folder.
TEST_F(MakeRecoveryDiskFixture, RightsAreAskedAtEachCreationAndARefusalEndsOnlyItsOwn) {
  AddApplication(dir / "Applications");
  const std::string requests = dir / "requests";
  const std::string pkexec = dir / "pkexec";
  {
    std::ofstream script(pkexec);
    // The first argument is the launcher's path and the second the tool's name. Each request is
    // logged before the lines are counted, so the first call sees a count of 1 and exits with 126;
    // later calls drop the two arguments and pass the rest to the tool.
    script << "#!/bin/sh\n"
              "echo \"$1 $2\" >> '" << requests << "'\n"
              "[ \"$(wc -l < '" << requests << "')\" -eq 1 ] && exit 126\n"
              "folder=$(dirname \"$1\"); tool=$2; shift 2\n"
              "exec \"$folder/$tool\" \"$@\"\n";
  }
  fs::permissions(pkexec, fs::perms::owner_all);
  authorization.asRoot = false;
  authorization.pkexecPath = pkexec;
  Script({"out XSTA setup", "out XSTA restore", "out PINF 42", "exit 0"});

  // Status 126 from pkexec comes back as kCreationCanceled. The run must also clear
  // creationRunning and unmount the source, as the next creation uses the same context.
  EXPECT_EQ(makeRecoveryDisk(&context, 0, 0, 0, &authorization, &view), kCreationCanceled);
  EXPECT_FALSE(context.creationRunning);
  EXPECT_FALSE(fs::exists(bundle + "/Contents/MacOS/Flashwright.log"));
  EXPECT_FALSE(IsDeviceMounted(sourceLoop->Name().c_str()));

  EXPECT_EQ(makeRecoveryDisk(&context, 0, 0, 0, &authorization, &view), 0);
  EXPECT_EQ(view.value, 42);
  const std::string asked = bwtest::ReadFileBytes(requests);
  const std::string request = bundle + "/Contents/MacOS/" + kMakerLauncherName + " " + kFlashToolName + "\n";
  // Two identical lines prove that the second creation asked again.
  EXPECT_EQ(asked, request + request);
}

}  // namespace
