// The copy task: preflight, the folder and file copies, the reports and the progress record.
#include "FileCopyTask.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "CopyTexts.h"
#include "FileProbes.h"
#include "FileUtils.h"
#include "InvokingUser.h"
#include "ItemProbes.h"
#include "WorkingFolder.h"
#include "core/Log.h"
#include "host/AttributeBlocks.h"
#include "host/CopyEngine.h"

namespace {

// Copies a list of files and folders into one target folder in two passes that start() runs:
// preflight() adds up bytes, blocks and readable items, then copyFiles() clears what is to be
// replaced and copies item by item. Both passes walk folders through DirectoryIterator with the
// task as delegate, and the walk's ID tells directoryIterator() which pass it serves. The copy
// walks one level at a time: copyFolder() starts a walk whose delegate call leads to copyFolder()
// again for a subfolder, with mCurrentDepth counting the nesting. mFeedback carries byte counts,
// error counts and the cancel flag between the copy, the engine's progress procedure and the
// feedback timer.
constexpr int32_t kPreflightWalk = 0;
constexpr int32_t kFolderCopy = 1;
constexpr int kShortCopy = -39;  // the file came out shorter than its source
constexpr uint16_t kFinderHasBeenInited = 0x0100;
// The answer of the privilege alert that ends the task; with any other answer the readable items
// are copied.
constexpr int kPrivilegeStop = 1001;
constexpr int kNotPermitted = 1;  // EPERM: the protected attributes could not be set

void SetError(int* error, int value) {
  if (error) *error = value;
}

// Rounds up to whole blocks: with 4096-byte blocks, 4096 bytes take 1 and 4097 take 2. A zero or
// negative length, or a block size of 0, gives 0.
uint64_t BlocksFor(int64_t length, uint32_t blockSize) {
  if (length <= 0 || blockSize == 0) return 0;
  return (static_cast<uint64_t>(length) + blockSize - 1) / blockSize;
}

// Enters the folder under the working-folder lock, calls with the bare name, comes back to the
// working folder it found and releases the lock. The call's status or the entering's.
template <class Call>
int InFolder(const FilePath& folder, const std::string& name, Call call) {
  // The working folder belongs to the whole process, so the way back is taken before the lock is
  // released; otherwise it could move the folder under the next holder of the lock.
  Descriptor saved;
  int status = KeepWorkingFolder(&saved);
  if (status != 0) return status;
  int error = 0;
  if (!FilePath::changeWorkingDirectory(folder, true, &error)) return error ? error : ENOTDIR;
  status = call(name.c_str());
  ReturnToFolder(saved);
  FilePath::unlockWorkingDirectory();
  return status;
}

template <class Call>
int InParent(const FilePath& item, Call call) {
  return InFolder(item.parent(), item.lastPathComponent(), call);
}

// The folder as a descriptor, entered along the trail: names inside it are reached from the
// descriptor, however long the folder's own path.
int FolderDescriptor(const FilePath& folder, Descriptor* descriptor) {
  // Once inside, the current working folder is the wanted folder itself, so saving it yields its
  // descriptor.
  return InFolder(folder, ".", [&](const char*) { return KeepWorkingFolder(descriptor); });
}

// The copy engine on a name in the source folder and a name in an open destination folder,
// neither reached by its path.
// sourceOpen: the source folder when the caller holds it open (else it is opened here).
int CopyIntoFolder(const FilePath& sourceFolder, const Descriptor* sourceOpen, const std::string& sourceName,
                   int destinationFolder, const std::string& destinationName, uint32_t flags,
                   CopyfileProgressProc proc, void* context, int* error, CopyfileLosses* losses = nullptr) {
  // Declared outside the block below because sourceOpen may point to it until the copy has ended.
  Descriptor from;
  if (!sourceOpen || !sourceOpen->IsOpen()) {
    const int status = FolderDescriptor(sourceFolder, &from);
    if (status != 0) {
      if (error) *error = status;
      return -1;
    }
    sourceOpen = &from;
  }
  return copyfileat(sourceOpen->Get(), sourceName.c_str(), destinationFolder, destinationName.c_str(), flags, proc,
                    context, error, losses);
}

int CopyBetweenFolders(const FilePath& sourceFolder, const std::string& sourceName, const FilePath& destinationFolder,
                       const std::string& destinationName, uint32_t flags, int* error) {
  // No progress procedure is passed on, so these copies add nothing to the byte counter and do not
  // look at the cancel flag; copyFolder() uses this for access control lists.
  Descriptor to;
  const int status = FolderDescriptor(destinationFolder, &to);
  if (status != 0) {
    if (error) *error = status;
    return -1;
  }
  return CopyIntoFolder(sourceFolder, nullptr, sourceName, to.Get(), destinationName, flags, nullptr, nullptr, error);
}

std::string FullPath(const FilePath& path) { return path.string().value_or(""); }

// The copy engine's progress procedure: adds the bytes, stops the copy once the user has.
int16_t CopyProgress(uint64_t bytes, void* context) {
  auto* feedback = static_cast<CopyFeedbackParams*>(context);
  // The engine reports the bytes since its last call, not a running total, so they are added.
  // copyFile() compares the sum with the counter's value from before the file.
  feedback->numBytesCopied.fetch_add(bytes);
  return feedback->userCanceled.load() ? kCopyfileStopAnswer : 0;
}

void ClearFinderFlag(uint8_t finderInfo[32], uint16_t flag) {
  uint16_t flags = 0;
  // The flags are the two bytes at offset 8, copied out and back because the byte array need not
  // be aligned. Clearing 0x0100 from 0x2100 leaves 0x2000; the other bytes stay.
  memcpy(&flags, finderInfo + 8, sizeof flags);
  flags = static_cast<uint16_t>(flags & ~flag);
  memcpy(finderInfo + 8, &flags, sizeof flags);
}

// The attribute block as the walk's record of the item has it (the Finder information in host
// order, in the record's own layout, as the block keeps it). Only a record read with the
// right to read the item: without it the Finder information was left out of the record, and
// the block is read (and refused) as it would be otherwise.
template <class Record>
bool BlockFromRecord(const Record* record, CommonAttributeBlock* block) {
  if (!record || !(record->userAccess & 4)) return false;
  // Filled completely before it is stored, so a refused record leaves the caller's block
  // untouched.
  CommonAttributeBlock b;
  b.length = kCommonAttributeBlockSize;
  b.textEncoding = record->textEncoding;
  b.creationTime = record->creationTime;
  b.modificationTime = record->modificationTime;
  b.changeTime = record->changeTime;
  b.accessTime = record->accessTime;
  memcpy(b.finderInfo, record->finderInfo, sizeof b.finderInfo);
  b.owner = record->owner;
  b.group = record->group;
  b.accessMode = record->accessMask;
  b.flags = record->flags;
  *block = b;
  return true;
}

// Data and resource fork together: 1000 and 200 bytes give 1200. A negative length counts as 0,
// and so does an item whose sizes cannot be read.
int64_t ForkBytes(const FilePath& item) {
  FileSizeAttrs sizes;
  if (InParent(item, [&](const char* name) { return getFileSizes(name, &sizes); }) != 0) return 0;
  return std::max<int64_t>(sizes.dataLength, 0) + std::max<int64_t>(sizes.resourceLength, 0);
}

}  // namespace

