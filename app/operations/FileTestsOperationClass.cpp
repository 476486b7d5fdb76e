// The file tests operation: the run and its wait, the server's progress, the report records
// made of its report messages, the details index and the report window.
#include "FileTestsOperationClass.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "FolderDescriptors.h"
#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"
#include "RunLoopClock.h"
#include "core/Log.h"
#include "core/StatusCodes.h"
#include "drives/DriveInfoClass.h"
#include "protocol/FileTestsProtocol.h"
#include "protocol/ReportItemCatalog.h"

using namespace filetests;

namespace {

// RunTests hands CopyMountPath this buffer without its size, so it must hold the longest path that
// call writes.
constexpr size_t kMountPathBufferSize = 2048;
// Counts the terminator: the disk name and the finished display path are each cut to 1023 bytes at
// most.
constexpr size_t kDisplayPathBufferSize = 1024;
// Passed to the record store as a uint16_t, so it must stay below 65536.
constexpr size_t kRecordBufferSize = 8192;
constexpr size_t kMaxIndexedParams = 9;
// BuildDetailIndex starts from this code and takes only greater ones, so the first value is itself
// left out while the last is included.
constexpr uint32_t kFirstIndexedCode = 0x2A942A94;
constexpr uint32_t kLastIndexedCode = 0x5B655B66;
// One mebibyte, the step in which the permission text buffer grows.
constexpr size_t kPermissionsStep = 0x100000;
// A chunk of the permission repair's output that would take the text past this is dropped.
constexpr size_t kMaxPermissionsText = 64 * kPermissionsStep;
constexpr uint32_t kHeadingFileChecks = reportcatalog::kFileTestsHeading;
constexpr uint32_t kHeadingPermissionsOnly = reportcatalog::kPermissionsOnlyHeading;
// Resource statuses 13150 to 13155 map in order to the six items from kResourceItemBase; any other
// status gets kResourceItemUnknown.
constexpr uint32_t kResourceErrorBase = 13150;
constexpr uint32_t kResourceItemBase = reportcatalog::kSubResourceErrorBase + 1;
constexpr uint32_t kResourceItemUnknown = reportcatalog::kSubResourceErrorBase + 7;

// Message codes of the records (details item << 16 | summary item).
constexpr uint32_t kRecTooDeep = reportcatalog::CodeFor(reportcatalog::kFTTooDeep);
constexpr uint32_t kRecFolderPathTooLong = reportcatalog::CodeFor(reportcatalog::kFTFolderPathTooLong);
constexpr uint32_t kRecFilePathTooLong = reportcatalog::CodeFor(reportcatalog::kFTFilePathTooLong);
constexpr uint32_t kRecTooManyItems = reportcatalog::CodeFor(reportcatalog::kFTTooManyItems);
constexpr uint32_t kRecDeepest = reportcatalog::CodeFor(reportcatalog::kFTDeepest);
constexpr uint32_t kRecMaxDepth = reportcatalog::CodeFor(reportcatalog::kFTMaxDepth);
constexpr uint32_t kRecFolderLinkRecreated = reportcatalog::CodeFor(reportcatalog::kFTFolderLinkRecreated);
constexpr uint32_t kRecFileLinkRecreated = reportcatalog::CodeFor(reportcatalog::kFTFileLinkRecreated);
constexpr uint32_t kRecFolderLinkFailed = reportcatalog::CodeFor(reportcatalog::kFTFolderLinkFailed);
constexpr uint32_t kRecFileLinkFailed = reportcatalog::CodeFor(reportcatalog::kFTFileLinkFailed);
constexpr uint32_t kRecLinkTargetMissing = reportcatalog::CodeFor(reportcatalog::kFTLinkTargetMissing);
constexpr uint32_t kRecLinkTargetMissingPrivate = reportcatalog::CodeFor(reportcatalog::kFTLinkTargetMissingPrivate);
constexpr uint32_t kRecDamagedResources = reportcatalog::CodeFor(reportcatalog::kFTDamagedResources);
constexpr uint32_t kRecResourceTotal = reportcatalog::CodeFor(reportcatalog::kFTResourceTotal);
constexpr uint32_t kRecDamagedPlist = reportcatalog::CodeFor(reportcatalog::kFTDamagedPlist);
constexpr uint32_t kRecPlistCount = reportcatalog::CodeFor(reportcatalog::kFTPlistCount);
constexpr uint32_t kRecPermissionsError = reportcatalog::CodeFor(reportcatalog::kFTPermissionsError);
constexpr uint32_t kRecPermissionsOutput = reportcatalog::CodeFor(reportcatalog::kFTPermissionsOutput);
constexpr uint32_t kRecLinksGood = reportcatalog::CodeFor(reportcatalog::kFTLinksGood);
constexpr uint32_t kRecLinksRecreated = reportcatalog::CodeFor(reportcatalog::kFTLinksRecreated);
constexpr uint32_t kRecLinksProblem = reportcatalog::CodeFor(reportcatalog::kFTLinksProblem);

constexpr char kVolumesPrefix[] = "/Volumes/";
constexpr size_t kVolumesPrefixLength = sizeof kVolumesPrefix - 1;

// Used only for differences between two readings: the stop grace and the server check interval.
double PaceNow() { return CurrentRunLoopClock().PaceSeconds(); }

// "/Volumes/" taken off a path longer than those nine characters.
std::string WithoutVolumesPrefix(const std::string& path) {
  // Strictly longer, so a bare "/Volumes/" is not turned into an empty path. "/Volumes/Mac
  // HD/Docs" becomes "Mac HD/Docs".
  if (path.size() > kVolumesPrefixLength && path.compare(0, kVolumesPrefixLength, kVolumesPrefix) == 0)
    return path.substr(kVolumesPrefixLength);
  return path;
}

std::string TrimTrailingNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// An empty or root parent gives "/name" and not "//name".
std::string JoinItem(const std::string& parent, const std::string& name) {
  if (parent.empty() || parent == "/") return "/" + name;
  return parent + "/" + name;
}

}  // namespace

