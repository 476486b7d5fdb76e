// The remote control through this test program's own session bus: volume, menu, window,
// environment, reveal and quit messages sent as notifications and as events to the browser's
// signature, each followed by a marker so that what the browser did (or left alone) is read once
// it has handled the message; malformed messages and other users' processes change nothing; and
// the real program quits when told.
#include <gtest/gtest.h>

#include <QAction>
#include <QDeadlineTimer>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "BrowserViewController.h"
#include "BrowserVolumes.h"
#include "FileUtils.h"
#include "GuiTestSupport.h"
#include "MainWindowController.h"
#include "PelomarAppController.h"
#include "PreviewProgramRun.h"
#include "ProcessIdentity.h"
#include "RemoteControl.h"
#include "ScopedVariable.h"
#include "TempDir.h"
#include "common/DistributedNotifications.h"
#include "common/Environment.h"
#include "common/ProcessUtils.h"

namespace fs = std::filesystem;

namespace {

// Takes a condition that is evaluated before each turn and once more at the end, so it must be
// cheap and change nothing. False means that 60 seconds went by without it coming true. Bus
// messages reach receivers in this process only while the loop turns, so plain sleeping here would
// stall them.
bool TurnUntilDone(const std::function<bool()>& done) {
  QDeadlineTimer bound(std::chrono::seconds{60});
  while (!done() && !bound.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

// Comes before any Sender or Browser: Qt opens its session-bus connection once, at first use, and
// a Sender uses it from its constructor.
void StartBus() {
  guitest::EnsureSessionBus();
  guitest::EnsureApplication();
  // The tests close browser windows, and by Qt's default the closing of the last one would ask
  // this test program to quit too.
  QApplication::setQuitOnLastWindowClosed(false);
}

// A message to the browser, as a notification or as an event.
struct Message {
  // Selects which fields count: send() reads name for a notification, eventClass and eventID for
  // an event, and values for both.
  bool event = false;
  QString name;       // notification name
  uint32_t eventID = 0;
  QVariantMap values;
  // Last and with a default, so that Note and Event can leave it out of their braces.
  uint32_t eventClass = kPreviewBrowserEventClass;
};

// The braces fill Message by position (event, name, eventID, values), so a field added or moved
// there has to be matched in these three helpers.
Message Note(const char* name, QVariantMap values = {}) { return {false, QString::fromLatin1(name), 0, values}; }
Message Event(uint32_t id, QVariantMap values = {}) { return {true, QString(), id, values}; }
// For an event whose ID is right but whose class is not the browser's.
Message EventOfClass(uint32_t eventClass, uint32_t id, QVariantMap values) {
  return {true, QString(), id, values, eventClass};
}

// Sends messages over the session bus and waits until everything sent before has been handled.
class Sender {
 public:
  // Listening starts here, and the bus keeps no signals for later listeners, so a Sender is built
  // before the browser whose announcements it counts. The callback holds this object's address: a
  // Sender must not be copied or moved.
  Sender() {
    mReceiver.Listen(QDBusConnection::sessionBus(), [this](const ReceivedNotification& n) { mSeen.push_back(n); });
  }
  // Returns void because the ASSERT macros need it; a failed one leaves only this function, and
  // the calling test goes on.
  void send(const Message& m) {
    if (m.event)
      ASSERT_EQ(SendBusEvent(kPreviewBrowserSignature, m.eventClass, m.eventID, m.values), 0);
    else
      ASSERT_EQ(PostDistributedNotification(m.name, QString(), m.values), 0);
    settle();
  }
  // Messages from one connection arrive in order: once the marker is here, the rest is handled.
  void settle() {
    // The number makes each marker new to this Sender: the first call waits for
    // RemoteControlTestMarker1, the second for RemoteControlTestMarker2, so an earlier marker
    // cannot end a later wait.
    const QString marker = QStringLiteral("RemoteControlTestMarker%1").arg(++mMarkers);
    ASSERT_EQ(PostDistributedNotification(marker, QString(), {}), 0);
    ASSERT_TRUE(TurnUntilDone([&] { return count(marker) == 1; }));
  }
  // Counts by name alone, whoever the sender was, over everything received since construction.
  int count(const QString& name) const {
    int n = 0;
    for (const auto& seen : mSeen) n += seen.name == name ? 1 : 0;
    return n;
  }

 private:
  BusReceiver mReceiver;
  // Never cleared, so counts add up over a Sender's life; a test that expects an exact number per
  // case builds a new Sender for each.
  std::vector<ReceivedNotification> mSeen;
  int mMarkers = 0;
};

// A launched browser controller whose window closes without ending the test program.
struct Browser {
  // Declared before the controller, which is built from its path and destroyed before the folder
  // goes.
  bwtest::TempDir preferences;
  PelomarAppController controller{preferences.Path()};
  // The accessors below dereference the window and its panes without a check, so launching belongs
  // in the constructor.
  Browser() { controller.applicationDidFinishLaunching(); }
  // Runs before the controller member is destroyed, so a window that closes during teardown posts
  // no quitting announcement for a Sender to count.
  ~Browser() {
    if (controller.mainWindowController()) controller.mainWindowController()->setPostQuitNotification(false);
  }
  MainWindowController& window() { return *controller.mainWindowController(); }
  BrowserViewController& left() { return *window().leftBrowserController(); }
  BrowserViewController& right() { return *window().rightBrowserController(); }
};

// Finds the nth item with the tag, counting from 0, in menu-bar order and one level deep: items in
// nested submenus are not looked at. Null when there are too few matches.
QAction* ItemWithTag(QMenuBar* bar, int tag, int nth = 0) {
  for (QAction* top : bar->actions()) {
    if (!top->menu()) continue;
    for (QAction* item : top->menu()->actions()) {
      // An item without the property gives an invalid variant, whose toInt() is 0; without the
      // validity test every untagged item would match tag 0.
      const QVariant t = item->property(kMenuItemTagProperty);
      // The count goes down only on a match, because && stops earlier. With nth 1, the first match
      // compares 1 with 0 and leaves 0, and the second match is returned.
      if (t.isValid() && t.toInt() == tag && nth-- == 0) return item;
    }
  }
  return nullptr;
}

}  // namespace

// For the tests that need the mounted volumes sSource and sTarget; the others are plain tests that
// call StartBus themselves.
class RemoteControlOnVolumes : public bwtest::BrowserVolumesTest {
 protected:
  void SetUp() override {
    bwtest::BrowserVolumesTest::SetUp();
    StartBus();
  }
};

// Works in two halves: steps that each build on the state the one before left, then messages that
// must all leave one recorded state as it was.
TEST_F(RemoteControlOnVolumes, VolumeMessagesShowRelabelAndFlagTheVolume) {
  Sender bus;
  Browser browser;
  const std::string source = FileUtils::bsdNameFromPath(sSource->Point()).value_or("");
  const std::string target = FileUtils::bsdNameFromPath(sTarget->Point()).value_or("");
  // A disk name that could not be found became an empty string above; the test stops here, before
  // it looks for an empty name in the lists.
  ASSERT_FALSE(source.empty() || target.empty());
  // Titles and flags are looked up by disk name, so two equal names would make the source and
  // target columns read the same entry.
  ASSERT_NE(source, target);
  browser.left().selectVolumeByBSDName(source);
  browser.right().selectVolumeByBSDName(target);
  ASSERT_TRUE(browser.left().setDirectoryPath(*sSource / "docs", false));

  // The popup's titles and the volume list count differently: the volume at index i of the list
  // has its title at i + kPopupFirstVolume.
  auto title = [&](BrowserViewController& pane, const std::string& disk) {
    return pane.popupTitles()[pane.volumeInfoList().indexUsingBSDName(disk) + kPopupFirstVolume];
  };
  // What the messages may change, read by BSD name: other tests may mount and unmount volumes
  // of their own meanwhile.
  struct State {
    std::string left, right;
    std::vector<QString> titles;  // source and target, left pane then right pane
    bool sourceFlag, targetFlag;
    // Compares both folders, all four titles and both flags, which lets the second half check for
    // "nothing changed" with one comparison.
    bool operator==(const State&) const = default;
  };
  auto state = [&] {
    // The flag is kept in each pane's own list. Reading it also checks that the two lists agree,
    // so returning the left one's value speaks for both.
    auto flag = [&](const std::string& disk) {
      auto l = browser.left().volumeInfoList().findUsingBSDName(disk);
      auto r = browser.right().volumeInfoList().findUsingBSDName(disk);
      EXPECT_EQ(l->unmountable(), r->unmountable()) << disk;
      return l->unmountable();
    };
    return State{browser.left().dirPath()->string().value_or(""),
                 browser.right().dirPath()->string().value_or(""),
                 {title(browser.left(), source), title(browser.left(), target), title(browser.right(), source),
                  title(browser.right(), target)},
                 flag(source),
                 flag(target)};
  };
  // Read before any message is sent, so the steps can expect exactly this text plus a suffix: type
  // 1 adds " (Original)", type 2 adds " (Preview)" and type 0 adds nothing.
  const QString plainTarget = title(browser.left(), target);
  const QString plainSource = title(browser.left(), source);
  const QString bsdTarget = QString::fromStdString(target);
  const QString bsdSource = QString::fromStdString(source);
  // Both flags have to start set, otherwise the steps that clear them would prove nothing.
  ASSERT_TRUE(state().sourceFlag && state().targetFlag);

  // Each step's message and the state after it; the steps run in order.
  struct Step {
    // Holds the whole expected state after the message, not just what changed, so an unwanted side
    // effect fails as well.
    const char* what;
    Message message;
    std::string left, right;
    QString targetTitle, sourceTitle;
    bool sourceFlag, targetFlag;
  };
  // The left pane goes from docs to the target, then to the source, and stays there, since the
  // last two steps address pane 1, which already shows the target. The source's flag falls in the
  // second step and the target's in the fourth; neither comes back, because no step sets one.
  const Step steps[] = {
      {"pane 2 addresses the left pane",
       Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, bsdTarget}, {kBrowserIDKey, 2}, {kVolumeTypeKey, 2}}),
       sTarget->Point(), sTarget->Point(), plainTarget + " (Preview)", plainSource, true, true},
      {"no pane addresses the left pane; ejectable NO clears the flag in both lists",
       Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, bsdSource}, {kVolumeTypeKey, 1}, {kEjectableKey, false}}),
       sSource->Point(), sTarget->Point(), plainTarget + " (Preview)", plainSource + " (Original)", false, true},
      {"type 0 gives back the plain name; no ejectable value keeps the flag",
       Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, bsdTarget}, {kBrowserIDKey, 1}, {kVolumeTypeKey, 0}}),
       sSource->Point(), sTarget->Point(), plainTarget, plainSource + " (Original)", false, true},
      {"the event does the same by keyword",
       Event(kSetBrowserVolumeEventID, {{"bsdn", bsdTarget}, {"brID", 1}, {"vtyp", 2}, {"Ejec", false}}),
       sSource->Point(), sTarget->Point(), plainTarget + " (Preview)", plainSource + " (Original)", false, false},
  };
  for (const auto& step : steps) {
    bus.send(step.message);
    const State now = state();
    EXPECT_EQ(now.left, step.left) << step.what;
    EXPECT_EQ(now.right, step.right) << step.what;
    // A message addresses one pane, but the label it gives a volume must appear in the popups of
    // both.
    for (BrowserViewController* pane : {&browser.left(), &browser.right()}) {
      EXPECT_EQ(title(*pane, target), step.targetTitle) << step.what;
      EXPECT_EQ(title(*pane, source), step.sourceTitle) << step.what;
    }
    EXPECT_EQ(now.sourceFlag, step.sourceFlag) << step.what;
    EXPECT_EQ(now.targetFlag, step.targetFlag) << step.what;
  }

  // Messages that change nothing at all, labels included; the left pane shows a subfolder so
  // that a volume shown anew would show.
  ASSERT_TRUE(browser.left().setDirectoryPath(*sSource / "docs", false));
  // The steps left the source labelled " (Original)". Most messages below name it with type 0, so
  // one acted on by mistake would strip that label as well as leave docs.
  const State before = state();
  // 2000 one-byte characters, above the limit of kMaxRemoteTextBytes, 1024.
  const QString longName(2000, u'a');
  QVariantMap crowded{{kVolumeBSDNameKey, bsdSource}, {kVolumeTypeKey, 0}};
  // Stops at one entry more than kMaxBusDictionaryEntries. The two values a valid message needs
  // are among them, so only the size can be the reason for refusing it.
  for (int i = 0; crowded.size() <= kMaxBusDictionaryEntries; ++i) crowded.insert(QString("Filler%1").arg(i), i);
  // Each row departs from a valid message in one respect. Several values would pass if they were
  // converted instead of checked: the text "1" and the double 0.0 turn into usable integers, and 1
  // << 40 cut to 32 bits is 0, which would address the left pane.
  const Message unchanged[] = {
      Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, "nosuchdisk9"}, {kVolumeTypeKey, 0}}),
      Note(kSetBrowserVolumeNotification, {{kVolumeTypeKey, 0}}),
      Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, 7}, {kVolumeTypeKey, 0}}),
      Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, "../" + bsdSource}, {kVolumeTypeKey, 0}}),
      Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, longName}}),
      Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, bsdSource}, {kBrowserIDKey, "1"}, {kVolumeTypeKey, 0}}),
      Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, bsdSource}, {kVolumeTypeKey, 0.0}}),
      Note(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, bsdSource}, {kVolumeTypeKey, 0}, {kEjectableKey, 1}}),
      Note(kSetBrowserVolumeNotification,
           {{kVolumeBSDNameKey, bsdSource}, {kVolumeTypeKey, 0}, {kBrowserIDKey, qlonglong(1) << 40}}),
      Event(kSetBrowserVolumeEventID, {{"brID", 1}, {"vtyp", 0}}),
      Note(kSetBrowserVolumeNotification, crowded),
      Note("ZPSetBrowserVolumeNotificationX", {{kVolumeBSDNameKey, bsdSource}, {kVolumeTypeKey, 0}}),
      Event(FourCharCode("Nope"), {{"bsdn", bsdSource}}),
      EventOfClass(FourCharCode("ZPCm"), kSetBrowserVolumeEventID, {{"bsdn", bsdSource}, {"vtyp", 0}}),
  };
  for (const auto& message : unchanged) {
    bus.send(message);
    // The name is empty for an event, so the event ID is printed too, to tell which message
    // failed.
    EXPECT_TRUE(state() == before) << message.name.toStdString() << " " << FourCharText(message.eventID).toStdString();
  }
}