FileCopyTask::FileCopyTask(std::vector<FilePath> sourceFiles, FilePath target, FileCopyTaskHost* host)
    : mSourceFiles(std::move(sourceFiles)), mTarget(std::move(target)), mHost(host) {
  // The log lies at the top of the target's volume. If the volume is unknown the path stays empty,
  // which the logging methods take as having no log file.
  auto volume = mTarget.volume();
  if (volume) {
    mLogFilePath = *volume;
    mLogFilePath.addPathComponent(kCopyLogFileName);
  }
}

FileCopyTask::~FileCopyTask() {
  // Without a file begun there is no last name to report.
  if (!mFileBegun) return;
  const bool attempted = mFeedback.userCanceled.load() || mFeedback.fatalErrorCode.load() != 0;
  WriteLogMessage("Last file %scopied: %s/%s", attempted ? "attempted to be " : "",
                  EscapeLogText(mFeedback.lastDestDirectory().c_str()).c_str(),
                  EscapeLogText(mFeedback.lastFileCopiedName().c_str()).c_str());
}

// Decides whether the copy goes on after a failure. Callers pass the failed item's code: ENOSPC on
// one file is fatal, while EIO or EACCES lets the next item be tried.
bool FileCopyTask::IsFatalCopyError(int64_t code) {
  switch (code) {
    case -108:
    case -46:
    case -34:
    case ENOMEM:
    case ENFILE:
    case ENOSPC:
    case EROFS:
      return true;
    default:
      return false;
  }
}

void FileCopyTask::start() {
  mHost->showCopyWindow();
  mHost->initWindowForPreflight();
  PreflightRecord record;
  // Kept apart from the answer of preflight(), which is also true when the copy window was stopped
  // without an error; nothing is copied then.
  bool stopped = false;
  int32_t error = 0;
  if (!preflight(&record, &stopped, &error)) {
    if (error == kPreviewErrorNoPrivileges) {
      mHost->displayAlert(CopyTexts::kNoPrivileges, 0);
    } else if (error == kPreviewErrorNotEnoughSpace) {
      auto name = mTarget.volumeName();
      const std::string quoted = name ? "\"" + *name + "\"" : std::string();
      char text[1024];
      snprintf(text, sizeof text, CopyTexts::kNotEnoughSpace, quoted.c_str());
      mHost->displayAlert(text, 0);
    } else if (error != kPreviewErrorUserStopped) {
      // A stop by the user is left out: it ends the task without an alert or a log line.
      WriteLogMessage("copy preflight error: %d", error);
    }
  } else if (!stopped) {
    mHost->initCopyProgress(record.totalBytes);
    mHost->startCopyFeedbackTimer();
    copyFiles();
  }
  mHost->stopCopyFeedbackTimer();
  mHost->closeCopyWindow();
}

