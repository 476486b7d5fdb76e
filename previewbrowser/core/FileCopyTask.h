// One batch of items copied from one pane's folder into another's, on a thread of its own:
// the preflight (items, bytes and blocks counted, free space and read permission checked),
// folders recreated and files copied by the copy engine, their metadata set through the
// common attribute block, every problem reported to the copy log, progress shown by the copy
// window. The windows and alerts are reached through a host interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CopyFeedback.h"
#include "CopyLog.h"
#include "DirectoryIterator.h"
#include "FilePath.h"
#include "FolderDescriptors.h"

// The preview browser's own error codes.
inline constexpr int32_t kPreviewErrorNotEnoughSpace = 8103;
inline constexpr int32_t kPreviewErrorUserStopped = 8107;
inline constexpr int32_t kPreviewErrorNoPrivileges = 8108;
inline constexpr int32_t kPreviewErrorDeletionFailed = 8111;

// Modifier keys in the numbering the copy keeps: Caps Lock, Shift, Control, Option.
inline constexpr uint64_t kModifierCapsLock = 0x10000;
inline constexpr uint64_t kModifierShift = 0x20000;
inline constexpr uint64_t kModifierControl = 0x40000;
inline constexpr uint64_t kModifierOption = 0x80000;
// Any of these held while a root copy starts turns the permission override on.
inline constexpr uint64_t kPermissionOverrideModifiers = 0x70000;

inline constexpr uint32_t kCopyRecursionLimit = 2000;
// The copy thread's stack: room for the folder walk's frames down to the nesting limit.
inline constexpr size_t kCopyThreadStackBytes = 256u << 20;

// What the preflight finds. Counted in 64 bits: a volume's blocks may pass 2^32.
struct PreflightRecord {
  uint64_t itemsCounted = 0;
  uint64_t totalBytes = 0;
  uint64_t blocksNeeded = 0;
  uint32_t blockSize = 0;
  uint64_t freeBlocks = 0;
  uint64_t unreadableItems = 0;
  int32_t error = 0;
};

// The windows and alerts of one copy. The task calls these from its thread; a host on a GUI
// forwards them to the main thread (waiting where noted).
class FileCopyTaskHost {
 public:
  virtual ~FileCopyTaskHost() = default;
  virtual void showCopyWindow() = 0;  // waits
  virtual void initWindowForPreflight() = 0;
  virtual void incrementPreflightCount(const std::string& name) = 0;
  // Whether the copy window's Stop was pressed.
  virtual bool copyWindowStopped() = 0;
  virtual void initCopyProgress(uint64_t totalBytes) = 0;
  // The half-second refresh: each tick calls FileCopyTask::copyFeedbackTimerAction on the
  // main thread until it answers false or the timer is stopped. Both wait.
  virtual void startCopyFeedbackTimer() = 0;
  virtual void stopCopyFeedbackTimer() = 0;
  // One refresh of the copy window from the record (on the main thread).
  virtual void updateCopyProgress(CopyFeedbackParams* params) = 0;
  virtual void closeCopyWindow() = 0;
  // The privilege question: 1000 "Continue", 1001 "Stop". Waits.
  virtual int showPrivilegeAlert() = 0;
  // An alert with the message and, when not 0, the system error number as its detail. Waits.
  virtual void displayAlert(const std::string& message, int osError) = 0;
  // Brings the log window forward and adds the entry.
  virtual void addLogMessage(const LogMessage& message) = 0;
  // The modifier keys held now (the numbering above).
  virtual uint64_t currentModifierFlags() = 0;
  // An item of the batch was dealt with (not posted for the last one).
  virtual void copyCompletedItem(const FilePath& item) = 0;
};

class FileCopyTask : public DirectoryIteratorDelegate {
 public:
  FileCopyTask(std::vector<FilePath> sourceFiles, FilePath target, FileCopyTaskHost* host);
  ~FileCopyTask() override;
  FileCopyTask(const FileCopyTask&) = delete;
  FileCopyTask& operator=(const FileCopyTask&) = delete;

  // The whole job, on the copy thread.
  void start();
  // True unless an error was recorded (*error: its code); *stopProcessing when the user stopped.
  bool preflight(PreflightRecord* record, bool* stopProcessing, int32_t* error);
  // Copies every item; true unless a fatal error ended the batch.
  bool copyFiles();
  bool copyItem(const FilePath& item, const FilePath& target);
  // record: the source's record when the caller has just read it (the folder walk has): its
  // lengths and attributes are used as they are; otherwise they are read from the source.
  bool copyFolder(const FilePath& source, const FilePath& toDirectory, int* error,
                  const FullDirectoryAttrs* record = nullptr);
  bool copyFile(const FilePath& source, const FilePath& toDirectory, const std::string& name, int* error,
                const FullFileAttrs* record = nullptr);
  // Whether target is the source folder or lies inside it (on the source's volume).
  static bool isTargetInsideSource(const FilePath& target, const FilePath& source, int* error);
  // Gives the item to the invoking user and that user's group and adds mode 0775. False only
  // when its folder cannot be entered.
  static bool overridePermissions(const FilePath& item, int* error);

  bool directoryIterator(const FilePath& folder, uint64_t level, const FullFSItemAttrs& attrs, bool isDir,
                         const char* name, void* userInfo, int32_t userInfoID) override;

  void reportError(int code, const FilePath& item, bool exists);
  void reportWarning(int kind, uint64_t param);
  void logMessageToFile(const LogMessage& message);
  void logStringToFile(const std::string& text);

  // One tick of the refresh timer (main thread): false when the timer should stop.
  bool copyFeedbackTimerAction();
  void fileCopyCanceled();

  CopyFeedbackParams& feedback() { return mFeedback; }
  const FilePath& logFilePath() const { return mLogFilePath; }
  const FilePath& target() const { return mTarget; }
  // The result code of the last top-level item.
  int lastItemResult() const { return mLastItemResult; }
  // Whether the permission override is on for the current top-level item.
  bool overridingPermissions() const { return mOverridingPermissions; }

  static bool IsFatalCopyError(int64_t code);

 private:
  bool preflightItem(const FullFSItemAttrs& attrs, bool isDir, const char* name, PreflightRecord* record);

  std::vector<FilePath> mSourceFiles;
  FilePath mTarget;
  FilePath mLogFilePath;
  FileCopyTaskHost* mHost;
  CopyFeedbackParams mFeedback;
  // The copy's state (the copy thread's alone).
  FilePath mCurrentDest;
  // The current destination folder, open while the walk fills it (not open when it could not
  // be opened: its items are then reached by its path).
  Descriptor mCurrentDestFolder;
  // The folder the walk reads, open likewise.
  Descriptor mCurrentSourceFolder;
  uint32_t mRecursionLimit = kCopyRecursionLimit;
  uint32_t mCurrentDepth = 0;
  bool mCopyingToDropFolder = false;
  bool mCopyingToLocalVolume = false;
  bool mOverridingPermissions = false;
  bool mFileBegun = false;
  int mLastItemResult = 0;
};
