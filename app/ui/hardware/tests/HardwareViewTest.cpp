// The Hardware view offscreen on a sysfs fixture's disks with the real daemon (the hurried
// test program and a scripted disk reader): the device list, the manual test with its wake-up
// reads, the results saved as rich text, and the automatic-diagnostics side's settings, login
// item and control states.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <fstream>

#include "GuiTestSupport.h"
#include "HardwareDaemonBench.h"
#include "HardwareViewController.h"
#include "LoginItem.h"
#include "RichText.h"
#include "common/NotificationCenter.h"

namespace {

using daemontest::ReaderPlay;
namespace K = prefkeys;

using guitest::EnsureApplication;

// The daemon's bench with the files of the drive list's own sysfs reading added, and the
// view's settings on it.
struct ViewBench {
  // The order of these members matters: the link is built from the bench's settings, so the bench
  // comes first and, as members are destroyed in reverse, goes last.
  hwtest::HardwareDaemonBench bench;
  PlixDaemonComm link;
  HardwareViewSettings settings;
  std::vector<std::string> wakeUps;
  std::vector<QString> messages;
  // The lock callback reads this each time it is called, so a test can set it after building the
  // bench, as long as it does so before building the controller.
  bool locked = false;

  explicit ViewBench(const std::vector<daemontest::FakeDisk>& disks) : bench(disks), link(bench.settings) {
    for (const auto& disk : disks) {
      const std::string block = bench.fixture.dir / ("sys/block/" + disk.name);
      bwtest::WriteFileBytes(block + "/size", "2000\n");
      bwtest::WriteFileBytes(block + "/ro", "0\n");
      // Only the queue folder is made here, one level deep, so the disk's own block folder must
      // already be there from the bench's fixture.
      mkdir((block + "/queue").c_str(), 0755);
      bwtest::WriteFileBytes(block + "/queue/rotational", "1\n");
    }
    settings.sources.sysRoot = bench.fixture.dir / "sys";
    // The volume lookup succeeds but reports no volumes, so the device details do not depend on
    // what is mounted on the machine running the tests.
    settings.sources.volumeNames = [](const std::string&, std::string* names, uint16_t* count) {
      *names = kSmartNoVolumesText;
      *count = 0;
      return StatusCode(0);
    };
    // Wake-ups and messages are recorded instead of carried out. The callbacks hold this bench's
    // address, so it must stay where it was built and outlive the controller that uses the
    // settings.
    settings.wake = [this](const std::string& disk) { wakeUps.push_back(disk); };
    settings.showMessage = [this](const QString& text) { messages.push_back(text); };
    settings.appDiskIsLocked = [this] { return locked; };
    // An EXPECT is used because the ASSERT macros return from the function, which a constructor
    // does not allow. The link is running by the time a test builds its controller.
    EXPECT_EQ(link.Start(), 0);
  }
  ~ViewBench() { link.Stop(); }
  std::string PreferencesFile() const { return bench.fixture.PreferencesFile(); }
};

// Counts the reader's log lines that end in a blank and the disk's name, leaving out those that
// begin with "enable". A log that cannot be opened counts as 0 runs.
size_t ReaderRuns(const daemontest::DaemonFixture& fixture, const std::string& disk) {
  std::ifstream in(fixture.ReaderLog());
  size_t runs = 0;
  // The length check comes before the compare because the start position is computed unsigned. For
  // "sdb" a line needs at least 4 characters; a shorter one would wrap around to a huge position
  // and make compare throw.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("enable", 0) != 0 && line.size() > disk.size() &&
        line.compare(line.size() - disk.size() - 1, disk.size() + 1, " " + disk) == 0)
      ++runs;
  return runs;
}

TEST(HardwareView, WithoutDisksTheListSaysSoAndNothingCanBeTested) {
  EnsureApplication();
  ViewBench view({});
  HardwareViewController controller(view.settings);
  EXPECT_EQ(HardwareViewController::Shared(), &controller);
  // The popup is not empty without disks: its single entry carries the explanation, and so the
  // count is 1.
  ASSERT_EQ(controller.DevicePopup()->count(), 1);
  EXPECT_EQ(controller.DevicePopup()->itemText(0), "No supported devices are attached");
  EXPECT_FALSE(controller.DevicePopup()->isEnabled());
  EXPECT_FALSE(controller.TestDeviceButton()->isEnabled());
  EXPECT_TRUE(controller.DeviceDetailsText()->text().isEmpty());
  // The action is called directly, past the disabled button, to show that it does nothing by
  // itself when there is no device.
  controller.TestDeviceAction();
  EXPECT_TRUE(controller.TestResultsText()->toPlainText().isEmpty());
}

