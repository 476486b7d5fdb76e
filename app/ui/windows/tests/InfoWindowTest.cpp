// The information windows: their texts from a real drive list built over loop devices (a GUID
// disk with an HFS Plus and an ext4 partition, a mounted volume with an installed system), the
// device window from the health-reporting device list, the FileVault window from a parsed
// FileVault list; one window per name; names from disks shown as plain text; the RTF file
// saved through the real save panel and read back; an unwritable target's alert.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "DiskQueries.h"
#include "DriveList.h"
#include "DriveListBuild.h"
#include "FileVaultInfoClass.h"
#include "InfoWindowController.h"
#include "InfoWindowPresenter.h"
#include "RealServerSuite.h"
#include "RebuildConditions.h"
#include "RichText.h"
#include "ServerMountService.h"
#include "HfsFixtureTool.h"
#include "SharedLogCapture.h"
#include "SmartDeviceList.h"
#include "DiskArbitration.h"

namespace {

// Checks the texts of the information windows at two levels. Plain tests pass made-up values to
// the text functions or parse a hand-built FileVault reply; the fixture tests lay out a disk
// image, attach it as a loop device, build the drive list from it and read the text views of the
// window that ShowInfoWindow returns. The lists and the open windows belong to the whole process,
// so the order matters: a list is filled before a window opens, and the fixture closes its windows
// before it drops the list.
constexpr char kHFSPlusPartitionType[] = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr char kLinuxPartitionType[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// Qt allows one application object per process, so one that another test has made is reused. The
// one made here is never deleted and serves the tests that follow.
QApplication* InfoTestApplication() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  // Has to come before the constructor, which picks the platform plugin. The final 1 overrides a
  // value already in the environment, so the windows need no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QApplication keeps references to argc and argv for its whole life, hence static storage
  // instead of locals.
  static int argc = 1;
  static char name[] = "windows_tests";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);
}

// Nothing runs: every rebuild condition that depends on the application is met.
struct IdleConditions : RebuildConditionsHost {
  bool isBusy() const override { return false; }
  bool isRebuilding() const override { return false; }
  bool isRebuildingDiskImage() const override { return false; }
  // Reports no result code, and leaves the out parameter unwritten.
  bool resultCodeOfDrive(const DriveInfoClass&, int32_t*) const override { return false; }
  std::string appName() const override { return "Brindlewick"; }
};

// Answers the modal dialogs that come up while it lives: each one is handed to answer, which
// says whether it dealt with it.
class ModalAnswerer {
 public:
  // Polls with a timer of interval zero, which also fires in the nested event loop of a modal
  // dialog. The object must therefore exist before the call that blocks in the dialog, and that
  // call returns once answer has closed it.
  explicit ModalAnswerer(std::function<bool(QWidget*)> answer) : mAnswer(std::move(answer)) {
    QObject::connect(&mTimer, &QTimer::timeout, [this] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        // An answered dialog is remembered and not handed over twice while it is still closing.
        // One that answer declined is offered again at the next tick.
        if (modal != mLast && mAnswer(modal)) mLast = modal;
      }
    });
    mTimer.start(0);
  }

 private:
  std::function<bool(QWidget*)> mAnswer;
  // Turns null when the dialog is destroyed, so a later dialog at the same address does not pass
  // for the answered one.
  QPointer<QWidget> mLast;
  // Declared last and so destroyed first: the callback can no longer run once the members it uses
  // go away.
  QTimer mTimer;
};