// The pane is chosen by the message's browser ID here, not by the volume the item lies on: both
// panes start on the source, while the item is on the target.
TEST_F(RemoteControlOnVolumes, RevealShowsTheItemInTheAddressedPane) {
  Sender bus;
  Browser browser;
  const std::string folder = *sTarget / "revealed";
  fs::create_directories(folder);
  std::ofstream(folder + "/item.txt") << "x";
  ASSERT_TRUE(browser.left().setDirectoryPath(sSource->Point(), false));
  ASSERT_TRUE(browser.right().setDirectoryPath(sSource->Point(), false));
  const QString item = QString::fromStdString(folder + "/item.txt");

  bus.send(Note(kRevealItemNotification, {{kRevealItemPathKey, item}, {kBrowserIDKey, 1}}));
  EXPECT_EQ(browser.right().dirPath()->string(), folder);
  EXPECT_EQ(browser.right().selectedItem(), std::optional<std::string>("item.txt"));
  EXPECT_EQ(browser.left().dirPath()->string(), sSource->Point());

  // Refused paths change nothing in the left pane, the one they would address.
  const Message refused[] = {
      Note(kRevealItemNotification, {{kRevealItemPathKey, "revealed/item.txt"}}),
      Note(kRevealItemNotification, {{kRevealItemPathKey, QString::fromStdString(folder + "/../revealed/item.txt")}}),
      Note(kRevealItemNotification, {{kRevealItemPathKey, QString::fromStdString(folder + "/") + QString(1100, u'x')}}),
      Note(kRevealItemNotification, {{kRevealItemPathKey, QByteArray::fromStdString(folder + "/item.txt")}}),
      Note(kRevealItemNotification, {{kBrowserIDKey, 0}}),
  };
  // In turn: a relative path, one containing "..", one over 1024 bytes, one sent as bytes instead
  // of text, and none at all. The second would lead to the real file if it were resolved, so it is
  // refused for its form alone.
  for (const auto& message : refused) {
    bus.send(message);
    EXPECT_EQ(browser.left().dirPath()->string(), sSource->Point());
  }
  // Any pane other than 1, or none, is the left one.
  bus.send(Note(kRevealItemNotification, {{kRevealItemPathKey, item}, {kBrowserIDKey, 2}}));
  // The left pane was still on the source after the refused messages, so this move can only come
  // from the last one.
  EXPECT_EQ(browser.left().dirPath()->string(), folder);
  EXPECT_EQ(browser.left().selectedItem(), std::optional<std::string>("item.txt"));
  // The folder lies on a volume of the fixture, not in a temporary folder of this test, so it is
  // removed by hand.
  fs::remove_all(folder);
}

