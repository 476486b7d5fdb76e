// The Directory view's widgets under the offscreen platform: the popup with its separator and
// parallel names, the alerts of a missing drive list and of a rebuild server that does not
// answer, the custom rebuild sheet opened by Alt+Rebuild without asking the server, the
// options it sets, the banners a running rebuild's reports post, the index shown for the
// selected drive only; and, on a real drive list built over loop devices with the real
// (hurried) rebuild server, the drive's lines, the queued rebuild request carrying the BSD
// name, and names from disks shown as plain text.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <atomic>
#include <thread>

#include "AppTestSupport.h"
#include "CustomRebuildSheetController.h"
#include "DOIManager.h"
#include "DirectoryViewController.h"
#include "DirectoryViewHost.h"
#include "DriveList.h"
#include "DriveListBuild.h"
#include "FileVaultInfoClass.h"
#include "RealServerSuite.h"
#include "RunLoop.h"
#include "SharedLogCapture.h"
#include "app/core/PlixAppController.h"

namespace {

// Partition type GUID of an HFS+ volume in a GPT table. SetUp of DirectoryViewDrives gives it to
// both partitions in its sfdisk script.
constexpr char kHFSPlusPartitionType[] = "48465300-0000-11AA-AA11-00306543ECAC";

// Every notification of a name posted while it lives.
class NotificationRecorder {
 public:
  // The callback captures this, so the recorder has to stay where it was built, and the destructor
  // takes the observer away again. The lock keeps a post delivered on another thread from racing
  // with Seen().
  explicit NotificationRecorder(const QString& name) {
    mToken = NotificationCenter::Default().AddObserver(name, nullptr, [this](const Notification& n) {
      std::lock_guard<std::mutex> lock(mLock);
      mSeen.push_back(n);
    });
  }
  ~NotificationRecorder() { NotificationCenter::Default().RemoveObserver(mToken); }
  // Returns a copy taken under the lock, so a caller can index or count it while further posts
  // arrive.
  std::vector<Notification> Seen() {
    std::lock_guard<std::mutex> lock(mLock);
    return mSeen;
  }

 private:
  std::mutex mLock;
  std::vector<Notification> mSeen;
  NotificationCenter::Token mToken = 0;
};

// Turns the loop in slices of 0.01 s, 500 at most, which bounds the wait at about five seconds. It
// runs no slice when the condition already holds, and it does not report a timeout, so callers
// check the condition again afterwards.
void TurnRunLoop(const std::function<bool()>& until) {
  for (int i = 0; i < 500 && !until(); ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.01, false);
}

// Keeps a picture of what the widget shows, for review, beside the other test pictures.
void KeepPicture(QWidget* widget, const QString& name) {
  const QString folder = QDir::tempPath() + "/brindlewick-test-pictures/directory";
  QDir().mkpath(folder);
  widget->grab().save(folder + "/" + name + ".png");
}

// The label's text is HTML. Passing it through a document resolves tags and entities and turns
// paragraphs into newlines, so tests compare what a user reads.
QString VisibleInfoText(const DirectoryViewController& view) {
  QTextDocument document;
  document.setHtml(view.driveInfoLabel()->text());
  return document.toPlainText();
}

// The view over records of the process's drive list, with the real application controller and
// no rebuild server.
class DirectoryView : public ::testing::Test {
 protected:
  void SetUp() override {
    apptest::EnsureApplication();
    mApp = std::make_unique<PlixAppController>();
    // An empty function takes the place of the index computation, so opening a view starts none
    // and the index notifications are the ones a test posts itself.
    mSources.computeAllDOI = [] {};
  }
  void TearDown() override {
    // The view goes first because it was built over the drive list and works with the application
    // controller. Both lists belong to the process and not to the fixture, so they are dropped
    // here to keep one test's drives and images out of the next.
    mView.reset();
    DisposeDriveList();
    ParseFileVaultList(nullptr, 0);
    mApp.reset();
  }
  // Records appear in the popup in the order they are added. A failed assertion in this helper
  // leaves only the helper, not the calling test.
  static void Add(const std::string& name, const std::string& bsd) {
    DriveInfoClass* record = DriveInfoClass::InitAndAppend(name);
    ASSERT_TRUE(record->SetBSDName(bsd));
  }
  // The FileVault list holds anna's image "File Vault 0", offered for rebuilding.
  void AnnasFileVault() {
    // The reply is built by hand in the byte layout the parser reads: fixed-width integers first,
    // then six strings, each preceded by its length in four bytes. The fifth string is the path
    // handed to the rebuild hook and the sixth is the image's parallel name.
    std::string reply;
    // Appends the lowest byte first. For example put(3 << 20, 8) writes 00 00 30 00 and then four
    // zero bytes.
    auto put = [&reply](uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) reply.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(1, 4);
    put(kFileVaultInUse, 4);
    put(0, 4);
    put(3 << 20, 8);
    put(kFileVaultSparseBundle, 2);
    for (const std::string& text : {std::string("anna"), std::string(""), std::string("Mac HD"), std::string("/Users/anna"),
                                    std::string("/Users/anna/anna.sparsebundle"), std::string("File Vault 0")}) {
      put(text.size(), 4);
      reply += text;
    }
    ASSERT_EQ(ParseFileVaultList(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), 0);
    mHost.canRebuildDiskImagesHook = [] { return true; };
  }
  // Call this after adding records and setting mSources, because the sources are passed at
  // construction and the popup is already filled when it returns.
  void Open() {
    mView = std::make_unique<DirectoryViewController>(&mHost, mSources);
    mView->view()->resize(640, 420);
    mView->view()->show();
  }