// Names may repeat or belong to a window that is already closed, since the fixture records one
// name for each opening.
void CloseAllInfoWindows(const std::vector<QString>& names) {
  for (const QString& name : names) DiskInfoWindowController::CloseWindowForBSDName(name);
  // Carries out deletions put off with deleteLater now instead of at the next turn of the event
  // loop, so a lookup right after this finds the windows gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(InfoWindowTexts, PartitionLayoutsVolumeListsAndSaveNames) {
  // The named schemes are 1 to 3; the values on either side, 0 and 4, must give an empty text.
  const struct {
    uint32_t scheme;
    const char* layout;
  } layouts[] = {{0, ""}, {1, "GUID Partition Table"}, {2, "Apple Partition Map"}, {3, "Windows Partitioning Scheme"},
                 {4, ""}};
  for (const auto& c : layouts) EXPECT_EQ(PartitionLayoutValue(c.scheme), QString::fromUtf8(c.layout)) << c.scheme;

  // Each further name goes on a line of its own behind a tab, which puts it under the first name
  // in the value column.
  EXPECT_EQ(VolumeListValue("Mac HD, Backup"), QStringLiteral("Mac HD,\n\tBackup"));
  EXPECT_EQ(VolumeListValue("One"), QStringLiteral("One"));
  EXPECT_EQ(InfoSaveNameProposal(QStringLiteral("Mac HD")), QStringLiteral("Mac HD Info"));
}

TEST(InfoWindowTexts, ComputerFactsSayWhatIsUnknown) {
  // Memory is shown in binary units: 8 << 30 is 8,589,934,592 bytes, or 8.00 GiB. The capacity of
  // a volume, further down, is in decimal megabytes.
  ComputerFacts known{QStringLiteral("Debian GNU/Linux 12"), false, QStringLiteral("Board X"), 8ull << 30};
  EXPECT_EQ(ComputerFactsText(known), QStringLiteral("Running System Version: \tDebian GNU/Linux 12\n"
                                                     "Model: \tBoard X\nInstalled RAM: \t8.00 GiB\n"));
  // An empty version and an empty model stand for facts that could not be read. The true flag is
  // what adds the safe mode ending to the version line.
  ComputerFacts unknown{QString(), true, QString(), 0};
  const QString text = ComputerFactsText(unknown);
  EXPECT_TRUE(text.startsWith(
      QStringLiteral("Running System Version: \tUnavailable due to system services error - booted in safe mode\n")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Model: \tUnavailable due to system services error\n")));
  // This machine's own facts always name its system.
  EXPECT_FALSE(CurrentComputerFacts().systemVersion.isEmpty());
}

TEST(InfoWindowTexts, TheRTFTextStartsWithTheProductVersionAndDate) {
  const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
  // The text holds an accented letter, braces and a backslash. The last two are RTF syntax, so
  // they only survive the way back through ReadRichText if they were escaped when written.
  const QByteArray rtf = InfoRTFData(QStringLiteral("5.2"), when, QStringLiteral("Name: \tCaf\u00e9 {x}\\"));
  QString why;
  std::unique_ptr<QTextDocument> read = ReadRichText(rtf, &why);
  ASSERT_TRUE(read) << why.toStdString();
  const QStringList lines = read->toPlainText().split(QLatin1Char('\n'));
  // Four lines are needed before the indexing below: product, date, a blank line, then the text.
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[0], QStringLiteral("Brindlewick 5.2"));
  // Looks for the year's digits only, so the date format stays open. No other part of 4 March,
  // 05:06:07 contains 26.
  EXPECT_TRUE(lines[1].contains(QStringLiteral("26"))) << lines[1].toStdString();
  EXPECT_EQ(lines[2], QString());
  EXPECT_EQ(lines[3], QStringLiteral("Name: \tCaf\u00e9 {x}\\"));
}

TEST(InfoWindowTexts, AFileVaultWindowShowsItsImageAndAnUnknownOneOnlyTheComputer) {
  InfoTestApplication();
  std::string reply;
  // Appends the low byte first: put(1, 4) gives the bytes 1, 0, 0, 0.
  auto put = [&reply](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) reply.push_back(static_cast<char>(value >> (8 * i)));
  };
  // Order and widths must match what ParseFileVaultList reads: numbers of 4, 4, 4, 8 and 2 bytes,
  // 22 in all, and then six strings.
  put(1, 4);
  put(kFileVaultInUse, 4);
  put(1700000000, 4);
  put(1ull << 33, 8);
  put(kFileVaultSparseBundle, 2);
  // Each string is a 4-byte length and its bytes without a terminator, so the empty second one is
  // just four zero bytes.
  for (const std::string text : {"anna", "", "Macintosh HD", "/Users/anna", "/Volumes/Macintosh HD/Users/anna",
                                 "File Vault 0"}) {
    put(text.size(), 4);
    reply += text;
  }
  // The parsed list is what the window looks its name up in, so this has to succeed before the
  // window opens.
  ASSERT_EQ(ParseFileVaultList(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), 0);

  // ShowInfoWindow returns the base class. The cast is not checked at run time and holds only
  // because the kind asked for is kFileVault.
  auto* window = static_cast<FileVaultInfoWindowController*>(
      DiskInfoWindowController::ShowInfoWindow(DiskInfoWindowController::Kind::kFileVault, "File Vault 0"));
  const QString text = window->FileVaultTextView()->toPlainText();
  // A line that ends in a newline is compared up to its end. The date is checked by its label
  // alone.
  for (const char* line : {"Description: \tThis is a user account FileVault\n", "In Use: \tYes\n",
                           "Resides On: \tMacintosh HD\n", "Path: \t/Users/anna\n", "File Name: \tUnavailable\n",
                           "File Type: \tEncrypted Sparse Disk Image\n", "Last Modified: \t"})
    EXPECT_TRUE(text.contains(QString::fromUtf8(line))) << line << "\n" << text.toStdString();
  EXPECT_FALSE(window->DriveIconView()->pixmap().isNull());

  // No entry has this name. The window opens all the same, with an empty FileVault text beside the
  // computer's facts.
  auto* unknown = static_cast<FileVaultInfoWindowController*>(
      DiskInfoWindowController::ShowInfoWindow(DiskInfoWindowController::Kind::kFileVault, "File Vault 9"));
  EXPECT_TRUE(unknown->FileVaultTextView()->toPlainText().isEmpty());
  EXPECT_TRUE(unknown->MoreInfoTextView()->toPlainText().startsWith(QStringLiteral("Running System Version: \t")));
  CloseAllInfoWindows({"File Vault 0", "File Vault 9"});
  EXPECT_EQ(DiskInfoWindowController::FindWindowForBSDName("File Vault 0"), nullptr);
  ParseFileVaultList(nullptr, 0);
}

