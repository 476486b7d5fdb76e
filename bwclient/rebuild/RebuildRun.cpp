// The rebuild command's run of the rebuild operation.
#include "RebuildRun.h"

#include "PlainTextReport.h"
#include "RebuildReportText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "DiskArbitration.h"
#include "DriveInfoClass.h"
#include "HeadlessRebuildHost.h"
#include "PathHolders.h"
#include "PlixServerComm.h"
#include "RebuildOperationClass.h"
#include "RebuildProgress.h"
#include "RebuildSteps.h"
#include "RawDevice.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "StepMeanings.h"
#include "TerminalStream.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "names/UTFConversion.h"
#include "protocol/ProgressMessages.h"
#include "protocol/ServerStatusCodes.h"

namespace {

// Drives one rebuild from the command line to an exit code. Run fills the drive record, notes the
// mount, starts the server and lets DriveOperation pump the operation on the run loop. Server
// messages come back through OnServerMessage, which collects step results and records; host events
// come through OnHostEvent, which prints titles and the report. The report's answer is held until
// a planned preview is over, so that a failed preview or an interrupt can still turn it into a
// cancel. Run then waits for the finish, sends 'QUIT', settles how the server ends and prints the
// summary from what was collected.
constexpr int kQuitRetries = 40;
constexpr double kQuitRetrySeconds = 0.5;
constexpr int32_t kQuitBusyStatus = 16;  // the server is still handling a request
// The end of a rebuild ('RebC' -> 'ROpF') comes after a mount, which waits two minutes at most.
constexpr double kFinishWaitSeconds = 900;
// One turn of the run loop in DriveOperation, and so about the longest that an interrupt or the
// server's end goes unseen while no step runs.
constexpr double kTurnSeconds = 0.05;
// The operation's error when the preview disk could not be taken down.
constexpr int32_t kPreviewStandsErr = 2163;

bool IsHFSPlusSignature(uint16_t signature) {
  return signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature;
}

// Whether the volume's header or its alternate (1024 bytes before the device's end) carries
// the signature of an HFS Plus, HFSX or HFS volume.
bool CarriesHFSSignature(const RebuildVolume& target) {
  const std::string header = target.HeaderBytes();
  // A buffer shorter than two bytes reads as signature 0, which is meant to match none of the
  // kinds below, so a header that could not be read falls through to the alternate.
  const auto signatureAt = [](const std::string& bytes) {
    return bytes.size() >= 2 ? LoadBE16(reinterpret_cast<const uint8_t*>(bytes.data())) : uint16_t(0);
  };
  const auto isHFS = [](uint16_t signature) {
    return IsHFSPlusSignature(signature) || signature == mdb::kHFSSignature;
  };
  if (isHFS(signatureAt(header))) return true;
  // The alternate is looked for at Sectors * 512 - 1024: 4 sectors put it at byte 1024, while 0 or
  // 1 sector would take the unsigned subtraction below zero.
  if (target.DeviceName().empty() || target.Sectors() < 4) return false;
  std::string alternate(512, '\0');
  if (ReadRawDeviceBytes(target.DeviceName().c_str(), target.Sectors() * 512 - 1024, alternate.data(),
                         alternate.size()) != int64_t(alternate.size()))
    return false;
  return isHFS(signatureAt(alternate));
}

// The two codes of a step's result: its record's RSError, or a bare 4-byte status.
bool ResultCodes(uint32_t code, const MessageBytes& data, int32_t* privateErr, int32_t* osErr) {
  int32_t status = 0;
  // A bare status fills both codes, so a reply of 5 is later printed as "5 (system 5)".
  if (DecodeStatus(data, &status)) {
    *privateErr = *osErr = status;
    return true;
  }
  // The layout is chosen by message code and size together, so a record of an unexpected length is
  // refused here rather than read at wrong offsets.
  const RecordLayout* layout = FindServerMessageLayout(code, data.size());
  if (!layout) return false;
  bool found = false;
  // The result sits at a different place in each record and is found by field name, either nested
  // in mResult or at the top level. Only the private error makes the record count as carrying a
  // result; a record without a system error leaves *osErr as the caller set it.
  for (size_t i = 0; i < layout->fieldCount; ++i) {
    const RecordField& f = layout->fields[i];
    const std::string name = f.name;
    if (name == "mResult.mPrivateErr" || name == "mPrivateErr") {
      *privateErr = int32_t(LoadU32(data.data() + f.offset));
      found = true;
    } else if (name == "mResult.mOSErr" || name == "mOSErr") {
      *osErr = int32_t(LoadU32(data.data() + f.offset));
    }
  }
  return found;
}

// The request each result of the server answers, by the name the summary gives the step.
const char* StepOfResult(uint32_t code) {
  // A message without an entry here is not a step result: OnServerMessage passes it to the view
  // and records no step. A new result message needs a case here to appear in the summary and to
  // take part in the timing.
  switch (code) {
    case kMsgVIB2: return "VIB1";
    case kMsgWrp2: return "Wrp1";
    case kMsgWrp4: return "Wrp3";
    case kMsgBtrD: return "BtrR";
    case kMsgVyDn: return "DrVy";
    case kMsgCmDn: return "DrCm";
    case kMsgCpDD: return "CpyD";
    case kMsgOvDA: return "FxDA";
    case kMsgOvDn: return "FxOv";
    case kMsgROpF: return "RebC";
    default: return nullptr;
  }
}

// One line of the summary's step list. A note makes the step a failure even when both codes are 0,
// which is how "no answer" differs from a good result.
struct StepStatus {
  std::string code;  // "BtrR"
  int32_t privateErr = 0;
  int32_t osErr = 0;
  std::string note;   // why it failed when no record says it ("no answer")
  double seconds = 0;  // since the result before it (or the start)
  bool Ok() const { return privateErr == 0 && osErr == 0 && note.empty(); }
};

// The server program, started as a child of this process.
class ServerProgram final : public RebuildServerSide {
 public:
  // Returns with the link connected to a started server, or with *why holding a full line for the
  // user that names the server path and the status.
  bool Start(PlixServerComm* link, std::string* why) override {
    const int32_t status = ServerCommStart(link, nullptr);
    if (status == 0) return true;
    *why = "bwclient: cannot start the rebuild server " + link->options.serverPath + " (" + std::to_string(status) +
           ")";
    return false;
  }
  bool WaitForEnd(PlixServerComm* link, double seconds, int* exitStatus) override {
    return ServerCommWaitForServerExit(link, seconds, exitStatus);
  }
  // Returning true tells Run that the server may outlive the command, and Run then skips
  // WaitForEnd.
  bool LeaveRunning(PlixServerComm* link) override {
    ServerCommLeaveServerRunning(link);
    return true;
  }
};

// What a server's exit status says in words.
std::string ExitStatusWords(int status) {
  // Zero is a normal end, negative means the status is not known, and 129 to 159 follow the
  // shell's convention of 128 plus the signal number: 137 is 137 - 128 = 9, KILL. Other positive
  // values are the server's own failure codes.
  if (status == 0) return "0 (it ended normally)";
  if (status < 0) return std::to_string(status) + " (unknown: it did not end by itself)";
  if (status > 128 && status < 160) {
    const int signal = status - 128;
    const char* name = signal == 9 ? " (KILL)" : signal == 15 ? " (TERM)" : signal == 11 ? " (SEGV)"
                       : signal == 6 ? " (ABRT)" : signal == 2 ? " (INT)" : "";
    return std::to_string(status) + " (it was ended by signal " + std::to_string(signal) + name +
           (signal == 9 ? ", as an out-of-memory kill or kill -9 ends a process" : "") + ")";
  }
  return std::to_string(status) + " (it reported a failure)";
}

// The state and callbacks of a single run. The host, the link and the operation are locals of Run
// that call back into this object through lambdas, so it must stay in place until Run returns. The
// counters and flags are not reset, so a second run needs a new object.
class RebuildRun {
 public:
  RebuildRun(const RebuildOptions& options, RebuildVolume& target, RebuildProgressView& view,
             RebuildServerSide* server)
      : mOptions(options), mTarget(target), mView(view), mServer(server) {}