// The record must not be null, as it is used at once; the other two pointers may be. True means no
// error, so the caller must also look at stopProcessing.
bool FileCopyTask::preflight(PreflightRecord* record, bool* stopProcessing, int32_t* error) {
  PreflightRecord& r = *record;
  SetError(error, 0);
  if (stopProcessing) *stopProcessing = false;
  bool stopped = false;
  Descriptor saved;
  // The status is not looked at here; the way back at the end is taken only if the descriptor was
  // opened.
  KeepWorkingFolder(&saved);
  int status = 0;
  uint32_t blockSize = 0;
  uint64_t freeBlocks = 0;
  if (!FileUtils::volumeBlockInfo(FullPath(mTarget), &blockSize, nullptr, &freeBlocks, &status)) {
    // EINVAL stands in for a failure without a code, so that the loop below does not start with
    // unknown free space.
    r.error = status ? status : EINVAL;
  } else {
    r.blockSize = blockSize;
    r.freeBlocks = freeBlocks;
    r.error = 0;
  }
  for (const FilePath& item : mSourceFiles) {
    if (r.error != 0) break;
    if (item.flags & kFilePathSkip) continue;
    int e = 0;
    const bool isDir = FilePath::isDirectory(item, &e);
    if (e != 0) {
      r.error = e;
      break;
    }
    if ((item.flags & kFilePathExists) && (item.flags & kFilePathReplace)) {
      // The item it replaces goes first: its blocks count as free.
      const FilePath replaced = FilePath::WithParent(mTarget, item.lastPathComponent());
      uint64_t blocks = 0;
      if (replaced.blockCount(&blocks, nullptr, nullptr)) r.freeBlocks += blocks;
    }
    if (isDir) {
      // The walk reports only what lies inside the folder, so the folder itself is counted here.
      if (FilePath::hasReadPermission(item, false, nullptr))
        r.itemsCounted += 1;
      else
        r.unreadableItems += 1;
      int walkError = 0;
      // The record travels as userInfo and comes back in preflightItem(). A walk stopped by its
      // delegate still answers true, so an error that preflightItem() stored there is not
      // overwritten.
      if (!DirectoryIterator::iterateDirectory(item, 0, true, true, true, this, &r, kPreflightWalk, &walkError))
        r.error = walkError;
    } else {
      FullFileAttrs attrs;
      e = InParent(item, [&](const char* name) { return getFullFileAttrs(name, &attrs); });
      if (e != 0) {
        r.error = e;
        break;
      }
      if (FilePath::hasReadPermission(item, false, nullptr)) {
        r.totalBytes += static_cast<uint64_t>(std::max<int64_t>(attrs.dataLength, 0)) +
                        static_cast<uint64_t>(std::max<int64_t>(attrs.resourceLength, 0));
        // The forks are rounded up separately because each fills its own blocks: 5000 and 100
        // bytes at 4096 need 2 + 1 = 3 blocks, while 5100 bytes in one piece would need 2.
        r.blocksNeeded += BlocksFor(attrs.dataLength, r.blockSize) + BlocksFor(attrs.resourceLength, r.blockSize);
        r.itemsCounted += 1;
        if (r.blocksNeeded > r.freeBlocks) r.error = kPreviewErrorNotEnoughSpace;
      } else {
        r.unreadableItems += 1;
      }
      mHost->incrementPreflightCount(item.lastPathComponent());
    }
    if (mHost->copyWindowStopped()) {
      stopped = true;
      break;
    }
  }
  if (r.error == 0 && !stopped && r.unreadableItems != 0) {
    // With nothing readable there is nothing to offer, so the task fails without asking. Otherwise
    // the user chooses between leaving out the unreadable items and stopping, and stopping counts
    // as an error so that start() copies nothing.
    if (r.itemsCounted == 0) {
      r.error = kPreviewErrorNoPrivileges;
    } else if (mHost->showPrivilegeAlert() == kPrivilegeStop) {
      stopped = true;
      r.error = kPreviewErrorUserStopped;
    }
  }
  if (saved.IsOpen()) ReturnToFolder(saved);
  if (stopProcessing) *stopProcessing = stopped;
  SetError(error, r.error);
  return r.error == 0;
}