// The drive facts of real devices: a drive-list build reads every disk of the machine, so
// these run alone.
class InfoWindowDrives : public bwtest::RealServerSuite {
 protected:
  // The base class may skip or fail the test, and a return in there leaves only its own function.
  // Both states are therefore checked again before anything is set up here.
  void SetUp() override {
    bwtest::RealServerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InfoTestApplication();
    // Hands out the address of a fixture member, so TearDown has to take it back before the
    // fixture is destroyed.
    DiskInfoWindowController::SetRebuildConditionsHost(&mConditions);
  }
  // Runs after a skipped SetUp too, when mOpened is empty. The windows go first, as their contents
  // come from the conditions and the list; the list goes before mLoop, which is released with the
  // fixture's members.
  void TearDown() override {
    CloseAllInfoWindows(mOpened);
    DiskInfoWindowController::SetRebuildConditionsHost(nullptr);
    DisposeDriveList();
  }

  // A GUID disk: an HFS Plus volume "Mac HD" and an ext4 volume "Linux".
  void MakeGUIDDisk() {
    // 48 MiB leaves room for two partitions of 16 MiB and the partition tables at both ends of the
    // disk.
    const std::string image = Image("info.img", 48 << 20);
    // sfdisk takes the layout as a script on its standard input, the second argument here. The
    // table is written before the image is attached, because the partitions are named right after
    // that.
    Run({"sfdisk", "-q", image}, std::string("label: gpt\nsize=16M, type=") + kHFSPlusPartitionType +
                                     ", name=\"Mac HD\"\nsize=16M, type=" + kLinuxPartitionType + ", name=\"Linux\"\n");
    mLoop = std::make_unique<bwtest::LoopDevice>(image, bwtest::LoopOptions{.partitions = true});
    mHFS = mLoop->PartitionName(1);
    mExt4 = mLoop->PartitionName(2);
    Run({"mkfs.hfsplus", "-v", "Mac HD", "/dev/" + mHFS});
    Run({"mkfs.ext4", "-q", "-F", "-L", "Linux", "/dev/" + mExt4});
    // Comes last, because the list records the disks as they are at this moment; a volume
    // formatted later would be missing from it.
    BuildDriveList("Unknown Disk");
  }