TEST(HardwareView, AManualTestShowsTheReportAndASleepingDiskIsWokenTenTimes) {
  EnsureApplication();
  ViewBench view({{"sda", "WD-GOOD 01", "Good Disk", ReaderPlay::kHealthy},
                  {"sdb", "WD-SLEEP 02", "Sleepy Disk", ReaderPlay::kStandby}});
  HardwareViewController controller(view.settings);
  ASSERT_EQ(controller.DevicePopup()->count(), 2);
  EXPECT_TRUE(controller.DevicePopup()->isEnabled());
  EXPECT_TRUE(controller.TestDeviceButton()->isEnabled());
  EXPECT_EQ(controller.DevicePopup()->itemText(0), "Good Disk ");
  EXPECT_EQ(controller.DeviceDetailsText()->text(), "Type: SATA Device\nVolumes: [Not Available]");

  // A disk change disables the controls until the list is built again.
  NotificationCenter::Default().PostNotification({QStringLiteral("IORegistryChangedNotification"), nullptr, {}});
  // These checks follow at once, so the controller must have handled the notification before
  // PostNotification returns.
  EXPECT_FALSE(controller.TestDeviceButton()->isEnabled());
  EXPECT_FALSE(controller.DevicePopup()->isEnabled());
  // The rebuild is called by hand, so the test does not wait for the controller to do it. Status 0
  // means success, and both disks have to be listed again without duplicates.
  ASSERT_EQ(controller.BuildDevicesList(), 0);
  EXPECT_TRUE(controller.TestDeviceButton()->isEnabled());
  ASSERT_EQ(controller.DevicePopup()->count(), 2);

  controller.TestDeviceAction();
  const QString report = controller.TestResultsText()->toPlainText();
  EXPECT_FALSE(report.isEmpty());
  // The healthy disk answers its first read, so no wake-up is asked for.
  EXPECT_TRUE(view.wakeUps.empty());

  controller.DevicePopup()->setCurrentIndex(1);
  // Setting the index from code does not emit the combo box's activated signal, which stands for a
  // user's choice, so the action is called here.
  controller.DevicePopupAction();
  controller.TestDeviceAction();
  EXPECT_EQ(view.wakeUps, std::vector<std::string>(10, "sdb"));
  // One read finds the disk asleep and one more follows each of the ten wake-ups: 1 + 10 = 11.
  EXPECT_EQ(ReaderRuns(view.bench.fixture, "sdb"), 11u);
  // The second test's text is added below the first report, which has to stay unchanged at the
  // top.
  EXPECT_TRUE(controller.TestResultsText()->toPlainText().startsWith(report));
  EXPECT_GT(controller.TestResultsText()->toPlainText().size(), report.size()) << "the no-response text is added";
  EXPECT_TRUE(controller.TestDeviceButton()->isEnabled());

  // The results saved as rich text read back as the view shows them.
  const QString path = QString::fromStdString(view.bench.fixture.dir / "Good Disk  Hardware Report.rtf");
  ASSERT_TRUE(controller.SaveDocumentTo(path));
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  std::unique_ptr<QTextDocument> back = ReadRichText(saved.readAll());
  ASSERT_TRUE(back);
  // Only the plain text is compared; fonts and colours could differ without failing here.
  EXPECT_EQ(back->toPlainText(), controller.TestResultsText()->toPlainText());
  // A save that cannot be written says so and leaves no file.
  const std::string nowhere = view.bench.fixture.dir / "missing/report.rtf";
  EXPECT_FALSE(controller.SaveDocumentTo(QString::fromStdString(nowhere)));
  // The folder "missing" does not exist, so the file cannot be created. A count of exactly one
  // also shows that the successful save before it gave no message.
  EXPECT_EQ(view.messages.size(), 1u);
  EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
}

TEST(HardwareView, TurningChecksOnWithoutAMethodChoosesTheAlertAndAddsTheLoginItem) {
  EnsureApplication();
  ViewBench view({});
  HardwareViewController controller(view.settings);
  for (int method = 0; method < 4; ++method) EXPECT_FALSE(controller.MethodCheckbox(method)->isEnabled());
  // click() toggles the box and emits its signals as a user's click would, so the controller's own
  // handler runs.
  controller.AutoCheckDrivesCheckbox()->click();
  EXPECT_TRUE(controller.MethodCheckbox(0)->isChecked());
  EXPECT_TRUE(controller.IntervalPopup()->isEnabled());
  EXPECT_FALSE(controller.RecipientsField()->isEnabled()) << "the e-mail method is off";

  // A second domain object reads the file, so these checks show what was written and not just what
  // the controller holds in memory.
  PreferenceDomain file("com.zarvex.Brindlewick");
  ASSERT_EQ(file.Load(), PreferenceFileState::kRead);
  bool value = false;
  // The getter's result is checked along with the value, since value keeps true from an earlier
  // call and would otherwise hide a key that is absent.
  EXPECT_TRUE(file.GetBoolean(K::kHWCheckAutomatically, &value) && value);
  EXPECT_TRUE(file.GetBoolean(K::kHWCheckNotifyByAlert, &value) && value);
  EXPECT_TRUE(DaemonStarterApp().isInUserLoginItems());

  // Method 1 is the e-mail method, and its recipients field needs both the method and the
  // automatic checks to be on.
  controller.MethodCheckbox(1)->click();
  EXPECT_TRUE(controller.RecipientsField()->isEnabled());

  // Off again: the methods are kept, their tabs disabled, the login item gone.
  controller.AutoCheckDrivesCheckbox()->click();
  // The object still holds what it read the first time, so it has to load again to see the last
  // click.
  file.Load();
  EXPECT_TRUE(file.GetBoolean(K::kHWCheckNotifyByEmail, &value) && value);
  EXPECT_FALSE(controller.MethodCheckbox(1)->isEnabled());
  EXPECT_FALSE(controller.RecipientsField()->isEnabled());
  EXPECT_FALSE(controller.IntervalPopup()->isEnabled());
  EXPECT_FALSE(DaemonStarterApp().isInUserLoginItems());
}

