// Rebuilds driven through the application controller as the program runs them: the real
// (hurried) rebuild server started by the link the controller serves, a damaged volume on a
// loop device in the drive list, the request posted as the Directory view posts it, the report
// window answered through its own buttons and the alerts through their boxes. The volume is
// judged by fsck.hfsplus and The Sleuth Kit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "AppTestSupport.h"
#include "ProgramServerTest.h"
#include "ControllerRebuildState.h"
#include "DriveInfoClass.h"
#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "PlixServerComm.h"
#include "RebuildOperationClass.h"
#include "host/MediaRegistry.h"
#include "RunLoop.h"
#include "ScriptedRebuildServer.h"
#include "dialogs/PasswordWindow.h"
#include "drives/DiskImageAttach.h"
#include "RunLoopClock.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "app/core/PlixAppController.h"
#include "common/NotificationCenter.h"
#include "drives/DriveList.h"
#include "reportwindow/ReportWindow.h"

namespace {

using bwtest::TempDir;

// Maps "type path" to a file's data, or to an empty string for anything but "r/r". Inode numbers
// are left out of the key, so two volumes compare equal when names and contents agree, whatever
// numbers their files have.
std::map<std::string, std::string> Contents(const std::string& image) {
  std::map<std::string, std::string> out;
  for (const bwtest::FlsEntry& e : bwtest::Fls(image, 0)) {
    // Deleted entries and the file system's own files are no part of what the user stored, and may
    // differ after a rebuild. A test file with '$' in its path would be dropped here too.
    if (e.deleted || e.path.find('$') != std::string::npos || e.path.find("HFS+ Private") != std::string::npos ||
        e.path.find(".HFS+") != std::string::npos)
      continue;
    out[e.type + " " + e.path] = e.type == "r/r" ? bwtest::Icat(image, e.inode, 0) : std::string();
  }
  return out;
}

// sha256sum prints 64 hex digits and then the file's name; only the digits are kept.
std::string Digest(const std::string& image) { return bwtest::RunCommand({"sha256sum", image}).out.substr(0, 64); }

using programtest::TurnUntil;

constexpr uint64_t kVolumeBytes = 8ull << 20;

// Runs a rebuild against a real loop device. A test makes the volume, posts the request, presses a
// button of the report window and waits for the end; the image is judged only after mLoop has been
// released.
class RebuildsAloneTest : public programtest::ProgramServerTest<> {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    // An ASSERT that fails inside the helper returns only from the helper; this wrapper makes
    // SetUp stop as well. TearDown runs even then, which is why it checks mApp and mLinkMade.
    ASSERT_NO_FATAL_FAILURE(StartProgramWithServer(false));
  }
  void TearDown() override {
    // Whatever the test left running ends before the link and the volume go.
    if (mApp) {
      if (mApp->rebuilderObject() != nullptr) {
        mApp->setCancelRequested(true);
        TurnUntil([&] { return mApp->rebuilderObject() == nullptr && !mApp->RebuildThreadRunning(); }, 60);
      }
    }
    // The link was given the controller's rebuild host, so it goes before the controller. The
    // drive list, which names the loop device, goes before the device.
    if (mLinkMade) ServerCommDispose(&mLink);
    mApp.reset();
    DisposeDriveList();
    mLoop.reset();
    // The clock is a member of the fixture, so the run loop must let go of its address before the
    // fixture is destroyed.
    SetRunLoopClock(nullptr);
  }