  std::unique_ptr<PlixAppController> mApp;
  // The view keeps working with a pointer to this host. Members are destroyed in reverse order, so
  // the host, declared before mView, outlives it even without TearDown.
  AppDirectoryViewHost mHost;
  DirectoryViewController::Sources mSources;
  std::unique_ptr<DirectoryViewController> mView;
};

TEST_F(DirectoryView, WithoutADriveListTheAppErrorIsShownAsItsAlert) {
  mSources.driveList = [] { return static_cast<const DriveList*>(nullptr); };
  // The answerer must exist before Open(), since the alert comes up while the view is being
  // opened.
  apptest::AlertAnswerer answerer;
  Open();
  ASSERT_EQ(answerer.seen.size(), 1u);
  // Message and information are joined before the search, so the test does not depend on which of
  // the two carries the codes.
  EXPECT_TRUE((answerer.seen[0].message + answerer.seen[0].info).contains(QStringLiteral("2700, -50")))
      << answerer.seen[0].message.toStdString() << " / " << answerer.seen[0].info.toStdString();
  EXPECT_EQ(mView->drivePopup()->count(), 0);
  EXPECT_TRUE(mView->ParallelNames().empty());
  EXPECT_FALSE(mView->rebuildButton()->isEnabled());
  // Opening the view turned the failure into an alert, but a direct call lets the exception reach
  // its caller.
  EXPECT_THROW(mView->BuildDrivePopup(), AppException);
}

TEST_F(DirectoryView, ThePopupShowsItsSeparatorAndSelectsByParallelName) {
  Add("Mac HD", "sdb1");
  Add("Mac HD", "sdc1");
  AnnasFileVault();
  std::vector<std::string> imagesRebuilt;
  mHost.rebuildDiskImageHook = [&imagesRebuilt](const std::string& path) { imagesRebuilt.push_back(path); };
  Open();

  QComboBox* popup = mView->drivePopup();
  // Two drives, the separator and one image make four items. The parallel names have one entry for
  // each index, with "--" at the separator's index 2, so a name's position is also its popup
  // index.
  ASSERT_EQ(popup->count(), 4);
  EXPECT_EQ(popup->itemText(0), QStringLiteral("Mac HD"));
  EXPECT_EQ(popup->itemText(1), QStringLiteral("Mac HD"));
  // QComboBox marks a separator item through its accessible description, which is how the test
  // tells it from an item with an empty title.
  EXPECT_EQ(popup->itemData(2, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("separator"));
  EXPECT_EQ(popup->itemText(3), QStringLiteral("anna's FileVault"));
  EXPECT_EQ(mView->ParallelNames(), (std::vector<std::string>{"sdb1", "sdc1", "--", "File Vault 0"}));
  EXPECT_TRUE(popup->isEnabled());

  // The second of two equal titles is its own drive.
  EXPECT_TRUE(mView->SelectDriveWithBSDName("sdc1"));
  EXPECT_EQ(popup->currentIndex(), 1);
  EXPECT_EQ(mView->SelectedBSDName(), "sdc1");
  // An unknown name is refused and leaves the selection where it was, at index 1.
  EXPECT_FALSE(mView->SelectDriveWithBSDName("sdz9"));
  EXPECT_EQ(popup->currentIndex(), 1);

  // The FileVault item one past the separator describes the image.
  EXPECT_TRUE(mView->SelectDriveWithBSDName("File Vault 0"));
  EXPECT_EQ(popup->currentIndex(), 3);
  // The reply gave the size as 3 << 20, which is 3,145,728 bytes, shown in decimal megabytes as
  // 3.15 MB.
  EXPECT_EQ(VisibleInfoText(*mView).toStdString(),
            "\u2022 This is a user account FileVault.\n\u2022 This FileVault is 3.15 MB in size.\n"
            "\u2022 This FileVault is currently in use.\n");
  EXPECT_EQ(mView->dirOptLabel()->text().toStdString(),
            "A Directory Optimization Index can not be calculated for any user FileVault that has not been opened "
            "and mounted.");

  // Its rebuild goes to the disk-image rebuild with the image's path.
  mView->RebuildDrive();
  EXPECT_EQ(imagesRebuilt, std::vector<std::string>{"/Users/anna/anna.sparsebundle"});
  // The controls are locked as soon as the rebuild has been asked for. The hook only notes the
  // path, so nothing here gives them back.
  EXPECT_FALSE(popup->isEnabled());
  EXPECT_FALSE(mView->rebuildButton()->isEnabled());
  KeepPicture(mView->view(), QStringLiteral("filevault-rebuild-asked"));
}

TEST_F(DirectoryView, OnlyFileVaultImagesLeaveThePopupAndRebuildDisabled) {
  AnnasFileVault();
  Open();
  QComboBox* popup = mView->drivePopup();
  // Three items stand against two parallel names: "No Disks Available" at index 2 has no entry of
  // its own, so code that goes from an index to a name must allow for an index past the end.
  ASSERT_EQ(popup->count(), 3);
  EXPECT_EQ(popup->itemData(0, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("separator"));
  EXPECT_EQ(popup->itemText(1), QStringLiteral("anna's FileVault"));
  EXPECT_EQ(popup->itemText(2), QStringLiteral("No Disks Available"));
  EXPECT_EQ(mView->ParallelNames(), (std::vector<std::string>{"--", "File Vault 0"}));
  // An image alone does not enable the popup, even though the host says images can be rebuilt.
  EXPECT_FALSE(popup->isEnabled());
  EXPECT_FALSE(mView->rebuildButton()->isEnabled());
  EXPECT_FALSE(mView->driveListProgressSpinner()->isVisibleTo(mView->view()));
}

TEST_F(DirectoryView, ADeadServerShowsAlert1003AndGivesTheControlsBack) {
  Add("Mac HD", "sdb1");
  Open();
  // The controls start disabled, so finding the popup enabled at the end shows that the failed
  // request gave it back.
  mView->DisableControls();
  apptest::AlertAnswerer answerer;
  NotificationRecorder requests(kRebuildDiskNotification);
  mView->RebuildAction(false);
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].message.toStdString(), "The requested service is not available.");
  EXPECT_EQ(answerer.seen[0].info.toStdString(), "Brindlewick could not carry out the request. (3)");
  EXPECT_TRUE(mView->drivePopup()->isEnabled());
  // A rebuild request is queued and comes out of the run loop. Without these turns the empty
  // recorder would prove nothing.
  for (int i = 0; i < 5; ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.01, false);
  EXPECT_TRUE(requests.Seen().empty());
}

TEST_F(DirectoryView, AltRebuildOpensTheSheetWithoutAskingTheServer) {
  Add("Mac HD", "sdb1");
  Open();
  struct Choice {
    const char* what;
    bool scavenge, force, caseSensitive, rebuild;
    // The four values in order: the first follows the scavenge box, the second stays false, the
    // third follows the force box, and the fourth is true unless the case-sensitive button was
    // chosen. The cancel row ticks everything and still expects the defaults, because only the
    // sheet's Rebuild button stores the choices.
    RebuildOptions options;
    bool posted;
  } choices[] = {
      {"cancel", true, true, true, false, RebuildOptions{}, false},
      {"scavenge", true, false, false, true, {true, false, false, true}, true},
      {"case-sensitive", false, true, true, true, {false, false, true, false}, true},
      {"case-insensitive", false, true, false, true, {false, false, true, true}, true},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.what);
    // Options left from an earlier rebuild are reset first.
    mApp->setFullScavengingMode(true);
    mApp->setUserChoseForceCase(true);
    mApp->setForcedCaseIsInsensitive(false);
    mApp->setExtendedReportMode(true);
    mView->EnableControls();
    // Enabled by hand, so that the click does not depend on whether a bare record meets the
    // rebuild conditions.
    mView->rebuildButton()->setEnabled(true);
    // Holding the key changes the button's title. The click below carries its own Alt modifier.
    mView->SetOptionKeyHeld(true);
    EXPECT_EQ(mView->rebuildButton()->text(), QStringLiteral("Rebuild..."));
    apptest::AlertAnswerer answerer;  // an alert here would be the dead server's
    NotificationRecorder requests(kRebuildDiskNotification);
    QTest::mouseClick(mView->rebuildButton(), Qt::LeftButton, Qt::AltModifier);
    CustomRebuildSheetController* sheet = mView->customRebuildSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->window()->isVisible());
    EXPECT_EQ(sheet->window()->windowModality(), Qt::WindowModal);
    // The stale settings are already gone when the sheet opens, before any button in it is
    // pressed, which is why Cancel leaves the defaults behind.
    EXPECT_EQ(mHost.rebuildOptions(), RebuildOptions{});
    // The case choice follows its checkbox.
    EXPECT_FALSE(sheet->caseSensitivityGroup()->button(kCaseSensitiveChoiceId)->isEnabled());
    sheet->scavengeCheckbox()->setChecked(c.scavenge);
    // This has to come before the case-sensitive click, since a disabled button ignores click()
    // and the choice would stay as it was.
    sheet->ensureCaseSensitivityCheckbox()->setChecked(c.force);
    EXPECT_EQ(sheet->caseSensitivityGroup()->button(kCaseSensitiveChoiceId)->isEnabled(), c.force);
    if (c.caseSensitive) sheet->caseSensitivityGroup()->button(kCaseSensitiveChoiceId)->click();
    QTest::mouseClick(c.rebuild ? sheet->rebuildButton() : sheet->cancelButton(), Qt::LeftButton);
    // Closing the sheet and delivering the request may both take turns of the loop. For Cancel
    // only the sheet is waited for, as no request is due.
    TurnRunLoop([&] { return mView->customRebuildSheet() == nullptr && (!c.posted || !requests.Seen().empty()); });
    EXPECT_EQ(mView->customRebuildSheet(), nullptr);
    EXPECT_TRUE(answerer.seen.empty());
    EXPECT_EQ(mHost.rebuildOptions(), c.options);
    EXPECT_EQ(mView->rebuildButton()->text(), QStringLiteral("Rebuild"));
    const std::vector<Notification> seen = requests.Seen();
    ASSERT_EQ(seen.size(), c.posted ? 1u : 0u);
    if (c.posted) {
      EXPECT_EQ(seen[0].userInfo.value(kRebuildBSDNameKey).toString(), QStringLiteral("sdb1"));
    }
  }
}

