// The Directory Optimization Index manager: entries, the worker's queue, the index table.
#include "DOIManager.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <new>

#include "DriveInfoClass.h"
#include "DriveList.h"
#include "PlixServerComm.h"
#include "ServerDiskDevice.h"
#include "host/SystemVersion.h"

namespace {

// Read without mLock by AddDriveToList and ComputeForEntry, which is why it is atomic.
std::atomic<bool> gEnabled{true};

constexpr char kFileVaultPrefix[] = "File Vault ";

// rfind starting at position 0 can match nowhere but at the start, so "File Vault x" passes and
// "My File Vault x" does not.
bool IsFileVaultName(const std::string& name) { return name.rfind(kFileVaultPrefix, 0) == 0; }

// The row comes from the volume's record count and the column from the share of records out of
// order. The values stay within 1 to 10, so a measured index cannot collide with the negative
// states.
constexpr int32_t kIndexTable[5][11] = {
    {10, 10, 9, 9, 7, 5, 5, 3, 2, 1, 1},
    {10, 10, 9, 9, 8, 7, 5, 4, 3, 2, 1},
    {10, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
    {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 1},
    {10, 8, 7, 6, 5, 4, 3, 2, 1, 1, 1},
};
// Upper bounds that exclude their own value: a ratio of exactly 0.01 already belongs to column 1.
constexpr double kColumnThresholds[11] = {0.01, 0.04, 0.12, 0.2, 0.26, 0.38, 0.48, 0.59, 0.7, 0.86, 1.0};
constexpr uint32_t kRowBounds[4] = {200000, 2000000, 5000000, 10000000};

}  // namespace

// The instance is never deleted, so its destructor and the join of the worker do not run at exit.
// The constructor leaves the list empty, hence the InitDriveList call here.
DOIManager& DOIManager::Shared() {
  static DOIManager* shared = [] {
    auto* manager = new DOIManager;
    manager->InitDriveList();
    return manager;
  }();
  return *shared;
}

void DOIManager::SetEnabled(bool enabled) { gEnabled.store(enabled); }

// Looks the index up by size and disorder. With 30000 of 100000 records out of order and 1000000
// records in all, the ratio is 0.3; 1000000 is below 2000000, which gives row 1, and 0.38 is the
// first threshold above 0.3, which gives column 5, so the index is 7.
int32_t DOIManager::IndexFromCounts(uint32_t outOfOrder, uint32_t total, uint32_t allRecords) {
  // Small samples get the best index. This also keeps a total of zero out of the division below.
  if (total < 501) return 10;
  const double ratio = double(std::min(outOfOrder, total)) / double(total);
  int row = 4;
  for (int r = 0; r < 4; ++r) {
    if (allRecords < kRowBounds[r]) {
      row = r;
      break;
    }
  }
  // Column 10 stands when no threshold is greater, which happens at a ratio of exactly 1.0.
  int column = 10;
  for (int c = 0; c < 11; ++c) {
    if (kColumnThresholds[c] > ratio) {
      column = c;
      break;
    }
  }
  return kIndexTable[row][column];
}

DOIManager::DOIManager(PlixServerComm* link) : mLink(link) {
  mObserver = NotificationCenter::Default().AddObserver(kDriveListChangedNotification, nullptr,
                                                        [this](const Notification&) { DriveListChanged(); });
  // Started last, because the loop uses the lock, the queue and the flags at once.
  mWorker = std::thread([this] { WorkerLoop(); });
}

DOIManager::~DOIManager() {
  // Comes first, so that no list change calls into a manager that is being taken down.
  NotificationCenter::Default().RemoveObserver(mObserver);
  {
    std::lock_guard<std::mutex> hold(mLock);
    // Set under the lock, so the worker cannot miss it between testing its wait condition and
    // going to sleep. Cancelling the running calculation keeps the join below from waiting for its
    // full length.
    mStopping = true;
    mQueue.clear();
    for (const EntryPtr& entry : mEntries)
      if (entry->running) entry->running->Cancel();
  }
  mWake.notify_all();
  if (mWorker.joinable()) mWorker.join();
}

// The caller must hold mLock. If two entries share a name, the first in list order is found. The
// returned pointer keeps the entry alive even after it leaves the list.
DOIManager::EntryPtr DOIManager::FindLocked(const std::string& name) const {
  for (const EntryPtr& entry : mEntries)
    if (entry->bsdName == name) return entry;
  return nullptr;
}

DOIEntryInfo DOIManager::InfoOf(const Entry& entry) {
  DOIEntryInfo info;
  info.bsdName = entry.bsdName;
  info.index = entry.index;
  info.errorCode = entry.errorCode;
  info.running = entry.running != nullptr;
  info.numFilesAndFolders = entry.numFilesAndFolders;
  return info;
}

// Must be called without mLock: on the main thread the observers run inside this call and may ask
// the manager again, and the mutex is not recursive.
void DOIManager::Post(const DOIEntryInfo& info) {
  Notification note;
  note.name = kDOIComputedNotification;
  note.object = this;
  note.userInfo[kDOIBSDNameKey] = QString::fromStdString(info.bsdName);
  note.userInfo[kDOIIndexValueKey] = info.index;
  if (info.errorCode) note.userInfo[kDOIErrorCodeKey] = qlonglong(*info.errorCode);
  note.userInfo[kDOIManagerNumFilesAndFoldersKey] = qulonglong(info.numFilesAndFolders);
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    NotificationCenter::Default().PostNotification(note);
    return;
  }
  // Delivered later on the main thread, never waited for: the main thread may be waiting for
  // this worker.
  QMetaObject::invokeMethod(app, [note] { NotificationCenter::Default().PostNotification(note); },
                            Qt::QueuedConnection);
}

