// The main window's decisions: the toolbar table, Alt titles, keys, tool indexes and
// top-anchored window resizes.
#include <gtest/gtest.h>

#include "DriveInfoClass.h"
#include "MainWindowRules.h"

namespace {

// Baseline for the tests below: an active, started application with a drive list and a selected
// name, but haveDrive left at its default. Used alone it describes a name without a record;
// WithDrive adds the record. An empty string means nothing is selected.
ToolbarFacts Ready(MainTool tool, const char* selected) {
  ToolbarFacts facts;
  facts.appActive = true;
  facts.initializationComplete = true;
  facts.current = tool;
  facts.selectedBSDName = QString::fromUtf8(selected);
  facts.driveListExists = true;
  return facts;
}

// Takes the facts by value, so the caller's baseline is untouched. mountStateRead is set along
// with the record, which lets the decision use the mount flags. The four bools run mounted,
// unmountable, mountable, unlockable; swapping two still compiles and silently describes another
// drive.
ToolbarFacts WithDrive(ToolbarFacts facts, uint64_t flags, uint32_t attributes, bool mounted, bool unmountable,
                       bool mountable, bool unlockable) {
  facts.haveDrive = true;
  facts.flags = flags;
  facts.attributes = attributes;
  facts.mountStateRead = true;
  facts.mounted = mounted;
  facts.unmountable = unmountable;
  facts.mountable = mountable;
  facts.unlockable = unlockable;
  return facts;
}

}  // namespace