  // A populated volume, damaged, on a loop device in the drive list; *before: what it held.
  void MakeDamagedVolume(std::map<std::string, std::string>* before) {
    const std::string tree = mDir / "tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/Docs").c_str(), 0755);
    std::ofstream(tree + "/Docs/letter.txt") << std::string(5000, 'L');
    std::ofstream(tree + "/notes") << "notes\n";
    bwtest::MakeVolume(mImage, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = kVolumeBytes, .name = "Rebuilt"});
    ASSERT_EQ(bwtest::RunHfsFixture({"populate", mImage, tree}).exitCode, 0);
    *before = Contents(mImage);
    // Docs, Docs/letter.txt and notes make three. Without this check an empty listing could later
    // equal another empty listing and prove nothing.
    ASSERT_GE(before->size(), 3u);
    ASSERT_EQ(bwtest::RunHfsFixture({"damage", mImage, "zero-header-node"}).exitCode, 0);
    // The damage must be visible to fsck, or a good verdict after the rebuild would not show a
    // repair.
    ASSERT_FALSE(bwtest::Fsck(mImage).ok);
    mLoop = std::make_unique<bwtest::LoopDevice>(mImage);
    DriveInfoClass* drive = DriveInfoClass::InitAndAppend("Rebuilt");
    drive->SetBSDName(mLoop->Name());
    drive->mBlockSize = 512;
    // 8 MiB in 512-byte blocks: 8388608 / 512 = 16384. The transfer limit of 2048 blocks below is
    // 1 MiB.
    drive->mBlockCount = kVolumeBytes / 512;
    drive->mMaxReadBlockCount = drive->mMaxWriteBlockCount = 2048;
    drive->mFlags = kDriveHFSPlus | kDriveHFSPlusStandalone;
    // The volume's own creation date, as a drive-list build after the rebuild reads it again.
    unsigned char date[4] = {};
    std::ifstream header(mImage, std::ios::binary);
    // The HFS+ volume header starts at byte 1024 and its creation date is 16 bytes into it, so the
    // read is at 1040.
    header.seekg(1024 + 16);
    header.read(reinterpret_cast<char*>(date), sizeof(date));
    // The date is stored big-endian: bytes E2 00 00 01 give 0xE2000001. The first byte is widened
    // to uint32_t before the shift because a value of 0x80 or more would not fit a signed int.
    drive->mCreationDate = uint32_t{date[0]} << 24 | uint32_t{date[1]} << 16 | uint32_t{date[2]} << 8 | date[3];
  }

  // The cast is unchecked: it holds only while mApp exists and its rebuild host is a
  // ProgramRebuildHost.
  ProgramRebuildHost& Host() { return *static_cast<ProgramRebuildHost*>(mApp->RebuildServerController()); }

  // Needs mLoop, whose name goes into the notification, and the observers registered in
  // StartProgramWithServer. The first test looks for the rebuilder object straight after this
  // call, without turning the run loop.
  void RequestRebuild() {
    NotificationCenter::Default().PostNotification(
        {kRebuildDiskNotification, nullptr, {{kRebuildBSDNameKey, QString::fromStdString(mLoop->Name())}}});
  }

  // Waits for the rebuild's report window and presses one of its buttons.
  void Answer(bool replace) {
    ASSERT_TRUE(TurnUntil([&] { return Host().reportWindow() != nullptr && Host().reportWindow()->isVisible(); }));
    QPushButton* button = replace ? Host().reportWindow()->ActionButton() : Host().reportWindow()->CancelButton();
    ASSERT_NE(button, nullptr);
    // click() on a disabled button does nothing, so the test would otherwise fail only later, when
    // the wait for the end runs out.
    ASSERT_TRUE(button->isEnabled());
    button->click();
  }

  // Both conditions are needed, as the rebuilder object and the rebuild thread are tracked
  // separately. Returns false after TurnUntil's default 120 seconds.
  bool WaitForEnd() {
    return TurnUntil([&] { return mApp->rebuilderObject() == nullptr && !mApp->RebuildThreadRunning(); });
  }

  // The waits' turns on the rebuild thread pass twenty times as fast.
  std::unique_ptr<bwtest::LoopDevice> mLoop;
};

TEST_F(RebuildsAloneTest, ReplacedVolumeIsWholeAndASecondRequestIsRefused) {
  std::map<std::string, std::string> before;
  MakeDamagedVolume(&before);
  apptest::AlertAnswerer answerer;
  RequestRebuild();
  ASSERT_NE(mApp->rebuilderObject(), nullptr);
  // Kept only to compare addresses after the second request.
  RebuildOperationClass* running = mApp->rebuilderObject();

  // A second request while the first runs: its error alert, the running rebuild untouched.
  const size_t alertsBefore = answerer.seen.size();
  RequestRebuild();
  ASSERT_TRUE(TurnUntil([&] { return answerer.seen.size() > alertsBefore; }, 30));
  EXPECT_EQ(mApp->rebuilderObject(), running);
  bool named = false;
  for (size_t i = alertsBefore; i < answerer.seen.size(); ++i)
    named = named || (answerer.seen[i].message + answerer.seen[i].info).contains(QStringLiteral("2032"));
  // The wait above has proved that at least one alert was seen, so back() is valid here.
  EXPECT_TRUE(named) << answerer.seen.back().message.toStdString() << " / " << answerer.seen.back().info.toStdString();

  Answer(true);
  ASSERT_TRUE(WaitForEnd());
  EXPECT_FALSE(mApp->isRebuilding());
  bool had = false;
  // Looked up afresh by device name, since the drive list may have been built again and an earlier
  // pointer may be stale.
  const DriveInfoClass* drive = FindDriveByBSDName(mLoop->Name().c_str());
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(mApp->ResultCodeOfDrive(drive, &had), 0);
  EXPECT_TRUE(had);
  // The device is released before the image file is read directly. mLoop is null from here on, so
  // its name must be used before this.
  mLoop.reset();
  const bwtest::FsckVerdict fsck = bwtest::Fsck(mImage);
  EXPECT_TRUE(fsck.ok) << fsck.output;
  // Compared inside EXPECT_TRUE so that a failure does not print every file's contents.
  EXPECT_TRUE(Contents(mImage) == before);
}