TEST(RemoteControl, MenuStateMessagesSetTheFirstItemWithTheTag) {
  StartBus();
  Sender bus;
  Browser browser;
  QMenuBar* bar = browser.window().menuBar();
  QAction* tagged = ItemWithTag(bar, kRemoteDisabledMenuTag);
  ASSERT_NE(tagged, nullptr);
  // A second item with the same tag in a later menu, and one with tag -1.
  QMenu* extra = bar->addMenu("Extra");
  // Its menu is added after the program's own, so a search in menu order meets the program's item
  // first and this one must stay enabled throughout.
  QAction* later = extra->addAction("Later");
  later->setProperty(kMenuItemTagProperty, kRemoteDisabledMenuTag);
  QAction* minusOne = extra->addAction("Minus one");
  minusOne->setProperty(kMenuItemTagProperty, -1);
  // Starts disabled, so that the event without tag or state, which falls back to tag -1 and to
  // enabling, has a visible effect.
  minusOne->setEnabled(false);

  struct Step {
    const char* what;
    Message message;
    bool tagged, minusOne;
  };
  // The two forms differ in what may be left out: a notification needs both tag and state, an
  // event has defaults for both. A value of the wrong kind is refused in either form and does not
  // fall back to the default.
  const Step steps[] = {
      {"no state: ignored", Note(kSetMenuItemStateNotification, {{kMenuItemTagKey, 106}}), true, false},
      {"state of the wrong kind: ignored",
       Note(kSetMenuItemStateNotification, {{kMenuItemTagKey, 106}, {kMenuItemStateKey, 0}}), true, false},
      {"no tag: ignored", Note(kSetMenuItemStateNotification, {{kMenuItemStateKey, false}}), true, false},
      {"a tag no item carries", Note(kSetMenuItemStateNotification, {{kMenuItemTagKey, 999}, {kMenuItemStateKey, false}}),
       true, false},
      {"disabled", Note(kSetMenuItemStateNotification, {{kMenuItemTagKey, 106}, {kMenuItemStateKey, false}}), false,
       false},
      {"the event without a state enables", Event(kSetCommandStatusEventID, {{"CmID", 106}}), true, false},
      {"the event without a tag looks for -1", Event(kSetCommandStatusEventID, {}), true, true},
      {"the event disables", Event(kSetCommandStatusEventID, {{"CmID", 106}, {"CmSt", false}}), false, true},
      {"the event with a state of the wrong kind: ignored",
       Event(kSetCommandStatusEventID, {{"CmID", 106}, {"CmSt", "yes"}}), false, true},
  };
  for (const auto& step : steps) {
    bus.send(step.message);
    EXPECT_EQ(tagged->isEnabled(), step.tagged) << step.what;
    EXPECT_EQ(minusOne->isEnabled(), step.minusOne) << step.what;
    EXPECT_TRUE(later->isEnabled()) << step.what;  // only the first item found
  }
  // Validation leaves the disabled item as it was set.
  for (QMenu* menu : bar->findChildren<QMenu*>()) browser.controller.validateMenu(menu);
  EXPECT_FALSE(tagged->isEnabled());
}