  // The name is recorded before the window opens, so TearDown closes it even when the test stops
  // at a failed assertion. The pointer is good until the window is closed.
  DriveInfoWindowController* OpenVolume(const std::string& name) {
    mOpened.push_back(QString::fromStdString(name));
    return static_cast<DriveInfoWindowController*>(
        DiskInfoWindowController::ShowInfoWindow(DiskInfoWindowController::Kind::kVolume, mOpened.back()));
  }

  // Searches for substrings, so neither the order nor additional lines matter. An entry such as
  // "Number of Files: \t" proves only that the label is there. A failure does not stop the loop,
  // so each missing line is reported.
  static void ExpectLines(const QString& text, std::initializer_list<std::string> lines) {
    for (const std::string& line : lines)
      EXPECT_TRUE(text.contains(QString::fromStdString(line))) << "missing: " << line << "\nin:\n" << text.toStdString();
  }

  IdleConditions mConditions;
  std::unique_ptr<bwtest::LoopDevice> mLoop;
  std::string mHFS, mExt4;
  std::vector<QString> mOpened;
};

TEST_F(InfoWindowDrives, AVolumeWindowShowsTheDrivesFactsAndOpensOncePerName) {
  MakeGUIDDisk();
  ASSERT_NE(FindDriveByBSDName(mHFS.c_str()), nullptr);
  DriveInfoWindowController* window = OpenVolume(mHFS);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Mac HD"));
  const QString basic = window->BasicTextView()->toPlainText();
  // The answer can depend on the machine, so the window is compared with CanRebuild under the same
  // conditions instead of with a fixed word.
  const bool canRebuild = CanRebuild(mConditions, mHFS.c_str(), nullptr);
  // The partition has 16 MiB, which is 16,777,216 bytes, or 16.78 MB in decimal units.
  ExpectLines(basic, {"Name: \tMac HD\n", "Capacity: \t16.78 MB\n", "Mounted: \tNo\n", "Number of Files: \t",
                      "Number of Folders: \t", "Installed System Version: \tUnavailable - not mounted\n",
                      std::string("Can Be Rebuilt: \t") + (canRebuild ? "Yes" : "No")});
  EXPECT_FALSE(basic.endsWith(QLatin1Char('\n')));
  // sfdisk gave the partition a random UUID, so the expected value has to be looked up.
  char uuid[kMediaUUIDSize] = {};
  ASSERT_EQ(CopyMediaUUIDForBSDName(mHFS.c_str(), uuid), 0);
  const QString advanced = window->AdvancedTextView()->toPlainText();
  ExpectLines(advanced, {"File System: \tMac OS Extended\n", "Disk Identifier: \t" + mHFS + "\n",
                         "Sector Size: \t512 B\n", "Writable: \tYes\n", "Unmountable: \tNo\n", "Directory Size: \t",
                         std::string("UUID: \t") + uuid});
  EXPECT_TRUE(window->MoreInfoTextView()->toPlainText().startsWith(QStringLiteral("Running System Version: \t")));
  // One tab stop at 160 points lines the values up.
  const QList<QTextOption::Tab> tabs = window->BasicTextView()->document()->defaultTextOption().tabs();
  ASSERT_EQ(tabs.size(), 1);
  // Tab positions are in pixels and a point is 1/72 inch: at 96 dots per inch, 160 points are
  // 213.33 pixels.
  EXPECT_DOUBLE_EQ(tabs[0].position, 160.0 * window->BasicTextView()->logicalDpiX() / 72.0);

  // Info again brings the same window forward.
  EXPECT_EQ(OpenVolume(mHFS), window);
  EXPECT_EQ(DiskInfoWindowController::FindWindowForBSDName(QString::fromStdString(mHFS)), window);

  // A foreign file system has no counts and no directory size.
  DriveInfoWindowController* ext4 = OpenVolume(mExt4);
  EXPECT_NE(ext4, window);
  EXPECT_FALSE(ext4->BasicTextView()->toPlainText().contains(QStringLiteral("Number of Files")));
  EXPECT_FALSE(ext4->AdvancedTextView()->toPlainText().contains(QStringLiteral("Directory Size")));

  // An ejected disk's window closes; a name the list no longer has leaves only the computer.
  DiskInfoWindowController::CloseWindowForBSDName(QString::fromStdString(mExt4));
  // Closing may leave the deletion to the event loop, which does not run here, so it is carried
  // out before the lookup.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(DiskInfoWindowController::FindWindowForBSDName(QString::fromStdString(mExt4)), nullptr);
  DisposeDriveList();
  // Only the ext4 window was closed, so window still points to a live object, which is refilled in
  // place.
  DiskInfoWindowController::RebuildWindowContentsForBSDName(QString::fromStdString(mHFS));
  EXPECT_TRUE(window->BasicTextView()->toPlainText().isEmpty());
  EXPECT_TRUE(window->AdvancedTextView()->toPlainText().isEmpty());
  EXPECT_FALSE(window->MoreInfoTextView()->toPlainText().isEmpty());
}