// Everything except the two application flags favours enabling: a mounted, unmountable, ejectable
// drive and a name hook that says yes. Only an inactive or unfinished application can therefore be
// what turns the items off.
TEST(MainWindowToolbar, InactiveOrStartingDisablesEveryItemAndKeepsTheLabel) {
  for (const auto& [active, started] : {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
    ToolbarFacts facts = WithDrive(Ready(MainTool::kDirectory, "sdb1"), 0, kDriveAttributeEjectable, true, true, true, false);
    facts.appActive = active;
    facts.initializationComplete = started;
    // Starts from the mount label although the drive is mounted and unmountable. A decision that
    // worked out the label afresh would return kUnmountLabel and fail the last check.
    facts.unmountLabel = kMountLabel;
    facts.ejectableOrExternal = [](const QString&) { return true; };
    const ToolbarState state = DecideToolbarState(facts);
    // One enabled item is enough to fail. The message prints the two flags as digits, so "10"
    // means active but not yet started.
    EXPECT_FALSE(state.toolsEnabled || state.infoEnabled || state.unmountEnabled || state.ejectEnabled)
        << active << started;
    EXPECT_EQ(state.unmountLabel, kMountLabel);
  }
}

TEST(MainWindowToolbar, TableOfDriveStates) {
  // Most rows carry this attribute so that Eject is refused for another reason. The locked row,
  // for example, is ejectable, yet it expects Eject off, while its Unmount item is enabled with
  // the unlock label and the mount image.
  const uint32_t ejectable = kDriveAttributeEjectable;
  const struct {
    const char* what;
    ToolbarFacts facts;
    bool info, unmount;
    QString label, image;
    bool eject;
  } cases[] = {
      {"mounted, unmountable, ejectable", WithDrive(Ready(MainTool::kDirectory, "sdb1"), 0, ejectable, true, true, true, false),
       true, true, kUnmountLabel, kUnmountImage, true},
      {"mounted but busy: label kept", WithDrive(Ready(MainTool::kFiles, "sdb1"), 0, 0, true, false, true, false), true,
       false, kUnmountLabel, kUnmountImage, false},
      {"unmounted, mountable", WithDrive(Ready(MainTool::kDirectory, "sdb1"), 0, ejectable, false, false, true, false),
       true, true, kMountLabel, kMountImage, true},
      {"unmounted, not mountable", WithDrive(Ready(MainTool::kDirectory, "sdb1"), 0, 0, false, false, false, false), true,
       false, kMountLabel, kMountImage, false},
      {"locked: unlock, no eject", WithDrive(Ready(MainTool::kDirectory, "sdb1"), 0, ejectable, false, false, false, true),
       true, true, kUnlockLabel, kMountImage, false},
      {"Apple File System volume", WithDrive(Ready(MainTool::kDirectory, "sdb1"), kDriveAPFSVolume, ejectable, true, true, true, false),
       false, true, kUnmountLabel, kUnmountImage, false},
      {"Apple File System container", WithDrive(Ready(MainTool::kDirectory, "sdb"), kDriveAPFSContainer, ejectable, false, false, false, false),
       false, false, kMountLabel, kMountImage, false},
      {"encrypted", WithDrive(Ready(MainTool::kDirectory, "sdb1"), kDriveEncrypted, ejectable, true, true, true, false),
       true, true, kUnmountLabel, kUnmountImage, false},
      {"Core Storage logical volume", WithDrive(Ready(MainTool::kDirectory, "sdb1"), kDriveCoreStorageLV, ejectable, true, true, true, false),
       true, true, kUnmountLabel, kUnmountImage, false},
  };
  for (const auto& c : cases) {
    ToolbarFacts facts = c.facts;
    // With a record present, Eject must be decided from its flags and attributes. Calling the name
    // hook fails the test even if the resulting state happens to be right.
    facts.ejectableOrExternal = [](const QString&) -> bool { ADD_FAILURE() << "asked by name"; return true; };
    const ToolbarState state = DecideToolbarState(facts);
    EXPECT_TRUE(state.toolsEnabled) << c.what;
    EXPECT_EQ(state.infoEnabled, c.info) << c.what;
    EXPECT_EQ(state.unmountEnabled, c.unmount) << c.what;
    EXPECT_EQ(state.unmountLabel, c.label) << c.what;
    EXPECT_EQ(state.unmountImage, c.image) << c.what;
    EXPECT_EQ(state.ejectEnabled, c.eject) << c.what;
  }

  // Alt makes the enabled "Unmount" a forced one.
  ToolbarFacts forced = cases[0].facts;
  // Picks the first row by position, so that row has to stay a mounted, unmountable drive. The
  // failing name hook was put on the loop's copy; here the hook is simply unset, and the record
  // makes it unneeded.
  forced.optionHeld = true;
  EXPECT_EQ(DecideToolbarState(forced).unmountLabel, kForceUnmountLabel);
  // A disabled mounted item keeps whatever it said.
  ToolbarFacts kept = cases[1].facts;
  // The second row is mounted but not unmountable. Starting from the forced label shows that the
  // label is carried over from the facts, which the loop alone can't tell from a fixed
  // kUnmountLabel.
  kept.unmountLabel = kForceUnmountLabel;
  EXPECT_EQ(DecideToolbarState(kept).unmountLabel, kForceUnmountLabel);
}

TEST(MainWindowToolbar, NamesWithoutRecordsAndWithoutADriveList) {
  int asked = 0;
  // Counts its calls as well as answering, so the test can tell "not asked" from "asked and
  // refused". The count runs on through all three parts: 0, then 2, then still 2.
  const auto byName = [&asked](const QString& name) {
    ++asked;
    return name == QLatin1String("sdc");
  };
  // A FileVault entry has no record: Info yes, Unmount and Eject no.
  ToolbarFacts fileVault = Ready(MainTool::kDirectory, "File Vault 0");
  // The list exists here but the record doesn't. The count of 0 afterwards shows that a missing
  // record isn't enough to fall back on the name hook in the Directory view.
  fileVault.ejectableOrExternal = byName;
  ToolbarState state = DecideToolbarState(fileVault);
  EXPECT_TRUE(state.infoEnabled);
  EXPECT_FALSE(state.unmountEnabled);
  EXPECT_FALSE(state.ejectEnabled);
  EXPECT_EQ(asked, 0);

  // No drive list: Info off in the drive views; Eject asks by name.
  for (const char* name : {"sdc", "sdd"}) {
    ToolbarFacts facts = Ready(MainTool::kFiles, name);
    facts.driveListExists = false;
    facts.ejectableOrExternal = byName;
    state = DecideToolbarState(facts);
    EXPECT_FALSE(state.infoEnabled) << name;
    EXPECT_FALSE(state.unmountEnabled) << name;
    // Comparing as std::string checks the characters, not the pointers. The hook accepts "sdc" and
    // refuses "sdd", one call for each, which makes the total 2 below.
    EXPECT_EQ(state.ejectEnabled, std::string(name) == "sdc") << name;
  }
  EXPECT_EQ(asked, 2);

  // Nothing selected: nothing to act on, and nobody is asked.
  ToolbarFacts none = Ready(MainTool::kDirectory, "");
  // Without a drive list the hook would be asked, as the loop above shows, so the unchanged count
  // of 2 comes from the empty selection alone.
  none.driveListExists = false;
  none.ejectableOrExternal = byName;
  state = DecideToolbarState(none);
  EXPECT_FALSE(state.infoEnabled || state.unmountEnabled || state.ejectEnabled);
  EXPECT_EQ(asked, 2);
}

// Ready supplies no record, yet Eject is expected for any selected name although a drive list
// exists. The Hardware view thus differs from the Directory view, where the FileVault name in the
// same state gets no Eject.
TEST(MainWindowToolbar, TheHardwareViewOffersInfoOnlyOnItsManualTab) {
  const struct {
    const char* tab;
    const char* selected;
    bool info;
  } cases[] = {{"Manual", "sda", true}, {"", "sda", false}, {"Manual", "", false}};
  for (const auto& c : cases) {
    ToolbarFacts facts = Ready(MainTool::kHardware, c.selected);
    facts.selectedTabIdentifier = QString::fromUtf8(c.tab);
    facts.ejectableOrExternal = [](const QString&) { return true; };
    const ToolbarState state = DecideToolbarState(facts);
    EXPECT_EQ(state.infoEnabled, c.info) << c.tab << "/" << c.selected;
    EXPECT_FALSE(state.unmountEnabled);
    // A non-zero first character means a non-empty name. The tab has no say in Eject: the row with
    // an empty tab and "sda" loses Info but keeps Eject.
    EXPECT_EQ(state.ejectEnabled, *c.selected != 0);
  }
}

TEST(MainWindowToolbar, AltWhileBusyLeavesTheTitles) {
  const struct {
    bool alt, busy;
    const char* before;
    const char* rebuild;
    const char* after;
  } cases[] = {
      {true, false, "Unmount", "Rebuild...", "Force Unmount"},
      {true, true, "Unmount", "Rebuild", "Unmount"},
      {false, false, "Force Unmount", "Rebuild", "Unmount"},
      {true, false, "Mount", "Rebuild...", "Mount"},
      {false, false, "Unlock", "Rebuild", "Unlock"},
  };
  for (const auto& c : cases) {
    // One effective value feeds both titles, so they can't disagree. In the second row Alt is held
    // while busy, the option counts as not held, and the titles stay "Rebuild" and "Unmount". With
    // Alt and "Mount", only the rebuild title changes.
    const bool option = EffectiveOption(c.alt, c.busy);
    EXPECT_EQ(RebuildTitleForOption(option), QString::fromUtf8(c.rebuild)) << c.alt << c.busy << c.before;
    EXPECT_EQ(UnmountLabelForOption(QString::fromUtf8(c.before), option), QString::fromUtf8(c.after))
        << c.alt << c.busy << c.before;
  }
}

// kSwallow and kPassOn both start nothing but are separate answers: plain R and F9 are swallowed,
// F5 and F8 are passed on. Control+Shift+R shows that an extra modifier doesn't stop a rescan.
TEST(MainWindowKeys, EachKeyAndTheToolIndexes) {
  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
    MainWindowKey action;
  } cases[] = {
      {Qt::Key_R, Qt::ControlModifier, MainWindowKey::kRescanDisks},
      {Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier, MainWindowKey::kRescanDisks},
      {Qt::Key_R, Qt::NoModifier, MainWindowKey::kSwallow},
      {Qt::Key_F3, Qt::NoModifier, MainWindowKey::kMissingProgram},
      {Qt::Key_F4, Qt::NoModifier, MainWindowKey::kMissingProgram},
      {Qt::Key_F7, Qt::NoModifier, MainWindowKey::kMissingProgram},
      {Qt::Key_F6, Qt::NoModifier, MainWindowKey::kStartPreviewBrowser},
      {Qt::Key_F10, Qt::NoModifier, MainWindowKey::kStartTextViewer},
      {Qt::Key_F9, Qt::NoModifier, MainWindowKey::kSwallow},
      {Qt::Key_F5, Qt::NoModifier, MainWindowKey::kPassOn},
      {Qt::Key_F8, Qt::NoModifier, MainWindowKey::kPassOn},
      {Qt::Key_A, Qt::ControlModifier, MainWindowKey::kPassOn},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideKey(c.key, c.modifiers), c.action) << c.key;

  EXPECT_EQ(ToolForIndex(0), MainTool::kDirectory);
  EXPECT_EQ(ToolForIndex(1), MainTool::kFiles);
  EXPECT_EQ(ToolForIndex(2), MainTool::kHardware);
  // Indexes on either side of 0 to 2 must give kNone, not a cast to some tool; the window relies
  // on this to ignore them.
  EXPECT_EQ(ToolForIndex(3), MainTool::kNone);
  EXPECT_EQ(ToolForIndex(-1), MainTool::kNone);
}