TEST(RemoteControl, WindowAndEnvironmentMessages) {
  StartBus();
  Sender bus;
  Browser browser;
  QToolButton* disclosure = browser.window().disclosureButton();
  // The button's checked state alone would not show two clicks that cancel each other out; the
  // count does.
  int clicks = 0;
  QObject::connect(disclosure, &QToolButton::clicked, [&clicks] { ++clicks; });
  // Depends on the machine the test runs on, so it is read instead of assumed.
  const bool rootLocked = browser.controller.bootedFromLockedDisk();
  ASSERT_TRUE(disclosure->isChecked());
  const QString title = browser.window().windowTitle();

  struct Step {
    const char* what;
    Message message;
    int clicks;
    bool twoPanes;
    QString title;
  };
  // Clicks add up over the steps: 0 to 1 for one pane, 2 when the second pane returns, 3 for the
  // last event; a request for the state already shown must not click. The oversized title has 1025
  // one-byte characters, one above the limit.
  const Step steps[] = {
      {"one pane", Note(kWindowConfigNotification, {{kDualBrowserStateKey, 0}}), 1, false, title},
      {"the same state clicks nothing", Note(kWindowConfigNotification, {{kDualBrowserStateKey, 0}}), 1, false, title},
      {"two panes and a title", Note(kWindowConfigNotification, {{kDualBrowserStateKey, 1}, {kWindowTitleKey, "Two"}}),
       2, true, "Two"},
      {"a state other than 0 or 1", Note(kWindowConfigNotification, {{kDualBrowserStateKey, 7}}), 2, true, "Two"},
      {"a state of the wrong kind", Note(kWindowConfigNotification, {{kDualBrowserStateKey, "0"}}), 2, true, "Two"},
      {"an oversized title", Note(kWindowConfigNotification, {{kWindowTitleKey, QString(1025, u't')}}), 2, true, "Two"},
      {"the title alone", Note(kWindowConfigNotification, {{kWindowTitleKey, "Alone"}}), 2, true, "Alone"},
      {"the event by keyword", Event(kWindowConfigEventID, {{"dbst", 0}, {"wntl", "Event"}}), 3, false, "Event"},
      {"the event with nothing", Event(kWindowConfigEventID, {}), 3, false, "Event"},
  };
  for (const auto& step : steps) {
    bus.send(step.message);
    EXPECT_EQ(clicks, step.clicks) << step.what;
    EXPECT_EQ(disclosure->isChecked(), step.twoPanes) << step.what;
    EXPECT_EQ(browser.window().windowTitle(), step.title) << step.what;
  }

  // The locked-disk state: the controller starts with its own test, the panes with NO.
  EXPECT_FALSE(browser.left().bootedFromLockedDisk());
  struct Locked {
    Message message;
    bool controller, panes;
  };
  // Controller and panes are listed separately because they may start apart: on a machine with a
  // locked disk the first two rows expect true and false. Only a real boolean changes anything,
  // and it then sets both alike; a missing value or the number 1 leaves them.
  const Locked locks[] = {
      {Note(kEnvironmentInfoNotification, {}), rootLocked, false},
      {Note(kEnvironmentInfoNotification, {{kBootDiskLockedKey, 1}}), rootLocked, false},
      {Note(kEnvironmentInfoNotification, {{kBootDiskLockedKey, true}}), true, true},
      {Event(kEnvironmentInfoEventID, {}), true, true},
      {Event(kEnvironmentInfoEventID, {{"BtLk", false}}), false, false},
  };
  for (const auto& step : locks) {
    bus.send(step.message);
    EXPECT_EQ(browser.controller.bootedFromLockedDisk(), step.controller) << step.message.name.toStdString();
    EXPECT_EQ(browser.left().bootedFromLockedDisk(), step.panes) << step.message.name.toStdString();
    EXPECT_EQ(browser.right().bootedFromLockedDisk(), step.panes) << step.message.name.toStdString();
  }
}