// The drive is not known yet; it arrives as the parameter of Run.
FileTestsOperationClass::FileTestsOperationClass(FileTestsHost* host, bool repairPermissions, bool checkFiles)
    : PlixOperationAbstractClass(nullptr, 0),
      mHost(host),
      mRepairPermissions(repairPermissions),
      mCheckFiles(checkFiles) {}

// Unregisters the object first, so that a lookup no longer finds one being torn down, and calls
// FileTestsFinished last, when the log, priority and volume have been dealt with. That callback
// takes the drive from Param(), since mDrive is set only once RunTests is reached.
FileTestsOperationClass::~FileTestsOperationClass() {
  if (FileTestingObject() == this) SetFileTestingObject(nullptr);
  QuitPreview();
  {
    // Waits for a report that HandleReportMessage may still be recording. The index holds keys of
    // log records, so it goes before the log.
    std::lock_guard<std::mutex> hold(mLogLock);
    mIndex.reset();
    mLog.reset();
  }
  mHost->SetProcessPriority(mSavedPriority);
  if (mDrive != nullptr) mHost->MountIfNotMounted(mDrive);
  mHost->FileTestsFinished(static_cast<DriveInfoClass*>(Param()));
}

int32_t FileTestsOperationClass::Run(void* param) {
  ThunkClass::Run(param);
  auto* drive = static_cast<DriveInfoClass*>(param);
  // Read before the priority is changed, because the destructor puts this value back.
  mSavedPriority = mHost->ProcessPriority();
  mHost->SetProcessPriority(0);
  StatusCode status = OpenReport();
  if (status != kNoErr) {
    // ReportError has already shown the error and posted the end of the operation, so Run returns
    // 0 and not a second failure.
    ReportError(kFTOpenReportErr, status);
    return 0;
  }
  int32_t outCode = 0;
  int32_t result = RunTests(drive, &outCode);
  return result == kUserCanceledErr ? 0 : result;
}

// Leaves either both the log and the index or neither. With no log, HandleReportMessage drops what
// arrives.
StatusCode FileTestsOperationClass::OpenReport() {
  std::lock_guard<std::mutex> hold(mLogLock);
  mIndex.reset();
  mLog = std::make_unique<MessageLogClass>();
  // Records keep their arrival order.
  StatusCode status = mLog->OpenDatabase(false);
  if (status == kNoErr) {
    mIndex = std::make_unique<ReportDetailIndexClass>();
    status = mIndex->Create();
  }
  if (status != kNoErr) {
    mIndex.reset();
    mLog.reset();
  }
  return status;
}

