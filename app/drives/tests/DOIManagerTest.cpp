// The Directory Optimization Index manager: the index table, and the entries over volumes
// mounted through the real server: suspend and resume around a running calculation, a volume
// unmounted while measured, a failing disk's record, and cancels racing completions.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "DOIManager.h"
#include "DiskArbitration.h"
#include "DriveList.h"
#include "FaultyDisk.h"
#include "GuiTestSupport.h"
#include "HfsFixtureTool.h"
#include "RealServerSuite.h"
#include "ServerMountService.h"
#include "VolumeImages.h"

namespace {

// The ratio outOfOrder / total picks the table's column and the count of all records picks its
// row. Rows come in pairs on both sides of a limit: with 200 of 1000, 199999 records give 7 and
// 200000 give 8, so a limit belongs to the row that begins there.
TEST(DOIIndex, CountsGiveTheTablesIndex) {
  const struct {
    uint32_t outOfOrder, total, all;
    int32_t index;
  } rows[] = {
      {500, 500, 20000000, 10},      // too few sampled records to judge
      {0, 501, 20000000, 10},
      {200, 1000, 199999, 7},        // ratio 0.2: column 4, row 0
      {200, 1000, 200000, 8},        // row 1
      {200, 1000, 9999999, 6},       // row 3
      {200, 1000, 10000000, 5},      // row 4
      {10, 1000, 5000000, 9},        // exactly 0.01 takes column 1
      {9, 1000, 5000000, 10},
      {10, 1000, 199999, 10},        // column 1 of row 0 is still 10
      {1000, 2000, 1000000, 4},      // 0.5: row 1, column 7
      {5000, 2000, 100, 1},          // more than the total counts as all of it
      {2000, 2000, 3000000, 1},
  };
  for (const auto& r : rows)
    EXPECT_EQ(DOIManager::IndexFromCounts(r.outOfOrder, r.total, r.all), r.index)
        << r.outOfOrder << "/" << r.total << " of " << r.all;
}

// What an entry starts as, from its drive record alone (none of these devices is mounted).
TEST(DOIManagerEntries, RecordsDecideTheFirstState) {
  // The order of the manager's checks is under test, so some rows break several conditions at
  // once: the first has a damaged map and a predicted failure yet must come out disabled, and the
  // APFS row has a damaged map yet must come out unsupported, without an error.
  guitest::EnsureApplication();
  const struct {
    const char* what;
    uint64_t flags;
    uint32_t smart;
    int32_t errorCode;
    bool enabled;
    int32_t index;
    std::optional<int64_t> error;
  } rows[] = {
      {"disabled wins", kDriveDamagedMap, kSmartFailurePredicted, 0, false, kDOIDisabled, std::nullopt},
      {"failure predicted", kDriveHFSPlus, kSmartFailurePredicted, 0, true, kDOIError, kDOIDiskMalfunctionErr},
      {"no response", kDriveHFSPlus, kSmartNoResponse, 0, true, kDOIError, kDOIDiskMalfunctionErr},
      {"examination failed", kDriveHFSPlus, kSmartOK, -36, true, kDOIError, kDOIDiskMalfunctionErr},
      {"APFS", kDriveAPFSVolume | kDriveDamagedMap, kSmartNoStatus, 0, true, kDOIUnsupported, std::nullopt},
      {"unsupported", kDriveUnsupportedFS, kSmartOK, 0, true, kDOIUnsupported, std::nullopt},
      {"damaged map", kDriveHFSPlus | kDriveDamagedMap, kSmartOK, 0, true, kDOIError, kDOIDiskMalfunctionErr},
      {"restricted on this system", kDriveHFSPlus | kDriveRestrictedAccess, kSmartOK, 0, true, kDOIError,
       kDOIRestrictedErr},
      {"not mounted", kDriveHFSPlus, kSmartOK, 0, true, kDOINotMounted, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The switch is static and outlives each manager, so each row sets it before its manager is
    // made.
    DOIManager::SetEnabled(row.enabled);
    DriveInfoClass* drive = DriveInfoClass::InitAndAppend(row.what);
    // Each row reuses this one BSD name, which works because the list is disposed at the end of
    // each round.
    ASSERT_TRUE(drive->SetBSDName("loopnone55"));
    drive->mFlags = row.flags;
    drive->mSmartStatus = row.smart;
    drive->mErrorCode = row.errorCode;
    DOIManager manager;
    // The first state is taken from the drive records here, so flags, SMART status and error code
    // must be set before this call.
    manager.InitDriveList();
    const auto entry = manager.DictionaryForBSDName("loopnone55");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->index, row.index);
    EXPECT_EQ(entry->errorCode, row.error);
    // Nothing of these is ever queued.
    manager.ComputeAll();
    // Read straight after ComputeAll, with no turn of the main loop between, so the call itself
    // must leave the state alone.
    EXPECT_EQ(manager.IndexForBSDName("loopnone55"), row.index);
    // A finished rebuild sets the index.
    EXPECT_TRUE(manager.SetIndex(10, "loopnone55", true));
    EXPECT_EQ(manager.IndexForBSDName("loopnone55"), 10);
    // A name without an entry is refused; SetIndex does not create one.
    EXPECT_FALSE(manager.SetIndex(10, "loopnone56", true));
    DisposeDriveList();
  }
  DOIManager::SetEnabled(true);
  DOIManager manager;
  // This manager was never given a drive list, and the list is empty by now, so File Vault names
  // are answered without a drive record.
  const auto fileVault = manager.DictionaryForBSDName("File Vault 1");
  ASSERT_TRUE(fileVault);
  EXPECT_EQ(fileVault->index, kDOIFileVault);
  // File Vault entries refuse an index, and the check after this one shows that the refused call
  // changed nothing.
  EXPECT_FALSE(manager.SetIndex(3, "File Vault 1", false));
  EXPECT_EQ(manager.IndexForBSDName("File Vault 1"), kDOIFileVault);
}

// Collects each announced result in mSeen, in order of arrival, so that the tests can count
// announcements as well as look at the manager's present state. Tests must turn the main loop
// through Until() while they wait for a calculation.
class DOIManagerTest : public bwtest::RealServerSuite {
 protected:
  void SetUp() override {
    RealServerSuite::SetUp();
    // The base class may skip or fail the test; its body then does not run, but TearDown still
    // does, with mToken left at 0.
    if (IsSkipped() || HasFailure()) return;
    guitest::EnsureApplication();
    mToken = NotificationCenter::Default().AddObserver(kDOIComputedNotification, nullptr, [this](const Notification& n) {
      mSeen.push_back({n.userInfo.value(kDOIBSDNameKey).toString().toStdString(),
                       n.userInfo.value(kDOIIndexValueKey).toInt()});
    });
  }
  void TearDown() override {
    // The observer holds this fixture's pointer, so it has to go before the fixture does.
    NotificationCenter::Default().RemoveObserver(mToken);
    DisposeDriveList();
    DOIManager::SetEnabled(true);
  }