TEST_F(DirectoryView, RebuildReportsBecomeBannersAndTheIndexFollowsTheSelection) {
  Add("Mac HD", "sdb1");
  Add("Data", "sdb2");
  // The hooks read these two variables at every call, so the test can change which banner the host
  // claims to show between one report and the next.
  bool bannerShown = false;
  int bannerType = 0;
  mHost.bannerIsDisplayedHook = [&] { return bannerShown; };
  mHost.bannerTypeHook = [&] { return bannerType; };
  Open();
  NotificationRecorder critical(kShowCriticalBannerNotification);
  NotificationRecorder warning(kShowWarningBannerNotification);
  NotificationRecorder hide(kHideBannerNotification);
  auto report = [](const QString& name, const QVariant& value) {
    // The rebuild reports from its own thread.
    std::atomic<bool> done{false};
    // The post runs on a second thread while this one keeps turning the loop, so a post that waits
    // for the main thread can be served. Joining at once would block the thread it waits for. The
    // checks after each report() rely on the view having handled it by then.
    std::thread poster([&] {
      NotificationCenter::Default().PostNotification({name, nullptr, {{kNotificationValueKey, value}}});
      done = true;
    });
    TurnRunLoop([&] { return done.load(); });
    poster.join();
  };
  // Two errors are counted but post no banner. The third is the first to post one, and its text
  // carries the count.
  report(kRebuildIOErrorCountNotification, 2u);
  EXPECT_EQ(mView->numIOErrors(), 2u);
  EXPECT_TRUE(critical.Seen().empty());
  report(kRebuildIOErrorCountNotification, 3u);
  ASSERT_EQ(critical.Seen().size(), 1u);
  EXPECT_EQ(critical.Seen()[0].userInfo.value(kBannerTextKey).toString(), QStringLiteral("Speed reduced by disk malfunction: 3"));
  mApp->setCancelRequested(true);
  // Once cancelling has been requested, even a higher count posts no further banner, so the
  // recorder stays at one.
  report(kRebuildIOErrorCountNotification, 5u);
  EXPECT_EQ(critical.Seen().size(), 1u);
  mApp->setCancelRequested(false);

  report(kRebuildVMThrashingStateNotification, true);
  ASSERT_EQ(warning.Seen().size(), 1u);
  EXPECT_EQ(warning.Seen()[0].userInfo.value(kBannerTextKey).toString(), QStringLiteral("Speed reduced by lack of memory"));
  bannerShown = true;
  bannerType = 2;  // the critical banner stays when memory pressure ends
  report(kRebuildVMThrashingStateNotification, false);
  EXPECT_TRUE(hide.Seen().empty());
  // With type 1 on display the end of memory pressure does hide the banner. The same report above,
  // with type 2, hid nothing.
  bannerType = 1;
  report(kRebuildVMThrashingStateNotification, false);
  EXPECT_EQ(hide.Seen().size(), 1u);

  // The index of another drive changes nothing; the selected one's shows with its spinner.
  ASSERT_TRUE(mView->SelectDriveWithBSDName("sdb1"));
  // The text is kept so that the notification for sdb2 can be shown to leave the label of the
  // selected sdb1 untouched.
  const QString before = mView->dirOptLabel()->text();
  NotificationCenter::Default().PostNotification(
      {kDOIComputedNotification, nullptr, {{kDOIBSDNameKey, QStringLiteral("sdb2")}, {kDOIIndexValueKey, 7}}});
  EXPECT_EQ(mView->dirOptLabel()->text(), before);
  // A queued index shows the spinner and a level of zero. The value 6 that follows hides the
  // spinner and fills the indicator.
  NotificationCenter::Default().PostNotification(
      {kDOIComputedNotification, nullptr, {{kDOIBSDNameKey, QStringLiteral("sdb1")}, {kDOIIndexValueKey, kDOIQueued}}});
  EXPECT_TRUE(mView->dirOptProgressSpinner()->isVisibleTo(mView->view()));
  EXPECT_EQ(mView->dirOptLevelIndicator()->value(), 0);
  NotificationCenter::Default().PostNotification(
      {kDOIComputedNotification, nullptr, {{kDOIBSDNameKey, QStringLiteral("sdb1")}, {kDOIIndexValueKey, 6}}});
  EXPECT_FALSE(mView->dirOptProgressSpinner()->isVisibleTo(mView->view()));
  EXPECT_EQ(mView->dirOptLevelIndicator()->value(), 6);
  EXPECT_TRUE(mView->dirOptLabel()->text().startsWith(QStringLiteral("An Index of 6 ")));
  // Capturing starts just before the error is posted, so the code 2403 found in the log comes from
  // this notification.
  bwtest::SharedLogCapture log;
  NotificationCenter::Default().PostNotification({kDOIComputedNotification, nullptr,
                                                  {{kDOIBSDNameKey, QStringLiteral("sdb1")},
                                                   {kDOIIndexValueKey, kDOIError},
                                                   {kDOIErrorCodeKey, qlonglong(2403)}}});
  // The failure takes the level from 6 back to 0. The label explains the cause in words, and the
  // error code is looked for in the log.
  EXPECT_EQ(mView->dirOptLevelIndicator()->value(), 0);
  EXPECT_TRUE(mView->dirOptLabel()->text().contains(QStringLiteral("because of a disk malfunction")));
  EXPECT_NE(log.Text().find("DOI error: 2403"), std::string::npos) << log.Text();

  // A drive's state changing while a rebuild runs keeps the controls disabled.
  mView->EnableControls();
  mApp->setIsRebuilding(true);
  NotificationCenter::Default().PostNotification(
      {kDriveStateChangedNotification, nullptr, {{kDriveStateBSDNameKey, QStringLiteral("sdb1")}}});
  EXPECT_FALSE(mView->drivePopup()->isEnabled());
  EXPECT_FALSE(mView->rebuildButton()->isEnabled());
  mApp->setIsRebuilding(false);

  // A drive-list change on another thread: spinner, then the popup built again.
  std::thread registry([] { NotificationCenter::Default().PostNotification({kIORegistryChangedNotification, nullptr, {}}); });
  // Joined before the loop turns, unlike in report(): this post must return without help from the
  // main thread, and the view's reaction is then awaited in the loop.
  registry.join();
  TurnRunLoop([&] { return mView->driveListProgressSpinner()->isVisibleTo(mView->view()); });
  EXPECT_TRUE(mView->driveListProgressSpinner()->isVisibleTo(mView->view()));
  EXPECT_FALSE(mView->drivePopup()->isEnabled());
  NotificationCenter::Default().PostNotification({kDriveListChangedNotification, nullptr, {}});
  TurnRunLoop([&] { return !mView->driveListProgressSpinner()->isVisibleTo(mView->view()); });
  EXPECT_FALSE(mView->driveListProgressSpinner()->isVisibleTo(mView->view()));
  EXPECT_TRUE(mView->drivePopup()->isEnabled());
}