  int Run();

 private:
  // The flag belongs to the caller and is read afresh at each call, so a signal that arrives
  // during a wait is seen at the next look. A null pointer means the run cannot be interrupted.
  bool Interrupted() const { return mOptions.interrupted && *mOptions.interrupted; }
  void OnServerMessage(const ServerCommMessage& message);
  void OnHostEvent(const std::string& event);
  int32_t ShowPreview(const std::string& preview, const std::string& original);
  // The processes that hold the preview's devices or mount folders.
  std::vector<PathHolder> PreviewHolders() const;
  std::vector<PathHolder> LastingPreviewHolders();
  void PrintHolders(const std::vector<PathHolder>& holders);
  // Hands the report's Replace or Cancel to the operation once a planned preview is over.
  bool Decide(RebuildOperationClass& op, uint32_t id, const std::vector<uint8_t>& refCon);
  void PostHeldDecision(RebuildOperationClass& op);
  void DriveOperation(RebuildOperationClass& op, PlixServerComm& link, HeadlessRebuildHost& host);
  void WaitForFinish(PlixServerComm& link, HeadlessRebuildHost& host);
  void ShowMountState();
  // Moves the volume, mounted again at `now`, back to the folder it was mounted at.
  void MountWhereItWas(const std::string& now);
  int32_t Quit(PlixServerComm& link);
  void PrintVerdict();
  void PrintSummary(const RebuildError& error, int32_t result, int serverExit);
  // The words of the run's end: what ended it, what was written, the volume's state and
  // what to do next.
  void PrintOutcome(const RebuildError& error, int32_t result, int serverExit);
  // Whether the write of the directory was sent, and whether its result came back sound.
  bool WriteBegun() const;
  bool WriteDone() const;
  // The report just shown, printed in words and saved where --report-text and --report-pdf said.
  void PrintReadableReport();

