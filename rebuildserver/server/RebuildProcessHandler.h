// The rebuild session ("RPH" in the log): one rebuild of one volume, created by 'RebS',
// driven through step requests and destroyed by 'RebF', 'QUIT' or the busy watchdog. It
// owns what must survive from one step to the next, runs each step inside the port
// callback, and sends progress, report-log entries and each step's result to the
// application's port.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AfterWriteRepairs.h"
#include "BootSetup.h"
#include "BuildFindings.h"
#include "MessagePort.h"
#include "core/ProgressUpdater.h"
#include "protocol/ServerProtocol.h"
#include "SessionProgressSink.h"
#include "core/StatusCodes.h"
#include "RebuiltDirectory.h"
#include "volume/VolumeHandle.h"

class RebuilderProgressClass;
class WrapperClass;
class BuilderReportSink;
class PreviewControllerClass;

// Set while the session's system was started from the product's own disc or with a
// locked boot disk.
extern bool gSpecialBootMedia;
// The folder of the preview kernel extension from the last 'RebS' (NUL-terminated).
extern char gPreviewKextFolder[2048];

// Seconds a step takes at least before its result is sent.
inline constexpr int64_t kMinimumStepSeconds = 2;

class RebuildProcessHandlerClass : public SessionProgressSinkClass {
 public:
  // Becomes the current session; makes the progress object; raises the priority; holds a
  // no-idle-sleep assertion for the session's life.
  RebuildProcessHandlerClass(const MessagePortRef& appPort, const StartRebuildRequest& request);
  ~RebuildProcessHandlerClass();
  RebuildProcessHandlerClass(const RebuildProcessHandlerClass&) = delete;
  RebuildProcessHandlerClass& operator=(const RebuildProcessHandlerClass&) = delete;

  // The step dispatcher: runs the step of the code; the reply of the steps that answer.
  std::optional<MessageBytes> HandleStepRequest(uint32_t code, const MessageBytes& payload);
  // 'RebC': the finishing step.
  void FinishRebuild();
  StatusCode CopyLocalizedString(const char* key, char* output, size_t size);
  // A cancel seen by the progress object's cancel check.
  void MarkCancelled() override;

  // Progress senders (one way, to the session's application port).
  int32_t SendStepCount(uint32_t total) override;
  int32_t SendResetStepCount(uint32_t total) override;
  int32_t SendSteps(uint32_t count, uint32_t value) override;
  int32_t SendBeginPhase(uint32_t total, uint32_t stringList, uint32_t stringIndex) override;
  int32_t SendCompletePhase(uint8_t flag) override;
  int32_t SendOperationString(uint32_t stringList, uint32_t stringIndex) override;
  int32_t SendOperationStringWithParams(uint32_t stringList, uint32_t stringIndex, const ProgressStringParams& params) override;
  int32_t SendDeterminate(uint8_t determinate) override;
  int32_t SendIOErrorCount(uint32_t count) override;
  int32_t SendThrashing() override;
  // Report-log senders; each returns the send status.
  int32_t SendReportStart(uint32_t messageCode, uint32_t subCode);
  int32_t SendReportDisk(uint32_t value);
  int32_t SendReportFolderID(uint32_t folderID);
  int32_t SendReportFileID(uint32_t fileID);
  int32_t SendReportSubCode(uint32_t value);
  int32_t SendReportPath(const char* path);
  int32_t SendReportDirName(const char* name);
  int32_t SendReportLinkName(const char* name);
  int32_t SendReportFileName(const char* name);
  int32_t SendReportEnd();
  // One whole report entry: 'LgSt', 'LgDK' 2, 'LgES' value when non-zero, 'LgEn'.
  int32_t ReportMessage(uint32_t messageCode, uint32_t value);
  // A step's result, one way; 'TLoC'.
  void SendStepDone(uint32_t code, MessageBytes data);
  void SendCopyPhaseOneDone();
  // Waits, turning the run loop, until the step has run for the minimum time.
  void EnsureMinimumStepTime();

