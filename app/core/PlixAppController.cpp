// The application controller's state, its busy and quitting rules and its environment tests.
#include "app/core/PlixAppController.h"

#include <QCoreApplication>
#include <atomic>
#include <cstring>
#include <vector>

#include "FilePrefix.h"
#include "ProcessSelf.h"
#include "FileSystemFacts.h"
#include "DiskArbitration.h"
#include "common/Environment.h"
#include "common/MainBundle.h"
#include "app/core/AppException.h"
#include "core/Log.h"
#include "drives/DriveList.h"
#include "host/MediaRegistry.h"
#include "host/MountTable.h"

namespace {

// Holds the process-wide pointer to the controller and answers questions from its fields: whether
// work blocks a quit, whether idle work may run, and whether the startup and application disks can
// be written. Construction publishes the object and destruction withdraws it, so the static
// request queries can be asked with no controller present. Disk answers are worked out on first
// use and kept in tri-state fields, and the boot disc test builds on the startup disk test.
// Administrator rights are kept as one authorization object, whose presence lets later requests
// succeed at once.
std::atomic<PlixAppController*> gSharedController{nullptr};

// The boot disc's marker begins with this word.
constexpr char kBootDiscMarkerWord[] = "revision";

// True when the medium with the BSD name says it cannot be written ("Writable" false).
bool MediumIsNotWritable(const char* bsdName) {
  // A medium that is not found, has no such property or holds a non-boolean value counts as
  // writable; only an explicit false gives true.
  RegistryEntryRef entry = FindMediaForBSDName(bsdName);
  if (!entry) return false;
  const RegistryValue* writable = entry->Property("Writable");
  return writable && writable->type == RegistryType::Boolean && !writable->boolean;
}

}  // namespace

PlixAppController::PlixAppController(QObject* parent) : QObject(parent) { gSharedController.store(this); }

PlixAppController::~PlixAppController() {
  PlixAppController* self = this;
  // The pointer is cleared only if it still names this object, so destroying an older controller
  // leaves a newer one registered. A failed exchange overwrites its first argument, hence the
  // local copy of this.
  gSharedController.compare_exchange_strong(self, nullptr);
}

PlixAppController* PlixAppController::SharedAppController() { return gSharedController.load(); }

bool PlixAppController::UserRequestedCancel() {
  PlixAppController* controller = SharedAppController();
  return controller && controller->mCancelRequested;
}

bool PlixAppController::UserRequestedSkip() {
  PlixAppController* controller = SharedAppController();
  return controller && controller->mSkipRequested;
}

QString PlixAppController::AppName() {
  std::string name = MainBundleInfoString("CFBundleName");
  return name.empty() ? QStringLiteral("Brindlewick") : QString::fromStdString(name);
}

std::string PlixAppController::CreateAppBundlePath() { return MainBundlePath(); }

// Server tasks alone do not count while a disk-image rebuild or drive-list build is marked: with
// two tasks and mBuildingDriveList set this is false, but an existing operation object makes it
// true regardless.
bool PlixAppController::IsBusy() const {
  return mRebuilderObject != nullptr || mFileTestingObject != nullptr ||
         (mRSBusyWithTask != 0 && !mIsRebuildingDiskImage && !mBuildingDriveList);
}

// Stricter than IsBusy about server tasks: one task is enough to hold off idle work, even during a
// disk-image rebuild.
bool PlixAppController::IsOKToPerformIdleProcessing() const {
  return mInitializationComplete && !InProcessOfQuitting() && !mDeadOrDying && mRSBusyWithTask == 0 &&
         !mBuildingDriveList;
}

void PlixAppController::QuitRunning() {
  // Cleared before asking, so InProcessOfQuitting is already true during the check; a refusal sets
  // it back.
  mContinueRunning = false;
  if (ApplicationShouldTerminate()) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->quit();
  }
}

bool PlixAppController::ApplicationShouldTerminate() {
  if (IsBusy()) {
    // A quit asked for during an operation is undone: the application keeps running.
    mContinueRunning = true;
    return false;
  }
  return true;
}

void PlixAppController::SetEnvironmentPathsForTesting(const std::string& rootPath,
                                                      const std::string& bootDiscMarkerPath) {
  mRootPath = rootPath;
  mBootDiscMarkerPath = bootDiscMarkerPath;
  // Forgetting the cached answers makes the next calls test again; otherwise results from the
  // former paths would persist.
  mBootDiskLocked = mAppDiskLocked = mBootedFromZarvexDisc = kTriUnknown;
}