// Starts the tests and blocks until HandleDone sets mDone, a cancel has run its course or the
// server is found dead. Every way out posts either the report or the end of the operation. outCode
// stays 0 unless the server died.
int32_t FileTestsOperationClass::RunTests(DriveInfoClass* drive, int32_t* outCode) {
  mDrive = drive;
  mDiskName.clear();
  if (drive != nullptr) drive->CopyDisplayName(&mDiskName);
  *outCode = 0;
  // Cleared before the start, because the completion message may arrive as soon as the server has
  // the request; clearing it later could wipe that out.
  mDone = false;
  PlixFileTestsComm* link = mHost->FileTestsLink();
  if (link == nullptr) {
    ReportError(kFTNoLinkErr, 1);
    return kFTNoLinkErr;
  }
  if (drive == nullptr) {
    ReportError(kMemFullErr, kMemFullErr);
    return kMemFullErr;
  }
  std::vector<char> path(kMountPathBufferSize, 0);
  drive->CopyMountPath(path.data());

  mHost->SetProcessPriority(0);
  int32_t result = FileTestsCommStartTests(link, path.data(), mRepairPermissions, mCheckFiles, true);
  if (result != 0) {
    // Nothing will ever answer a test that was not started.
    const int32_t mapped = MapFileTestsError(result);
    WriteLogMessage("The file tests could not be started. (%ld)\n", static_cast<long>(result));
    mHost->SetProcessPriority(-20);
    // The original code is passed along only when the mapping changed it, so the alert does not
    // show one number twice.
    ReportError(mapped, result == mapped ? 0 : result);
    return mapped;
  }

  bool stopSent = false;
  double stopTime = 0;
  double lastCheck = PaceNow();
  // Each pass first looks for completion, then sends the stop or measures the grace time, then
  // sleeps for up to 50 ms and now and then checks the server.
  for (;;) {
    if (mDone) break;
    const double now = PaceNow();
    if (stopSent) {
      // Once asked to stop, the server has kStopGraceSeconds to complete; after that the wait ends
      // without it.
      if (now - stopTime >= kStopGraceSeconds) break;
    } else if (mCancelRequested) {
      // Sent once, as stopSent closes this branch. The result becomes a cancel here, so a
      // completion that arrives later does not bring up the report.
      FileTestsCommStop(link, nullptr);
      result = kUserCanceledErr;
      stopSent = true;
      stopTime = now;
    }
    {
      std::unique_lock<std::mutex> hold(mWaitLock);
      // The cancel flag counts only until the stop is sent. It stays set afterwards, so without
      // that test the wait would return at once and the loop would spin through the grace time.
      // The 50 ms limit lets the time checks run when nobody wakes the thread.
      mWake.wait_for(hold, std::chrono::milliseconds(50),
                     [this, stopSent] { return mDone.load() || (!stopSent && mCancelRequested.load()); });
    }
    // mDone is tested again because the completion may have come during the wait, and a server
    // that has finished may exit.
    if (!mDone && PaceNow() - lastCheck >= kServerCheckSeconds) {
      lastCheck = PaceNow();
      if (!mHost->FileTestsServerRunning()) {
        WriteLogMessage("File Testing server unexpectedly killed.\n");
        result = kFTLinkServerKilled;
        *outCode = kFTLinkServerKilled;
        break;
      }
    }
  }
  // The wait is over. The destructor later restores the priority saved in Run.
  mHost->SetProcessPriority(-20);

  // Reached without a cancel and with the server alive: its own status now decides between ending
  // quietly and showing the report.
  if (result == 0 && !stopSent) {
    const int32_t doneStatus = mDoneStatus.load();
    if (doneStatus == kUserCanceledErr) {
      mCloseMode = kUserCanceledErr;
      PostKillNotification();
    } else {
      // A failed test still shows what it found; its error follows the report.
      if (doneStatus != 0) mPendingError = doneStatus;
      mHost->PostShowReportWindow(this);
    }
  } else if (result == kUserCanceledErr) {
    mCloseMode = kUserCanceledErr;
    PostKillNotification();
    // To the caller a cancel is no failure; mCloseMode keeps the fact.
    result = 0;
  } else {
    ReportError(result, 0);
  }
  return result;
}

// A cancel in either code suppresses the alert, but the close mode is still set and the operation
// still ends. The application's code takes precedence over the system's for the close mode.
void FileTestsOperationClass::ReportError(int32_t appCode, int32_t osCode) {
  if (appCode != kUserCanceledErr && osCode != kUserCanceledErr) mHost->ReportAppError(appCode, osCode);
  if (appCode != 0) mCloseMode = appCode;
  else if (osCode != 0) mCloseMode = osCode;
  PostKillNotification();
}

void FileTestsOperationClass::PostKillNotification() {
  // The first call posts and later ones return. The host deletes the operation on this
  // notification, so a second post would reach an object already gone.
  if (mEndPosted.exchange(true)) return;
  mHost->PostKillOperation(this);
}

void FileTestsOperationClass::RequestCancel() {
  // Set before the lock is taken: the waiting thread then either sees the flag when it tests its
  // condition or is already asleep and gets the wake-up.
  mCancelRequested = true;
  std::lock_guard<std::mutex> hold(mWaitLock);
  mWake.notify_all();
}

void FileTestsOperationClass::HandleProgressMessage(uint32_t code, uint32_t kind, uint32_t value) {
  // Messages with another code are ignored, as are unknown kinds in the switch below.
  if (code != kMsgProg) return;
  switch (kind) {
    case kProgDeterminate:
      mIndeterminate = false;
      mHost->ProgressIndeterminate(false);
      break;
    case kProgIndeterminate:
      mHost->ProgressIndeterminate(true);
      mIndeterminate = true;
      break;
    case kProgPercent: {
      mLastPercent = value;
      mHost->PercentComplete(value);
      const char* text = nullptr;
      // The text changes only at these exact values: 20 starts the path check, and 21 to 39 leave
      // its text standing.
      switch (value) {
        case 5: text = "Checking property list files\u2026"; break;
        case 20: text = "Checking file and folder paths\u2026"; break;
        case 40: text = "Checking folder hierarchy depths\u2026"; break;
        case 60: text = "Checking file forks\u2026"; break;
        case 80: text = "Checking folder item content counts\u2026"; break;
        default: break;
      }
      if (text) mHost->ProgressSecondaryDescription(text);
      break;
    }
    case kProgWalkStarted:
      mHost->PercentComplete(0);
      mHost->ProgressPrimaryDescription("Checking Files and Folders \u2026");
      mHost->ProgressSecondaryDescription("");
      break;
    case kProgLinksStarted: {
      mHost->PercentComplete(0);
      {
        std::lock_guard<std::mutex> hold(mLogLock);
        // Moves only from 0, so a repair or problem already noted is kept. The lock is needed
        // because RecordReport changes the same state.
        if (mLinksState == 0) mLinksState = 1;
      }
      mHost->ProgressPrimaryDescription("Checking Files and Folders \u2026");
      mHost->ProgressSecondaryDescription("Checking system hierarchy and links\u2026");
      break;
    }
    case kProgPermissionsStarted:
      mHost->PercentComplete(0);
      mHost->ProgressPrimaryDescription("Repairing Permissions\u2026");
      mHost->ProgressSecondaryDescription("Examining known files and folders\u2026");
      break;
    default: break;
  }
}

