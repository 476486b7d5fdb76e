// The main window: default selections, the popups filled from the lists, an admitted
// application that prunes the list, and how a creation's status ends in its alert.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <filesystem>

#include "ApplicationCandidates.h"
#include "MainWindowModel.h"
#include "MakerAppTestSupport.h"
#include "MakerFixtures.h"
#include "MakerMainWindowController.h"
#include "RunLoopClock.h"
#include "TempDir.h"

namespace {

// Builds records in the order of the rows, so an expected index in a test is simply the row's
// position. Only the three version numbers are set, so the picks under test have nothing but those
// to tell the records apart.
template <typename T>
std::vector<std::shared_ptr<T>> Versions(const std::vector<std::array<uint32_t, 3>>& versions) {
  std::vector<std::shared_ptr<T>> list;
  for (const auto& v : versions) {
    auto record = std::make_shared<T>();
    record->major = v[0];
    record->minor = v[1];
    record->bugfix = v[2];
    list.push_back(record);
  }
  return list;
}

TEST(MainWindowModel, DefaultSelections) {
  struct VersionCase {
    std::vector<std::array<uint32_t, 3>> versions;
    long expected;
  };
  // In the first row 5.2.0 and 5.2.3 tie on major and minor, and the bugfix number decides for
  // index 2. An empty list also gives 0, so a result of 0 does not prove that there is a record to
  // select.
  const VersionCase versionCases[] = {
      {{{5, 2, 0}, {5, 1, 4}, {5, 2, 3}}, 2}, {{{5, 2, 3}, {5, 2, 0}}, 0}, {{{5, 2, 3}}, 0}, {{}, 0},
      {{{5, 0, 1}, {5, 1, 0}, {5, 2, 0}}, 2},
  };
  for (const VersionCase& c : versionCases) {
    EXPECT_EQ(pickBestBrindlewickToSelect(Versions<ApplicationCandidate>(c.versions)), c.expected);
    EXPECT_EQ(pickBestRHDToSelect(Versions<RecoverySourceCandidate>(c.versions)), c.expected);
  }
  struct FlashCase {
    std::vector<uint64_t> gigabytes;
    long signatureAt;  // -1: none
    long expected;
  };
  // Without a signature the smallest drive wins: of 16, 8 and 32 the 8 at index 1. A drive with
  // the signature goes before size, so the same list with the signature at 2 gives the 32.
  const FlashCase flashCases[] = {{{16, 8, 32}, -1, 1}, {{16, 8, 32}, 2, 2}, {{8, 16}, -1, 0}, {{16}, 0, 0}};
  for (const FlashCase& c : flashCases) {
    std::vector<std::shared_ptr<FlashDriveCandidate>> drives;
    for (uint64_t size : c.gigabytes) {
      drives.push_back(std::make_shared<FlashDriveCandidate>());
      // Sizes are in bytes, so 8 becomes 8 << 30 = 8589934592. The 64-bit loop variable keeps the
      // shift from overflowing.
      drives.back()->size = size << 30;
    }
    // The drive is recognised by its address, which works only while the pick passes on the listed
    // record itself and not a copy. The test for -1 comes first so that it is never cast to an
    // index.
    auto signature = [&](const FlashDriveCandidate& drive) {
      return c.signatureAt >= 0 && &drive == drives[static_cast<size_t>(c.signatureAt)].get();
    };
    EXPECT_EQ(pickBestFlashToSelect(drives, signature), c.expected);
  }
}

TEST(MainWindowModel, IncompatibleCombinationsAndTitles) {
  makertest::EnsureApplication();
  struct Case {
    uint32_t appMajor, appMinor, sourceMajor, sourceMinor;
    bool incompatible;
  };
  // Only 5.0 is refused, and only from 10.13 on. The row with 11.0 guards against comparing the
  // minor number alone, as 0 is below 13.
  const Case cases[] = {
      {5, 0, 10, 13, true}, {5, 0, 11, 0, true}, {5, 0, 10, 12, false}, {5, 1, 10, 13, false}, {6, 0, 10, 14, false},
  };
  for (const Case& c : cases) {
    ApplicationCandidate application;
    application.major = c.appMajor;
    application.minor = c.appMinor;
    RecoverySourceCandidate source;
    source.major = c.sourceMajor;
    source.minor = c.sourceMinor;
    EXPECT_EQ(IsIncompatibleCombination(application, source), c.incompatible);
  }
  RecoverySourceCandidate source;
  source.displayName = "Recovery HD";
  source.version = "10.13.6";
  source.build = "17G65";
  source.kind = kRecoverySourceHFSPartition;
  EXPECT_EQ(RecoverySourceItemTitle(source), "Recovery HD with macOS 10.13.6 (Build 17G65) [HFS+]");
  // Without a build the whole bracketed part goes, not just the number in it.
  source.build.clear();
  source.kind = kRecoverySourceAPFSVolume;
  EXPECT_EQ(RecoverySourceItemTitle(source), "Recovery HD with macOS 10.13.6 [APFS]");

  // The signature file alone does not make a recovery disk.
  bwtest::TempDir dir;
  bwtest::WriteFileBytes(dir.Path() + kRecoverySignatureFile, "");
  EXPECT_FALSE(IsRecoveryDiskAt(dir.Path()));
  // The signature file has no bytes and the folder stays empty, so it is enough that both exist.
  std::filesystem::create_directories(dir.Path() + kInstallationFolder);
  EXPECT_TRUE(IsRecoveryDiskAt(dir.Path()));
}

// Runs the window and controller on a context whose folders lie in a temporary directory, with the
// disk creation replaced by a recorder. A test fills the application list, calls Announce, presses
// the button and then looks at the recorded calls and the alerts.
class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    makertest::EnsureApplication();
    SetRunLoopClock(&clock);
    context.settings.sysRoot = dir / "sys";
    context.settings.applicationsFolder = dir / "Applications/";
    context.settings.productVolumeRoot = dir / "Volumes/BK";
    initRecoveryContext(&context);
    MakerEnvironment environment;
    environment.bundlePath = dir / "Maker.app";
    // Records the indexes in the order application, flash drive, recovery source. The status is
    // read at each call, so a test can change nextStatus between two presses without building a
    // new controller.
    environment.makeDisk = [this](RecoveryContext*, long a, long f, long r, const ToolAuthorization*,
                                  ProgressView*) {
      calls.push_back({a, f, r});
      return nextStatus;
    };
    controller = std::make_unique<MakerController>(&context, environment);
    window = std::make_unique<MakerMainWindowController>(controller.get());