bool FileCopyTask::preflightItem(const FullFSItemAttrs& attrs, bool isDir, const char* name, PreflightRecord* record) {
  PreflightRecord& r = *record;
  // The walk's record tells what this process may do with the item (the links not followed).
  const uint32_t access = isDir ? attrs.directory.userAccess : attrs.file.userAccess;
  // 4 is the read bit. An unreadable item adds no bytes or blocks, since its contents will not be
  // copied.
  if (access & 4) {
    mHost->incrementPreflightCount(name);
    r.itemsCounted += 1;
    if (!isDir) {
      r.totalBytes += static_cast<uint64_t>(std::max<int64_t>(attrs.file.dataLength, 0)) +
                      static_cast<uint64_t>(std::max<int64_t>(attrs.file.resourceLength, 0));
      r.blocksNeeded += BlocksFor(attrs.file.dataLength, r.blockSize) + BlocksFor(attrs.file.resourceLength, r.blockSize);
    }
  } else {
    r.unreadableItems += 1;
  }
  // The stop is looked at before the space, so a stopped walk leaves no space error behind for
  // this item.
  if (mHost->copyWindowStopped()) return true;
  if (r.blocksNeeded > r.freeBlocks) {
    r.error = kPreviewErrorNotEnoughSpace;
    return true;
  }
  return false;
}

bool FileCopyTask::directoryIterator(const FilePath& folder, uint64_t, const FullFSItemAttrs& attrs, bool isDir,
                                     const char* name, void* userInfo, int32_t userInfoID) {
  if (userInfoID == kPreflightWalk) return preflightItem(attrs, isDir, name, static_cast<PreflightRecord*>(userInfo));
  // A walk with an unknown ID is stopped at its first item.
  if (userInfoID != kFolderCopy) return true;
  if (mCurrentDepth > mRecursionLimit || mFeedback.userCanceled.load()) {
    mFeedback.done = true;
    return true;
  }
  const FilePath item = FilePath::WithParent(folder, name);
  // A copy: the folder copy below moves the current destination while it works.
  const FilePath into = mCurrentDest;
  int error = 0;
  // The record stays valid during copyFolder() although the walk reuses it for each item, because
  // the nested walk has a state of its own.
  const bool copied =
      isDir ? copyFolder(item, into, &error, &attrs.directory) : copyFile(item, into, name, &error, &attrs.file);
  // Other failures have been counted and reported by now, and the walk goes on. A fatal one is
  // kept in fatalErrorCode, because a walk stopped by its delegate counts as successful;
  // copyItem() picks it up from there.
  if (!copied && IsFatalCopyError(error)) {
    mFeedback.done = true;
    mFeedback.fatalErrorCode = error;
    return true;
  }
  return false;
}

bool FileCopyTask::copyFiles() {
  mFeedback.userCanceled = false;
  mFeedback.done = false;
  mFeedback.skipNoReadPrivFiles = true;
  mFeedback.numFilesCopied = 0;
  mFeedback.numBytesCopied = 0;
  mFeedback.numErrors = 0;
  mFeedback.numNonFatalPermissionErrors = 0;
  mFeedback.fatalErrorCode = 0;
  // Read once for the whole run; copyItem() derives the permission override from it for each item.
  mFeedback.modifierKeys = mHost->currentModifierFlags();
  Descriptor saved;
  if (KeepWorkingFolder(&saved) != 0) return true;
  bool fatal = false;
  size_t counted = 0;
  for (const FilePath& item : mSourceFiles) {
    if (item.flags & kFilePathSkip) continue;
    int status = 0;
    if (!FilePath::changeWorkingDirectory(item.parent(), true, &status)) continue;
    if (item.flags & (kFilePathExists | kFilePathReplace)) {
      char name[1024] = {};
      bool isFolder = false;
      status = getItemNameAndType(item.lastPathComponent().c_str(), name, sizeof name, &isFolder, nullptr, false);
      FilePath::unlockWorkingDirectory();
      const FilePath existing = FilePath::WithParent(mTarget, status == 0 && name[0] ? std::string(name)
                                                                                     : item.lastPathComponent());
      // The user chose "Replace": the old item goes before the copy.
      bool removed = status == 0;
      if (removed && isFolder) {
        removed = DirectoryIterator::deleteDirectory(existing, false, &status);
      } else if (removed) {
        removed = FilePath::unlockItem(existing, &status);
        if (removed) status = InParent(existing, [](const char* n) { return RemoveFileNamed(n); });
        removed = status == 0;
      }
      if (!removed) {
        mHost->stopCopyFeedbackTimer();
        // Both refusals count as missing privileges, any other status as a failed deletion. Either
        // way the run ends here, before this item is copied over what is still there.
        const int32_t appCode =
            status == EPERM || status == EACCES ? kPreviewErrorNoPrivileges : kPreviewErrorDeletionFailed;
        mHost->displayAlert(appCode == kPreviewErrorNoPrivileges ? CopyTexts::kNoPrivileges
                                                                 : CopyTexts::kDeletionFailed,
                            status);
        ReturnToFolder(saved);
        return false;
      }
    }
    FilePath::unlockWorkingDirectory();
    copyItem(item, mTarget);
    counted += 1;
    // With three items and none skipped, the host is told after the first and the second but not
    // after the last.
    if (counted < mSourceFiles.size()) mHost->copyCompletedItem(item);
    // copyItem() leaves the item's code in mLastItemResult, which it resets at its start, so an
    // earlier item's code is not seen here.
    if (IsFatalCopyError(mLastItemResult)) {
      fatal = true;
      break;
    }
  }
  ReturnToFolder(saved);
  return !fatal;
}