// y grows downwards, so a taller window extends at the bottom. Growing 300 by 400 from top 200
// would end at 900 on an 800 high screen, so the frame first moves up by 100.
TEST(MainWindowResize, TopEdgeStaysAndTallFramesAreFittedFirst) {
  const QRect screen(0, 0, 1000, 800);
  const QRect frame(100, 200, 400, 300);
  const struct {
    const char* what;
    int dw, dh;
    bool resize;
    // Set only when the window has to move before it grows. In the last row the final height is
    // held to the screen's 800, so the first move shrinks the frame to 100, and adding the 700
    // lands exactly on 800.
    std::optional<QRect> firstMove;
    QRect final;
  } cases[] = {
      {"equal size", 0, 0, false, std::nullopt, QRect()},
      {"wider and shorter", 50, -100, true, std::nullopt, QRect(100, 200, 450, 200)},
      {"taller, fits", 0, 200, true, std::nullopt, QRect(100, 200, 400, 500)},
      {"taller, bottom off the screen", 0, 400, true, QRect(100, 100, 400, 300), QRect(100, 100, 400, 700)},
      {"taller than the screen", 0, 700, true, QRect(100, 0, 400, 100), QRect(100, 0, 400, 800)},
  };
  for (const auto& c : cases) {
    const WindowResizePlan plan = PlanWindowResize(frame, c.dw, c.dh, screen);
    EXPECT_EQ(plan.resize, c.resize) << c.what;
    EXPECT_EQ(plan.firstMove, c.firstMove) << c.what;
    // The equal-size row holds an empty rectangle as a filler, so the final frame is compared only
    // where a resize is planned.
    if (c.resize) {
      EXPECT_EQ(plan.finalFrame, c.final) << c.what;
    }
    // The top edge stays wherever the frame fits.
    if (c.resize && !c.firstMove) {
      EXPECT_EQ(plan.finalFrame.top(), frame.top()) << c.what;
    }
  }
}