  // A populated volume image of its own.
  static std::string Volume(const std::string& name) {
    const std::string image = *dir / (name + ".img");
    // The size, 16 MiB, is also the range the tests pass to DelayReads; change them together, or
    // part of the image is read at full speed.
    bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 16ull << 20, .name = name});
    const std::string tree = *dir / (name + ".tree");
    std::filesystem::create_directories(tree);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the populate tool reads them.
    for (int i = 0; i < 300; ++i) std::ofstream(tree + "/item number " + std::to_string(i)) << i;
    EXPECT_EQ(bwtest::RunHfsFixture({"populate", image, tree}).exitCode, 0);
    return image;
  }
  // Unmounts at the end of its scope; an empty point means there is nothing to unmount. Declare it
  // after the disk it mounts, so that it is destroyed first and the volume is gone before its
  // device.
  struct Mount {
    std::string point;
    ~Mount() {
      if (!point.empty()) UnmountMountPoint(point, true);
    }
  };
  static void MountVolume(const std::string& name, Mount* mount) {
    // A failed ASSERT leaves only this helper, which is why callers test HasFailure() after
    // mounting.
    ASSERT_EQ(RequestVolumeMount(link, name.c_str(), true, &mount->point), 0) << name;
  }
  // The drive list owns the record, so the returned pointer is good only until DisposeDriveList.
  // The file count serves as the sort key, since the folder count is the same for each record.
  static DriveInfoClass* Record(const std::string& name, int64_t files) {
    DriveInfoClass* drive = DriveInfoClass::InitAndAppend(name);
    EXPECT_TRUE(drive->SetBSDName(name));
    drive->mFlags = kDriveHFSPlus | kDriveHFSPlusStandalone | kDriveMounted;
    drive->mFileCount = files;
    drive->mFolderCount = 1;
    return drive;
  }
  // Turns the main loop until done() holds; a generous bound keeps a broken run from hanging.
  static bool Until(const std::function<bool()>& done) {
    // 300000 turns of at least one millisecond make a bound of no less than five minutes.
    for (int turn = 0; turn < 300000; ++turn) {
      QCoreApplication::processEvents();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The notifications of name with an index from 1 to 10.
  int Measured(const std::string& name) const {
    // Announcements of other states fall outside 1 to 10 and add nothing, so a cancelled run is
    // not counted as a measurement.
    int n = 0;
    for (const auto& [who, index] : mSeen) n += who == name && index >= 1 && index <= 10;
    return n;
  }

  std::vector<std::pair<std::string, int32_t>> mSeen;
  NotificationCenter::Token mToken = 0;
};

TEST_F(DOIManagerTest, SuspendPausesTheQueueAndResumeMeasuresEachOnce) {
  std::string why;
  if (!bwtest::FaultyDisk::Available(&why)) GTEST_SKIP() << why;
  const std::string slowImage = Volume("Slow");
  bwtest::FaultyDisk slow(slowImage);
  bwtest::LoopDevice second(Volume("Second"));
  bwtest::LoopDevice third(Volume("Third"));
  Mount m1, m2, m3;
  MountVolume(slow.Name(), &m1);
  MountVolume(second.Name(), &m2);
  MountVolume(third.Name(), &m3);
  if (HasFailure()) return;
  // Sorted by files and folders: the slow volume first.
  Record(third.Name(), 30);
  Record(slow.Name(), 10);
  Record(second.Name(), 20);
  // Five files put this record ahead of the slow volume, though it is appended last: the expected
  // order 5, 10, 20, 30 can only come from sorting.
  DriveInfoClass* failing = Record("loop-failing", 5);
  failing->mSmartStatus = kSmartFailurePredicted;

  DOIManager manager(link);
  manager.InitDriveList();
  EXPECT_EQ(manager.Names(), (std::vector<std::string>{"loop-failing", slow.Name(), second.Name(), third.Name()}));
  const auto failed = manager.DictionaryForBSDName("loop-failing");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->index, kDOIError);
  EXPECT_EQ(failed->errorCode, kDOIDiskMalfunctionErr);
  EXPECT_EQ(manager.IndexForBSDName(slow.Name()), kDOIWaiting);
  EXPECT_EQ(manager.IndexForBSDName("File Vault 2"), kDOIFileVault);
  EXPECT_EQ(manager.IndexForBSDName("loop-none"), kDOINoEntry);

  // Set after mounting, so only the calculation is slowed; without the delay it could finish
  // before Suspend is called.
  slow.DelayReads(0, 16ull << 20, 50);
  manager.ComputeAll();
  EXPECT_EQ(manager.IndexForBSDName("loop-failing"), kDOIError);
  ASSERT_TRUE(Until([&] { return manager.DictionaryForBSDName(slow.Name())->running; }));
  // The running entry goes back to waiting at once, while its calculation may take longer to stop;
  // the queued entries become paused.
  manager.Suspend();
  EXPECT_EQ(manager.IndexForBSDName(slow.Name()), kDOIWaiting);
  EXPECT_EQ(manager.IndexForBSDName(second.Name()), kDOIPaused);
  EXPECT_EQ(manager.IndexForBSDName(third.Name()), kDOIPaused);
  ASSERT_TRUE(Until([&] { return !manager.DictionaryForBSDName(slow.Name())->running; }));
  EXPECT_EQ(manager.IndexForBSDName(slow.Name()), kDOIWaiting);
  // The second volume was next in the queue; no result for it shows that the end of the slow run
  // did not start another.
  EXPECT_EQ(Measured(second.Name()), 0);

  // The interrupted volume is measured again from here, so the delays must be gone first.
  slow.ClearFaults();
  manager.Resume();
  const std::vector<std::string> names = {slow.Name(), second.Name(), third.Name()};
  ASSERT_TRUE(Until([&] {
    for (const std::string& n : names)
      if (Measured(n) == 0) return false;
    return true;
  }));
  for (const std::string& n : names) {
    // The wait above ends at one or more results for each name; this check rules out a second one,
    // above all for the interrupted volume.
    EXPECT_EQ(Measured(n), 1) << n;
    EXPECT_EQ(manager.IndexForBSDName(n), 10) << n;
  }
  EXPECT_EQ(manager.IndexForBSDName("loop-failing"), kDOIError);
}

