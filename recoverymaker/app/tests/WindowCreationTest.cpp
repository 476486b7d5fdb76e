// A creation started from the main window and followed to its end over real devices: a mounted
// ext4 loop volume as destination, an HFS Plus loop volume as recovery source and the scripted
// stand-in as Flashwright, started through the real pipe. The window's progress bar and text
// are recorded as the tool's lines move them; the confirmation is answered as a user would.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "MakerAppTestSupport.h"
#include "MakerController.h"
#include "MakerFixtures.h"
#include "MakerMainWindowController.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "ToolRun.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace {

namespace fs = std::filesystem;

// Answers each modal message box with the next wanted button title (the default one when the
// list is used up), recording the message.
class ScriptedAnswers {
 public:
  // CopyButtonAction does not return while a box is open, so the answers must come from a timer
  // that fires inside the box's own event loop. The object therefore has to exist before the
  // action is called.
  explicit ScriptedAnswers(std::vector<QString> answers) : mAnswers(std::move(answers)) {
    mTimer.setInterval(10);
    QObject::connect(&mTimer, &QTimer::timeout, [this] { Poll(); });
    mTimer.start();
  }
  std::vector<QString> messages;

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A box stays active for a while after its click and must not use up a second answer. The
    // QPointer turns null when the box is destroyed, so a later box at the same address is still
    // seen as new.
    if (!box || box == mLast.data()) return;
    mLast = box;
    messages.push_back(box->text());
    // Each new box uses one answer, in order, whether or not it has a button with that title;
    // without one, the default button is pressed.
    const QString wanted = mNext < mAnswers.size() ? mAnswers[mNext++] : QString();
    QAbstractButton* press = box->defaultButton();
    for (QAbstractButton* b : box->buttons())
      if (b->text() == wanted) press = b;
    if (press) press->click();
  }
  std::vector<QString> mAnswers;
  size_t mNext = 0;
  QTimer mTimer;
  QPointer<QWidget> mLast;
};

// An empty path means nothing was mounted. The fixture sets the path only after mount has
// succeeded, so a setup that stops earlier unmounts nothing.
struct UnmountAtEnd {
  std::string path;
  ~UnmountAtEnd() {
    if (!path.empty()) bwtest::RunCommand({"umount", path});
  }
};