void DOIManager::InitDriveList() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    // The queue is emptied before the cancel, otherwise the worker would go on to the next old
    // entry as soon as the running calculation ends.
    mQueue.clear();
  }
  CancelAllExecutingOperations();
  {
    std::lock_guard<std::mutex> hold(mLock);
    // The worker may still hold one of these entries. The flag is how CalcIndexForDrive learns
    // that it has left the list.
    for (const EntryPtr& entry : mEntries) entry->removed = true;
    mEntries.clear();
  }
  for (const auto& drive : GetDriveList()) AddDriveToList(drive.get());
  SortList();
}

// The first condition that applies decides the starting state, so a bad SMART status outranks an
// unsupported file system, for example. No calculation is queued here; that takes a separate
// compute call.
std::optional<DOIEntryInfo> DOIManager::AddDriveToList(const DriveInfoClass* drive) {
  if (drive == nullptr) return std::nullopt;
  auto entry = std::make_shared<Entry>();
  entry->bsdName = drive->CreateBSDNameString();
  // Both counts are widened before the addition, so the sum cannot wrap at 32 bits.
  entry->numFilesAndFolders = uint64_t(drive->mFileCount) + uint64_t(drive->mFolderCount);
  const uint64_t flags = drive->mFlags;
  int order = 0;
  uint8_t mounted = 0, unmountable = 0, hasVolume = 0, unlockable = 0;
  if (!gEnabled.load()) {
    entry->index = kDOIDisabled;
  } else if ((drive->mSmartStatus != kSmartNoStatus && drive->mSmartStatus != kSmartOK) || drive->mErrorCode != 0) {
    entry->index = kDOIError;
    entry->errorCode = kDOIDiskMalfunctionErr;
  } else if (flags & (kDriveNeedsNewerOS | kDriveUnsupportedFS | kDriveAPFSVolume | kDriveAPFSCaseSensitive)) {
    entry->index = kDOIUnsupported;
  } else if (flags & kDriveDamagedMap) {
    entry->index = kDOIError;
    entry->errorCode = kDOIDiskMalfunctionErr;
  } else if ((flags & kDriveRestrictedAccess) && CompareOSVersion(10, 13, 0, &order) == kNoErr && order >= 0) {
    entry->index = kDOIError;
    entry->errorCode = kDOIRestrictedErr;
  } else if (const StatusCode status = drive->GetMountState(&mounted, &unmountable, &hasVolume, &unlockable);
             status != kNoErr) {
    entry->index = kDOIError;
    entry->errorCode = status;
  } else {
    // The condition just above has already filled in mounted through its GetMountState call.
    entry->index = mounted ? kDOIWaiting : kDOINotMounted;
  }
  DOIEntryInfo info;
  {
    std::lock_guard<std::mutex> hold(mLock);
    mEntries.push_back(entry);
    info = InfoOf(*entry);
  }
  Post(info);
  return info;
}