TEST_F(DOIManagerTest, AVolumeUnmountedWhileMeasuredEndsWaiting) {
  std::string why;
  if (!bwtest::FaultyDisk::Available(&why)) GTEST_SKIP() << why;
  const std::string image = Volume("Leaving");
  // The catalog's node 4 on: read only by the calculation's walk over the leaves.
  const std::string bytes = bwtest::ReadFileBytes(image);
  // Reads a big-endian word, as HFS Plus stores them; the uint8_t casts keep bytes above 127 from
  // being sign-extended.
  const auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint8_t(bytes[at + 3]);
  };
  // The volume header starts at byte 1024, with the block size at offset 40 and the first block of
  // the catalog's first extent at 288. Four nodes of 4096 bytes are then skipped: a start block of
  // 100 with 4096-byte blocks gives 409600 + 16384 = 425984.
  const uint64_t leaves = uint64_t(be32(1024 + 288)) * be32(1024 + 40) + 4 * 4096;
  bwtest::FaultyDisk slow(image);
  Mount mount;
  MountVolume(slow.Name(), &mount);
  if (HasFailure()) return;
  Record(slow.Name(), 1);
  DOIManager manager(link);
  manager.InitDriveList();
  slow.DelayReads(0, 16ull << 20, 50);
  // Forgets the transfers made by mounting, so that a read counted below belongs to the
  // calculation.
  slow.ResetTransfers();
  manager.ComputeAll();
  // Unmounted once the walk is under way (past the mount query).
  ASSERT_TRUE(Until([&] { return slow.CountTransfers('R', leaves, 16 * 4096) > 0; }));
  // If the calculation had already ended, the unmount below would prove nothing.
  ASSERT_TRUE(manager.DictionaryForBSDName(slow.Name())->running);
  ASSERT_EQ(UnmountMountPoint(mount.point, true), 0);
  // Already unmounted, so the destructor must not try again.
  mount.point.clear();
  // The drive record still says mounted, as the unmount did not go through the list; the entry
  // therefore stays and can be looked up below.
  NotificationCenter::Default().PostNotification({kDriveListChangedNotification, nullptr, {}});
  ASSERT_TRUE(Until([&] { return !manager.DictionaryForBSDName(slow.Name())->running; }));
  const auto ended = manager.DictionaryForBSDName(slow.Name());
  EXPECT_EQ(ended->index, kDOIWaiting) << ended->errorCode.value_or(0);
  EXPECT_EQ(Measured(slow.Name()), 0);

  // A drive that leaves the list loses its entry.
  DisposeDriveList();
  manager.DriveListChanged();
  // Names() lists only entries from the drive list; the File Vault names, answered without a
  // record, do not appear.
  EXPECT_TRUE(manager.Names().empty());
}