// The major number decides before the minor one: 11.0 passes though 0 is below 6, and 9.9 fails
// though 9 is above it. Bits are joined with OR, so 17 with 16 stays 17 and 1 with 16 gives 17.
TEST(RemoteControl, PresentationOptionsAreAddedFrom10_6On) {
  const struct {
    uint32_t current, bits;
    bool versionKnown;
    int32_t major, minor;
    uint32_t after;
  } cases[] = {
      {0, 16, true, 10, 5, 0},     // too old
      {4, 16, false, 10, 9, 4},    // the version could not be read
      {0, 16, true, 10, 6, 16},
      {17, 16, true, 10, 9, 17},   // bits already set stay set
      {1, 16, true, 11, 0, 17},
      {1, 16, true, 9, 9, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddedPresentationOptions(c.current, c.bits, c.versionKnown, c.major, c.minor), c.after)
        << c.major << "." << c.minor << " known " << c.versionKnown;
}

TEST(RemoteControl, PresentationOptionMessagesAndTheBootDiscLaunch) {
  StartBus();
  Sender bus;
  {
    // Started from the product's boot disc, the browser asks itself to disable the system menu.
    bwtest::ScopedVariable disc(kBootDiscVariable, "1");
    // Built after the variable is set, because the request is made during launch.
    Browser browser;
    // The browser's request to itself travels over the bus, so it has taken effect only once the
    // loop has turned and a later marker has arrived.
    bus.settle();
    EXPECT_EQ(browser.controller.remoteControl()->presentationOptions(), 16u);
  }
  // Takes the variable away for the rest of the test, so that this launch asks for nothing and the
  // sums below start from 0.
  bwtest::ScopedVariable disc(kBootDiscVariable, nullptr);
  Browser browser;
  RemoteControl* remote = browser.controller.remoteControl();
  bus.settle();
  EXPECT_EQ(remote->presentationOptions(), 0u);
  // The options build up: 0 with 4 is 4, with 16 is 20, and after the refused values 20 with 1 is
  // 21. Signed and unsigned integers are both taken if they fit; -1 read as bits would have set
  // all 32.
  const struct {
    QVariant bits;
    uint32_t after;
  } steps[] = {{4, 4u}, {16u, 20u}, {-1, 20u}, {"1", 20u}, {QVariant(), 20u}, {qulonglong(1) << 33, 20u}, {1, 21u}};
  for (const auto& step : steps) {
    QVariantMap values;
    // An invalid variant in the table stands for a message without the key.
    if (step.bits.isValid()) values.insert(kPresentationOptionKey, step.bits);
    bus.send(Note(kSetPresentationOptionNotification, values));
    EXPECT_EQ(remote->presentationOptions(), step.after) << step.bits.toString().toStdString();
  }
}

TEST(RemoteControl, QuitMessagesCloseTheWindowAndAnnounceOnlyWhenAsked) {
  StartBus();
  // A missing SndN means quit without announcing, but one of the wrong kind drops the whole event,
  // so the window stays open.
  const struct {
    const char* what;
    Message message;
    bool closed, announced;
  } cases[] = {
      {"quit-running notification", Note(kQuitRunningNotification), true, false},
      {"quit event without SndN", Event(kQuitEventID), true, false},
      {"quit event with SndN NO", Event(kQuitEventID, {{"SndN", false}}), true, false},
      {"quit event with SndN YES", Event(kQuitEventID, {{"SndN", true}}), true, true},
      {"quit event with SndN of the wrong kind", Event(kQuitEventID, {{"SndN", 1}}), false, false},
  };
  // A quit uses up its browser and the Sender's counts only grow, so each case gets a new pair.
  for (const auto& c : cases) {
    Sender bus;
    Browser browser;
    ASSERT_TRUE(browser.window().isVisible());
    // The marker inside send() is posted before the browser handles the message, so an
    // announcement made while closing comes after it; hence the second settle() before counting.
    bus.send(c.message);
    EXPECT_EQ(!browser.window().isVisible(), c.closed) << c.what;
    bus.settle();  // an announcement made while closing has arrived by now
    EXPECT_EQ(bus.count(kQuittingNotification), c.announced ? 1 : 0) << c.what;
  }
}

TEST(RemoteControl, OnlyThisUsersProcessesAreHeard) {
  StartBus();
  QProcess other;
  // Switching to user 65534 needs root rights; without them setpriv ends and the wait below fails.
  // The sleep of 120 seconds outlasts that wait's bound of 60.
  other.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "120"});
  ASSERT_TRUE(other.waitForStarted());
  // Ends the child on every way out of the test, including a failed ASSERT, and waits for it
  // before the QProcess is destroyed.
  struct Ender {
    QProcess& p;
    ~Ender() {
      p.kill();
      p.waitForFinished();
    }
  } ender{other};
  // waitForStarted() tells only that setpriv is running, perhaps still as this user. The process
  // ID stays the same when it turns into sleep, so its user is polled until the change shows.
  uint32_t otherUser = 0;
  ASSERT_TRUE(TurnUntilDone([&] {
    return ReadProcessUser(static_cast<int32_t>(other.processId()), &otherUser) == 0 && otherUser == 65534;
  }));
  const struct {
    const char* who;
    int32_t pid;
    bool heard;
  } cases[] = {{"another user's process", static_cast<int32_t>(other.processId()), false},
               {"unknown sender", 0, false},
               {"this process", static_cast<int32_t>(getpid()), true}};
  // A new browser each time, since the case that is heard closes its window.
  for (const auto& c : cases) {
    Browser browser;
    RemoteControl* remote = browser.controller.remoteControl();
    ASSERT_NE(remote, nullptr);
    // Passed straight to the handler, not sent over the bus, where the sender would be this
    // process each time; this way the table can choose the process ID. Notifications and events
    // are both tried, as each has its own handler.
    ReceivedNotification locked{kEnvironmentInfoNotification, QString(), {{kBootDiskLockedKey, true}}, c.pid};
    remote->handleNotification(locked);
    EXPECT_EQ(browser.left().bootedFromLockedDisk(), c.heard) << c.who;
    ReceivedEvent quit{kPreviewBrowserEventClass, kQuitEventID, {}, c.pid};
    remote->handleEvent(quit);
    EXPECT_EQ(browser.window().isVisible(), !c.heard) << c.who;
  }
}