// Copies one item of the list. The depth, the drop-folder state, the override and the last result
// are set anew, so nothing carries over from the item before; the counters in mFeedback do carry
// over.
bool FileCopyTask::copyItem(const FilePath& item, const FilePath& target) {
  mRecursionLimit = kCopyRecursionLimit;
  mCurrentDepth = 0;
  mCopyingToDropFolder = false;
  mCopyingToLocalVolume = false;
  mOverridingPermissions = IsEffectiveRoot() && (mFeedback.modifierKeys.load() & kPermissionOverrideModifiers) != 0;
  mLastItemResult = 0;
  Descriptor saved;
  if (KeepWorkingFolder(&saved) != 0) return true;
  // The source's and destination's folders are entered along kept trails as the copy goes down.
  FilePath::FolderTrail trail;
  bool answer = true;
  int error = 0;
  if (!(item.flags & kFilePathSkip)) {
    ItemIdentity identity;
    uint32_t access = 0;
    if (InParent(item, [&](const char* name) { return ReadItemIdentity(name, false, &identity); }) != 0) {
      answer = false;
    } else if (InParent(target, [&](const char* name) { return getUserAccess(name, &access, false); }) != 0) {
      answer = false;
    } else {
      // Write access (2) without read access (4): an access of 3 makes a drop folder, 7 does not.
      mCopyingToDropFolder = (access & 2) && !(access & 4);
      if (identity.isFolder) {
        // A folder copied into itself would keep meeting its own copy while it is walked, so it is
        // left out; error stays 0.
        if (!isTargetInsideSource(target, item, nullptr)) copyFolder(item, target, &error);
      } else {
        copyFile(item, target, item.lastPathComponent(), &error);
      }
    }
  }
  if (answer) {
    // The item's own error comes first. fatalErrorCode covers a failure deeper in a folder, whose
    // walk was stopped but answered true.
    mLastItemResult = error != 0 ? error : static_cast<int>(mFeedback.fatalErrorCode.load());
    const uint64_t nonFatal = mFeedback.numNonFatalPermissionErrors.load();
    if (nonFatal != 0) reportWarning(1, nonFatal);
    answer = mLastItemResult == 0;
  }
  ReturnToFolder(saved);
  return answer;
}