    // These records join the context after the window is built, so a test has to call Announce
    // before it relies on the popups.
    auto drive = std::make_shared<FlashDriveCandidate>();
    CopyField(drive->bsdName, sizeof drive->bsdName, "nosuchdisk9");
    drive->name = "FLASH";
    context.flashDrives.push_back(drive);
    auto source = std::make_shared<RecoverySourceCandidate>();
    source->displayName = "Recovery HD";
    source->version = "10.14.6";
    source->major = 10;
    source->minor = 14;
    context.recoverySources.push_back(source);
  }
  void TearDown() override {
    // The window keeps a plain pointer to the controller, which was given the context's address,
    // so they go in that order before the context is released. The clock is a member of the
    // fixture and must be uninstalled before it is destroyed.
    window.reset();
    controller.reset();
    releaseRecoveryContext(&context);
    SetRunLoopClock(nullptr);
  }
  void Announce() {
    for (MakerList list : {MakerList::kRecoverySources, MakerList::kApplications, MakerList::kFlashDrives})
      context.listComplete(list);
  }

  ManualRunLoopClock clock;
  bwtest::TempDir dir;
  RecoveryContext context;
  std::unique_ptr<MakerController> controller;
  std::unique_ptr<MakerMainWindowController> window;
  std::vector<std::array<long, 3>> calls;
  StatusCode nextStatus = 0;
};