// Builds a controller and window around two real loop devices, with the candidate lists filled in
// by hand because no launch runs. It needs loop devices, mkfs.ext4 and mkfs.hfsplus, and skips the
// test where these are missing.
class WindowCreationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    if (!bwtest::HaveProgram("mkfs.ext4") || !bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << "needs mkfs";
    makertest::EnsureApplication();
    SetRunLoopClock(&clock);
    // Static, so one session serves all tests of this program; the check keeps a later test from
    // calling Init again.
    static DiskArbClass session;
    if (!session.HasSession()) {
      ASSERT_EQ(session.Init(), 0);
    }
    bwtest::CreateSparseFile(dir / "dest.img", 40ull << 20);
    bwtest::CreateSparseFile(dir / "source.img", 16ull << 20);
    // The label is the name the drive candidate gets below, which the confirmation and the raised
    // error are expected to show.
    ASSERT_EQ(bwtest::RunCommand({"mkfs.ext4", "-q", "-F", "-L", "FLASH", dir / "dest.img"}).exitCode, 0);
    ASSERT_EQ(bwtest::RunCommand({"mkfs.hfsplus", "-v", "Recovery HD", dir / "source.img"}).exitCode, 0);
    destLoop = std::make_unique<bwtest::LoopDevice>(dir / "dest.img");
    sourceLoop = std::make_unique<bwtest::LoopDevice>(dir / "source.img");
    fs::create_directories(dir / "mnt");
    ASSERT_EQ(bwtest::RunCommand({"mount", "-t", "ext4", destLoop->Path(), dir / "mnt"}).exitCode, 0);
    mounted.path = dir / "mnt";

    bundle = dir / "Maker.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Resources");
    // A link is enough: the script and the log lie beside it in the temporary bundle, so each test
    // has its own.
    fs::create_symlink(BW_FAKE_FLASH_PROGRAM, bundle + "/Contents/MacOS/Flashwright");

    context.settings.sysRoot = dir / "sys";
    context.settings.applicationsFolder = dir / "Applications/";
    context.settings.productVolumeRoot = dir / "Volumes/BK";
    initRecoveryContext(&context);
    MakerEnvironment environment;
    environment.bundlePath = bundle;
    controller = std::make_unique<MakerController>(&context, environment);
    controller->Authorization().asRoot = true;
    window = std::make_unique<MakerMainWindowController>(controller.get());

    auto app = std::make_shared<ApplicationCandidate>();
    app->path = makertest::MakeProductApp(dir / "Applications", "Brindlewick.app", "5.2.1");
    app->name = "Brindlewick";
    app->version = "5.2.1";
    app->major = 5;
    app->minor = 2;
    app->bugfix = 1;
    context.applications.push_back(app);
    auto drive = std::make_shared<FlashDriveCandidate>();
    // The candidate must carry the loop device's real name, since the creation works on the device
    // it names.
    CopyField(drive->bsdName, sizeof drive->bsdName, destLoop->Name());
    drive->name = "FLASH";
    context.flashDrives.push_back(drive);
    auto source = std::make_shared<RecoverySourceCandidate>();
    CopyField(source->bsdName, sizeof source->bsdName, sourceLoop->Name());
    source->displayName = "Recovery HD";
    source->version = "10.13.6";
    source->build = "17G65";
    source->major = 10;
    source->minor = 13;
    source->kind = kRecoverySourceHFSPartition;
    CopyField(source->imagePath, sizeof source->imagePath, "/com.apple.recovery.boot/BaseSystem.dmg");
    context.recoverySources.push_back(source);
    // Announces each list as a finished scan would; the tests then expect the Create button to be
    // enabled.
    for (MakerList list : {MakerList::kRecoverySources, MakerList::kApplications, MakerList::kFlashDrives})
      context.listComplete(list);

    // Each move of the bar, with the text shown beside it at that moment.
    QObject::connect(window->ProgressBar(), &QProgressBar::valueChanged, [this](int value) {
      // Reads the text while the value changes, so a pair is right only if the window sets the
      // text before it moves the bar. A value equal to the current one sends no signal and is not
      // recorded.
      seen.emplace_back(window->ProgressText()->text(), value);
    });
  }
  void TearDown() override {
    // The window holds a plain pointer to the controller, and the controller one to the context,
    // so they go in this order. The clock is withdrawn last.
    window.reset();
    controller.reset();
    releaseRecoveryContext(&context);
    SetRunLoopClock(nullptr);
  }

  void Script(const std::vector<std::string>& lines) {
    std::ofstream script(bundle + "/Contents/MacOS/Flashwright.script", std::ios::trunc);
    for (const std::string& line : lines) script << line << "\n";
  }
  bool Saw(const QString& text, int value) const {
    return std::find(seen.begin(), seen.end(), std::make_pair(text, value)) != seen.end();
  }

  bwtest::HurriedRunLoopClock clock{100};
  bwtest::TempDir dir;
  std::unique_ptr<bwtest::LoopDevice> destLoop, sourceLoop;
  // Members are destroyed in reverse order, so declaring this after the folder and the loop
  // devices makes the unmount run before the device is released and its image deleted.
  UnmountAtEnd mounted;
  std::string bundle;
  RecoveryContext context;
  std::unique_ptr<MakerController> controller;
  std::unique_ptr<MakerMainWindowController> window;
  std::vector<std::pair<QString, int>> seen;
};

