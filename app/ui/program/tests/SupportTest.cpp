// The Support menu: its options kept and cleared as the menu comes and goes, the two switches
// (the mounting one told to a scripted server), repairs refused before any disk is touched, and,
// on real loop disks through the real hurried server, a repair refused for a disk whose map is
// not flagged damaged, a repair carried out, and dumps into the file chosen in the save panel.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QElapsedTimer>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "AppTestSupport.h"
#include "DriveList.h"
#include "MainWindowController.h"
#include "MainWindowTool.h"
#include "RealServerSuite.h"
#include "RootServerLaunch.h"
#include "ScriptedRebuildServer.h"
#include "SharedLogCapture.h"
#include "SupportCommands.h"
#include "SupportMenu.h"
#include "TempDir.h"
#include "app/core/PlixAppController.h"
#include "common/MainBundle.h"
#include "protocol/ServerProtocol.h"

namespace {

// Qt allows one application object per process, so an existing one is kept and only the first
// caller makes it. The bundle path is set on every call, whichever test ran before.
void EnsureSupportApplication() {
  if (QCoreApplication::instance() == nullptr) apptest::EnsureApplication();
  SetMainBundlePath(BW_TEST_BUNDLE_DIR);
}

// Turns the main loop until done() or the wall-clock limit (a failure, not a measure).
bool TurnUntil(const std::function<bool()>& done, int limitMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the clock, so one that already holds returns true without
  // turning the loop, even with a limit of 0. Each pass handles events for at most about 10 ms,
  // which bounds how late the limit is noticed.
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The flags hold kCurrentlyShown next to the option bits. A shown menu with nothing chosen
// therefore reads as that one bit, and 0 means that the menu is gone too.
uint32_t OptionFlags(const PlixAppController& app) {
  SupportOptions options;
  app.CopySupportOptions(&options);
  return options.flags;
}

// The Support option item with that tag, as the Support options sheet adds it.
QAction* AddOption(QMenuBar* bar, PlixAppController* app, int tag) {
  // Showing the menu clears the options, so each call starts from a clean state. The callback
  // keeps plain pointers to the bar and the controller, and both must outlive the item.
  SupportMenu::AddSupportMenu(bar);
  if (!SupportMenu::AddSupportMenuItem(bar, tag, [app, bar](int chosen) { app->SupportOptionChosen(bar, chosen); }))
    return nullptr;
  // A newly added item is expected at the top of the menu, hence index 0. value(0) gives a null
  // pointer for an empty menu, which callers can assert on, where at(0) would be out of range.
  return SupportMenu::SupportMenuItem(bar)->menu<QMenu*>()->actions().value(0);
}

// A Directory view stand-in: the window's first tool with a settable selection.
class SelectionTool : public MainWindowTool {
 public:
  SelectionTool() : mView(new QWidget) {}
  ~SelectionTool() override { delete mView; }
  QWidget* View() override { return mView; }
  QString SelectedBSDName() const override { return selected; }
  QString selected;

 private:
  QWidget* mView;
};

// The window is declared after the folder and so is destroyed first, while the folder of its frame
// settings still exists. The directory pointer owns nothing: the tool belongs to the window and is
// valid only as long as the window keeps it.
struct SupportWindow {
  bwtest::TempDir dir;
  SelectionTool* directory = nullptr;
  std::unique_ptr<MainWindowController> window;

  SupportWindow() {
    MainWindowController::SetAnimationMilliseconds(0);
    MainWindowEnvironment env;
    env.isActive = [] { return true; };
    env.initializationComplete = [] { return true; };
    env.isBusy = [] { return false; };
    env.ejectableOrExternal = [](const QString&) { return false; };
    env.frameSettingsFile = QString::fromStdString(dir / "frame.ini");
    window = std::make_unique<MainWindowController>(env);
    auto tool = std::make_unique<SelectionTool>();
    // The raw pointer is taken before the move, because the unique_ptr is empty afterwards. Tests
    // use it to set the selection that the window's first tool reports.
    directory = tool.get();
    window->InitViews(std::move(tool), std::make_unique<SelectionTool>(), std::make_unique<SelectionTool>());
    window->show();
    window->SelectTool(0);
  }
};

// Answers the dump's save panel through its widgets: types the name into its file name field and
// presses Save (an empty name: Cancel). Keeps what the panel showed first.
class PanelAnswerer {
 public:
  explicit PanelAnswerer(QString path) : mPath(std::move(path)) {
    // The save panel blocks its caller in a nested event loop, so the answer has to come from a
    // timer that fires inside that loop. The answerer must therefore exist before the dump is
    // asked for, and it must stay in place, since the lambda holds its address.
    QObject::connect(&mTimer, &QTimer::timeout, [this] {
      auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // A panel can still be the active modal widget at the next 10 ms tick; without this check it
      // would be answered and counted twice. The QPointer turns null when the panel is destroyed,
      // so a later panel at the same address still counts as new.
      if (!panel || panel == mLast) return;
      mLast = panel;
      title = panel->windowTitle();
      // These are the object names inside Qt's own widget file dialog. A native platform dialog
      // has no such children, and then nothing is typed, clicked or counted.
      auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      auto* buttons = panel->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
      if (!field || !buttons) return;
      // The offered name is read and the panel counted before anything is typed or clicked:
      // setText would overwrite the name, and the click ends the panel.
      shownName = field->text();
      ++shown;
      if (mPath.isEmpty()) {
        buttons->button(QDialogButtonBox::Cancel)->click();
      } else {
        field->setText(mPath);
        buttons->button(QDialogButtonBox::Save)->click();
      }
    });
    mTimer.start(10);
  }
  int shown = 0;
  QString title, shownName;

 private:
  QString mPath;
  QTimer mTimer;
  QPointer<QFileDialog> mLast;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Options.

TEST(SupportOptionsTest, ShowingOrRemovingTheMenuClearsEveryOptionAndTogglesStoreTheirBit) {
  EnsureSupportApplication();
  PlixAppController app;
  // AddSupportMenu and DeleteSupportMenu get only the bar, not the controller. The controller
  // follows the menu through these observers, so they are registered before the first menu
  // appears.
  app.RegisterSupportObservers();
  QMenuBar bar;
  const struct {
    int tag;
    uint32_t bit;
  } toggles[] = {{9002, supportoption::kIgnoreAltVIB},        {9003, supportoption::kIgnoreMainVIB},
                 {9004, supportoption::kDeleteDesktopFiles},  {9007, supportoption::kClearJunkedVHs},
                 {9008, supportoption::kClearJournalingBit},  {9009, supportoption::kVIBGetFromJournalBit},
                 {9010, supportoption::kRescueBigTMDriveBit}};
  // All rows share one bar and one controller, so each row also checks that the row before left no
  // bit behind. For tag 9002 the flags go from shown alone to shown plus kIgnoreAltVIB, back to
  // shown alone, on once more, cleared by showing the menu again, and at last to 0.
  for (const auto& row : toggles) {
    SCOPED_TRACE(row.tag);
    QAction* item = AddOption(&bar, &app, row.tag);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(OptionFlags(app), supportoption::kCurrentlyShown) << "shown with every option off";
    item->trigger();
    EXPECT_EQ(OptionFlags(app), supportoption::kCurrentlyShown | row.bit);
    EXPECT_EQ(MenuItemState(item), kMenuItemOn);
    EXPECT_TRUE(item->isChecked());
    item->trigger();
    EXPECT_EQ(OptionFlags(app), supportoption::kCurrentlyShown) << "a second choice turns it off";
    EXPECT_FALSE(item->isChecked());
    // The third choice turns the option on again, so that showing the menu has something to clear.
    item->trigger();
    // Showing the menu again (the sheet does so for every new option) clears what was on.
    SupportMenu::AddSupportMenu(&bar);
    EXPECT_EQ(OptionFlags(app), supportoption::kCurrentlyShown);
    item = AddOption(&bar, &app, row.tag);
    // Here the choice goes straight to the controller by bar and tag instead of through the
    // action's trigger. Both ways must set the same bit.
    app.SupportOptionChosen(&bar, row.tag);
    EXPECT_EQ(OptionFlags(app), supportoption::kCurrentlyShown | row.bit);
    SupportMenu::DeleteSupportMenu(&bar);
    EXPECT_EQ(OptionFlags(app), 0u) << "no option survives the menu";
  }

  // A mixed state counts as on: the next choice turns the option off.
  QAction* item = AddOption(&bar, &app, 9002);
  // Only the item's state is changed here; the option's bit is still clear. The next choice must
  // end in off and leave the bit clear, where a plain flip of the bit would set it. A null item
  // afterwards changes nothing.
  SetMenuItemState(item, kMenuItemMixed);
  app.SupportMenuItemChosen(item);
  EXPECT_EQ(MenuItemState(item), kMenuItemOff);
  EXPECT_EQ(OptionFlags(app), supportoption::kCurrentlyShown);
  app.SupportMenuItemChosen(nullptr);
  EXPECT_EQ(OptionFlags(app), supportoption::kCurrentlyShown);
  SupportMenu::DeleteSupportMenu(&bar);
}

TEST(SupportOptionsTest, AnUnknownTagIsLoggedAndChangesNothing) {
  EnsureSupportApplication();
  bwtest::SharedLogCapture log("SupportTest");
  PlixAppController app;
  app.RegisterSupportObservers();
  QMenuBar bar;
  SupportMenu::AddSupportMenu(&bar);
  // The item belongs to no menu, and its tag travels in the action's data. 9013 lies just past
  // 9012, the highest tag used in these tests.
  QAction item(QStringLiteral("Other"));
  item.setData(9013);
  app.SupportMenuItemChosen(&item);
  EXPECT_EQ(OptionFlags(app), supportoption::kCurrentlyShown);
  bool logged = false;
  // The result is gathered over all messages, so other lines logged before or after the expected
  // one don't matter.
  for (const std::string& line : log.Messages()) logged |= line == "Invalid support menu option: 9013";
  EXPECT_TRUE(logged) << log.Text();
}

TEST(SupportOptionsTest, ACommandItemEndsOffAndTheSupportMenuIsRemovedAfterIt) {
  EnsureSupportApplication();
  PlixAppController app;
  app.RegisterSupportObservers();
  QMenuBar bar;
  apptest::AlertAnswerer alerts;
  bwtest::TempDir scratch;
  PanelAnswerer panel(QString::fromStdString(scratch / "never-written"));
  // 9005 and 9006 are the dumps, 9011 and 9012 the two map repairs. Each round first turns option
  // 9002 on, so that the final check for 0 proves a clearing and not just an untouched state.
  for (int tag : {9005, 9006, 9011, 9012}) {
    SCOPED_TRACE(tag);
    alerts.seen.clear();
    QAction* item = AddOption(&bar, &app, 9002);
    item->trigger();
    ASSERT_NE(OptionFlags(app) & supportoption::kIgnoreAltVIB, 0u);
    // The command is added without showing the menu again, which would clear the option just set.
    // Being the newest item, it is then read at index 0.
    SupportMenu::AddSupportMenuItem(&bar, tag, [&app, &bar](int chosen) { app.SupportOptionChosen(&bar, chosen); });
    QAction* command = SupportMenu::SupportMenuItem(&bar)->menu<QMenu*>()->actions().value(0);
    // The QPointer becomes null when the action is destroyed, so the test can tell a deleted item
    // from one merely taken out of the menu.
    QPointer<QAction> watched(command);
    command->trigger();
    // Without a main window the repair finds no Directory view, and without a server link the
    // dump cannot be asked for: each says so in its alert.
    ASSERT_EQ(alerts.seen.size(), 1u);
    if (tag == 9011 || tag == 9012) {
      EXPECT_EQ(alerts.seen[0].message, QStringLiteral("The partition map of [the selected disk] could not be repaired."));
      EXPECT_EQ(alerts.seen[0].info, QStringLiteral("Error 19."));
    } else {
      EXPECT_EQ(alerts.seen[0].info,
                QStringLiteral("%1 could not carry out the request. (22)").arg(PlixAppController::AppName()));
    }
    // The menu may go only after trigger() has returned, since deleting an action while its own
    // signal is being delivered is unsafe. The loop is turned until the bar has no Support item.
    ASSERT_TRUE(TurnUntil([&] { return SupportMenu::SupportMenuItem(&bar) == nullptr; }));
    EXPECT_TRUE(watched.isNull());
    EXPECT_EQ(OptionFlags(app), 0u) << "removing the menu cleared the options";
  }
  // Only the two dumps open a panel. That both did so without a server link shows that the panel
  // comes before the link is needed.
  EXPECT_EQ(panel.shown, 2);
}

TEST(SupportOptionsTest, TheDumpPanelOffersItsTitleAndNameAndACancelDoesNothing) {
  EnsureSupportApplication();
  PlixAppController app;
  apptest::AlertAnswerer alerts;
  const struct {
    uint32_t sections;
    QString name, title;
  } rows[] = {{kDirectoryDataSections, QStringLiteral("Directory File"), QStringLiteral("Save Directory Data")},
              {kVolumeInformationSections, QStringLiteral("Volume Information File"),
               QStringLiteral("Save Volume Information")}};
  for (const auto& row : rows) {
    // The braces matter: with round brackets, PanelAnswerer panel(QString()) would declare a
    // function and no answerer would run. The empty path makes it press Cancel.
    PanelAnswerer panel{QString()};
    // The window is null and still the status is 0 without an alert: a cancelled panel ends the
    // dump before a missing selection can count as an error.
    EXPECT_EQ(DumpSelectedDiskParts(&app, nullptr, row.sections, row.name, row.title, QString()), 0);
    EXPECT_EQ(panel.shown, 1);
    EXPECT_EQ(panel.title, row.title);
    EXPECT_EQ(panel.shownName, row.name);
    EXPECT_EQ(app.rsBusyWithTask(), 0u) << "the busy count is back";
  }
  EXPECT_TRUE(alerts.seen.empty());
}

// ---------------------------------------------------------------------------------------
// Switches.

TEST(SupportSwitchTest, TheMountingSwitchTellsTheServerEveryTimeAndReplacingStaysInTheController) {
  bwtest::TempDir dir;
  // Set before the server is forked, so that the child inherits it and both ends look for their
  // ports in the same folder.
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  // Forked before the application object starts threads.
  bwtest::ScriptedRebuildServer server(dir, [](uint32_t, const MessageBytes&) { return bwtest::ScriptedAction{}; });
  ASSERT_TRUE(server.Ready());
  EnsureSupportApplication();
  bwtest::HurriedRunLoopClock clock(bwtest::kMaximumServerClockFactor);
  // The run loop keeps a pointer to this local clock, so it is set back to null at the end of the
  // test, before the clock goes out of scope.
  SetRunLoopClock(&clock);
  PlixServerComm link;
  ServerCommInit(&link, nullptr);
  ASSERT_EQ(ServerCommCreateLocalPort(&link), 0);
  ServerCommUseServerProcess(&link, server.Pid());
  ASSERT_EQ(ServerCommConnect(&link), 0);

  PlixAppController app;
  QAction mounting(QStringLiteral("Disallow Mounting"));
  mounting.setCheckable(true);
  app.DisallowMountingOfDisks(&mounting);  // off -> on
  EXPECT_TRUE(app.disallowMounting());
  EXPECT_TRUE(mounting.isChecked());
  // trigger() flips the check mark to off while the controller still disallows mounting. Were the
  // check mark taken as the current state, the next call would read off and switch on; it has to
  // switch off.
  mounting.trigger();  // Qt's own toggle is overridden by the controller's
  app.DisallowMountingOfDisks(&mounting);  // on -> off
  EXPECT_FALSE(app.disallowMounting());
  EXPECT_FALSE(mounting.isChecked());
  app.DisallowMountingOfDisks(&mounting);
  SetMenuItemState(&mounting, kMenuItemMixed);
  app.DisallowMountingOfDisks(&mounting);  // mixed: unchanged (on), told again
  app.DisallowMountingOfDisks(nullptr);    // no item: told again
  EXPECT_TRUE(app.disallowMounting());

  QAction replacing(QStringLiteral("Disallow Replacing"));
  app.DisallowReplacingOfRebuiltfDisks(&replacing);
  EXPECT_TRUE(app.disallowReplacing());
  app.DisallowReplacingOfRebuiltfDisks(&replacing);
  EXPECT_FALSE(app.disallowReplacing());
  EXPECT_TRUE(app.disallowMounting()) << "replacing leaves mounting alone";

  ServerCommDispose(&link);
  std::vector<uint8_t> told;
  for (const bwtest::ScriptedMessage& m : server.Received()) {
    if (m.code != kMsgDmnt) continue;
    // The length is asserted before the first byte is read, as an empty message has no element 0.
    // Messages with other codes are passed over above.
    ASSERT_EQ(m.data.size(), 1u);
    told.push_back(m.data[0]);
  }
  // One byte per call: 1 for on, 0 for off, 1 for on again, then 1 for the mixed item and 1 for
  // the null item, which both repeat the current state. The two replacing calls add nothing to the
  // list.
  EXPECT_EQ(told, (std::vector<uint8_t>{1, 0, 1, 1, 1}));
  SetRunLoopClock(nullptr);
  unsetenv(kMessagePortRuntimeFolderVariable);
}

TEST(SupportSwitchTest, PrintingIsNeverEnabledAndTheSupportItemsAlwaysAre) {
  EnsureSupportApplication();
  PlixAppController app;
  // Neither the print item nor the mounting item carries a tag, so a missing tag can't be what
  // disables printing.
  QAction print(QStringLiteral("Print")), support(QStringLiteral("Ignore")), mounting(QStringLiteral("Mounting"));
  app.setPrintMenuItem(&print);
  support.setData(9002);
  EXPECT_FALSE(app.ValidateSupportMenuItem(&print));
  EXPECT_TRUE(app.ValidateSupportMenuItem(&support));
  EXPECT_TRUE(app.ValidateSupportMenuItem(&mounting));
}

// ---------------------------------------------------------------------------------------
// Repairs refused before any disk is read.

TEST(SupportRepairTest, ARepairWithoutAQualifiedSelectionShowsAlert2532WithStatus19) {
  EnsureSupportApplication();
  SupportWindow w;
  DriveInfoClass* plain = DriveInfoClass::InitAndAppend("Plain");
  ASSERT_TRUE(plain->SetBSDName("bwsupportplain"));
  // A flagged record whose name is the longest a request carries: a longer selection that
  // begins with it is another disk, not this one.
  const std::string longest(127, 'b');
  // The record's name has 127 characters and the selection 132. Cut to 127, the selection would
  // match this record, whose damaged flag would let the repair go on. Status 19 shows that the
  // whole name is compared.
  DriveInfoClass* flagged = DriveInfoClass::InitAndAppend("Longest");
  ASSERT_TRUE(flagged->SetBSDName(longest));
  flagged->mFlags = kDriveDamagedMap;
  const QString longer = QString::fromStdString(longest + "extra");
  const struct {
    const char* what;
    int tool;
    QString selected;
    QString shownName;
  } rows[] = {
      {"another view is current", 1, QStringLiteral("bwsupportplain"), QStringLiteral("[the selected disk]")},
      {"nothing selected", 0, QString(), QStringLiteral("[the selected disk]")},
      {"no record", 0, QStringLiteral("bwsupportnone"), QStringLiteral("bwsupportnone")},
      {"map not flagged damaged", 0, QStringLiteral("bwsupportplain"), QStringLiteral("bwsupportplain")},
      {"a longer name than any record's", 0, longer, longer},
  };
  apptest::AlertAnswerer alerts;
  for (const auto& row : rows) {
    for (PartitionMapRepair repair : {PartitionMapRepair::kNewMBR, PartitionMapRepair::kGPTFromBackup}) {
      SCOPED_TRACE(row.what);
      alerts.seen.clear();
      // In the first row the selection is set on the first tool while the second is current. The
      // refusal must come from the current view, and the alert falls back to its placeholder
      // because no name was obtained.
      w.window->SelectTool(row.tool);
      w.directory->selected = row.selected;
      EXPECT_EQ(RepairSelectedPartitionMap(w.window.get(), repair), 19);
      ASSERT_EQ(alerts.seen.size(), 1u);
      EXPECT_EQ(alerts.seen[0].message,
                QStringLiteral("The partition map of %1 could not be repaired.").arg(row.shownName));
      EXPECT_EQ(alerts.seen[0].info, QStringLiteral("Error 19."));
    }
  }
  // The drive list is shared by the whole process, so records left here would be found by later
  // tests.
  DisposeDriveList();
}

// ---------------------------------------------------------------------------------------
// Real disks through the real hurried server.

class SupportAloneTest : public bwtest::RealServerSuite {
 protected:
  void SetUp() override {
    RealServerSuite::SetUp();
    EnsureSupportApplication();
  }
  void TearDown() override { DisposeDriveList(); }

  static DriveInfoClass* Record(const std::string& bsdName, uint64_t flags) {
    DriveInfoClass* record = DriveInfoClass::InitAndAppend("[Unrecognizable Format]");
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and can't be used in
    // a function that returns one.
    EXPECT_TRUE(record->SetBSDName(bsdName));
    record->mFlags = flags;
    record->mBlockSize = 512;
    record->mMaxWriteBlockCount = 128;
    return record;
  }
};

TEST_F(SupportAloneTest, ADiskNotFlaggedDamagedIsLeftAsItIsAndAFlaggedOneGetsItsMBR) {
  const std::string path = Image("support-mbr.img", 2 << 20);
  std::string before(2 << 20, '\0');
  // Filled with a pattern so that stray writes show up and the expected bytes can't be leftovers.
  // Bytes 450, 510 and 511 start as 0xDF, 0xEB and 0xF8, for example 450 * 13 + 5 = 5855, which is
  // 223 modulo 256.
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(i * 13 + 5);
  bwtest::WriteFileBytes(path, before);
  bwtest::LoopDevice loop(path);
  SupportWindow w;
  DriveInfoClass* record = Record(loop.Name(), 0);
  w.directory->selected = QString::fromStdString(loop.Name());
  apptest::AlertAnswerer alerts;

  for (PartitionMapRepair repair : {PartitionMapRepair::kNewMBR, PartitionMapRepair::kGPTFromBackup}) {
    alerts.seen.clear();
    EXPECT_EQ(RepairSelectedPartitionMap(w.window.get(), repair), 19);
    ASSERT_EQ(alerts.seen.size(), 1u);
    EXPECT_EQ(alerts.seen[0].message,
              QStringLiteral("The partition map of %1 could not be repaired.").arg(QString::fromStdString(loop.Name())));
    EXPECT_EQ(alerts.seen[0].info, QStringLiteral("Error 19."));
  }
  EXPECT_EQ(bwtest::ReadFileBytes(path), before) << "nothing was written";

  // The flag is the only thing that changes between the refused and the accepted repair; record,
  // selection and disk stay the same.
  record->mFlags = kDriveDamagedMap;
  alerts.seen.clear();
  ASSERT_EQ(RepairSelectedPartitionMap(w.window.get(), PartitionMapRepair::kNewMBR), 0);
  ASSERT_EQ(alerts.seen.size(), 1u);
  EXPECT_EQ(alerts.seen[0].message,
            QStringLiteral("The partition map of %1 was repaired.").arg(QString::fromStdString(loop.Name())));
  const std::string after = bwtest::ReadFileBytes(path);
  // The partition table starts at byte 446 and an entry keeps its type at offset 4, so the first
  // entry's type is at 450. Type 0xEE marks a disk as GPT, and 0x55 0xAA at 510 is the boot
  // signature.
  EXPECT_EQ(static_cast<unsigned char>(after[450]), 0xEE) << "the protective entry's type";
  EXPECT_EQ(static_cast<unsigned char>(after[510]), 0x55);
  EXPECT_EQ(static_cast<unsigned char>(after[511]), 0xAA);
  EXPECT_EQ(after.substr(512), before.substr(512)) << "only the MBR changed";
}

TEST_F(SupportAloneTest, ADumpLandsInTheChosenFileOwnedByTheUserAndAPlantedLinkIsNotFollowed) {
  const std::string image = Image("support-dump.img", 8 << 20);
  Run({"mkfs.hfsplus", "-v", "Dumped", image});
  bwtest::LoopDevice loop(image);
  SupportWindow w;
  Record(loop.Name(), kDriveHFSPlus);
  w.directory->selected = QString::fromStdString(loop.Name());
  PlixAppController app;
  apptest::AlertAnswerer alerts;

  const std::string target = *dir / "Directory File";
  {
    // The inner scope ends this answerer with its dump. Left alive, its timer would type the old
    // path into the next panel.
    PanelAnswerer panel(QString::fromStdString(target));
    EXPECT_EQ(DumpSelectedDiskParts(&app, w.window.get(), kDirectoryDataSections, QStringLiteral("Directory File"),
                                    QStringLiteral("Save Directory Data"), QString()),
              0);
    EXPECT_EQ(panel.shown, 1);
  }
  EXPECT_TRUE(alerts.seen.empty());
  struct stat st {};
  // lstat looks at the name itself and doesn't follow a link, so the file type checked here and
  // further down is that of the chosen path.
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_GT(st.st_size, 512) << "the sections' blocks were written";
  EXPECT_NE(bwtest::ReadFileBytes(target).find("H+"), std::string::npos) << "the volume header is in the dump";

  // A link planted where the file goes is refused and what it points at is not made.
  const std::string planted = *dir / "Volume Information File";
  const std::string victim = *dir / "victim";
  // The link points at a file that doesn't exist. An open that creates files and follows links
  // would make that file, so its absence afterwards is the proof that the link wasn't followed.
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  {
    PanelAnswerer panel(QString::fromStdString(planted));
    // The exact error is left open: it must be nonzero, and the alert must show the same number
    // that the call returned.
    const int32_t status = DumpSelectedDiskParts(&app, w.window.get(), kVolumeInformationSections,
                                                 QStringLiteral("Volume Information File"),
                                                 QStringLiteral("Save Volume Information"), QString());
    EXPECT_NE(status, 0);
    ASSERT_EQ(alerts.seen.size(), 1u);
    EXPECT_EQ(alerts.seen[0].info, QStringLiteral("%1 could not carry out the request. (%2)")
                                       .arg(PlixAppController::AppName())
                                       .arg(status));
  }
  EXPECT_NE(access(victim.c_str(), F_OK), 0);
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A selection without a drive record is refused before the server is asked.
  alerts.seen.clear();
  w.directory->selected = QStringLiteral("bwsupportnone");
  {
    PanelAnswerer panel(QString::fromStdString(*dir / "unused"));
    EXPECT_EQ(DumpSelectedDiskParts(&app, w.window.get(), kDirectoryDataSections, QString(), QString(), QString()), 6);
  }
  EXPECT_NE(access((*dir / "unused").c_str(), F_OK), 0);
  ASSERT_EQ(alerts.seen.size(), 1u);
  // The busy count is back at 0 after a finished dump, a failed one and a refused one, so no way
  // out leaves the controller busy.
  EXPECT_EQ(app.rsBusyWithTask(), 0u);
}

TEST(SupportDumpRequestTest, APathThatIsNoLocalFileOrTooLongIsStatus2) {
  EXPECT_EQ(DumpDirPartsWait(kDirectoryDataSections, QUrl(QStringLiteral("https://example.invalid/x")), 512, "loop0"),
            2);
  // The path is absolute and local with 2101 characters, so only its length is wrong. No link
  // exists in this test, so status 2 instead of 22 also shows that the path is judged before the
  // link.
  EXPECT_EQ(DumpDirPartsWait(kDirectoryDataSections, QUrl::fromLocalFile(QString(2100, QLatin1Char('a')).prepend('/')),
                             512, "loop0"),
            2);
  // No server link: the link's own status.
  EXPECT_EQ(DumpDirPartsWait(kDirectoryDataSections, QUrl::fromLocalFile(QStringLiteral("/tmp/x")), 512, "loop0"), 22);
}

// ---------------------------------------------------------------------------------------
// A user's dump: the application as `nobody`, its server root; the file is the user's.

namespace {

constexpr uid_t kDumpingUser = 65534;

// The user's application in a child: drops to the user (root kept as the saved user for the
// launcher that stands in for the privileged one), starts the server, asks for the dump. Exits
// with 100 + the dump's status (capped), 90 when the server did not start.
int DumpAsUser(const std::string& log, const std::string& device, const std::string& output) {
  // The order is needed: groups and group ids are changed while the process is still root, and the
  // user id last, because after that the effective user may no longer change them.
  if (setgroups(0, nullptr) != 0 || setresgid(kDumpingUser, kDumpingUser, 0) != 0 ||
      setresuid(kDumpingUser, kDumpingUser, 0) != 0)
    return 89;
  // The factor matches the 20 that the parent puts in the environment for the server, so the
  // clocks of both processes run at the same pace.
  bwtest::HurriedRunLoopClock clock{20};
  SetRunLoopClock(&clock);
  bwtest::BundleController controller;
  PlixServerComm link;
  ServerCommOptions options;
  options.serverPath = BW_HURRIED_SERVER_PATH;
  options.bundlePath = BW_TEST_BUNDLE_DIR;
  options.userLauncher = [log](AuthorizationData*, const std::string&, const std::vector<std::string>& arguments,
                               int32_t* pid) { return bwtest::LaunchAsRoot(log, arguments, pid, {}); };
  ServerCommInit(&link, &controller, options);
  AuthorizationData authorization;
  // Marked as granted by hand, so the start goes ahead without asking anyone for a password.
  authorization.granted = true;
  int result = 90;
  if (ServerCommStart(&link, &authorization) == 0 && link.serverReady.load() != 0) {
    const int32_t status = DumpDirPartsWait(kVolumeInformationSections,
                                            QUrl::fromLocalFile(QString::fromStdString(output)), 64 * 1024,
                                            device.c_str());
    // An exit code holds only 8 bits, so the status is capped: 0 exits with 100, 22 with 122, and
    // anything above 100 with 200. This keeps dump errors apart from the setup codes 89 and 90.
    result = 100 + std::clamp(status, 0, 100);
  }
  ServerCommDispose(&link);
  SetRunLoopClock(nullptr);
  return result;
}

}  // namespace

TEST(SupportUserDumpAloneTest, TheDumpOfAUsersApplicationIsOwnedByThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server and change users";
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.hfsplus missing";
  bwtest::TempDir dir;
  // The user's ports and output folder, under a folder the user may pass.
  const std::string run = dir / "run", out = dir / "out";
  // Mode 0711 lets the other user pass through the folder without listing it. The two folders
  // inside are handed to that user with mode 0700, so the child can create its ports and its
  // output there.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
  for (const std::string& folder : {run, out}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), kDumpingUser, kDumpingUser), 0);
  }
  // Both variables are set before the fork, so the child inherits them. They are removed before
  // the exit code is asserted, so that a failure there doesn't carry them into later tests.
  setenv(kMessagePortRuntimeFolderVariable, run.c_str(), 1);
  setenv(bwtest::kServerClockFactorVariable, "20", 1);
  const std::string image = dir / "users.img";
  bwtest::WriteFileBytes(image, std::string(8 << 20, '\0'));
  ASSERT_EQ(bwtest::RunCommand({"mkfs.hfsplus", "-v", "Users", image}).exitCode, 0);
  const std::string log = dir / "server.log";
  const std::string output = out + "/Volume Information File";
  int exitCode = -1;
  {
    bwtest::LoopDevice loop(image);
    const std::string device = loop.Name();
    const pid_t app = fork();
    // _exit ends the child at once, without exit handlers or the destructors of objects copied
    // from the parent. The loop device and the temporary folder stay in place for the parent,
    // which still needs them.
    if (app == 0) _exit(DumpAsUser(log, device, output));
    ASSERT_GT(app, 0);
    int status = 0;
    ASSERT_EQ(waitpid(app, &status, 0), app);
    // A child killed by a signal has no exit code; the value then stays -1 and the assertion below
    // fails with the server's log.
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  }
  unsetenv(bwtest::kServerClockFactorVariable);
  unsetenv(kMessagePortRuntimeFolderVariable);
  ASSERT_EQ(exitCode, 100) << bwtest::ReadFileBytes(log);
  struct stat st {};
  ASSERT_EQ(lstat(output.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The server runs as root, so a file it merely created would belong to user 0. Finding the
  // user's id and group here shows that ownership was given to the one who asked.
  EXPECT_EQ(st.st_uid, kDumpingUser);
  EXPECT_EQ(st.st_gid, kDumpingUser);
  EXPECT_GT(st.st_size, 512);
}