  // The volume of the session, opened by 'VIB1' (or a 'Wrp1' that comes first) from the
  // request's checked name; its report sink is this session's report channel, its journal the
  // session's. Its wrapper is the one place the session keeps the HFS wrapper's geometry: the
  // preview's map and the write-back place the embedded volume by it.
  VolumeHandle mVolume;
  // Puts the session on an image file that code of this process names (tests that run the
  // steps without a block device); no request can. 'VIB1' and 'BtrR' then open that file anew
  // where they would open the request's device, and refuse a request that names a device.
  StatusCode UseVolumeImage(const std::string& path);
  // The image the session works on; empty while the requests name the device.
  std::string mVolumeImagePath;
  // Whether the session has a volume: a device name (kept even when the device could not be
  // sized) or an image file.
  bool HasVolume() const { return mVolume.Label()[0] != '\0'; }
  // The volume's kernel name for the result records: "Unknown" without one.
  const char* DeviceNameForRecords() const { return mVolume.DeviceName()[0] ? mVolume.DeviceName() : "Unknown"; }
  std::unique_ptr<BuilderReportSink> mReportSinkPtr;
  uint8_t mVolumeChanged = 0;
  MessagePortRef mAppPort;
  uint8_t mProgressInFlight = 0;
  // The size of the journal before the write-back (0 when unknown): new journal files get it.
  uint64_t mOriginalJournalBytes = 0;
  uint8_t mJournalingDisabled = 0;
  uint8_t mWasMounted = 0;
  uint8_t mBootedFromOwnDisc = 0;
  uint8_t mBootDiskLocked = 0;
  uint8_t mAppDiskLocked = 0;
  uint8_t mIsHFSPlus = 0;
  uint8_t mHasWrapper = 0;
  uint8_t mExternalJournal = 0;
  int32_t mSavedPriority = 0;
  int32_t mStatus = 0;
  uint64_t mTotalSteps = 0;
  uint32_t mStepsDone = 0;
  uint32_t mGranularity = 1;
  RebuilderProgressClass* mProgress = nullptr;
  uint8_t* mWrapperMDBPtr = nullptr;    // 162 bytes
  uint8_t* mVolumeHeaderPtr = nullptr;  // 512 bytes, host order
  WrapperClass* mWrapperPtr = nullptr;   // owned; made by 'Wrp1', deleted by 'Wrp3'
  // What 'BtrR' hands over when its build finishes (the builder is freed then): the rebuilt
  // directory, the record of what the build learned, and the repairs after the write made over
  // both and the volume. All three are set together or none is.
  std::unique_ptr<RebuiltDirectory> mRebuiltPtr;
  std::unique_ptr<BuildFindings> mFindingsPtr;
  std::unique_ptr<AfterWriteRepairs> mRepairsPtr;
  // Takes over the product of a finished build and makes the repairs over it.
  void TakeBuild(std::unique_ptr<RebuiltDirectory> rebuilt, std::unique_ptr<BuildFindings> findings);
  // Lets go of the rebuilt directory, its findings and its repairs.
  void DropBuild();
  uint64_t mRootRecordOffset = 0;
  uint8_t mFlags = 0;
  uint8_t mTrustFlags = 0;
  char mMountPoint[2048] = {};
  char mAppBundlePath[2048] = {};
  uint32_t mBlessedFolderID = 0;
  uint8_t mJournalNotRestored = 0;
  uint8_t mJournalNowInternal = 0;
  int64_t mStepStartTime = 0;
  uint32_t mPowerAssertion = 0;
  // The preview ('PrvD' to 'PrvS'): its controller and the kernel names and read-only mount
  // folders of the "Preview Disk" and the "Locked Original Disk" (empty when none).
  PreviewControllerClass* mPreviewPtr = nullptr;
  std::string mPreviewDeviceName;
  std::string mPreviewMountFolder;
  std::string mLockedOriginalDeviceName;
  std::string mLockedOriginalMountFolder;
  // Whether a preview stands: the driver may read the rebuilt directory out of this process's
  // memory, which nothing may then change or free.
  bool PreviewStands() const;
  // What the write-back must do for the volume to start up (set by the verify step).
  BootState mBootState;

 private:
  // The steps of this build; those whose work is not part of it answer that it is not
  // available, keeping every convention of a step (markers, payload size, result sent).
  void ValidateVolumeInfo(const MessageBytes& payload);
  void ValidateWrapper(const MessageBytes& payload);
  void RebuildWrapper(const MessageBytes& payload);
  void RebuildDirectory(const MessageBytes& payload);
  std::optional<MessageBytes> StartPreview(const MessageBytes& payload);
  std::optional<MessageBytes> StopPreviewStep(const MessageBytes& payload);
  void VerifyDirectory(const MessageBytes& payload);
  void CompareDirectoriesStep(const MessageBytes& payload);
  std::optional<MessageBytes> GetCatalogRecord(uint32_t code, const MessageBytes& payload);
  void ReplaceDirectory(const MessageBytes& payload);
  void RepairOverlappedFiles(const MessageBytes& payload);
  void RewriteAliases(const MessageBytes& payload);

  int32_t SendMessage(uint32_t code, const MessageBytes* data, const char* problemLine, double turnSeconds,
                      bool resetsTimers);
  int32_t SendReportData(uint32_t code, const MessageBytes& data, long line);
  // 'PrSC' and 'RsPg': a new total and the batching it sets.
  int32_t SendStepTotal(uint32_t code, uint32_t total, bool phase, const char* problemLine, bool resetsTimers);
};

// The current session (null outside one).
RebuildProcessHandlerClass* GetRebuildProcessHandler();