// The order matters: the status and the closing record are stored before mDone is set, since
// RunTests may go on to the report the moment it sees the flag. An empty message counts as status
// 0.
void FileTestsOperationClass::HandleDone(const std::vector<uint8_t>& message) {
  int32_t status = 0;
  if (auto decoded = DecodeMessage(message)) status = static_cast<int32_t>(decoded->param1);
  else if (!message.empty())
    WriteLogMessage("A file tests completion message of %zu bytes is shorter than its header or its data.\n",
                    message.size());
  mDoneStatus = status;
  {
    std::lock_guard<std::mutex> hold(mLogLock);
    WriteLinksClosingRecord();
  }
  mDone = true;
  // Taking the lock first keeps the wake-up from falling between the waiter's test and its sleep.
  std::lock_guard<std::mutex> hold(mWaitLock);
  mWake.notify_all();
}

// Turns the state of the link check into one summary record: 1 all good, 2 some recreated, 3 a
// problem. State 0 means the check never began and writes nothing. The caller holds mLogLock.
void FileTestsOperationClass::WriteLinksClosingRecord() {
  if (!mLog) return;
  uint32_t code = 0;
  switch (mLinksState) {
    case 1: code = kRecLinksGood; break;
    case 2: code = kRecLinksRecreated; break;
    case 3: code = kRecLinksProblem; break;
    default: return;
  }
  mLog->BeginRecord(code, 0);
  mLog->AppendCatalogIDParam12(2);
  mLog->EndRecord();
}

void FileTestsOperationClass::HandleReportMessage(const std::vector<uint8_t>& message) {
  // The link hands the message on with two zero bytes after it.
  if (message.size() < 2) return;
  const size_t size = message.size() - 2;
  DecodedReport report;
  switch (DecodeReportMessage(message.data(), size, &report)) {
    case ReportDecodeResult::kOK: break;
    case ReportDecodeResult::kEmpty: return;
    case ReportDecodeResult::kWrongLength:
      WriteLogMessage("Dropping a file tests report of %zu bytes: its length does not match its header.\n", size);
      return;
    case ReportDecodeResult::kNotAReport:
      WriteLogMessage("Dropping a file tests message of %zu bytes handed on as a report.\n", size);
      return;
    case ReportDecodeResult::kFieldPastData:
      WriteLogMessage("Dropping file tests report %lu: a field runs past its data.\n",
                      static_cast<unsigned long>(report.code));
      return;
  }
  // Decoding is done before the lock is taken, so a malformed message never holds up the log. mLog
  // is null when the report could not be opened.
  std::lock_guard<std::mutex> hold(mLogLock);
  if (!mLog) return;
  RecordReport(report);
}

// Tells whether a reported item is a folder, looking it up below the report's path. Returns 0 or
// an error, and isFolder stays false on every error, so callers must choose a wording for that
// case.
int FileTestsOperationClass::ExamineItem(const DecodedReport& report, const std::string& item, bool* isFolder) {
  *isFolder = false;
  if (!report.hasPath || report.path.empty()) return kNoSuchEntryErr;
  // c_str() would end at an embedded zero byte and a different, shorter path would be examined.
  if (report.path.find('\0') != std::string::npos || item.find('\0') != std::string::npos) return kInvalidArgumentErr;
  // Relative to the volume's folder, opened by descriptor: the process's working folder is
  // never changed.
  Descriptor base;
  if (int error = OpenFolderFollowing(report.path.c_str(), &base)) return error;
  // An absolute path would bypass the opened folder, so leading slashes go: "/Library/x" becomes
  // "Library/x". An item that is empty or all slashes becomes ".", the folder itself.
  const size_t start = item.find_first_not_of('/');
  const std::string relative = start == std::string::npos ? std::string(".") : item.substr(start);
  ItemFacts facts;
  if (int error = ItemFactsAt(base.Get(), relative.c_str(), true, &facts)) return error;
  *isFolder = facts.isFolder;
  return 0;
}

// Builds the folder text shown for an item and ends it with a slash. With a disk named "Mac HD",
// parent "Docs" gives "Mac HD/Docs/" and parent "/" gives "Mac HD/". Without a disk name the
// parent is used as it is.
void FileTestsOperationClass::AppendDisplayPath(const std::string& parent) {
  std::string display;
  if (mDiskName.empty()) {
    display = parent;
  } else {
    // The cut falls between characters, so a multibyte UTF-8 character is not split. The name is
    // cut on its own first, the joined path again below.
    const std::string name = mDiskName.substr(0, CutOnCharacterBoundary(mDiskName, kDisplayPathBufferSize - 1));
    if (parent == "/" || parent.compare(0, kVolumesPrefixLength, kVolumesPrefix) == 0) display = name + "/";
    else display = name + "/" + parent + "/";
  }
  display.resize(CutOnCharacterBoundary(display, kDisplayPathBufferSize - 1));
  mLog->AppendCStringParam27(display.c_str());
}