// A real drive list over loop devices, the real rebuild server answering the ping. A drive-list
// build reads every disk of the machine, so these run alone.
class DirectoryViewDrives : public bwtest::RealServerSuite {
 protected:
  void SetUp() override {
    bwtest::RealServerSuite::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the setup would carry on and try to partition and format.
    if (IsSkipped() || HasFatalFailure()) return;
    apptest::EnsureApplication();
    mApp = std::make_unique<PlixAppController>();
    // 48 MiB holds two partitions of 16 MiB each and leaves room for the GPT tables at both ends
    // and for alignment.
    const std::string image = Image("directory.img", 48 << 20);
    Run({"sfdisk", "-q", image}, std::string("label: gpt\nsize=16M, type=") + kHFSPlusPartitionType +
                                     ", name=\"Mac HD\"\nsize=16M, type=" + kHFSPlusPartitionType + ", name=\"Second\"\n");
    // The partition table must be written before the image is attached, because the partition
    // names are asked for right after and mkfs needs their device nodes.
    mLoop = std::make_unique<bwtest::LoopDevice>(image, bwtest::LoopOptions{.partitions = true});
    mHFS = mLoop->PartitionName(1);
    mOther = mLoop->PartitionName(2);
    Run({"mkfs.hfsplus", "-v", "Mac HD", "/dev/" + mHFS});
    Run({"mkfs.hfsplus", "-v", "Second", "/dev/" + mOther});
    // The list is built after both volumes are formatted, so that it reads the finished file
    // systems and not blank partitions.
    ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
    ASSERT_NE(FindDriveByBSDName(mHFS.c_str()), nullptr);
    ASSERT_NE(FindDriveByBSDName(mOther.c_str()), nullptr);
    mSources.computeAllDOI = [] {};
  }
  void TearDown() override {
    mView.reset();
    DisposeDriveList();
    mApp.reset();
    // The loop device goes last, after the view and the drive records that refer to its
    // partitions.
    mLoop.reset();
  }
  void Open() {
    mView = std::make_unique<DirectoryViewController>(&mHost, mSources);
    mView->view()->show();
  }