bool DOIManager::RemoveDriveFromList(const std::string& name) {
  // Takes the lock itself, so it has to run before the lock is taken here. An entry that still
  // waits in the queue is not pulled out; the worker sees its removed flag and skips the
  // calculation.
  CancelForBSDName(name);
  std::lock_guard<std::mutex> hold(mLock);
  const auto it = std::find_if(mEntries.begin(), mEntries.end(), [&](const EntryPtr& e) { return e->bsdName == name; });
  if (it == mEntries.end()) return false;
  (*it)->removed = true;
  mEntries.erase(it);
  return true;
}

// Entries with equal counts keep their order. The queue is not touched, so a new order counts for
// the next ComputeAll and not for what is already queued.
void DOIManager::SortList() {
  std::lock_guard<std::mutex> hold(mLock);
  std::stable_sort(mEntries.begin(), mEntries.end(), [](const EntryPtr& a, const EntryPtr& b) {
    return a->numFilesAndFolders < b->numFilesAndFolders;
  });
}

std::optional<DOIEntryInfo> DOIManager::DictionaryForBSDName(const std::string& name) const {
  if (IsFileVaultName(name)) {
    DOIEntryInfo info;
    info.bsdName = name;
    info.index = kDOIFileVault;
    return info;
  }
  std::lock_guard<std::mutex> hold(mLock);
  const EntryPtr entry = FindLocked(name);
  if (!entry) return std::nullopt;
  return InfoOf(*entry);
}

int32_t DOIManager::IndexForBSDName(const std::string& name) const {
  if (IsFileVaultName(name)) return kDOIFileVault;
  std::lock_guard<std::mutex> hold(mLock);
  const EntryPtr entry = FindLocked(name);
  return entry ? entry->index : kDOINoEntry;
}

// Returns false when the name has no entry. A stored error code is left as it is, and while it is
// nonzero ComputeForEntry keeps refusing the entry.
bool DOIManager::SetIndex(int32_t index, const std::string& name, bool post) {
  DOIEntryInfo info;
  {
    std::lock_guard<std::mutex> hold(mLock);
    const EntryPtr entry = FindLocked(name);
    if (!entry) return false;
    entry->index = index;
    info = InfoOf(*entry);
  }
  if (post) Post(info);
  return true;
}

bool DOIManager::SetErrorCode(int64_t code, const std::string& name) {
  std::lock_guard<std::mutex> hold(mLock);
  const EntryPtr entry = FindLocked(name);
  if (!entry) return false;
  entry->errorCode = code;
  return true;
}

void DOIManager::ComputeForBSDName(const std::string& name) {
  EntryPtr entry;
  {
    std::lock_guard<std::mutex> hold(mLock);
    entry = FindLocked(name);
  }
  ComputeForEntry(entry);
}