TEST_F(MainWindowFixture, AdmittedApplicationThatPrunesTheListIsTheOneInstalled) {
  const std::string old = makertest::MakeProductApp(dir / "Applications", "Brindlewick.app", "5.0.3");
  ASSERT_TRUE(qualifyApplication(&context, old, "Brindlewick", true));
  const std::string chosen = makertest::MakeProductApp(dir / "Elsewhere", "Brindlewick.app", "5.2.1");
  Announce();
  ASSERT_EQ(window->ApplicationPopup()->count(), 2);  // 5.0.3 and the choose item
  EXPECT_TRUE(window->CopyButton()->isEnabled());

  window->SetApplicationChooser([&] { return std::optional<std::string>(chosen); });
  // Index 1 is the choose item, which follows the single application at 0.
  window->ApplicationPopup()->setCurrentIndex(1);
  window->ChooseApplicationPopupAction(1);
  // 5.2.1 pruned 5.0.3: the popup shows the list as it now is and selects the admitted record.
  ASSERT_EQ(context.applications.size(), 1u);
  ASSERT_EQ(window->ApplicationPopup()->count(), 2);
  EXPECT_EQ(window->ApplicationPopup()->currentIndex(), 0);
  // The count is 2 before and after the choice, so only the text shows that 5.0.3 was replaced.
  EXPECT_TRUE(window->ApplicationPopup()->currentText().contains("5.2.1"));

  // Must exist before the button's action, which raises both alerts before it returns.
  makertest::AlertAnswerer answerer;  // confirms, then answers the result
  window->CopyButtonAction();
  ASSERT_EQ(calls.size(), 1u);
  // Index 0 now means the admitted application, as the path check below confirms.
  EXPECT_EQ(calls[0], (std::array<long, 3>{0, 0, 0}));
  EXPECT_EQ(context.applications[0]->path, chosen);
  ASSERT_EQ(answerer.seen.size(), 2u);
  EXPECT_TRUE(answerer.seen[0].message.contains("\"FLASH\""));
  EXPECT_EQ(answerer.seen[1].message, "The creation of the Brindlewick Recovery Disk was successfully completed.");
}

TEST_F(MainWindowFixture, FailedCreationRaisesItsAlertCodesWithTheDiskName) {
  makertest::MakeProductApp(dir / "Applications", "Brindlewick.app", "5.2.1");
  findApplicationsInFolder(&context);
  Announce();
  // With raises false the action must return normally, and app and os are not looked at. Otherwise
  // both codes are checked: status 28, for example, must arrive as application code 5006 with 28
  // kept as the system code.
  struct Case {
    StatusCode status;
    bool raises;
    int32_t app, os;
  };
  // The destination cannot be examined here (no such disk): any other status reads as erased.
  const Case cases[] = {{6008, true, 6008, 6000}, {6003, true, 5007, 6003}, {28, true, 5006, 28},
                        {-60006, false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    nextStatus = c.status;
    makertest::AlertAnswerer answerer;
    try {
      window->CopyButtonAction();
      // Reached only when nothing was thrown, so it catches a status that should have raised but
      // did not.
      EXPECT_FALSE(c.raises);
    } catch (const AppException& e) {
      ASSERT_TRUE(c.raises);
      EXPECT_EQ(e.appError->code, c.app);
      EXPECT_EQ(e.osError->code, c.os);
      EXPECT_EQ(e.param, std::optional<std::string>("FLASH"));
    }
    // The window is usable again for the next try.
    EXPECT_TRUE(window->CopyButton()->isEnabled());
  }
}

TEST_F(MainWindowFixture, IncompatiblePairShowsItsAlertAndStartsNothing) {
  makertest::MakeProductApp(dir / "Applications", "Brindlewick.app", "5.0.2");
  findApplicationsInFolder(&context);
  // Makes the pair 5.0 with 10.13, which the compatibility table above refuses. Only the number
  // changes, while the version text still reads 10.14.6.
  context.recoverySources[0]->minor = 13;
  Announce();
  makertest::AlertAnswerer answerer;
  window->CopyButtonAction();
  EXPECT_TRUE(calls.empty());
  // A single alert means the pair is refused before the confirmation is asked.
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].message, "Brindlewick 5.0 and the selected macOS Recovery Disk source are not compatible.");
}

}  // namespace