TEST_F(RebuildsAloneTest, CancelledRebuildShowsNoErrorAndRecordsACancel) {
  std::map<std::string, std::string> before;
  MakeDamagedVolume(&before);
  const std::string damaged = Digest(mImage);
  apptest::AlertAnswerer answerer;
  RequestRebuild();
  Answer(false);
  ASSERT_TRUE(WaitForEnd());
  for (const apptest::SeenAlert& alert : answerer.seen)
    ADD_FAILURE() << "alert: " << alert.message.toStdString() << " / " << alert.info.toStdString();
  bool had = false;
  const int32_t code = mApp->ResultCodeOfDrive(FindDriveByBSDName(mLoop->Name().c_str()), &had);
  EXPECT_TRUE(had);
  EXPECT_TRUE(code == 2151 || code == -128) << code;
  mLoop.reset();
  // Stricter than comparing Contents: a single changed byte anywhere in the image fails, so a
  // cancel must have written nothing.
  EXPECT_EQ(Digest(mImage), damaged);
}

// The loop devices that serve the image now.
std::string LoopsOf(const std::string& image) {
  // One device name per line without a heading, and an empty string when no loop device serves the
  // image; the tests compare this text directly.
  return bwtest::RunCommand({"losetup", "-n", "-O", "NAME", "-j", image}).out;
}

TEST_F(RebuildsAloneTest, AnImageAttachedButNotMountedIsRebuiltOnItsDeviceAndDetachedAtTheEnd) {
  const std::string image = std::filesystem::path(mDir / "attached.img").string();
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = kVolumeBytes, .name = "Attached"});
  // canonical() needs an existing file, so it follows MakeVolume. The same resolved path then
  // serves the attach, the request, losetup and the detach.
  const std::string path = std::filesystem::canonical(image).string();
  // The user's own attach, without mounting.
  char device[kBSDNameSize] = {};
  ASSERT_EQ(AttachDiskImage(path.c_str(), 0, device), 0);
  // Detaches the image even when an ASSERT leaves the test early. On the normal path the rebuild
  // has already detached it, so the result is ignored.
  struct Detach {
    std::string path;
    ~Detach() { (void)DetachDiskImage(path.c_str()); }
  } detach{path};
  const std::string loopsBefore = LoopsOf(path);
  DriveInfoClass* drive = DriveInfoClass::InitAndAppend("Attached");
  drive->SetBSDName(device);
  drive->mBlockSize = 512;
  drive->mBlockCount = kVolumeBytes / 512;
  drive->mMaxReadBlockCount = drive->mMaxWriteBlockCount = 2048;
  drive->mFlags = kDriveHFSPlus | kDriveHFSPlusStandalone;

  apptest::AlertAnswerer answerer;
  ASSERT_EQ(mApp->HandleRebuildDiskImage(QString::fromStdString(path)), 0);
  // Read before the run loop turns again: the controller owns the request and has dropped it by
  // the end of the rebuild.
  const RebuildDiskImageRequest* request = mApp->diskImageRebuildInfo();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->attachedBefore, 1);
  EXPECT_EQ(request->mountedBefore, 0);
  EXPECT_STREQ(request->bsdName, device);
  EXPECT_STREQ(request->imageName, "attached.img");
  // Used as it is: no detach, no second device.
  EXPECT_EQ(LoopsOf(path), loopsBefore);

  // The queued request starts the rebuild of that device.
  ASSERT_TRUE(TurnUntil([&] { return mApp->rebuilderObject() != nullptr; }, 30));
  Answer(false);
  ASSERT_TRUE(WaitForEnd());
  ASSERT_EQ(mApp->RebuildResults().Entries().size(), 1u);
  EXPECT_EQ(mApp->RebuildResults().Entries()[0].bsdName, device);
  EXPECT_EQ(mApp->diskImageRebuildInfo(), nullptr);
  EXPECT_TRUE(mApp->diskImagePath().isEmpty());
  // The image is detached at the end although it was attached before the request.
  EXPECT_EQ(LoopsOf(path), "");
  EXPECT_TRUE(answerer.seen.empty());
}