TEST_F(DOIManagerTest, CancelsRacingCompletionsLeaveEveryCalculationEnded) {
  bwtest::LoopDevice loop(Volume("Raced"));
  Mount mount;
  MountVolume(loop.Name(), &mount);
  if (HasFailure()) return;
  Record(loop.Name(), 1);
  DOIManager manager(link);
  manager.InitDriveList();
  // Two hundred rounds meet every interleaving of cancel and completion many times over.
  constexpr int kRuns = 200;
  for (int i = 0; i < kRuns; ++i) {
    manager.ComputeForBSDName(loop.Name());
    // The main loop is not turned between the two calls or between rounds, so announcements that
    // need it are taken up in the wait below.
    manager.CancelForBSDName(loop.Name());
  }
  // Every run ends with one announcement: an index, or waiting when it was cancelled.
  const auto ended = [&] {
    int n = 0;
    for (const auto& [who, index] : mSeen) n += who == loop.Name() && (index == kDOIWaiting || index >= 1);
    return n;
  };
  ASSERT_TRUE(Until([&] { return ended() >= kRuns + 1; }));
  const int32_t last = manager.IndexForBSDName(loop.Name());
  // Either side may win the last round, so both outcomes pass; an error or paused state does not.
  EXPECT_TRUE(last == kDOIWaiting || last == 10) << last;
}

}  // namespace
