// The Directory Optimization Index manager: one entry per drive of the drive list, the
// calculations run one at a time on a worker thread of its own, smallest volumes first, the
// index from 1 to 10 made of each calculation's counts, and every change of an entry announced
// as "DOIComputedNotification" through the notification centre, delivered on the main thread.
//
// All calls but the worker's are made on the main thread. The entries are guarded by one lock
// (the worker changes them too), and a running calculator is held shared by its entry, so a
// cancel never reaches one that is gone.
#pragma once
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DOICalculator.h"
#include "common/NotificationCenter.h"

class DriveInfoClass;
struct PlixServerComm;

inline const QString kDOIComputedNotification = QStringLiteral("DOIComputedNotification");
inline const QString kDriveListChangedNotification = QStringLiteral("DriveListChangedNotification");
// Keys of the notification's userInfo (a copy of the entry as it was when posted).
inline const QString kDOIBSDNameKey = QStringLiteral("DOIBSDName");
inline const QString kDOIIndexValueKey = QStringLiteral("DOIIndexValue");
inline const QString kDOIErrorCodeKey = QStringLiteral("DOIErrorCode");
inline const QString kDOIManagerNumFilesAndFoldersKey = QStringLiteral("DOIManagerNumFilesAndFoldersKey");

// Index values beside 1 .. 10.
enum : int32_t {
  kDOIWaiting = -1,      // mounted and waiting for a calculation (also: one was cancelled)
  kDOIQueued = -2,       // a calculation is queued or running
  kDOIPaused = -3,       // queued or running when the manager was suspended
  kDOINotMounted = -4,
  kDOIUnsupported = -5,  // file system not supported
  kDOIFileVault = -6,    // a user FileVault image, never measured
  kDOIError = -7,        // see the error code
  kDOIDisabled = -8,     // switched off until the application quits
  kDOINoEntry = -13,     // answer for a name without entry; never stored
};

// A copy of one entry.
struct DOIEntryInfo {
  std::string bsdName;
  int32_t index = kDOINoEntry;
  std::optional<int64_t> errorCode;
  bool running = false;  // a calculation runs for it now
  uint64_t numFilesAndFolders = 0;
};

class DOIManager {
 public:
  // The shared manager, made on first use (main thread); link carries the reads (null: the
  // global link).
  static DOIManager& Shared();
  // Disabling affects entries added afterwards and calculations not yet queued.
  static void SetEnabled(bool enabled);
  static int32_t IndexFromCounts(uint32_t outOfOrder, uint32_t total, uint32_t allRecords);

  explicit DOIManager(PlixServerComm* link = nullptr);
  ~DOIManager();
  DOIManager(const DOIManager&) = delete;
  DOIManager& operator=(const DOIManager&) = delete;

  // Cancels everything queued and running and makes one entry per drive record, sorted.
  void InitDriveList();
  // The new entry's copy (nothing for a null record); appended unsorted and announced.
  std::optional<DOIEntryInfo> AddDriveToList(const DriveInfoClass* drive);
  bool RemoveDriveFromList(const std::string& name);
  void SortList();
  // A FileVault name gives a fresh {name, -6} that is not kept.
  std::optional<DOIEntryInfo> DictionaryForBSDName(const std::string& name) const;
  int32_t IndexForBSDName(const std::string& name) const;
  bool SetIndex(int32_t index, const std::string& name, bool post);
  bool SetErrorCode(int64_t code, const std::string& name);
  void ComputeForBSDName(const std::string& name);
  void ComputeAll();
  void CancelForBSDName(const std::string& name);
  void CancelAllExecutingOperations();
  void Suspend();
  void Resume();
  // Brings the entries in line with the drive list.
  void DriveListChanged();
  // The names of the entries, in their order.
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::string bsdName;
    int32_t index = kDOIWaiting;
    std::optional<int64_t> errorCode;
    uint64_t numFilesAndFolders = 0;
    std::shared_ptr<DOICalculatorClass> running;
    bool removed = false;  // no longer in the manager's list
  };
  using EntryPtr = std::shared_ptr<Entry>;

  EntryPtr FindLocked(const std::string& name) const;
  static DOIEntryInfo InfoOf(const Entry& entry);
  // Posts a copy of the entry on the main thread (at once when called there).
  void Post(const DOIEntryInfo& info);
  void ComputeForEntry(const EntryPtr& entry);
  void CalcIndexForDrive(const EntryPtr& entry);
  void WorkerLoop();

  PlixServerComm* mLink;
  mutable std::mutex mLock;  // the entries, the queue and its flags
  std::condition_variable mWake;
  std::vector<EntryPtr> mEntries;
  std::deque<EntryPtr> mQueue;
  bool mSuspended = false;
  bool mStopping = false;
  NotificationCenter::Token mObserver = 0;
  std::thread mWorker;
};