TEST(RemoteControlProgram, TheRealProgramQuitsWhenTold) {
  StartBus();
  const struct {
    const char* what;
    Message message;
    int announced;
  } cases[] = {{"quit event announcing", Event(kQuitEventID, {{"SndN", true}}), 1},
               {"quit-running notification", Note(kQuitRunningNotification), 0}};
  for (const auto& c : cases) {
    // Listens before the program starts, so its readiness announcement cannot be missed.
    Sender bus;
    PreviewProgramRun run;
    ASSERT_TRUE(run.Started());
    QProcess& program = run.program;
    ASSERT_TRUE(TurnUntilDone([&] { return bus.count(kProcessInitializationCompleteNotification) == 1; })) << c.what;
    bus.send(c.message);
    // For a child, the marker in send() shows only that this process has received it, not that the
    // program has acted, so the test waits for the program's end.
    ASSERT_TRUE(TurnUntilDone([&] { return program.state() == QProcess::NotRunning; })) << c.what;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << c.what;
    EXPECT_EQ(program.exitCode(), 0) << c.what;
    // Posted after the program has ended, so anything it announced went through the bus before
    // this marker. That makes the expected count of 0 in the second case meaningful.
    bus.settle();
    EXPECT_EQ(bus.count(kQuittingNotification), c.announced) << c.what;
  }
}