TEST_F(InfoWindowDrives, ImpossibleCountsAndHostileNamesAreShownSafely) {
  MakeGUIDDisk();
  DriveInfoClass* record = FindDriveByBSDName(mHFS.c_str());
  ASSERT_NE(record, nullptr);
  // Has to exist before the window opens, because the message is logged while its text is being
  // built.
  bwtest::SharedLogCapture log;
  // Exactly as many files as blocks is the smallest count that is refused: a believable count
  // stays below the number of blocks.
  record->mFileCount = record->mTotalBlocks;
  // 2^30 folders are far too many for a 16 MiB partition, which has only 32,768 sectors of 512
  // bytes.
  record->mFolderCount = int64_t{1} << 30;
  // One byte more free than the volume holds. The used space would come out as -1 byte, so both
  // lines read Unavailable.
  record->mFreeBytes = static_cast<int64_t>(record->mBlockCount * record->mBlockSize) + 1;
  // Markup, a line break and an RTF group in one name. The record is changed before the window
  // opens and reads it.
  record->SetDisplayName("<b>Bold</b>\n{\\rtf1 x}");
  DriveInfoWindowController* window = OpenVolume(mHFS);
  const QString basic = window->BasicTextView()->toPlainText();
  ExpectLines(basic, {"Name: \t<b>Bold</b>\n{\\rtf1 x}\n", "Number of Files: \tUnavailable\n",
                      "Number of Folders: \tUnavailable\n", "Available: \tUnavailable\n", "Used: \tUnavailable\n"});
  EXPECT_EQ(window->windowTitle(), QStringLiteral("<b>Bold</b>\n{\\rtf1 x}"));
  // In the log the line break appears as a backslash and an n, and the backslash is doubled, so
  // the name stays within one log line.
  const std::string expected = "Number of files (" + std::to_string(record->mTotalBlocks) +
                               ") exceeds number of alloc blocks (" + std::to_string(record->mTotalBlocks) +
                               ") for the disk \"<b>Bold</b>\\n{\\\\rtf1 x}\"";
  EXPECT_NE(log.Text().find(expected), std::string::npos) << log.Text();

  // The saved text keeps the name as text, not as markup or rich-text words.
  QString why;
  std::unique_ptr<QTextDocument> read = ReadRichText(window->RTFData(), &why);
  ASSERT_TRUE(read) << why.toStdString();
  EXPECT_TRUE(read->toPlainText().contains(QStringLiteral("Name: \t<b>Bold</b>\n{\\rtf1 x}\n")));
}