TEST_F(WindowCreationFixture, SuccessfulRunShowsItsStagesAndEndsWithTheSuccessAlert) {
  Script({"out XSTA setup", "out XSTA restore", "out PINF 42", "out XSTA verify", "out PINF 50", "out XSTA finish",
          "exit 0"});
  ASSERT_TRUE(window->CopyButton()->isEnabled());
  // "Create" answers the confirmation and "Quit" the success message.
  ScriptedAnswers answers({"Create", "Quit"});
  window->CopyButtonAction();
  // The bar counts 1000 steps: 42 of the restore's 200 is 210, verification's 100 + 50 is 750.
  EXPECT_TRUE(Saw("Copying system files…", 210));
  // Each unit is worth 1000 / 200 = 5 steps and verification starts at 100, so PINF 50 gives 150 ×
  // 5 = 750, not 250.
  EXPECT_TRUE(Saw("Verifying system files…", 750));
  ASSERT_EQ(answers.messages.size(), 2u);
  EXPECT_EQ(answers.messages[0],
            "Are you sure you want to erase the disk \"FLASH\" and make it into a Brindlewick Recovery Disk?");
  EXPECT_EQ(answers.messages[1], "The creation of the Brindlewick Recovery Disk was successfully completed.");
  EXPECT_TRUE(fs::exists(bundle + "/Contents/MacOS/Flashwright.log"));
  EXPECT_FALSE(context.creationRunning);
  EXPECT_FALSE(window->ProgressBar()->isVisible());
}

TEST_F(WindowCreationFixture, FailedRunsAreNeverShownAsSuccess) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int32_t appCode;
    StatusCode osCode;
    const char* lastText;
  };
  // The first row ends with exit code 0, yet its "Error So Erasing" line makes the run a failure,
  // so the exit code alone must not decide success.
  const Case cases[] = {
      {"erased, then exit 0", {"out XSTA setup", "out XSTA restore", "out PINF 42", "out Error So Erasing", "exit 0"},
       5006, kToolErasedAfterFailure, "Erasing drive…"},
      {"checksum", {"out XSTA setup", "out XSTA restore", "out Checksum failed", "exit 1"}, 5007, kToolChecksumFailed,
       "Copying system files…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.lines);
    seen.clear();
    ScriptedAnswers answers({"Create"});
    bool raised = false;
    try {
      window->CopyButtonAction();
    } catch (const AppException& e) {
      raised = true;
      ASSERT_TRUE(e.appError && e.osError);
      // The erased ext4 destination holds a dozen file nodes: it is empty. A checksum failure
      // leaves it unreliable whatever it holds.
      EXPECT_EQ(e.appError->code, c.appCode);
      EXPECT_EQ(e.osError->code, c.osCode);
      EXPECT_EQ(e.param, std::optional<std::string>("FLASH"));
    }
    // Without this flag a run that returned normally would skip every check in the handler and
    // pass.
    EXPECT_TRUE(raised);
    // The text stays at the stage where the run stopped: the first row moves on to erasing, the
    // second remains at copying.
    EXPECT_EQ(window->ProgressText()->text(), c.lastText);
    ASSERT_EQ(answers.messages.size(), 1u);  // the confirmation only, no success
    // The button must be usable again after a failure, and the next row starts its run from the
    // same window.
    EXPECT_TRUE(window->CopyButton()->isEnabled());
  }
}

TEST_F(WindowCreationFixture, CancelInTheConfirmationStartsNothing) {
  // The script is a valid one, so a tool started by mistake would run and leave its log.
  Script({"out XSTA setup", "exit 0"});
  ScriptedAnswers answers({"Cancel"});
  window->CopyButtonAction();
  ASSERT_EQ(answers.messages.size(), 1u);
  EXPECT_FALSE(fs::exists(bundle + "/Contents/MacOS/Flashwright.log"));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(window->CopyButton()->isEnabled());
  // The destination is still mounted, so nothing may unmount it before the user has confirmed.
  EXPECT_TRUE(IsDeviceMounted(destLoop->Name().c_str()));
}

}  // namespace