  // The options are copied, but the target and the view below are references that the caller must
  // keep alive for the whole run.
  RebuildOptions mOptions;
  RebuildVolume& mTarget;
  RebuildProgressView& mView;
  RebuildServerSide* mServer;
  // The host and the operation are given the address of this record, so it is a member rather than
  // a temporary.
  DriveInfoClass mDrive;
  std::vector<StepStatus> mSteps;
  // Run loop time from which the next step's seconds are counted. It moves on with each result,
  // and also after the report and the preview prompt, so that the user's thinking time is not
  // charged to a step.
  double mLastMark = 0;
  // The last step title shown. WriteBegun compares it with the title of the write, so the wording
  // there and in OnHostEvent must stay the same.
  std::string mTitle;
  // This record and the verify, compare and finish records below hold meaningful values only once
  // the flag beside them is set; until then they are zero.
  RebuildBTreesResponse mBuilt{};
  bool mHaveBuilt = false;
  VerifyDirResponse mVerify{};
  bool mVerified = false;
  // How many report entries had arrived when the verify result came. The entries after that point
  // are counted as findings of the comparison.
  size_t mReportsAtVerify = 0;
  CompareDirsResponse mCompare{};
  bool mCompared = false;
  size_t mCompareFindings = 0;
  RebuildFinishedMessage mFinished{};
  bool mHaveFinished = false;
  // Set by an "app error" event. It turns a held Replace into a cancel and keeps the exit code
  // from being 0.
  bool mPreviewFailed = false;
  // The report could not be saved where --report-text or --report-pdf said.
  bool mReportSaveFailed = false;
  // Set only while Run has its local host and link alive, and cleared before the link is disposed
  // of, so PrintReadableReport has to check for null.
  HeadlessRebuildHost* mHost = nullptr;
  PlixServerComm* mLink = nullptr;
  // The input ended at the preview's prompt: the rebuild is cancelled, nothing is written.
  bool mInputEnded = false;
  // The devices of the preview shown (the preview disk, the locked original).
  std::vector<std::string> mPreviewDevices;
  // A report event can come more than once, but the verdict is printed for the first one.
  bool mVerdictShown = false;
  // The main report offered no replacement.
  bool mReplaceRefused = false;
  // Where the volume was mounted when the run began (empty: it was not), and how.
  std::string mMountedAt;
  // Taken from the mount table before the rebuild, so that a read-only mount is not put back as a
  // writable one.
  bool mMountedReadOnly = false;
  // The server's process, once started.
  int32_t mServerPid = 0;
  // The server was left running: it keeps a preview disk that something holds.
  bool mServerLeft = false;
  // The report's answer, held back until the planned preview is over.
  std::optional<std::pair<uint32_t, std::vector<uint8_t>>> mHeldDecision;
};

void RebuildRun::OnServerMessage(const ServerCommMessage& m) {
  // The view sees the message first, so its list of reports is up to date when the counts below
  // are taken.
  mView.OnMessage(m.code, m.data);
  const char* step = StepOfResult(m.code);
  if (!step) return;
  StepStatus s;
  s.code = step;
  // Clamped at 0 because the mark may have been moved to the present after this message arrived,
  // as when the user answers a prompt.
  s.seconds = std::max(0.0, m.arrival - mLastMark);
  mLastMark = m.arrival;
  // The finish message is decoded as a whole record and leaves early, so its step has codes 0 and
  // fails only when the record is malformed. mHaveFinished also decides what the summary says
  // about journaling.
  if (m.code == kMsgROpF) {
    RebuildFinishedMessage finished{};
    if (DecodeRecord(m.data, &finished)) {
      mFinished = finished;
      mHaveFinished = true;
    } else {
      s.note = "a malformed answer";
    }
    mSteps.push_back(s);
    return;
  }
  if (!ResultCodes(m.code, m.data, &s.privateErr, &s.osErr))
    s.note = "an answer of " + std::to_string(m.data.size()) + " bytes that carries no status";
  mSteps.push_back(s);
  // The build's record is kept whatever its status, so the summary can still show counts for a
  // build that reported an error. The verify and compare records below are kept only when their
  // step was sound.
  if (m.code == kMsgBtrD) {
    RebuildBTreesResponse built{};
    if (DecodeRecord(m.data, &built)) {
      mBuilt = built;
      mHaveBuilt = true;
    }
  } else if (m.code == kMsgVyDn) {
    VerifyDirResponse verify{};
    // Taken before the status is checked, so that a failed verify still marks where the
    // comparison's findings begin.
    mReportsAtVerify = mView.Reports().size();
    if (s.Ok() && DecodeRecord(m.data, &verify)) {
      mVerify = verify;
      mVerified = true;
    }
  } else if (m.code == kMsgCmDn) {
    CompareDirsResponse compare{};
    // With 12 entries at the verify and 15 now, the comparison made 3 findings. The min keeps the
    // unsigned subtraction from wrapping if the list were ever shorter than the mark.
    mCompareFindings = mView.Reports().size() - std::min(mReportsAtVerify, mView.Reports().size());
    if (s.Ok() && DecodeRecord(m.data, &compare)) {
      mCompare = compare;
      mCompared = true;
    }
  }
}

// The host reports as text, and the prefix decides the meaning. The substr offsets are the prefix
// lengths (17 for "replace refused: ", 10 for "app error "), so a changed prefix needs its number
// changed too. Events with an unknown prefix are ignored.
void RebuildRun::OnHostEvent(const std::string& event) {
  if (event.rfind("replace refused: ", 0) == 0) return mView.Line("  nothing will be written: " + event.substr(17));
  // The report is printed while the server is still in session, because rendering its rows asks
  // the server for catalog names.
  if (event.rfind("report ", 0) == 0) {
    PrintReadableReport();
    PrintVerdict();
    // The next step's time runs from the user's decision.
    mLastMark = CurrentRunLoopClock().Now();
    return;
  }
  if (event.rfind("app error ", 0) == 0) {
    // The preview could not be shown or taken down: nothing is written after it.
    mPreviewFailed = true;
    mView.Line("bwclient: the preview disk could not be shown or taken down (" + event.substr(10) + ")");
    return;
  }
  // Reduces the three kinds of progress event to the bare text: "step 3: Abc" becomes "Abc". The
  // text is then matched against the operation's own strings to find the title to show.
  std::string text;
  if (event.rfind("secondary: ", 0) == 0) text = event.substr(11);
  else if (event.rfind("primary: ", 0) == 0) text = event.substr(9);
  else if (event.rfind("step ", 0) == 0 && event.find(": ") != std::string::npos) text = event.substr(event.find(": ") + 2);
  else return;
  // The operation's texts the command's step lines stand for.
  const auto is = [&text](uint32_t index) { return text == ProgressStepString(kProgressTextGroup, index).value_or("-"); };
  // Titles are found by comparing with the localized step string of each index, so this works in
  // whatever language the strings are loaded. An index without a string compares as "-" and so
  // does not match ordinary text.
  std::string title;
  if (is(7)) title = "Checking the volume header";
  else if (is(8)) title = "Checking the HFS wrapper";
  else if (is(9)) title = "Rebuilding the HFS wrapper";
  else if (is(10))
    title = mOptions.examine ? "Examining the directory (scavenging and building)"
                             : "Rebuilding the directory (scavenging and building)";
  else if (is(13)) title = "Verifying the rebuilt directory on the preview disk";
  else if (is(17)) title = "Comparing the rebuilt directory with the old one";
  else if (is(21)) title = "Building the report";
  else if (is(14)) title = "Writing the rebuilt directory";
  else if (is(40)) title = "Repairing aliases of directory hard links";
  else if (is(15)) title = "Repairing overlapped files";
  // The same step may be announced by both a primary and a secondary text; the title is begun
  // once. Unmatched text leaves the current title standing.
  if (title.empty() || title == mTitle) return;
  mTitle = title;
  mView.BeginStep(title);
}

// Called by the host when the preview disk is up, and returns when it may be taken down. The
// operation waits meanwhile, so the prompt has to keep the run loop turning or the server's
// messages would go unread. It returns 0 in each case; a cancel is passed on through mInputEnded
// or the interrupt flag, which PostHeldDecision reads.
int32_t RebuildRun::ShowPreview(const std::string& preview, const std::string& original) {
  // Remembered beyond this call: Run uses the list again to name the holders if the preview cannot
  // be taken down at the end.
  mPreviewDevices = {preview};
  if (!original.empty()) mPreviewDevices.push_back(original);
  std::vector<MountTableEntry> mounts;
  const std::string folder =
      FindDeviceMounts(preview.c_str(), &mounts) == 0 && !mounts.empty() ? mounts.front().target : "";
  mView.Line("Preview disk: /dev/" + preview + " (read-only)");
  if (!original.empty()) mView.Line("  beside the locked original: /dev/" + original);
  mView.Line(folder.empty() ? "  not mounted" : "  mounted read-only at " + folder);
  mView.Line("  fls -r /dev/" + preview + " and fsck.hfsplus -fn /dev/" + preview + " read the device");
  // An interrupted run does not ask: the preview is taken down at once and the held answer becomes
  // a cancel.
  if (Interrupted()) return 0;
  mView.Line(mOptions.examine ? "Press Enter to take the preview down."
                              : "Press Enter to take the preview down and write the directory.");
  // Enter again after each look that finds the preview still in use; the input's end cancels.
  for (;;) {
    std::string line;
    // Waits for a line while the callback gives the run loop a turn, and gives up when Interrupted
    // turns true. False without an interrupt therefore means the input has ended.
    const bool read = ReadLineWhileIdle(stdin, [] { RunLoopRunInMode(kRunLoopDefaultMode, 0, true); },
                                        [this] { return Interrupted(); }, &line);
    if (Interrupted()) break;
    if (!read) {
      // With input from a closed pipe there is nobody to press Enter. Treating that as consent
      // would write to the disk unasked, so it counts as a cancel.
      mInputEnded = true;
      mView.Line("bwclient: the input ended before Enter was pressed: the rebuild is cancelled, the preview is "
                 "taken down and nothing is written");
      break;
    }
    // Checked before returning, because once this call returns the preview is to be taken down,
    // which a program still holding it would prevent.
    const std::vector<PathHolder> holders = LastingPreviewHolders();
    if (holders.empty()) break;
    mView.Line("bwclient: the preview disk is still in use, so it cannot be taken down; nothing is written "
               "while it is in use. It is held by:");
    PrintHolders(holders);
    mView.Line("Close those programs or leave the preview's folder, then press Enter again (the end of the "
               "input cancels the rebuild; nothing is written).");
  }
  mLastMark = CurrentRunLoopClock().Now();
  return 0;
}

// A program that lists the machine's disks (udev's probe, a disk utility) opens the preview's
// device for a moment: only a holder still there after a second of looks holds it.
std::vector<PathHolder> RebuildRun::LastingPreviewHolders() {
  std::vector<PathHolder> holders = PreviewHolders();
  // At most 10 looks of 0.1 s each, about one second. It stops early as soon as nothing holds the
  // preview, so the common case costs a single look.
  for (int look = 0; look < 10 && !holders.empty() && !Interrupted(); ++look) {
    RunLoopRunInMode(kRunLoopDefaultMode, 0.1, false);
    holders = PreviewHolders();
  }
  return holders;
}

// Looks at the mount folders as well as the devices: a shell whose current directory is inside the
// preview holds the mount without having the device open. A device whose mounts cannot be read is
// still searched for by name.
std::vector<PathHolder> RebuildRun::PreviewHolders() const {
  std::vector<std::string> folders;
  for (const std::string& device : mPreviewDevices) {
    std::vector<MountTableEntry> mounts;
    if (FindDeviceMounts(device.c_str(), &mounts) == 0)
      for (const MountTableEntry& m : mounts) folders.push_back(m.target);
  }
  // The server and the programs that serve the preview are no holders of it.
  return FindPathHolders(folders, mPreviewDevices, {mServerPid});
}

void RebuildRun::PrintHolders(const std::vector<PathHolder>& holders) {
  for (const PathHolder& h : holders)
    mView.Line("  process " + std::to_string(h.pid) + " (" + h.command + "): " + h.what);
}

// Previewing and stopping the preview are posted at once, since they are the steps that the final
// answer has to wait for. Another decision is stored with a copy of its refCon, and true tells the
// host that it was taken.
bool RebuildRun::Decide(RebuildOperationClass& op, uint32_t id, const std::vector<uint8_t>& refCon) {
  if (id == kDecisionPreview || id == kDecisionStopPreview) return op.PostStep(id, refCon.data(), refCon.size());
  mHeldDecision.emplace(id, refCon);
  return true;
}

void RebuildRun::PostHeldDecision(RebuildOperationClass& op) {
  // With steps still queued the preview is not over, and mPreviewFailed may yet change; the answer
  // stays held until the queue is empty.
  if (!mHeldDecision || op.QueuedSteps() != 0) return;
  // Moved out and cleared before posting, so the answer is handed over once, even if PostStep
  // leads back into this object.
  auto [id, refCon] = std::move(*mHeldDecision);
  mHeldDecision.reset();
  // Nothing is written after a preview that failed or an interrupt.
  if (mPreviewFailed || mInputEnded || Interrupted()) id = kDecisionCancel;
  // If the operation refuses the decision, nothing else would move it on and DriveOperation would
  // loop without end, so it is ended with an error.
  if (!op.PostStep(id, refCon.data(), refCon.size())) op.EndWithError({kRebuildErr, kParamErr});
}

// Runs the operation to its end on this thread. Each round runs the queued steps, offers the held
// answer, and turns the run loop only when there is nothing queued, so work that is ready does not
// wait for a turn.
void RebuildRun::DriveOperation(RebuildOperationClass& op, PlixServerComm& link, HeadlessRebuildHost& host) {
  mLastMark = CurrentRunLoopClock().Now();
  if (op.Start(&mDrive) == 0) op.Run(&mDrive);
  while (!op.Finished()) {
    op.PumpSteps();
    if (op.Finished()) break;
    PostHeldDecision(op);
    // The held answer was just queued; it is run before the loop waits or looks for an interrupt.
    if (op.QueuedSteps() != 0) continue;
    RunLoopRunInMode(kRunLoopDefaultMode, kTurnSeconds, true);
    // The turn may have delivered a message that queued a step or ended the operation. That goes
    // before the checks below, which would otherwise end a run that can still go on.
    if (op.QueuedSteps() != 0 || op.Finished()) continue;
    // Nothing left to do and nothing can come: a step's own waits watch for the server and
    // the user, these only while no step runs.
    if (link.serverEnded.load()) op.HandleError(kRebuildServerGone, kRebuildServerGone);
    else if (Interrupted() && !mHeldDecision) op.EndWithResult(kUserCanceledErr);
  }
  (void)host;
}

// Called once the operation has sent its end request. The answer arrives through OnServerMessage
// and the host, so this only turns the run loop until the host reports the finish, the server ends
// or 900 seconds have passed.
void RebuildRun::WaitForFinish(PlixServerComm& link, HeadlessRebuildHost& host) {
  mView.BeginStep("Finishing the rebuild");
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + kFinishWaitSeconds;
  while (!host.OpFinished() && !link.serverEnded.load() && clock.Now() < deadline)
    RunLoopRunInMode(kRunLoopDefaultMode, 0.1, true);
  if (!host.OpFinished()) {
    // No result message came, so the step is added by hand; its note makes it count as failed and
    // its missing time keeps the summary from printing one.
    mSteps.push_back({"RebC", 0, 0, "no answer"});
    return;
  }
  ShowMountState();
}

// Tells where the volume ended up after the server has mounted it again, and corrects the place if
// needed. The finish record must have arrived before this is called, as the first two lines and
// the failure text come from it.
void RebuildRun::ShowMountState() {
  if (mFinished.mPreviewMediaExist) mView.Line("  preview disks remain; the volume was not mounted");
  if (mFinished.mJournalNotRestored) mView.Line("  journaling could not be switched on again");
  if (mTarget.DeviceName().empty()) return;
  char point[1024] = {};
  bool mounted = GetMountPoint(mTarget.DeviceName().c_str(), point, sizeof point) == 0;
  // Applies only to a volume that was mounted before the run and now has another mount point. One
  // that was not mounted before stays where it was put.
  if (mounted && !mMountedAt.empty() && mMountedAt != point) {
    MountWhereItWas(point);
    // The move can end at the old folder, at another one or with no mount, so the mount point is
    // asked for again instead of being assumed.
    point[0] = '\0';
    mounted = GetMountPoint(mTarget.DeviceName().c_str(), point, sizeof point) == 0;
  }
  if (mounted) {
    // GetMountPoint gives only the folder; whether the mount is read-only comes from the mount
    // table entry with the same target.
    bool readOnly = false;
    std::vector<MountTableEntry> table;
    if (ReadMountTable(&table) == 0)
      for (const MountTableEntry& e : table)
        if (e.target == point) readOnly = e.readOnly;
    mView.Line(std::string("  mounted at ") + point + (readOnly ? " (read-only)" : ""));
  } else {
    mView.Line(mFinished.mMountFailed ? "  the volume could not be mounted again" : "  the volume is not mounted");
  }
  // The loop device of an image goes when the command ends: its volume is unmounted first.
  if (mounted && mTarget.IsImage()) {
    const StatusCode unmounted = UnmountDisk(mTarget.DeviceName().c_str(), 60, false, false);
    if (unmounted != 0)
      mView.Line("bwclient: the image's volume could not be unmounted (" + std::to_string(unmounted) + ")");
  }
}

void RebuildRun::MountWhereItWas(const std::string& now) {
  const std::string device = mTarget.DeviceName();
  // The volume has to leave its present folder first. If it cannot, it stays mounted there and the
  // user is told, which is better than a second mount of the same device.
  if (const int status = UnmountMountPoint(now, false); status != 0) {
    mView.Line("bwclient: the volume was mounted again at " + now + ", not at " + mMountedAt +
               " where it was, and cannot be moved there: it cannot be unmounted (" + strerror(status) + ", " +
               std::to_string(status) + ")");
    return;
  }
  const int status = MountDeviceVolumeAt(device.c_str(), mMountedAt, mMountedReadOnly);
  if (status == 0) return;
  std::string elsewhere;
  // The old folder may be gone or in use by now. The volume is then mounted wherever
  // MountDeviceVolume puts it, so the user keeps access to it, with the same read-only setting.
  const int again = MountDeviceVolume(device.c_str(), &elsewhere, mMountedReadOnly);
  mView.Line("bwclient: the volume cannot be mounted again at " + mMountedAt + " where it was (" + strerror(status) +
             ", " + std::to_string(status) + "); " +
             (again == 0 ? "it is mounted at " + elsewhere + " instead" : std::string("it is left unmounted")) +
             ". Mount it at " + mMountedAt + " again by hand.");
}

// Asks the server to end its session and records the answer as the step "QUIT". Returns 0 when the
// server agreed and 1 otherwise; Run uses that to choose how long to wait for the exit. The step
// has no time of its own.
int32_t RebuildRun::Quit(PlixServerComm& link) {
  MessageBytes reply;
  int32_t sent = ServerCommSendRequest(&link, kMsgQUIT, {}, &reply);
  int32_t status = 0;
  // The end of the session may still be under way (taking a preview down turns the server's
  // run loop): 'QUIT' is then refused as busy and asked again.
  for (int tries = 0; tries < kQuitRetries && sent == kMessagePortSuccess && DecodeStatus(reply, &status) &&
                      status == kQuitBusyStatus;
       ++tries) {
    // Turning the run loop instead of sleeping lets the server's messages through while it is
    // busy. 40 tries at 0.5 s give it about 20 seconds.
    RunLoopRunInMode(kRunLoopDefaultMode, kQuitRetrySeconds, false);
    sent = ServerCommSendRequest(&link, kMsgQUIT, {}, &reply);
  }
  StepStatus quit{"QUIT", 0, 0, {}};
  // Cleared because the loop may have left the busy status 16 of an earlier reply here.
  status = 0;
  if (sent != kMessagePortSuccess) quit.note = "could not be sent (" + std::to_string(sent) + ")";
  else if (DecodeStatus(reply, &status)) quit.privateErr = quit.osErr = status;
  mSteps.push_back(quit);
  return quit.Ok() ? 0 : 1;
}

// Sums up the verify and compare results next to the report, before the directory is written. The
// figures come from records kept by OnServerMessage, so a failed verify reads as "not verified"
// rather than as zeros.
void RebuildRun::PrintVerdict() {
  if (mVerdictShown) return;
  mVerdictShown = true;
  if (mVerified) {
    mView.Line("  verified on the preview disk: " + std::to_string(mVerify.mFileCount) + " files, " +
               std::to_string(mVerify.mFolderCount) + " folders, " + std::to_string(mVerify.mNumVisibleItems) +
               " items a user sees");
    mView.Line(std::string("  writing: through copies ") +
               (mVerify.mCanDoSafeCopy ? "possible (" + std::to_string(mVerify.mDiskBlocksForSafeCopy) +
                                             " sectors of free space needed)"
                                       : std::string("not possible")) +
               "; the new directory fits over the old one: " + (mVerify.mCanFitOverOriginal ? "yes" : "no") +
               "; it can replace the old one: " + (mVerify.mCanReplaceDirectory ? "yes" : "no"));
  } else {
    mView.Line("  the rebuilt directory is not verified on a preview disk");
  }
  if (mCompared)
    mView.Line(std::string("  comparison with the old directory: ") +
               (mCompare.mVolsCompletelyEqual ? "the same" : "differences found") + " (" +
               std::to_string(mCompareFindings) + " findings, " + std::to_string(mCompare.mTestsPerformed) +
               " tests)");
}

// Carries the run from the mount check to the exit code: 0 for a clean end, 130 after an
// interrupt, 1 otherwise. The order at the end matters: the operation is destroyed before 'QUIT'
// is sent, the server's end is settled before the link is disposed of, and the summary comes last
// because it needs the exit status.
int RebuildRun::Run() {
  std::unique_ptr<RebuildServerSide> own;
  if (!mServer) {
    // A caller may supply its own server side; otherwise the default one is created here and lives
    // until Run returns.
    own = std::make_unique<ServerProgram>();
    mServer = own.get();
  }
  FillDriveRecord(mTarget, &mDrive);
  // Examining writes nothing: the operation is told the volume cannot be written, so that it
  // offers no repair of the wrapper or the header and no replacement, only its report.
  if (mOptions.examine) mDrive.mAttributes |= kDriveAttributeNotWritable;
  // Mounting and unmounting go through the disk arbitration session.
  static DiskArbClass session;
  if (!mTarget.DeviceName().empty()) {
    // The disk arbitration session is shared by the process, so it is set up only if no other code
    // has done so.
    if (!gDiskArb) session.Init();
    char point[1024] = {};
    if (GetMountPoint(mTarget.DeviceName().c_str(), point, sizeof point) == 0) {
      // A mounted volume of another kind is left as it is: nothing unmounts it.
      if (!CarriesHFSSignature(mTarget)) {
        std::string kind;
        std::vector<MountTableEntry> mounts;
        if (FindDeviceMounts(mTarget.DeviceName().c_str(), &mounts) == 0 && !mounts.empty())
          kind = " (" + mounts.front().fileSystemType + ")";
        mView.Line("bwclient: /dev/" + mTarget.DeviceName() + " holds no HFS or HFS Plus volume: neither its volume "
                   "header nor the alternate one carries an HFS signature. It is mounted at " + point + kind +
                   " and is left mounted there; nothing was unmounted or written. Name the device or image of "
                   "the HFS volume to rebuild.");
        // Leaves before the server is started, so there is nothing to shut down or summarize.
        return 1;
      }
      mView.Line(std::string("The volume is mounted at ") + point +
                 "; it is unmounted for the rebuild and mounted again there after it");
      // Kept for ShowMountState, which compares it with the mount point after the rebuild.
      mMountedAt = point;
      std::vector<MountTableEntry> mounts;
      if (FindDeviceMounts(mTarget.DeviceName().c_str(), &mounts) == 0)
        for (const MountTableEntry& m : mounts)
          if (m.target == mMountedAt) mMountedReadOnly = m.readOnly;
    }
  }

  HeadlessRebuildHost host;
  // The observer is installed before the server starts, so the first messages already reach the
  // step list. The lambdas below capture locals of this function by reference and must not be
  // called after it returns.
  ServerCommOptions linkOptions;
  linkOptions.serverPath = mOptions.serverPath;
  linkOptions.bundlePath = mOptions.bundlePath;
  linkOptions.inheritEnvironment = true;
  linkOptions.ownProcessGroup = true;
  linkOptions.observer = [this](const ServerCommMessage& m) { OnServerMessage(m); };
  PlixServerComm link;
  ServerCommInit(&link, &host, linkOptions);
  host.SetAppBundlePath(mOptions.bundlePath);
  host.AddDrive(&mDrive);
  host.SetAlertAnswer(2508, 1000);
  // The host answers the report without a user: whether to show the preview first, and whether to
  // ask for the replacement. Examining asks for none.
  host.SetReportAnswer({mOptions.preview, !mOptions.examine});
  host.SetCancelQuery([this] { return Interrupted(); });
  host.SetPreviewDiskQuery([&link] { return link.previewStarted.load() != 0; });
  host.SetEventListener([this](const std::string& e) { OnHostEvent(e); });
  mHost = &host;
  mLink = &link;
  host.SetPreviewBrowser([this](const std::string& p, const std::string& o) { return ShowPreview(p, o); });

  std::string why;
  bool started = mServer->Start(&link, &why);
  if (!started) mView.Line(why);
  // Needed by PreviewHolders, which leaves the server out of the list of holders: it serves the
  // preview itself.
  mServerPid = link.serverPid.load();
  // These starting values describe a server that did not start. If it does start, they are
  // replaced by the operation's own error and result.
  RebuildError error{kRebuildServerGone, 0};
  int32_t result = -1;
  bool ended = false;
  if (started) {
    RebuildOpOptions opOptions;
    opOptions.forceScavenge = mOptions.force;
    // Lives only in this block, so its destructor has run before the 'QUIT' below.
    RebuildOperationClass op(&host, &link, opOptions);
    host.SetOperation(&op);
    host.SetDecisionSink([this, &op](uint32_t id, const std::vector<uint8_t>& refCon) { return Decide(op, id, refCon); });
    DriveOperation(op, link, host);
    if (op.EndSent()) WaitForFinish(link, host);
    error = op.Error();
    result = op.Result();
    // A run that sent no end request has nothing to wait for; one that did has ended only when the
    // host saw the finish.
    ended = !op.EndSent() || host.OpFinished();
    // Remembered so that a cancel can be explained as a refused replacement and not as the user's
    // choice.
    for (const RebuildReportContents& report : host.ShownReports())
      if (report.reportType == 1 && !report.actionEnabled && !mOptions.examine) mReplaceRefused = true;
    // Both refer to op, which goes away at the end of this block; the host outlives it and must
    // not reach it afterwards.
    host.SetDecisionSink({});
    host.SetOperation(nullptr);
    // The operation ends the server's session as it goes.
  }
  // Stays 1 when no 'QUIT' is sent, as when the server has already gone, so such a run does not
  // return 0.
  int32_t quit = 1;
  int serverExit = -1;
  if (started && !link.serverEnded.load()) {
    ServerCommAppNotBusy(&link);
    quit = Quit(link);
  }
  // A preview disk that another process holds keeps the server from ending: stopping the
  // server would leave the disk and its mount to that process. The server is left to take it
  // down once it is let go, and to end then; what holds it is named.
  // A 'QUIT' left unanswered while the preview stands is the same: the server is still busy
  // trying to take it down.
  const bool previewStands = mFinished.mPreviewMediaExist || error.privateErr == kPreviewStandsErr;
  // The step is read back from the list because Quit's return value does not say why it failed.
  // Quit adds its step last, so the code of the last entry tells whether it was sent at all.
  const StepStatus* quitStep = started && !mSteps.empty() && mSteps.back().code == "QUIT" ? &mSteps.back() : nullptr;
  // Two cases count: the server answered that the preview remains, or 'QUIT' could not be
  // delivered while the preview is known to stand. Another failure goes on to WaitForEnd.
  const bool quitRefused = quitStep && (quitStep->privateErr == kSCPreviewRemains ||
                                        (!quitStep->note.empty() && previewStands));
  // LeaveRunning comes last in the test because it has an effect: it lets go of the server, which
  // must not happen for an ordinary failure.
  if (quitRefused && !link.serverEnded.load() && mServer->LeaveRunning(&link)) {
    mServerLeft = true;
    const std::vector<PathHolder> holders = PreviewHolders();
    std::string devices;
    for (const std::string& d : mPreviewDevices) devices += (devices.empty() ? "/dev/" : ", /dev/") + d;
    mView.Line("bwclient: the preview disk" + (devices.empty() ? std::string() : " " + devices) +
               " could not be taken down" + (holders.empty() ? std::string(".") : ": it is held by:"));
    PrintHolders(holders);
    mView.Line("  It stays until nothing holds it; the rebuild server (process " +
               std::to_string(link.serverPid.load()) + ") then takes it down and ends by itself.");
  } else if (started && !mServer->WaitForEnd(&link, quit == 0 ? 60 : 5, &serverExit)) {
    mView.Line("bwclient: the rebuild server did not end; it is stopped");
    // Whatever status the wait left is dropped, so a server that had to be stopped is reported as
    // unknown and not as a normal end.
    serverExit = -1;
  }
  mHost = nullptr;
  mLink = nullptr;
  ServerCommDispose(&link);
  PrintSummary(error, result, serverExit);
  // Comes after the summary, so an interrupted run still tells what was written. 130 is 128 + 2,
  // the shell's code for a command ended by SIGINT.
  if (Interrupted()) return 130;
  // An examination is expected to end as cancelled, since its report offers no replacement; here
  // that counts as success.
  const bool examined = mOptions.examine && result == kRebuildCancelled;
  const bool opOk = error == RebuildError{} && (result == 0 || examined);
  // Someone who asked for a write and did not get it must see a failure code; an examination loses
  // nothing when the input ends.
  const bool cancelledByInput = mInputEnded && !mOptions.examine;
  return opOk && ended && !mPreviewFailed && !cancelledByInput && !mServerLeft && !mReportSaveFailed && quit == 0 &&
                 serverExit == 0
             ? 0
             : 1;
}

// Prints the latest report the host has shown and saves it where asked. A save that fails does not
// stop the rebuild: the message goes to stderr, and mReportSaveFailed makes the exit code 1 at the
// end.
void RebuildRun::PrintReadableReport() {
  if (!mHost || !mOptions.showReport) return;
  const std::vector<RebuildReportContents> shown = mHost->ShownReports();
  if (shown.empty()) return;
  const RebuildReportContents& contents = shown.back();
  if (!PrepareReportText(mOptions.reportTemplatesFolder)) {
    mView.Line("bwclient: the report's texts were not found; the report cannot be shown in words");
    // Without the templates neither file can be made, so each requested path gets its own message
    // and the run is marked as failed.
    for (const std::string& path : {mOptions.reportTextPath, mOptions.reportPdfPath}) {
      if (path.empty()) continue;
      fprintf(stderr, "bwclient: the report could not be saved to %s: its texts were not found\n", path.c_str());
      mReportSaveFailed = true;
    }
    return;
  }
  LinkNameSource names(mLink);
  const ReadableReport report = BuildReadableReport(contents, &names);
  mView.Line("Report:");
  std::string printed = PrintedReport(report);
  // Splits the text so that each line goes through the view, indented unless it is empty.
  // "a\n\nb\n" gives "a", "" and "b": after the last newline start equals the size, so no extra
  // blank line follows.
  size_t start = 0;
  while (start < printed.size()) {
    const size_t end = printed.find('\n', start);
    const std::string line = printed.substr(start, end == std::string::npos ? std::string::npos : end - start);
    mView.Line(line.empty() ? line : "  " + line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  QString why;
  if (!mOptions.reportTextPath.empty()) {
    if (WritePlainTextReport(QString::fromStdString(mOptions.reportTextPath), report.summary, report.rows.size(),
                             [&report](size_t i) { return report.rows[i]; }, &why)) {
      mView.Line("The report was saved to " + mOptions.reportTextPath);
    } else {
      fprintf(stderr, "bwclient: the report could not be saved to %s: %s; the rebuild goes on\n",
              mOptions.reportTextPath.c_str(), why.toUtf8().constData());
      mReportSaveFailed = true;
    }
  }
  if (!mOptions.reportPdfPath.empty()) {
    if (SaveReadableReportPDF(report, QString::fromStdString(mOptions.reportPdfPath), &why)) {
      mView.Line("The report was saved as PDF to " + mOptions.reportPdfPath);
    } else {
      fprintf(stderr, "bwclient: the report could not be saved as PDF to %s: %s; the rebuild goes on\n",
              mOptions.reportPdfPath.c_str(), why.toUtf8().constData());
      mReportSaveFailed = true;
    }
  }
}

bool RebuildRun::WriteBegun() const {
  // Three signs are needed: the title covers a server that died before answering the write, while
  // the step covers a later moment when another title has replaced it. A failed write counts as
  // begun, since part of it may be on the disk.
  return mTitle == "Writing the rebuilt directory" || WriteDone() ||
         std::any_of(mSteps.begin(), mSteps.end(), [](const StepStatus& s) { return s.code == "CpyD"; });
}

bool RebuildRun::WriteDone() const {
  return std::any_of(mSteps.begin(), mSteps.end(), [](const StepStatus& s) { return s.code == "CpyD" && s.Ok(); });
}

// Chooses between a quiet success, a cancel with its reason, and a failure with advice. The advice
// depends on how far the write got, so WriteBegun and WriteDone must not claim less than happened:
// an unfinished write reported as "nothing" would invite the user to mount a damaged volume.
void RebuildRun::PrintOutcome(const RebuildError& error, int32_t result, int serverExit) {
  const bool failed = error != RebuildError{};
  // The server's loss shows either in the operation's error or in an exit status such as 137,
  // which means it was killed by signal 9 even if no error was recorded.
  const bool serverGone = error.privateErr == kRebuildServerGone || error.osErr == kRebuildServerGone ||
                          (serverExit > 128 && serverExit < 160);
  const bool begun = WriteBegun(), done = WriteDone();
  // A failed preview or a server left running is not a plain end, even when the result says
  // success or cancelled, and goes on to the failure text.
  if (!failed && (result == 0 || result == kRebuildCancelled) && !mPreviewFailed && !mServerLeft) {
    if (result == 0) {
      if (serverExit != 0)
        mView.Line("  the rebuild itself ended well, but the rebuild server did not end well afterwards (exit status " +
                   ExitStatusWords(serverExit) + ")");
      return;
    }
    if (mOptions.examine) {
      mView.Line(std::string("  nothing was written (examined only") +
                 (mInputEnded ? "; the input ended at the preview's prompt" : "") + "); the volume is as it was");
      return;
    }
    // The reasons can hold at once, so the order matters: an interrupt comes before an ended
    // input, and that before a refused replacement.
    std::string why = "the rebuild was cancelled before anything was written";
    if (Interrupted()) why = "the run was interrupted by a signal";
    else if (mInputEnded) why = "the input ended at the preview's prompt before Enter";
    else if (mReplaceRefused) why = "the rebuilt directory cannot replace the old one (the report lines above say why)";
    mView.Line("  cancelled: nothing was written: " + why + ".");
    mView.Line("  the volume is as it was before the run" +
               std::string(mInputEnded ? "; run the command again and press Enter at the prompt to write" : ""));
    return;
  }
  // What ended the run, in words, with its codes beside them.
  std::string what;
  // The most specific cause comes first. A lost server usually makes other steps fail too, and
  // naming those instead would hide what happened.
  if (serverGone)
    what = "the rebuild server ended before the rebuild was finished (server exit status " +
           ExitStatusWords(serverExit) + ")";
  else if (mServerLeft || error.privateErr == kPreviewStandsErr)
    what = "the preview disk could not be taken down (something still holds it)";
  else if (mPreviewFailed)
    what = "the preview disk could not be shown or taken down";
  else if (failed)
    what = "a step of the rebuild failed (the steps below say which)";
  else
    what = "the rebuild did not end well";
  if (failed) what += " [error " + std::to_string(error.privateErr) + ", system " + std::to_string(error.osErr) + "]";
  mView.Line("  the run ended because " + what + ".");
  if (done) {
    mView.Line("  written: the rebuilt directory was written before the run ended.");
    mView.Line("  what to do: check the volume with fsck.hfsplus -fn /dev/" + mTarget.DeviceName() +
               "; run the rebuild again if it finds faults.");
  } else if (begun) {
    mView.Line("  written: the write of the rebuilt directory had begun and did not finish: the volume may be "
               "partly written.");
    mView.Line("  what to do: do not mount the volume or write to it; run the rebuild again on it, which "
               "rebuilds the directory from what is on the disk.");
  } else {
    mView.Line("  written: nothing; the volume is as it was before the run.");
    mView.Line(std::string("  what to do: ") +
               (serverGone ? "run the rebuild again; if the server is ended again, look for a lack of memory "
                             "(an out-of-memory kill) in the system log"
                : mServerLeft || error.privateErr == kPreviewStandsErr
                    ? "close the programs that hold the preview disk, then run the rebuild again"
                    : "run the rebuild again; the steps below say which one failed"));
  }
}

void RebuildRun::PrintSummary(const RebuildError& error, int32_t result, int serverExit) {
  mView.Line("");
  mView.Line("Summary of the rebuild of " + mTarget.Label() + (mOptions.examine ? " (examined only)" : ""));
  // The trust level entry is left out because it grades the old directory and has a line of its
  // own below.
  size_t findings = 0;
  for (const ReportLine& r : mView.Reports())
    if (r.message != kTrustReportMessage) ++findings;
  if (mHaveBuilt) {
    uint32_t files = 0, folders = 0;
    // The header in the server's record is read with LoadU16 and LoadU32, unlike the big-endian
    // loads used for header bytes taken from the disk. A plain HFS volume keeps its counts in
    // other fields, and an unknown signature leaves both at 0.
    const uint8_t* h = mBuilt.mVolumeHeader;
    if (IsHFSPlusSignature(LoadU16(h + vhdr::kSignature))) {
      files = LoadU32(h + vhdr::kFileCount);
      folders = LoadU32(h + vhdr::kFolderCount);
    } else if (LoadU16(h + mdb::kSigWord) == mdb::kHFSSignature) {
      files = LoadU32(h + mdb::kFilCnt);
      folders = LoadU32(h + mdb::kDirCnt);
    }
    mView.Line("  trust level of the old directory: " + std::to_string(mBuilt.mLowestTrustLevel) +
               " (3: intact … 0: none)");
    mView.Line("  items found: " + std::to_string(files) + " files, " + std::to_string(folders) + " folders");
    mView.Line("  findings: " + std::to_string(findings));
    mView.Line("  rescued items: " + (mBuilt.mRescuedItemsID != 0
                                          ? "in \"" + std::string(mBuilt.mRescuedItemsName) + "\" (folder " +
                                                std::to_string(mBuilt.mRescuedItemsID) + "), " +
                                                std::to_string(mBuilt.mMissingFolders) + " lost folders replaced"
                                          : std::string("none")));
    mView.Line("  damaged items: " + (mBuilt.mDamagedItemsID != 0
                                          ? "in \"" + std::string(mBuilt.mDamagedItemsName) + "\" (folder " +
                                                std::to_string(mBuilt.mDamagedItemsID) + ")"
                                          : std::string("none")));
    if (mBuilt.mHasOverlappedFiles) mView.Line("  overlapped file pairs: " + std::to_string(mBuilt.mOverlapPairs));
    if (mBuilt.mIOErrors) mView.Line("  read errors were met");
  } else {
    mView.Line("  findings: " + std::to_string(findings) + " (no directory was built)");
  }
  // Journaling is reported as on again only if the finish record arrived and names no obstacle.
  // Without that record it is taken as still off, the more cautious statement.
  const JournalOutcome journal = !mHaveFinished || mFinished.mJournalNotRestored || mFinished.mPreviewMediaExist
                                     ? JournalOutcome::StillOff
                                     : JournalOutcome::SwitchedOnAgain;
  for (const std::string& line : ReportSummaryLines(mView.Reports(), journal)) mView.Line(line);
  PrintOutcome(error, result, serverExit);
  // Wider than the test in Run: a cancelled operation also counts, because here it only decides
  // whether a failed step is marked as one the rebuild got past.
  const bool opOk = error == RebuildError{} && (result == 0 || result == kRebuildCancelled);
  mView.Line("  steps:");
  std::string shapeDetail;
  const bool anyFailed = std::any_of(mSteps.begin(), mSteps.end(), [](const StepStatus& s) { return !s.Ok(); });
  // Looking at the volume's shape is only of use for explaining a failure, so it is skipped when
  // every step was sound.
  const VolumeShape shape = anyFailed ? mTarget.Shape(&shapeDetail) : VolumeShape::Unknown;
  for (const StepStatus& s : mSteps) {
    std::string line = "    " + s.code + ": ";
    if (s.Ok()) line += "0";
    else if (!s.note.empty()) line += s.note;
    else line += std::to_string(s.privateErr) + " (system " + std::to_string(s.osErr) + ")";
    if (!s.Ok() && s.note.empty()) {
      // The meaning depends on the step as well as on the codes and the volume's shape. A code
      // without a known meaning is printed alone, and a step with a note already has its words.
      const std::string meaning = StepMeaning(s.code, s.privateErr, s.osErr, shape, shapeDetail);
      if (!meaning.empty()) line += ": " + meaning;
    }
    // 'QUIT' is left out because it is sent after the rebuild, which therefore cannot have gone on
    // past it.
    if (!s.Ok() && opOk && s.code != "QUIT") line += " (the rebuild went on)";
    if (s.seconds > 0) {
      char time[32];
      snprintf(time, sizeof time, " (%.2f s)", s.seconds);
      line += time;
    }
    mView.Line(line);
  }
  mView.Line(mServerLeft ? std::string("  server: left running to take the held preview disk down")
                         : "  server exit status: " + ExitStatusWords(serverExit));
  if (Interrupted()) mView.Line("  interrupted");
}

}  // namespace

// Describes the volume to the operation as its drive record: size in 512-byte blocks, transfer
// limits, write protection, the kind of file system and the name. The record is reset first, so
// nothing remains of an earlier volume.
void FillDriveRecord(const RebuildVolume& target, DriveInfoClass* drive) {
  drive->Reset();
  drive->SetBSDName(target.DeviceName());
  drive->mBlockSize = 512;
  drive->mBlockCount = target.Sectors();
  // The limit is turned from bytes into blocks: 131072 / 512 = 256. A limit below 512 would give
  // 0, and no transfer could then move anything, so 1 is the least.
  drive->mMaxReadBlockCount = drive->mMaxWriteBlockCount = std::max<uint64_t>(1, target.MaxTransferBytes() / 512);
  if (!target.Writable()) {
    drive->mAttributes |= kDriveAttributeNotWritable;
    drive->mFlags |= kDriveNotWritable;
  }
  // The header as it is on the disk: big-endian.
  std::string header = target.HeaderBytes();
  // A header that could not be read in full becomes zeros, so the loads below stay inside 512
  // bytes and read a signature of 0.
  if (header.size() != 512) header.assign(512, '\0');
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  const uint16_t signature = LoadBE16(h + vhdr::kSignature);
  const uint16_t embeddedSignature = LoadBE16(h + mdb::kEmbedSigWord);
  if (IsHFSPlusSignature(signature)) {
    drive->mFlags |= kDriveHFSPlus | kDriveHFSPlusStandalone;
    if (signature == vhdr::kHFSXSignature) drive->mFlags |= kDriveHFSX;
    // Bit 13 of the volume header's attributes marks a journaled HFS Plus volume.
    if (LoadBE32(h + vhdr::kAttributes) & (1u << 13)) drive->mFlags |= kDriveJournaled;
  } else if (signature == mdb::kHFSSignature) {
    // An HFS Plus volume inside an HFS wrapper is HFS Plus, but not on its own.
    drive->mFlags |= IsHFSPlusSignature(embeddedSignature) ? kDriveHFSPlus : kDriveHFSStandard;
  }
  // The server uses the name when the root folder's own record is lost. The record keeps it
  // as UTF-8, at most 255 bytes cut between characters. The name reader takes a header whose
  // signatures are in this machine's order (the name in a master directory block is bytes).
  uint8_t named[512];
  // The signatures are changed in a copy, so the header bytes read from the disk stay as they
  // were.
  std::memcpy(named, h, sizeof named);
  StoreU16(named + mdb::kSigWord, signature);
  StoreU16(named + mdb::kEmbedSigWord, embeddedSignature);
  const std::u16string units = target.VolumeName(named);
  const std::string text = UTF16ToUTF8(reinterpret_cast<const uint16_t*>(units.data()), units.size());
  uint8_t pascal[256] = {};
  // A Pascal string: the length byte comes first, then the text. The cut at 255 makes the length
  // fit its byte and the text fit the 256-byte array, and keeps a character of several bytes from
  // being split. An empty name gives length 0.
  pascal[0] = static_cast<uint8_t>(CutOnCharacterBoundary(text, 255));
  std::memcpy(pascal + 1, text.data(), pascal[0]);
  drive->SetVolumeName(pascal);
}

int RunRebuild(const RebuildOptions& options, RebuildVolume& target, RebuildProgressView& view,
               RebuildServerSide* server) {
  // Built anew for each call, so no steps, flags or held answer carry over from an earlier
  // rebuild.
  RebuildRun run(options, target, view, server);
  return run.Run();
}