// Collects the repair's output over many messages; the kRptPermComplete report writes it as one
// record.
void FileTestsOperationClass::AppendPermissionsText(const std::string& chunk) {
  if (!mHavePermissionsText) {
    mPermissionsText.clear();
    mPermissionsText.reserve(kPermissionsStep);
    mHavePermissionsText = true;
  }
  // Only this chunk is dropped. The text so far stays, and a later, shorter chunk may still fit.
  // The extra byte allows for a terminator.
  if (mPermissionsText.size() + chunk.size() + 1 > kMaxPermissionsText) {
    WriteLogMessage("Not enough memory to buffer permissions report text\n");
    return;
  }
  // Grows by one step at a time; should a chunk need more than that, the append below enlarges the
  // string itself.
  if (mPermissionsText.size() + chunk.size() + 1 > mPermissionsText.capacity())
    mPermissionsText.reserve(mPermissionsText.capacity() + kPermissionsStep);
  mPermissionsText += chunk;
}

// Turns one decoded report into a log record, a change of state or a log line. The caller holds
// mLogLock and has checked mLog. A BeginRecord must be matched by EndRecord before the case ends,
// so cases that need certain fields test them before they begin.
void FileTestsOperationClass::RecordReport(const DecodedReport& r) {
  if (r.badNodeIDSize) WriteLogMessage("Error, file tests node ID is wrong size.\n");
  if (r.badNumberSize) WriteLogMessage("Error, file tests report number is wrong size.\n");
  if (r.badStatusSize) WriteLogMessage("Error, file tests error code is wrong size.\n");

  // The bytes as sent find the item; the report shows them as valid, visible text.
  bool changed = false;
  const std::string parentRaw = WithoutVolumesPrefix(r.parent);
  std::string textRaw = WithoutVolumesPrefix(r.text);
  // Permission output comes in chunks that are joined later, so its line ends must stay.
  if (r.code != kRptPermOutput) textRaw = TrimTrailingNewlines(textRaw);
  const std::string name = ReportText(r.name, false, &changed);
  const std::string parent = ReportText(parentRaw, false, &changed);
  const std::string base = ReportText(r.path, false, &changed);
  const std::string text = ReportText(textRaw, r.code == kRptPermOutput || r.code == kRptDamagedPlist, &changed);
  if (changed)
    WriteLogMessage("File tests report %lu: text that was not valid UTF-8 or held control characters was made "
                    "readable.\n",
                    static_cast<unsigned long>(r.code));
  const bool nameAndParent = r.hasName && r.hasParent;
  // Built from the bytes as sent, since the readable form may no longer match the name on disk.
  const std::string itemRaw = JoinItem(parentRaw, r.name);
  MessageLogClass& log = *mLog;

  switch (r.code) {
    case kRptFolderDenied:
      if (nameAndParent)
        WriteLogMessage("Permissions error during file tests: '%s/%s'\n", EscapeLogText(parent.c_str()).c_str(),
                        EscapeLogText(name.c_str()).c_str());
      break;
    case kRptTooDeep:
      log.BeginRecord(kRecTooDeep, 0);
      // Without a name and a parent the record is still written, with no details in it.
      if (nameAndParent) {
        bool isFolder = false;
        int error = ExamineItem(r, itemRaw, &isFolder);
        if (error != 0)
          WriteLogMessage("Error attempting to report folder too deep. (%ld) (%s)\n", static_cast<long>(error),
                          EscapeLogText(itemRaw.c_str()).c_str());
        // An item that could not be examined is named as a folder here; in the path length report
        // below it is named as a file.
        if (error != 0 || isFolder) log.AppendCStringParam25(name.c_str());
        else log.AppendCStringParam24(name.c_str());
        log.AppendUInt64Param(r.number);
        log.AppendUInt64Param(kMaxDepthReported);
        AppendDisplayPath(parent);
      }
      log.EndRecord();
      break;
    case kRptPathTooLong: {
      if (!(nameAndParent && r.hasPath)) break;
      bool isFolder = false;
      int error = ExamineItem(r, itemRaw, &isFolder);
      if (error != 0)
        WriteLogMessage("Error attempting to report path max exceeded. (%ld) (%s)\n", static_cast<long>(error),
                        EscapeLogText(itemRaw.c_str()).c_str());
      if (error == 0 && isFolder) {
        log.BeginRecord(kRecFolderPathTooLong, 0);
        log.AppendCStringParam25(name.c_str());
      } else {
        log.BeginRecord(kRecFilePathTooLong, 0);
        log.AppendCStringParam24(name.c_str());
      }
      const std::string joined = parentRaw + "/" + r.name;
      // The full length in bytes as sent: the volume path, a slash, the parent, a slash and the
      // name. Path "/Volumes/Mac" (12), parent "Docs" and name "a.txt" give 12 + 1 + 10 = 23.
      log.AppendUInt64Param(joined.size() + r.path.size() + 1);
      log.AppendUInt64Param(1024);
      AppendDisplayPath(parent);
      log.AppendCStringParam26(base.c_str());
      log.EndRecord();
      break;
    }
    case kRptTooManyItems:
      // One whole record also when the name is missing.
      log.BeginRecord(kRecTooManyItems, 0);
      if (r.hasName) log.AppendCStringParam25(name.c_str());
      log.AppendUInt64Param(r.number);
      log.AppendUInt64Param(kItemThreshold);
      if (r.hasPath) log.AppendCStringParam26(base.c_str());
      if (nameAndParent) {
        log.AppendCStringParam25(name.c_str());
        AppendDisplayPath(parent);
      }
      log.EndRecord();
      break;
    case kRptMaxDepth:
      // A depth equal to the limit still gets the ordinary record; only a greater one gets
      // kRecDeepest.
      log.BeginRecord(r.number > kMaxDepthReported ? kRecDeepest : kRecMaxDepth, 0);
      log.AppendCatalogIDParam12(2);
      log.AppendUInt64Param(r.number);
      log.AppendUInt64Param(kMaxDepthReported);
      log.EndRecord();
      break;
    case kRptLinksGood:
      if (mLinksState == 0) mLinksState = 1;
      break;
    case kRptLinkRecreated:
    case kRptLinkRecreateFailed: {
      if (!(nameAndParent && r.hasText)) break;
      const bool recreated = r.code == kRptLinkRecreated;
      bool isFolder = false;
      // The item examined is the one the report's text names, not the link itself. Its kind, or a
      // failed lookup, which counts as a folder, picks the record.
      int error = ExamineItem(r, textRaw, &isFolder);
      if (error != 0)
        WriteLogMessage(recreated ? "Error attempting to report symlink creation. (%ld) (%s)\n"
                                  : "Error attempting to report symlink creation failure. (%ld) (%s)\n",
                        static_cast<long>(error), EscapeLogText(textRaw.c_str()).c_str());
      const bool asFolder = error != 0 || isFolder;
      if (recreated) {
        log.BeginRecord(asFolder ? kRecFolderLinkRecreated : kRecFileLinkRecreated, 0);
        log.AppendCatalogIDParam10(r.nodeID);
      } else {
        log.BeginRecord(asFolder ? kRecFolderLinkFailed : kRecFileLinkFailed, 0);
      }
      log.AppendCStringParam24(name.c_str());
      if (asFolder) log.AppendCStringParam25(text.c_str());
      else log.AppendCStringParam24(text.c_str());
      AppendDisplayPath(parent);
      if (!recreated) log.AppendInt32Param(r.status);
      log.EndRecord();
      if (recreated) {
        // State 3 sticks: a link recreated after a failure must not hide the failure in the
        // closing record.
        if (mLinksState != 3) mLinksState = 2;
      } else {
        mLinksState = 3;
      }
      break;
    }
    case kRptLinkTargetMissing:
    case kRptLinkTargetMissingPrivate: {
      if (!(nameAndParent && r.hasText)) break;
      const bool second = r.code == kRptLinkTargetMissingPrivate;
      log.BeginRecord(second ? kRecLinkTargetMissingPrivate : kRecLinkTargetMissing, 0);
      if (second) log.AppendCStringParam25(name.c_str());
      else log.AppendCStringParam24(name.c_str());
      log.AppendCStringParam24(text.c_str());
      AppendDisplayPath(parent);
      log.EndRecord();
      mLinksState = 3;
      break;
    }
    case kRptLinkUnexaminable:
    case kRptLinksVolumeDenied:
      // These reports add no record of their own; they show in the report only through the closing
      // record, and the details go to the log.
      mLinksState = 3;
      if (nameAndParent)
        WriteLogMessage("Error checking symlinks. Error (%ld), '%s/%s'\n", static_cast<long>(r.status),
                        EscapeLogText(parent.c_str()).c_str(), EscapeLogText(name.c_str()).c_str());
      else
        WriteLogMessage("Error checking symlinks. Error (%ld)\n", static_cast<long>(r.status));
      break;
    case kRptDamagedRsrcFile:
    case kRptDamagedFork: {
      if (!nameAndParent) break;
      log.BeginRecord(kRecDamagedResources, 0);
      log.AppendCatalogIDParam10(r.nodeID);
      log.AppendCStringParam24(name.c_str());
      AppendDisplayPath(parent);
      // As unsigned, a negative status becomes a very large number and falls outside the range
      // test. Status 13152 gives kResourceItemBase + 2.
      const uint32_t status = static_cast<uint32_t>(r.status);
      if (status >= kResourceErrorBase && status <= kResourceErrorBase + 5) {
        log.AppendSubCodeParam(kResourceItemBase + (status - kResourceErrorBase));
      } else {
        WriteLogMessage("Unknown resource file error (%ld).\n", static_cast<long>(r.status));
        log.AppendSubCodeParam(kResourceItemUnknown);
        log.AppendInt32Param(r.status);
      }
      log.EndRecord();
      break;
    }
    case kRptRsrcFileCount:
    case kRptForkCount:
      mResourceTotal += r.number;
      // Two count messages make one record: counts of 3 and 4 are written as a total of 7. Both
      // values are then cleared for the next pair, and a single message writes nothing.
      if (++mResourceCountMessages == 2) {
        log.BeginRecord(kRecResourceTotal, 0);
        log.AppendCatalogIDParam12(2);
        log.AppendUInt64Param(mResourceTotal);
        log.EndRecord();
        mResourceCountMessages = 0;
        mResourceTotal = 0;
      }
      break;
    case kRptDamagedPlist:
      if (!nameAndParent) break;
      log.BeginRecord(kRecDamagedPlist, 0);
      log.AppendCatalogIDParam10(r.nodeID);
      log.AppendCStringParam24(name.c_str());
      AppendDisplayPath(parent);
      if (r.hasText) log.AppendLongText(text.size(), text.c_str());
      else log.AppendLongText(1, " ");
      log.EndRecord();
      break;
    case kRptPlistCount:
      log.BeginRecord(kRecPlistCount, 0);
      log.AppendCatalogIDParam12(2);
      log.AppendUInt64Param(r.number);
      log.EndRecord();
      break;
    case kRptPermOutput:
      if (!r.hasText) WriteLogMessage("No permissions text on permissions output message\n");
      else AppendPermissionsText(text);
      break;
    case kRptPermReadFailed:
    case kRptPermFailed:
      // Output collected before the failure is left in the buffer; this record carries the status
      // alone.
      log.BeginRecord(kRecPermissionsError, 0);
      log.AppendInt32Param(r.status);
      log.EndRecord();
      WriteLogMessage("Error %ld checking permissions.\n", static_cast<long>(r.status));
      break;
    case kRptPermComplete:
      if (!mHavePermissionsText) {
        WriteLogMessage("No permissions text on permissions output complete message\n");
        break;
      }
      log.BeginRecord(kRecPermissionsOutput, 0);
      log.AppendLongText(mPermissionsText.size(), mPermissionsText.c_str());
      log.EndRecord();
      mPermissionsText.clear();
      // clear() alone would keep the capacity, which can reach many mebibytes. With the flag
      // reset, later output starts a new buffer.
      mPermissionsText.shrink_to_fit();
      mHavePermissionsText = false;
      break;
    // Known codes that need no record, listed so that they are not logged as unknown.
    case kRptCancelled:
    case kRptLinksNoSystem:
    case kRptLinkMissing:
    case kRptPermNoSystem:
      break;
    default:
      WriteLogMessage("Ignoring file tests report of unknown code %lu.\n", static_cast<unsigned long>(r.code));
      break;
  }
}