void DOIManager::ComputeAll() {
  std::vector<EntryPtr> entries;
  {
    std::lock_guard<std::mutex> hold(mLock);
    // Works on a copy, because ComputeForEntry takes the lock itself and its announcement can lead
    // observers to change the list.
    entries = mEntries;
  }
  for (const EntryPtr& entry : entries) ComputeForEntry(entry);
}

// Moves an entry to the queued state and hands it to the worker. A null entry is ignored, which
// lets ComputeForBSDName pass on a failed lookup.
void DOIManager::ComputeForEntry(const EntryPtr& entry) {
  if (!entry || !gEnabled.load()) return;
  DOIEntryInfo info;
  {
    std::lock_guard<std::mutex> hold(mLock);
    const int32_t index = entry->index;
    if (index == kDOINotMounted || index == kDOIUnsupported || index == kDOIFileVault || index == kDOINoEntry) return;
    if (entry->errorCode && *entry->errorCode != 0) return;
    entry->index = kDOIQueued;
    info = InfoOf(*entry);
    // A paused entry's calculation is still in the queue.
    if (index != kDOIPaused) mQueue.push_back(entry);
  }
  mWake.notify_all();
  Post(info);
}

// Reaches a calculation that is already running; one still waiting in the queue stays there. The
// worker then gets kUserCanceledErr from Compute, sets the entry back to waiting and announces it.
void DOIManager::CancelForBSDName(const std::string& name) {
  std::lock_guard<std::mutex> hold(mLock);
  for (const EntryPtr& entry : mEntries)
    if (entry->bsdName == name && entry->index == kDOIQueued && entry->running) entry->running->Cancel();
}

void DOIManager::CancelAllExecutingOperations() {
  // Names are gathered under the lock and handled after it, since SetIndex locks again and posts.
  std::vector<std::string> cancelled;
  {
    std::lock_guard<std::mutex> hold(mLock);
    for (const EntryPtr& entry : mEntries) {
      if (!entry->running) continue;
      entry->running->Cancel();
      if (!entry->bsdName.empty()) cancelled.push_back(entry->bsdName);
    }
  }
  for (const std::string& name : cancelled) SetIndex(kDOIWaiting, name, true);
}

// With A running and B queued, A is cancelled and becomes waiting, while B becomes paused and
// keeps its place in the queue.
void DOIManager::Suspend() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    // Set before the cancel, so the worker does not take the next queued entry when the cancelled
    // one returns.
    mSuspended = true;
  }
  CancelAllExecutingOperations();
  std::vector<DOIEntryInfo> paused;
  {
    std::lock_guard<std::mutex> hold(mLock);
    for (const EntryPtr& entry : mEntries) {
      if (entry->index != kDOIQueued) continue;
      entry->index = kDOIPaused;
      paused.push_back(InfoOf(*entry));
    }
  }
  for (const DOIEntryInfo& info : paused) Post(info);
}

// Takes up both paused and waiting entries. Paused ones are still in the queue and just change
// state; waiting ones, such as those cancelled by Suspend, are queued anew behind them.
void DOIManager::Resume() {
  std::vector<EntryPtr> again;
  {
    std::lock_guard<std::mutex> hold(mLock);
    mSuspended = false;
    for (const EntryPtr& entry : mEntries)
      if (entry->index == kDOIPaused || entry->index == kDOIWaiting) again.push_back(entry);
  }
  mWake.notify_all();
  for (const EntryPtr& entry : again) ComputeForEntry(entry);
}