TEST(HardwareView, OnALockedDiskTheWholeAutomaticSideIsDisabled) {
  EnsureApplication();
  ViewBench view({});
  // This is set before the controller is built because the controls are checked straight after
  // construction, with no later update.
  view.locked = true;
  HardwareViewController controller(view.settings);
  EXPECT_FALSE(controller.AutoCheckDrivesCheckbox()->isEnabled());
  EXPECT_FALSE(controller.IntervalPopup()->isEnabled());
  EXPECT_FALSE(controller.MethodCheckbox(0)->isEnabled());
  EXPECT_FALSE(controller.TextPhoneNumberField()->isEnabled());
}

TEST(HardwareView, ACancelledMailDialogTakesBackOnlyTheSetItCopied) {
  EnsureApplication();
  struct Case {
    const char* name;
    bool emailSetBefore;
    int result;
    bool emailSetAfter;
  };
  // The text-message set has a server in each case, so there is something to copy. In the first
  // two cases the e-mail set is empty and receives the copy: result 0 takes it out again, result 1
  // keeps it. In the third the e-mail set already has values, so nothing is copied and a cancel
  // must leave it alone.
  for (const Case& c : std::vector<Case>{{"copied then cancelled", false, 0, false},
                                         {"copied then saved", false, 1, true},
                                         {"existing set kept on cancel", true, 0, true}}) {
    SCOPED_TRACE(c.name);
    ViewBench view({});
    {
      // This domain lives in its own block and is written out before the controller is built,
      // which then finds the settings in the file.
      PreferenceDomain domain("com.zarvex.Brindlewick");
      domain.Load();
      domain.SetString(K::kHWCheckTextEmailSMTPServer, "text.example.org");
      if (c.emailSetBefore) domain.SetString(K::kHWCheckEmailSMTPServer, "mail.example.org");
      std::string error;
      ASSERT_TRUE(domain.Synchronize(&error));
    }
    // Stands in for the modal loop: the dialog is closed at once with the case's result, so the
    // test never waits for input.
    view.settings.runModal = [&](QDialog* dialog) {
      dialog->done(c.result);
      return c.result;
    };
    HardwareViewController controller(view.settings);
    controller.ConfigEmailAction();
    PreferenceDomain file("com.zarvex.Brindlewick");
    file.Load();
    EXPECT_EQ(!IsEmailConfigSetEmpty(file, kEmailSettingsSet), c.emailSetAfter);
    std::string server;
    file.GetString(K::kHWCheckEmailSMTPServer, &server);
    // A copy made over the existing set would show text.example.org here.
    if (c.emailSetBefore) {
      EXPECT_EQ(server, "mail.example.org");
    }
  }
}

TEST(HardwareView, TheTextMessageAddressFollowsPhoneAndCarrier) {
  EnsureApplication();
  ViewBench view({});
  view.settings.carrierListFile = view.bench.fixture.dir / "SMSGateways.plist";
  // The list holds one complete carrier and one without a gateway, so dropping the second leaves a
  // single entry.
  bwtest::WriteFileBytes(view.settings.carrierListFile,
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
                         "<dict><key>Company</key><string>Company</string><key>SMSGatewayAddress</key>"
                         "<string>SMSGatewayAddress</string></dict>"
                         "<dict><key>Company</key><string>Broken</string></dict></array></plist>\n");
  HardwareViewController controller(view.settings);
  ASSERT_EQ(controller.TextCarrierPopup()->count(), 1) << "a carrier without gateway is not offered";
  EXPECT_TRUE(controller.TextAddressLabel()->text().isEmpty());
  // Without a phone number there is no address to send to, and the mail settings button stays off
  // until there is one.
  EXPECT_FALSE(controller.TextEmailConfigButton()->isEnabled());
  controller.TextPhoneNumberField()->setText("(555) 010-0100");
  // Setting the text from code does not emit textEdited or editingFinished, so the handler is
  // called directly.
  controller.PhoneNumberChanged();
  // Only the digits go into the address: "(555) 010-0100" becomes 5550100100, followed by "@" and
  // the gateway.
  EXPECT_EQ(controller.TextAddressLabel()->text(), "5550100100@SMSGatewayAddress");
  EXPECT_TRUE(controller.TextEmailConfigButton()->isEnabled());
  PreferenceDomain file("com.zarvex.Brindlewick");
  file.Load();
  std::string phone;
  EXPECT_TRUE(file.GetString(K::kHWCheckTextPhoneNumber, &phone));
  // The number is stored as typed, brackets and blanks included; the digits are picked out only
  // when the address is built.
  EXPECT_EQ(phone, "(555) 010-0100");
}

}  // namespace