// Files each record of one message code under the first parameter that names an item by ID or
// name. Items found more than once collect several record keys in one entry. Running out of
// records is the normal end and returns kNoErr.
StatusCode FileTestsOperationClass::IndexRecordsOfCode(uint32_t code, std::vector<uint8_t>& buffer, bool* full) {
  GroupedInfoDatabaseClass* store = mLog->GetDatabase();
  uint16_t length = 0;
  MessageLogKey key;
  StatusCode status =
      store->FindFirstRecord(code, 0, buffer.data(), static_cast<uint16_t>(buffer.size()), &length, &key);
  std::vector<LogParam> params;
  while (status == kNoErr) {
    // The reported length is capped at the buffer's size, so parsing stays within the bytes held.
    ReadLogParams(buffer.data(), std::min<size_t>(length, buffer.size()), kMaxIndexedParams, &params);
    uint8_t keyBytes[kLogKeySize];
    EncodeLogKey(key, keyBytes);
    for (const LogParam& p : params) {
      StatusCode added = kNoErr;
      bool indexed = true;
      switch (p.type) {
        case kParamFileID:
        case kParamFolderID:
        case kParamVolumeID: {
          if (p.length < 4) {
            indexed = false;
            break;
          }
          uint32_t id;
          // Copied and not read through a pointer, since parameter data need not be aligned for a
          // uint32_t.
          std::memcpy(&id, p.data, 4);
          const uint8_t kind = p.type == kParamFileID ? kItemFile : (p.type == kParamFolderID ? kItemFolder : kItemVolume);
          added = mIndex->InsertIDKeyEntry(kind, id, keyBytes, kLogKeySize);
          // The insert fails when the item already has an entry, and this record's key is then
          // added to that one.
          if (added == kIndexExistsErr) added = mIndex->AppendToIDKeyEntry(kind, id, keyBytes, kLogKeySize);
          break;
        }
        case kParamFileName:
        case kParamFolderName:
        case kParamVolumeName: {
          // The name ends at its terminator or, if there is none, at the parameter's length.
          const std::string name(reinterpret_cast<const char*>(p.data),
                                 strnlen(reinterpret_cast<const char*>(p.data), p.length));
          std::u16string units;
          // A name that cannot be converted ends the whole build with an error. RecordReport
          // passes names through ReportText first, which makes them valid text.
          if (!UTF8ToUTF16Units(name, &units)) return kFTNameConversionErr;
          // Names that agree in their first kMaxIndexNameUnits units share an entry.
          const size_t count = std::min(units.size(), kMaxIndexNameUnits);
          const auto* u = reinterpret_cast<const uint16_t*>(units.data());
          const uint8_t kind =
              p.type == kParamFileName ? kItemFile : (p.type == kParamFolderName ? kItemFolder : kItemVolume);
          added = mIndex->InsertUnicodeKeyEntry(kind, u, count, keyBytes, kLogKeySize);
          if (added == kIndexExistsErr) added = mIndex->AppendToUnicodeKeyEntry(kind, u, count, keyBytes, kLogKeySize);
          break;
        }
        default: indexed = false; break;
      }
      // Goes on to the next parameter. A parameter that was indexed ends the loop at the break
      // below, so a record is filed once.
      if (!indexed) continue;
      if (added == kIndexFullErr) {
        // This item's entry is full: its further findings are left out, the others still go in.
        if (!*full) WriteLogMessage("A report entry holds its most findings; later findings of it are left out.\n");
        *full = true;
        break;
      }
      if (added != kNoErr) return added;
      ++mIndexEntryCount;
      break;
    }
    status = store->FindNextRecord(code, 0, buffer.data(), static_cast<uint16_t>(buffer.size()), &length, &key);
  }
  return status == kLogNotFoundErr ? kNoErr : status;
}