// Reads the source's attributes, makes the folder, fills it through a one-level walk, then copies
// the access control list and writes the attributes. The attributes come last because adding items
// changes the folder's modification time and a read-only mode could keep them out. record is null
// for an item of the list and the walk's record otherwise.
bool FileCopyTask::copyFolder(const FilePath& source, const FilePath& toDirectory, int* error,
                              const FullDirectoryAttrs* record) {
  const std::string name = source.lastPathComponent();
  const FilePath destination = FilePath::WithParent(toDirectory, name);
  mCurrentDepth += 1;
  int result = 0;
  bool created = false;
  bool blockRead = false;
  CommonAttributeBlock block;
  const bool root = IsEffectiveRoot();
  uint32_t invokingUser = 0, invokingGroup = 0;
  ReadInvokingUser(&invokingUser, &invokingGroup);
  if (mCurrentDepth > mRecursionLimit) {
    // Nothing has been created at this point, so the folder is reported as not copied and its
    // contents are left out.
    result = EDEADLK;
  } else {
    if (!BlockFromRecord(record, &block))
      result = InParent(source, [&](const char* n) { return GetCommonAttributeBlock(n, &block, false); });
    if (result == 0) {
      blockRead = true;
      // Only the folder the user chose loses this flag; the folders inside keep theirs.
      if (mCurrentDepth == 1) ClearFinderFlag(block.finderInfo, kFinderHasBeenInited);
      // Made private first: no one else can reach the folder before its own mode is set.
      result = InFolder(toDirectory, name, [&](const char* n) {
        int made = MakeFolderNamed(n, 0700);
        ItemIdentity identity;
        // Stays false if a folder of that name already existed or the new one cannot be examined.
        // Only a created folder gets the source's attributes at the end.
        created = made == 0 && ReadItemIdentity(n, false, &identity) == 0;
        if (created) {
          SetModeNamed(n, 0700);
          SetOwnerNamed(n, invokingUser, invokingGroup);  // refused for a user other than root: kept
        }
        return made;
      });
    }
  }
  if (result == 0) {
    // The new folder stays open while the walk fills it: its items are written through it.
    Descriptor destinationFolder, sourceFolder;
    // The two statuses are not needed: with a descriptor that did not open, copyFile() and
    // CopyIntoFolder() open the folder themselves.
    InFolder(toDirectory, name, [&](const char* n) { return OpenFolder(-1, n, &destinationFolder); });
    InParent(source, [&](const char* n) { return OpenFolder(-1, n, &sourceFolder); });
    // The members now hold this level's folders and the locals those of the level above. The swaps
    // after the walk put the outer ones back, so the outer walk goes on writing into its own
    // folder.
    std::swap(mCurrentDestFolder, destinationFolder);
    std::swap(mCurrentSourceFolder, sourceFolder);
    mCurrentDest = destination;
    int walkError = 0;
    // One level only, because subfolders are handled by copyFolder() calling itself through the
    // delegate. A deeper walk would report their items while mCurrentDest still named this folder.
    if (!DirectoryIterator::iterateDirectory(source, 1, true, true, true, this, nullptr, kFolderCopy, &walkError))
      result = walkError;
    mCurrentDest = toDirectory;
    std::swap(mCurrentDestFolder, destinationFolder);
    std::swap(mCurrentSourceFolder, sourceFolder);
  }
  if (result == 0 && root && !mOverridingPermissions) {
    int aclError = 0;
    // Root copies the list unless permissions are overridden, the same choice copyFile() makes
    // with its flags. A refusal becomes kNotPermitted and counts as a warning, not as a failed
    // folder.
    if (CopyBetweenFolders(source.parent(), name, toDirectory, name, kCopyfileACL, &aclError) != 0)
      result = aclError == EACCES ? kNotPermitted : aclError;
  }
  if (created && blockRead) {
    // Only root can give an item to someone else, so any other user keeps the copy under their own
    // IDs.
    if (!root) {
      block.owner = EffectiveUserID();
      block.group = EffectiveGroupID();
    }
    const int written = InFolder(toDirectory, name, [&](const char* n) {
      int status = SetCommonAttributeBlock(n, &block, false);
      // The folder keeps the source's permission bits at least, never a set-ID bit it
      // could not be given properly.
      if (status != 0) SetModeNamed(n, block.accessMode & 01777);
      return status;
    });
    // A folder counts once: if result is already kNotPermitted, the addition further down covers
    // it.
    if (written == kNotPermitted) {
      if (result != kNotPermitted) mFeedback.numNonFatalPermissionErrors += 1;
    } else if (written != 0 && result == 0) {
      result = written;
    }
    if (mOverridingPermissions) overridePermissions(destination, nullptr);
  }
  // No return lies between the increment and this line, so the depth is right again for the next
  // folder on success and on failure.
  mCurrentDepth -= 1;
  // Missing permission on a created folder is a warning and the copy succeeds. If the folder could
  // not even be made, the same code falls through and is reported as an error.
  if (result == kNotPermitted && created) {
    mFeedback.numNonFatalPermissionErrors += 1;
    return true;
  }
  if (result != 0) {
    mFeedback.numErrors += 1;
    reportError(result, source, created);
    SetError(error, result);
    return false;
  }
  return true;
}