  std::unique_ptr<PlixAppController> mApp;
  AppDirectoryViewHost mHost;
  DirectoryViewController::Sources mSources;
  std::unique_ptr<DirectoryViewController> mView;
  std::unique_ptr<bwtest::LoopDevice> mLoop;
  // Names of partitions 1 and 2 without the /dev/ prefix, the form in which the drive list and the
  // parallel names know them.
  std::string mHFS, mOther;
};

TEST_F(DirectoryViewDrives, ARealVolumeIsDescribedAndItsRebuildRequestCarriesItsName) {
  Open();
  ASSERT_TRUE(mView->SelectDriveWithBSDName(mHFS));
  EXPECT_EQ(mView->drivePopup()->currentText(), QStringLiteral("Mac HD"));
  const QString info = VisibleInfoText(*mView);
  // The 16 MiB partition is 16,777,216 bytes, which reads 16.78 MB in decimal units.
  for (const char* line : {"\u2022 This disk is 16.78 MB in size.\n", "\u2022 This disk is not mounted.\n",
                           "\u2022 Mac OS Extended"})
    EXPECT_TRUE(info.contains(QString::fromUtf8(line))) << line << "\nin:\n" << info.toStdString();

  // A health warning from the disk is the last line, in red.
  FindDriveByBSDName(mHFS.c_str())->mSmartStatus = kSmartTooHot;
  ASSERT_TRUE(mView->SelectDriveWithBSDName(mHFS));
  EXPECT_TRUE(VisibleInfoText(*mView).endsWith(QStringLiteral("\u2022 This disk is running too hot!\n")));
  EXPECT_TRUE(mView->driveInfoLabel()->text().contains(
      QStringLiteral("<span style=\"color:#ff0000\">This disk is running too hot!</span>")));

  KeepPicture(mView->view(), QStringLiteral("real-volume"));

  // The status lines are the rebuild conditions' reasons in their colours.
  std::vector<RebuildStatus> reasons;
  // The expected lines are worked out by the same function the view's conditions come from, with
  // the same host, because the reasons can differ from one machine to another.
  const bool can = CanRebuild(mHost, mHFS.c_str(), &reasons);
  // An empty text document still has one block, so the count comparison below would not work for
  // an empty list of reasons.
  ASSERT_FALSE(reasons.empty());
  QTextDocument* status = mView->statusText()->document();
  ASSERT_EQ(status->blockCount(), static_cast<int>(reasons.size()));
  for (size_t i = 0; i < reasons.size(); ++i) {
    const QTextBlock block = status->findBlockByNumber(static_cast<int>(i));
    EXPECT_EQ(block.text().toStdString(), reasons[i].reason);
    const QColor color = block.begin().fragment().charFormat().foreground().color();
    // Compares two truth values, so a line must be red exactly when its reason is red. A red line
    // for a harmless reason fails as well.
    EXPECT_EQ(color == QColor(Qt::red), reasons[i].color == RebuildStatusColor::kRed) << reasons[i].reason;
  }
  EXPECT_EQ(mView->rebuildButton()->isEnabled(), can);
  // With fewer than two lines the icon sits 8 points higher than where the view file puts it (y 8).
  EXPECT_EQ(mView->driveIconView()->y(), reasons.size() < 2 ? 0 : 8);

  // The request is queued, not posted at once, and names the selected volume.
  NotificationRecorder requests(kRebuildDiskNotification);
  // The conditions may forbid a rebuild on the machine running the test, so the button is enabled
  // by hand to reach the click.
  mView->rebuildButton()->setEnabled(true);
  QTest::mouseClick(mView->rebuildButton(), Qt::LeftButton);
  EXPECT_TRUE(requests.Seen().empty());
  EXPECT_FALSE(mView->drivePopup()->isEnabled());
  TurnRunLoop([&] { return !requests.Seen().empty(); });
  ASSERT_EQ(requests.Seen().size(), 1u);
  EXPECT_EQ(requests.Seen()[0].userInfo.value(kRebuildBSDNameKey).toString(), QString::fromStdString(mHFS));

  // The rebuild's end gives the popup back.
  NotificationCenter::Default().PostNotification({kRebuildDidFinishNotification, nullptr, {}});
  EXPECT_TRUE(mView->drivePopup()->isEnabled());
}