bool PlixAppController::BootDiskIsLocked() {
  if (mBootDiskLocked != kTriUnknown) return mBootDiskLocked == kTriYes;
  bool locked = false;
  FileSystemFacts facts;
  // Failed facts are not an error here: the test falls through to the drive list or the mount
  // table.
  if (GetFileSystemFacts(mRootPath.c_str(), &facts) == 0 && facts.readOnly) {
    locked = true;
  } else if (!GetDriveList().empty()) {
    // The startup volume's record decides.
    for (const auto& record : GetDriveList()) {
      // The first record flagged as startup settles the answer, and either flag is enough to lock
      // it. If no record carries the flag, the disk counts as unlocked.
      if ((record->mFlags & kDriveStartup) == 0) continue;
      locked = (record->mFlags & (kDriveNotWritable | kDriveReadOnlyMount)) != 0;
      break;
    }
  } else {
    // No drive list yet: the medium under the root's mount decides.
    std::vector<MountTableEntry> mounts;
    if (ReadMountTable(&mounts) != 0) RAISE_APP_ERROR(2000, 33333);
    const MountTableEntry* root = nullptr;
    for (const auto& mount : mounts) {
      // There is no break, so the last entry for the path wins. When the table is in mount order,
      // that is the mount lying on top of the others.
      if (mount.target == mRootPath) root = &mount;
    }
    if (!root) RAISE_APP_ERROR(2000, -56);
    char bsdName[kBSDNameSize] = {};
    if (GetBSDNameFromMountSource(root->source.c_str(), bsdName) == 0) locked = MediumIsNotWritable(bsdName);
  }
  // Stored only once a source has given an answer; a raised error leaves the field unknown, so the
  // next call tries again.
  mBootDiskLocked = locked ? kTriYes : kTriNo;
  return locked;
}

bool PlixAppController::AppDiskIsLocked() {
  if (mAppDiskLocked != kTriUnknown) return mAppDiskLocked == kTriYes;
  FileSystemFacts facts;
  std::string bundlePath = CreateAppBundlePath();
  if (!bundlePath.empty() && GetFileSystemFacts(bundlePath.c_str(), &facts) != 0) RAISE_APP_ERROR(2000, -1);
  bool locked = facts.readOnly;
  // A writable mount can still sit on a medium that refuses writing, so the device is asked too.
  // Unlike the startup disk test, a failed name lookup raises, while an empty name leaves the disk
  // unlocked.
  if (!locked && !facts.mountSource.empty()) {
    char bsdName[kBSDNameSize] = {};
    StatusCode status = GetBSDNameFromMountSource(facts.mountSource.c_str(), bsdName);
    if (status != 0) RAISE_APP_ERROR(2000, status);
    if (bsdName[0] != '\0') locked = MediumIsNotWritable(bsdName);
  }
  mAppDiskLocked = locked ? kTriYes : kTriNo;
  return locked;
}

bool PlixAppController::BootedFromDiscOrRHD() { return BootDiskIsLocked() || BootedFromRecoveryHD(); }

int32_t PlixAppController::BootedFromZarvexDisc(bool* flag) {
  if (mBootedFromZarvexDisc == kTriUnknown) {
    mBootedFromZarvexDisc = kTriNo;
    if (BootedFromDiscOrRHD()) {
      // The eight-byte minimum keeps memcmp inside the buffer. A marker starting "revision 7"
      // matches, "revis" is too short, and "Revision" fails because case counts.
      std::vector<uint8_t> bytes;
      // Only the marker's first ten bytes are looked at.
      if (ReadFilePrefix(mBootDiscMarkerPath.c_str(), 10, &bytes) == 0 && bytes.size() >= 8 &&
          std::memcmp(bytes.data(), kBootDiscMarkerWord, 8) == 0) {
        mBootedFromZarvexDisc = kTriYes;
        if (flag) *flag = true;
      }
    }
    return 0;
  }
  if (flag) *flag = mBootedFromZarvexDisc == kTriYes;
  return 0;
}

std::string PlixAppController::AuthLauncherPath() {
  std::string bundle = MainBundlePath();
  // An empty bundle path stays empty; appending to it would name a launcher under the file
  // system's root.
  return bundle.empty() ? std::string() : bundle + "/Contents/Helpers/BrindlewickAuthLauncher";
}

int32_t PlixAppController::GetRootPrivileges(const char* helperPath) {
  if (RunsAsRoot()) return 0;
  // An existing authorization answers for whatever helperPath is given, and the recorded path
  // stays that of the earlier request.
  if (mAuthorization) return 0;
  mAuthRightsValue.clear();
  mAuthFlags = 0;
  int32_t status = AuthorizationCreate(AuthLauncherPath(), &mAuthorization);
  if (status != 0) {
    // The cast through uint32_t keeps the hexadecimal form at eight digits where long is 64 bits:
    // -1 prints as 0xFFFFFFFF. The caller gets 2012, so the original status appears only in the
    // log.
    WriteLogMessage("AuthorizationCreate() returned %ld (0x%08lX) (%ld)\n", static_cast<long>(status),
                    static_cast<unsigned long>(static_cast<uint32_t>(status)), 0L);
    mAuthorization.reset();
    return 2012;
  }
  mAuthRightsValue = helperPath ? helperPath : "";
  mAuthFlags = 3;
  std::string message;
  status = AuthorizationCopyRights(mAuthorization.get(), &message);
  if (status != 0) {
    WriteLogMessage("AuthorizationCopyRights() returned %ld (0x%08lX) (%ld)\n", static_cast<long>(status),
                    static_cast<unsigned long>(static_cast<uint32_t>(status)), 0L);
    if (!message.empty()) WriteLogMessage("pkexec: %s", EscapeLogText(message.c_str()).c_str());
    // Rights are asked again next time.
    mAuthorization.reset();
  }
  return status;
}