// First adds new drives and adjusts the state of known ones, then drops entries whose drive is
// gone.
void DOIManager::DriveListChanged() {
  for (const auto& drive : GetDriveList()) {
    const std::string name = drive->CreateBSDNameString();
    const int32_t current = IndexForBSDName(name);
    if (current == kDOINoEntry) {
      AddDriveToList(drive.get());
      ComputeForBSDName(name);
      continue;
    }
    uint8_t mounted = 0, unmountable = 0, hasVolume = 0, unlockable = 0;
    if (drive->GetMountState(&mounted, &unmountable, &hasVolume, &unlockable) != kNoErr) {
      SetIndex(kDOIError, name, true);
    } else if (mounted) {
      // A volume that stayed mounted keeps its index; a newly mounted one is measured.
      if (current == kDOINotMounted) {
        SetIndex(kDOIWaiting, name, true);
        ComputeForBSDName(name);
      }
    } else if (current >= 1) {
      SetIndex(kDOINotMounted, name, true);
    } else if (current == kDOIQueued) {
      CancelForBSDName(name);
    }
  }
  // Names returns a copy, so removing entries inside the loop does not disturb it.
  for (const std::string& name : Names())
    if (FindDriveByBSDName(name.c_str()) == nullptr) RemoveDriveFromList(name);
}

std::vector<std::string> DOIManager::Names() const {
  std::lock_guard<std::mutex> hold(mLock);
  std::vector<std::string> names;
  for (const EntryPtr& entry : mEntries) names.push_back(entry->bsdName);
  return names;
}

void DOIManager::WorkerLoop() {
  for (;;) {
    EntryPtr entry;
    {
      std::unique_lock<std::mutex> hold(mLock);
      // Stopping is tested first and ends the loop even while suspended or with work left. The
      // condition also covers spurious wakeups.
      mWake.wait(hold, [this] { return mStopping || (!mSuspended && !mQueue.empty()); });
      if (mStopping) return;
      entry = mQueue.front();
      mQueue.pop_front();
    }
    // Runs without the lock, so the main thread can read entries and cancel in the meantime.
    CalcIndexForDrive(entry);
  }
}

void DOIManager::CalcIndexForDrive(const EntryPtr& entry) {
  std::shared_ptr<DOICalculatorClass> calculator;
  bool gone = false;
  DOIEntryInfo goneInfo;
  {
    std::lock_guard<std::mutex> hold(mLock);
    // The state may have changed while the entry waited in the queue, for instance when its volume
    // was unmounted.
    const int32_t index = entry->index;
    if (index == kDOIError || index == kDOIUnsupported || index == kDOINotMounted) return;
    // A drive that left the list before its turn: announced, unchanged. (The drive list itself
    // is the main thread's; the manager's entries follow it, so the entry tells.)
    gone = entry->bsdName.empty() || entry->removed;
    if (gone) goneInfo = InfoOf(*entry);
  }
  if (gone) {
    Post(goneInfo);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mLock);
    PlixServerComm* link = mLink ? mLink : GlobalServerComm();
    calculator = std::shared_ptr<DOICalculatorClass>(
        new (std::nothrow) DOICalculatorClass(entry->bsdName.c_str(), ServerDiskDevice(link, entry->bsdName.c_str(), nullptr)));
    if (!calculator) {
      entry->index = kDOIError;
      entry->errorCode = kMemFullErr;
    }
    // From here a cancel can reach the calculation. It is stored under the same lock the
    // cancelling methods take.
    entry->running = calculator;
  }
  uint32_t outOfOrder = 0, total = 0, all = 0;
  const StatusCode status = calculator ? calculator->Compute(&outOfOrder, &total, &all) : kMemFullErr;
  DOIEntryInfo info;
  {
    std::lock_guard<std::mutex> hold(mLock);
    entry->running = nullptr;
    if (calculator) {
      if (status == kDOINoLeafErr) {
        // Without leaf records nothing can be out of order, so the volume gets the best index.
        entry->index = 10;
      } else if (status == kNoErr) {
        entry->index = total == 0 ? 10 : IndexFromCounts(outOfOrder, total, all);
      } else if (status == kUserCanceledErr) {
        // Back to waiting and not an error, so a later Resume or compute call can queue it again.
        entry->index = kDOIWaiting;
      } else {
        entry->index = kDOIError;
        entry->errorCode = status;
      }
    }
    info = InfoOf(*entry);
  }
  Post(info);
}