TEST_F(DirectoryViewDrives, NamesFromDisksAreShownAsPlainTextAndNeverChangeALookup) {
  // The bytes ff and fe never occur in valid UTF-8, so decoding has to replace them. The popup is
  // expected to show the same result as QString::fromUtf8.
  const std::string invalidUtf8 = std::string("Bad\xff\xfe") + "Name";
  const std::string longName(255, 'x');
  const std::string hostile[] = {"Line one\nLine two", "<b>Bold</b> <img src=x>", longName, invalidUtf8};
  DriveInfoClass* hfs = FindDriveByBSDName(mHFS.c_str());
  DriveInfoClass* other = FindDriveByBSDName(mOther.c_str());
  ASSERT_TRUE(hfs && other);
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    hfs->SetDisplayName(name);
    // With equal titles a lookup by title could not tell the drives apart. Selecting mOther must
    // still land on its own index.
    other->SetDisplayName(name);  // the same title twice
    Open();
    // Positions are looked up and not assumed, since the list also holds whatever other disks the
    // machine has.
    const int hfsIndex = IndexOfParallelName(mView->ParallelNames(), mHFS);
    const int otherIndex = IndexOfParallelName(mView->ParallelNames(), mOther);
    ASSERT_GE(hfsIndex, 0);
    ASSERT_GE(otherIndex, 0);
    EXPECT_EQ(mView->drivePopup()->itemText(hfsIndex), QString::fromUtf8(name.data(), qsizetype(name.size())));
    EXPECT_EQ(mView->drivePopup()->itemText(otherIndex), mView->drivePopup()->itemText(hfsIndex));
    ASSERT_TRUE(mView->SelectDriveWithBSDName(mOther));
    EXPECT_EQ(mView->SelectedBSDName(), mOther);
    EXPECT_EQ(mView->drivePopup()->currentIndex(), otherIndex);
    // The information text holds no markup made of the name.
    EXPECT_FALSE(mView->driveInfoLabel()->text().contains(QStringLiteral("<b>")));
    EXPECT_FALSE(mView->driveInfoLabel()->text().contains(QStringLiteral("<img")));
    // The next round needs a new view to read the changed names. Resetting here also destroys the
    // old one before Open() constructs its successor, which plain assignment would do the other
    // way round.
    mView.reset();
  }
}

TEST_F(DirectoryViewDrives, ADriveWithoutANameIsListedAsUnknownAndLogged) {
  DriveInfoClass* other = FindDriveByBSDName(mOther.c_str());
  ASSERT_NE(other, nullptr);
  // Clearing the record and giving back just its BSD name leaves a drive that can be found but has
  // no name to show.
  other->Reset();
  ASSERT_TRUE(other->SetBSDName(mOther));
  // Capturing has to begin before Open(), because the line is logged while the popup is being
  // built.
  bwtest::SharedLogCapture log;
  Open();
  const int index = IndexOfParallelName(mView->ParallelNames(), mOther);
  ASSERT_GE(index, 0);
  EXPECT_EQ(mView->drivePopup()->itemText(index), QStringLiteral("[unknown]"));
  EXPECT_NE(log.Text().find("Menu: Unknown device: '" + mOther + "'"), std::string::npos) << log.Text();
}

}  // namespace