TEST_F(RebuildsAloneTest, AnImageThatIsNotRawIsRefusedWithItsAlert) {
  // A UDIF image: its data, then the 512-byte trailer that begins with "koly".
  const std::string image = mDir / "Archive.dmg";
  std::string bytes(1 << 20, '\0');
  std::string trailer(512, '\0');
  // Replacing four characters by four keeps the trailer at 512 bytes, so "koly" stands at offset
  // 1048576 of a 1049088-byte file.
  trailer.replace(0, 4, "koly");
  bytes += trailer;
  std::ofstream(image, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  apptest::AlertAnswerer answerer;
  const int32_t status = mApp->HandleRebuildDiskImage(QString::fromStdString(image));
  EXPECT_NE(status, 0);
  EXPECT_EQ(mApp->diskImageRebuildInfo(), nullptr);
  EXPECT_EQ(mApp->rsBusyWithTask(), 0u);
  EXPECT_EQ(LoopsOf(image), "");
  ASSERT_EQ(answerer.seen.size(), 1u);
  const QString said = answerer.seen[0].message + QLatin1Char(' ') + answerer.seen[0].info;
  EXPECT_TRUE(said.contains(QStringLiteral("Archive.dmg"))) << said.toStdString();
  // No rebuild follows.
  TurnUntil([] { return false; }, 0.5);
  // The condition above is never true, so the loop turned for the full half second, giving a
  // queued request time to start a rebuild.
  EXPECT_EQ(mApp->rebuilderObject(), nullptr);
}

// Needs no loop device: a scripted server answers each attach request with "needs password", and
// the test checks that cancelling the window ends the matter.
TEST(RebuildsAloneDiskImagePassword, ACancelledPasswordLeavesNoRequestAndNoAlert) {
  apptest::EnsureApplication();
  bwtest::TempDir dir;
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  mkdir((dir / "run").c_str(), 0700);
  const std::string image = dir / "home.img";
  std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
  bwtest::ScriptedRebuildServer server(dir, [](uint32_t code, const MessageBytes&) {
    bwtest::ScriptedAction action;
    if (code == kMsgMtDI) action.reply = EncodeStatus(kDiskImageNeedsPassword);
    if (code == kMsgQUIT) action.reply = EncodeStatus(0);
    return action;
  });
  ASSERT_TRUE(server.Ready());
  PlixAppController app;
  app.RegisterRebuildObservers();
  PlixServerComm link;
  ServerCommInit(&link, app.RebuildServerController());
  // Declared after the server, the controller and the link, so it is destroyed before them: the
  // link is disposed while both of its ends still exist, also after a failed ASSERT.
  struct Dispose {
    PlixServerComm* link;
    ~Dispose() {
      ServerCommDispose(link);
      unsetenv(kMessagePortRuntimeFolderVariable);
    }
  } dispose{&link};
  ASSERT_EQ(ServerCommCreateLocalPort(&link), 0);
  ServerCommUseServerProcess(&link, server.Pid());
  ASSERT_EQ(ServerCommConnect(&link), 0);

  // The password window is answered with its own Cancel button.
  int windows = 0;
  QTimer cancel;
  QObject::connect(&cancel, &QTimer::timeout, [&] {
    // HandleRebuildDiskImage does not return while the modal window is open, so the timer presses
    // the button from inside that call. With no modal window the cast gives null and the tick does
    // nothing.
    if (auto* window = qobject_cast<PasswordWindow*>(QApplication::activeModalWidget())) {
      ++windows;
      window->CancelButton()->click();
    }
  });
  cancel.start(10);
  apptest::AlertAnswerer answerer;
  EXPECT_EQ(app.HandleRebuildDiskImage(QString::fromStdString(image)), -128);
  // Exactly one also shows that the first click closed the window and that it was not opened
  // again.
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(app.diskImageRebuildInfo(), nullptr);
  EXPECT_FALSE(app.isRebuildingDiskImage());
  EXPECT_EQ(app.rsBusyWithTask(), 0u);
  EXPECT_TRUE(answerer.seen.empty());
  TurnUntil([] { return false; }, 0.5);
  EXPECT_EQ(app.rebuilderObject(), nullptr);
  size_t attaches = 0;
  for (const auto& m : server.Received())
    if (m.code == kMsgMtDI) ++attaches;
  // A single attach message means that the cancel was not followed by another try.
  EXPECT_EQ(attaches, 1u);
}

}  // namespace