bool FileCopyTask::copyFile(const FilePath& source, const FilePath& toDirectory, const std::string& name,
                            int* error, const FullFileAttrs* record) {
  // A missing name or path is nothing to copy: true, with the error variable left as it was.
  if (name.empty() || source.pathComponents().empty() || toDirectory.pathComponents().empty()) return true;
  CommonAttributeBlock block;
  const int blockStatus =
      BlockFromRecord(record, &block)
          ? 0
          : InParent(source, [&](const char* n) { return GetCommonAttributeBlock(n, &block, true); });
  const bool blockRead = blockStatus == 0;
  // The file is still copied, only without its attributes, since blockRead is false.
  if (blockStatus == kNotPermitted) mFeedback.numNonFatalPermissionErrors += 1;

  // The counter runs on across files, so this file's share is the difference from this value.
  const uint64_t before = mFeedback.numBytesCopied.load();
  // Set before the copy begins, so that the destructor can name the file even if the copy is
  // broken off.
  mFeedback.setLastFile(FullPath(toDirectory), source.lastPathComponent());
  mFileBegun = true;
  const FilePath destination = FilePath::WithParent(toDirectory, name);
  const bool root = IsEffectiveRoot();
  const uint32_t flags = root && !mOverridingPermissions ? kCopyfileAllNoFollow : kCopyfileAllButACLNoFollow;
  int result = 0;
  int copyError = 0;
  CopyfileLosses losses;
  // The walk's items go into the folder it holds open; any other file's folder is opened here.
  Descriptor openedFolder;
  // A record means the call comes from the walk, whose open destination folder is toDirectory. A
  // file of the list has no record, and its folder is opened here.
  const int folderStatus = record && mCurrentDestFolder.IsOpen() ? 0 : FolderDescriptor(toDirectory, &openedFolder);
  const int into = openedFolder.IsOpen() ? openedFolder.Get() : mCurrentDestFolder.Get();
  // Reaches the copy through the open folder, so the checks below do not depend on the length of
  // the folder's path.
  const std::string copyPath = folderStatus == 0 ? ItemInFolderPath(into, name) : std::string();
  if (folderStatus != 0) {
    copyError = folderStatus;
    result = copyError == EACCES ? kNotPermitted : copyError;
  } else if (CopyIntoFolder(source.parent(), record ? &mCurrentSourceFolder : nullptr, source.lastPathComponent(), into,
                            name, flags, CopyProgress, &mFeedback, &copyError, &losses) != 0) {
    result = copyError == EACCES ? kNotPermitted : copyError;
  }
  // Attributes the destination would not take: the file is there, its attributes are not all.
  if (result == 0 && !losses.attributes.empty()) mFeedback.numNonFatalPermissionErrors += 1;

  std::optional<uint64_t> sourceBytes;
  // The walk has read the lengths already; without a record they are read only when needed.
  if (record)
    sourceBytes = static_cast<uint64_t>(std::max<int64_t>(record->dataLength, 0)) +
                  static_cast<uint64_t>(std::max<int64_t>(record->resourceLength, 0));
  ItemIdentity identity;
  // Whether the copy exists is asked of the folder, not taken from the engine's result: a copy
  // that failed halfway may have left a file, and that is reported differently from none.
  const int there = folderStatus != 0 ? folderStatus : ReadItemIdentity(copyPath.c_str(), false, &identity);
  if (there != 0) {
    reportError(result != 0 ? result : there, source, false);
    mFeedback.numErrors += 1;
    if (result == 0) result = there;
  } else {
    bool reported = false;
    if (!sourceBytes) sourceBytes = static_cast<uint64_t>(ForkBytes(source));
    // A source of 1200 bytes for which the counter rose by only 1000 came out short. The engine's
    // own error is reported if there is one, otherwise kShortCopy.
    if (mFeedback.numBytesCopied.load() - before < sourceBytes) {
      reportError(result != 0 ? result : kShortCopy, source, true);
      mFeedback.numErrors += 1;
      reported = true;
      if (result == 0) result = kShortCopy;
    }
    if (blockRead) {
      bool locked = false, volumeLocked = false;
      uint32_t lockFlags = 0;
      int lockError = 0;
      // A copy without a lock flag needs no look at its volume's lock.
      uint32_t itemFlags = 0;
      const bool unlocked = getFileFlags(copyPath.c_str(), &itemFlags) == 0 && !(itemFlags & kLockFlags);
      const bool checked =
          unlocked || FilePath::checkLock(destination, &locked, &volumeLocked, &lockFlags, &lockError);
      if (!checked) locked = volumeLocked = false;
      bool unlockedIt = false;
      // A locked copy would refuse its attributes, so the lock is taken off for the write. A lock
      // of the whole volume cannot be lifted on the item and is left alone.
      if (locked && !volumeLocked) unlockedIt = FilePath::unlockItem(destination, &lockError);
      if (!root) {
        block.owner = EffectiveUserID();
        block.group = EffectiveGroupID();
      }
      const int written = SetCommonAttributeBlock(copyPath.c_str(), &block, true);
      if (written == kNotPermitted && result != kNotPermitted) mFeedback.numNonFatalPermissionErrors += 1;
      if (locked && !volumeLocked && checked && unlockedIt) {
        bool lockedAgain = false, volumeLockedAgain = false;
        uint32_t ignored = 0;
        // The attributes just written may have brought a lock of their own; the old flags are put
        // back only if the copy is unlocked now.
        if (FilePath::checkLock(destination, &lockedAgain, &volumeLockedAgain, &ignored, nullptr) && !lockedAgain &&
            !volumeLockedAgain)
          FilePath::lockItem(destination, lockFlags, nullptr);
      }
    }
    // After the attributes, whose owner and mode would otherwise replace the override.
    if (mOverridingPermissions) overridePermissions(destination, nullptr);
    // Codes from 2 up are real errors, reported unless the short copy was. kShortCopy is negative
    // and was reported where it was set. kNotPermitted with the file in place becomes a warning
    // and the copy counts as successful.
    if (result >= 2 && !reported) {
      reportError(result, source, true);
      mFeedback.numErrors += 1;
    } else if (result == kNotPermitted) {
      mFeedback.numNonFatalPermissionErrors += 1;
      result = 0;
    }
  }
  // Counts files dealt with, failed ones included.
  mFeedback.numFilesCopied += 1;
  // The counter covers the whole file, whatever the engine reported (the source is not read
  // twice for its lengths: they were read above when the copy is there).
  const uint64_t whole = sourceBytes ? *sourceBytes : static_cast<uint64_t>(ForkBytes(source));
  // With 5000 before the file and 1200 bytes in it, a counter at 6000 is raised to 6200. This
  // keeps the progress in step with the total from preflight(), which counted the file in full.
  if (mFeedback.numBytesCopied.load() - before < whole) mFeedback.numBytesCopied = before + whole;
  SetError(error, result);
  return result == 0;
}