TEST_F(InfoWindowDrives, AMountedVolumeShowsItsInstalledSystem) {
  const struct {
    const char* what;
    const char* plist;  // the volume's SystemVersion.plist; null: none
    const char* line;
  } cases[] = {
      {"a system with its build",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       "<key>ProductBuildVersion</key><string>18G84</string>"
       "<key>ProductVersion</key><string>10.14.6</string></dict></plist>\n",
       "Installed System Version: \t10.14.6 (18G84)\n"},
      {"no system", nullptr, "Installed System Version: \tnone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Image("mounted.img", 16 << 20);
    // The whole image is formatted, without a partition table, so the loop device itself is the
    // volume.
    Run({"mkfs.hfsplus", "-v", "System HD", image});
    const std::filesystem::path tree = std::filesystem::path(*dir / "tree");
    // Clears the tree of the round before; otherwise its plist would end up in the volume that is
    // to have no system.
    std::filesystem::remove_all(tree);
    // The folder is made in both rounds, so "none" is the result of a missing plist and not of a
    // missing folder.
    std::filesystem::create_directories(tree / "System/Library/CoreServices");
    if (c.plist) bwtest::WriteFileBytes(tree / "System/Library/CoreServices/SystemVersion.plist", c.plist);
    // Fills the image before it is attached and mounted, so the mount sees the finished files.
    const bwtest::CommandResult populated = bwtest::RunHfsFixture({"populate", image, tree.string()});
    ASSERT_EQ(populated.exitCode, 0) << populated.err;
    bwtest::LoopDevice loop(image);
    const std::string name = loop.Name();
    std::string mountPoint;
    ASSERT_EQ(RequestVolumeMount(link, name.c_str(), true, &mountPoint), 0);
    // Unmounts on each way out of the round, a failed assertion included. Declared after loop and
    // so destroyed before it: the volume is unmounted before its device is detached.
    struct Unmount {
      std::string path;
      ~Unmount() { UnmountMountPoint(path, true); }
    } cleanup{mountPoint};
    // Built after the mount, since the record takes the mounted state from the moment of the
    // build.
    BuildDriveList("Unknown Disk");
    DriveInfoWindowController* window = OpenVolume(name);
    ExpectLines(window->BasicTextView()->toPlainText(), {"Mounted: \tYes\n", c.line});
    // The next round can get the same device name, and an open window of that name would be
    // brought forward with the old text instead of a new one.
    CloseAllInfoWindows(mOpened);
    mOpened.clear();
  }
}

TEST_F(InfoWindowDrives, ADeviceWindowListsItsVolumesOnePerLine) {
  MakeGUIDDisk();
  std::unique_ptr<SmartDeviceList> devices;
  InitSmartDeviceList(&devices);
  // The list is replaced by an empty one, so the record made below is the only one in it.
  devices = std::make_unique<SmartDeviceList>();
  // Declared after devices, so the list is disposed while its holder still exists.
  struct Dispose {
    std::unique_ptr<SmartDeviceList>* holder;
    ~Dispose() { DisposeSmartDeviceList(holder); }
  } cleanup{&devices};
  auto record = std::make_unique<SmartDeviceRecord>();
  // The space at the end is there to be trimmed: title and name are both expected without it.
  record->modelName = "Test Disk ";
  record->size = 48 << 20;
  record->writable = true;
  record->interconnectText = "SATA";
  record->mediumType = "Solid State";
  // Ties the record to the real loop device, whose name the window is opened with. The record sets
  // no location, which is why that line reads Unavailable.
  record->wholeDiskBSDName = mLoop->Name();
  record->volumeNames = "Mac HD, Linux";
  devices->push_back(std::move(record));

  mOpened.push_back(QString::fromStdString(mLoop->Name()));
  auto* window = static_cast<DeviceInfoWindowController*>(
      DiskInfoWindowController::ShowInfoWindow(DiskInfoWindowController::Kind::kDevice, mOpened.back()));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Test Disk"));
  const QString text = window->DeviceTextView()->toPlainText();
  ExpectLines(text, {"Name: \tTest Disk\n", "Disk Identifier: \t" + mLoop->Name() + "\n", "Sector Size: \t512 B\n",
                     "Writable: \tYes\n", "Connection Type: \tSATA\n", "Media Type: \tSolid State\n",
                     "Location: \tUnavailable\n", "Partition Layout: \tGUID Partition Table\n"});
  EXPECT_TRUE(text.endsWith(QStringLiteral("Volumes: \tMac HD,\n\tLinux"))) << text.toStdString();
  // The window grew to show the whole text.
  QTextEdit* view = window->DeviceTextView();
  // Wraps the text at the visible width, so the height measured next is what the text really
  // needs. The one pixel allowed there covers the rounding of a fractional height.
  view->document()->setTextWidth(view->viewport()->width());
  EXPECT_LE(view->document()->size().height(), view->viewport()->height() + 1);
}

TEST_F(InfoWindowDrives, SavingWritesTheRTFFileAndAnUnwritableTargetSaysSo) {
  MakeGUIDDisk();
  DriveInfoWindowController* window = OpenVolume(mHFS);
  const std::string target = *dir / "saved.rtf";
  QString proposed;
  {
    // Set up before SaveDocument, which does not return until the panel is answered. The block
    // around both ends the polling as soon as saving is over.
    ModalAnswerer answer([&](QWidget* modal) {
      auto* panel = qobject_cast<QFileDialog*>(modal);
      if (!panel) return false;
      const QStringList selected = panel->selectedFiles();
      // The panel opens with the proposed file selected; completeBaseName drops the folder and the
      // last extension.
      proposed = selected.isEmpty() ? QString() : QFileInfo(selected.front()).completeBaseName();
      panel->selectFile(QString::fromStdString(target));
      // accept is protected in QFileDialog but public in QDialog. The call is virtual, so the
      // panel's own version still runs.
      static_cast<QDialog*>(panel)->accept();
      return true;
    });
    window->SaveDocument();
  }
  EXPECT_EQ(proposed, QStringLiteral("Mac HD Info"));
  QString why;
  std::unique_ptr<QTextDocument> read = ReadRichText(QByteArray::fromStdString(bwtest::ReadFileBytes(target)), &why);
  ASSERT_TRUE(read) << why.toStdString();
  const QString text = read->toPlainText();
  EXPECT_TRUE(text.startsWith(QStringLiteral("Brindlewick "))) << text.toStdString();
  // The two line breaks are the blank line between the heading and the window's text.
  EXPECT_TRUE(text.contains(QStringLiteral("\n\nName: \tMac HD\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Running System Version: \t")));

  // A folder that does not exist: the alert says so, nothing is written.
  const std::string unwritable = std::filesystem::path(*dir / "missing-folder") / "saved.rtf";
  QString alertText;
  {
    // One SaveDocument call brings up two dialogs in turn, the panel and then the alert. Each is
    // answered once, and the alert's text is copied before the alert closes.
    ModalAnswerer answer([&](QWidget* modal) {
      if (auto* panel = qobject_cast<QFileDialog*>(modal)) {
        panel->selectFile(QString::fromStdString(unwritable));
        static_cast<QDialog*>(panel)->accept();
        return true;
      }
      if (auto* alert = qobject_cast<QMessageBox*>(modal)) {
        alertText = alert->text();
        alert->accept();
        return true;
      }
      return false;
    });
    window->SaveDocument();
  }
  EXPECT_TRUE(alertText.contains(QString::fromStdString(unwritable))) << alertText.toStdString();
  EXPECT_FALSE(std::filesystem::exists(unwritable));

  // Copying puts the same text on the clipboard as RTF with a plain-text twin.
  window->Copy();
  const QMimeData* copied = QApplication::clipboard()->mimeData();
  ASSERT_NE(copied, nullptr);
  ASSERT_TRUE(copied->hasFormat(QStringLiteral("text/rtf")));
  std::unique_ptr<QTextDocument> pasted = ReadRichText(copied->data(QStringLiteral("text/rtf")), &why);
  ASSERT_TRUE(pasted) << why.toStdString();
  // The RTF only has to end with the window's text, which leaves room for a heading before it; the
  // plain text must match exactly.
  EXPECT_TRUE(pasted->toPlainText().endsWith(window->TextContents()));
  EXPECT_EQ(copied->text(), window->TextContents());
}

}  // namespace