// Walks the message codes in rising order and indexes the records of each. The caller holds
// mLogLock.
StatusCode FileTestsOperationClass::BuildDetailIndex() {
  mIndexEntryCount = 0;
  if (!mLog || !mIndex || !mLog->GetDatabase()) return kParamErr;
  std::vector<uint8_t> buffer(kRecordBufferSize);
  uint32_t code = kFirstIndexedCode;
  bool full = false;
  for (;;) {
    uint32_t next = 0;
    StatusCode status = mLog->GetDatabase()->GetNextMessageCode(code, &next);
    if (status == kLogNotFoundErr) return kNoErr;
    if (status != kNoErr) return status;
    // Ends at the last indexed code, and also when the store does not move forward, which would
    // otherwise repeat the same code for ever.
    if (next == 0 || next > kLastIndexedCode || next <= code) return kNoErr;
    code = next;
    status = IndexRecordsOfCode(code, buffer, &full);
    if (status != kNoErr) return status;
  }
}

// Runs on the main thread after RunTests has posted it. The index is built and the contents
// gathered under the lock; the window is opened after the lock is released.
void FileTestsOperationClass::BuildReport() {
  mHost->ProgressIndeterminate(true);
  mHost->ProgressPrimaryDescription("Building report\u2026");
  mHost->ProgressSecondaryDescription("");
  mHost->SetCancelToolEnabled(false);

  FileTestsReportContents contents;
  {
    std::lock_guard<std::mutex> hold(mLogLock);
    StatusCode status = BuildDetailIndex();
    if (status != kNoErr && status != kIndexFullErr) {
      // The report cannot be shown: the operation ends with its error.
      ReportError(kFTBuildReportErr, status);
      return;
    }
    contents.diskName = mDiskName;
    if (mDrive != nullptr) {
      contents.bsdName = mDrive->BSDName();
      contents.mountPath = mDrive->MountPath();
    }
    contents.headingItem = mCheckFiles ? kHeadingFileChecks : kHeadingPermissionsOnly;
    char when[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the local time cannot be had, the buffer stays empty and the line reads just "Time: ".
    if (localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%x %H:%M", &local);
    contents.headerLines = std::string("Time: ") + when + "\n";
    // The window borrows the log and the index. The operation still owns them, so it has to
    // outlive the window; ReportWindowClosed is what posts its end.
    contents.log = mLog.get();
    contents.index = mIndex.get();
    contents.logHasRecords = mLog->GetDatabase()->GetRecordCount() > 0;
  }
  if (StatusCode status = mHost->ShowReportWindow(contents)) {
    ReportError(kFTBuildReportErr, status);
    return;
  }
  // Reached only when the window is up. After a failure above, the cancel tool stays disabled
  // while the operation ends.
  mHost->SetSkipToolEnabled(false);
  mHost->SetCancelToolEnabled(true);
  mHost->FileTestsReportFinished();
  if (const int32_t status = mPendingError.load()) {
    // The server ended the test with an error: said after what it found was shown.
    const int32_t mapped = MapFileTestsError(status);
    // Mapped codes from 2975 to 2990 are shown as they are, others under kFTOpenReportErr. The
    // server's own status goes along either way.
    const int32_t appCode = (mapped >= 2975 && mapped <= 2990) ? mapped : kFTOpenReportErr;
    mHost->ReportAppError(appCode, status);
    mCloseMode = appCode;
    mErrorReported = true;
  }
}

// The close value becomes the result of the operation, which then ends; until this call a shown
// report keeps it alive.
void FileTestsOperationClass::ReportWindowClosed(int32_t value) {
  // A test the server ended with an error stays failed whatever button closed its report.
  if (!mErrorReported) mCloseMode = value;
  PostKillNotification();
}

void FileTestsOperationClass::LaunchPreview() {
  // With no drive the name is empty, which opens the browser on no volume.
  const std::string bsdName = mDrive ? mDrive->BSDName() : std::string();
  if (int32_t status = mHost->OpenPreviewBrowser(bsdName)) mHost->ReportAppError(status, 0);
}

// Also called by the destructor, so a preview does not outlast its operation. A failure is
// reported and nothing else stops.
void FileTestsOperationClass::QuitPreview() {
  if (int32_t status = mHost->QuitPreviewBrowser()) mHost->ReportAppError(kFTQuitPreviewErr, status);
}