// Climbs from the target to the root and compares device and inode, so another spelling of the
// path is recognised too. With source /a/b and target /a/b/c, the second step matches. The target
// itself is compared first, so a folder copied into itself is found as well.
bool FileCopyTask::isTargetInsideSource(const FilePath& target, const FilePath& source, int* error) {
  ItemIdentity sourceIdentity;
  int status = InParent(source, [&](const char* n) { return ReadItemIdentity(n, true, &sourceIdentity); });
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  FilePath folder = target;
  folder.removeTrailingPathSeparator();
  // One step per component of the target's path: the walk ends on any path.
  for (size_t steps = folder.pathComponents().size(); steps > 0; --steps) {
    ItemIdentity identity;
    status = InParent(folder, [&](const char* n) { return ReadItemIdentity(n, true, &identity); });
    if (status != 0) {
      SetError(error, status);
      return false;
    }
    if (identity.device == sourceIdentity.device && identity.inode == sourceIdentity.inode) return true;
    // Above a folder on another device the climb ends, as it does at the last component.
    if (identity.device != sourceIdentity.device || folder.pathComponents().size() <= 1) return false;
    folder.removeLastPathComponent();
  }
  return false;
}

bool FileCopyTask::overridePermissions(const FilePath& item, int* error) {
  uint32_t user = 0, group = 0;
  ReadInvokingUser(&user, &group);
  const int status = InParent(item, [&](const char* n) {
    SetOwnerNamed(n, user, group);
    ItemIdentity identity;
    // Read after the change of owner, so the new mode builds on what that left. Bits are only
    // added: 0640 becomes 0775.
    if (ReadItemIdentity(n, false, &identity) == 0) SetModeNamed(n, (identity.mode & 07777) | 0775);
    return 0;
  });
  SetError(error, status);
  return status == 0;
}

// What is left at the destination decides the text before the code does: EACCES gives "no
// permission" without a copy, but "copied with error" with one.
void FileCopyTask::reportError(int code, const FilePath& item, bool exists) {
  const char* text = nullptr;
  if (exists)
    text = CopyTexts::kCopiedWithError;
  else if (code == 1 || code == EACCES)
    text = CopyTexts::kNoPermission;
  else if (code == EIO || code == -36)
    text = CopyTexts::kDiskMalfunction;
  else if (code == ENOMEM || code == -108)
    text = CopyTexts::kNoMemory;
  else
    text = CopyTexts::kNotCopied;
  // A cancel, or a call without a code, goes to the program's log only; the user sees no message
  // and the volume's log file gets no line.
  if (code == 0 || code == kCopyCanceledErrno) {
    WriteLogMessage("** Copy error (%d) %s", code, EscapeLogText(FullPath(item).c_str()).c_str());
    return;
  }
  const LogMessage message = LogMessage::WithType(kLogMessageError, item, std::string(text), code);
  mHost->addLogMessage(message);
  logMessageToFile(message);
}

void FileCopyTask::reportWarning(int kind, uint64_t param) {
  if (kind != 1) return;
  char text[256];
  // The cast gives the format one fixed argument type, whatever type uint64_t is on the platform.
  snprintf(text, sizeof text, CopyTexts::kPermissionWarning, static_cast<unsigned long long>(param));
  const LogMessage message = LogMessage::WithType(kLogMessageWarning, std::nullopt, std::string(text), 0);
  mHost->addLogMessage(message);
  logMessageToFile(message);
}

void FileCopyTask::logMessageToFile(const LogMessage& message) {
  if (mLogFilePath.pathComponents().empty()) return;
  AppendLogFileLine(mLogFilePath, LogFileLine(message));  // a log that cannot be written loses the line
}

void FileCopyTask::logStringToFile(const std::string& text) {
  if (mLogFilePath.pathComponents().empty()) return;
  AppendLogFileLine(mLogFilePath, LogFileStringLine(text));
}

bool FileCopyTask::copyFeedbackTimerAction() {
  // An ordinary end does not set done; start() stops the timer then.
  if (mFeedback.done.load()) return false;
  mHost->updateCopyProgress(&mFeedback);
  return true;
}

void FileCopyTask::fileCopyCanceled() {
  // The engine sees this at its next progress call and the walk at its next item, so the copy does
  // not end at once.
  mFeedback.userCanceled = true;
  mFeedback.done = true;
}
