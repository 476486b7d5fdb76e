// The rebuild command's conversation with the rebuild server.
#include "RebuildConversation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DiskArbitration.h"
#include "MessagePort.h"
#include "TerminalStream.h"
#include "protocol/ProgressMessages.h"
#include "protocol/ServerStatusCodes.h"
#include "RunLoopClock.h"
#include "StepMeanings.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "host/AttributeLists.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace {

// Drives one rebuild from unmounting to the printed summary. Run calls the stages in a fixed
// order, each only if those before it succeeded: check the header, check a wrapper, build, verify
// and compare on a preview disk, give the verdict, write. Step and RequestStep talk to the server
// and append a StepStatus to mSteps, from which the exit status and the summary are made. The
// build's answer in mBuilt steers the later stages. Once mLinkBroken is set no further step is
// tried, and an interrupt stops the run after the current step.
constexpr double kStepTimeout = 6 * 3600.0;     // the server sends keep-alives; a step may be long
constexpr double kCancelGrace = 360.0;          // what a cancelled step gets to answer
// How soon a waiting step notices an interrupt or the server's end.
constexpr double kPollSeconds = 0.25;
constexpr int32_t kPreviewMediaWaitSeconds = 180;
constexpr int32_t kSlowPreviewMediaWaitSeconds = 900;  // after read errors
// The codes of a preview that could not be made. Refusals end the run; the others only cost
// the verification or the comparison, those of a missing or broken preview service also the
// checks that need it.
constexpr int32_t kPreviewRefusedErr = 2314, kPreviewOSRefusedErr = 2313;
constexpr int32_t kPreviewStandingErr = 2317;
bool PreviewServiceMissing(int32_t code) { return code == 2304 || code == 2306 || code == 2312; }
// The verification found no room for the rebuilt directory.
constexpr int32_t kCannotReplaceErr = 2150, kCannotReplaceOSErr = 2164;
constexpr int32_t kVolumeUnmountErr = 2153;
// With the pause below, 40 retries of 0.5 s give a busy server about 20 s.
constexpr int kQuitRetries = 40;
constexpr double kQuitRetrySeconds = 0.5;
constexpr int32_t kQuitBusyStatus = 16;  // the server is still handling a request
constexpr double kPreviewRequestSeconds = 900;  // the media wait, the driver's start and the start's retries
// 'RebC' carries 652 bytes the server does not read; its answer comes after a mount, which
// waits two minutes at most.
constexpr size_t kFinishRequestSize = 652;
constexpr double kFinishTimeout = 900;
constexpr uint32_t kWrapperBeyondRepair1 = 4201, kWrapperBeyondRepair2 = 4203;

// HFSX shares the HFS Plus header layout, so both count. When this is false, callers read the same
// bytes as an HFS master directory block or give up.
bool IsHFSPlusHeader(const uint8_t* header) {
  const uint16_t signature = LoadU16(header + vhdr::kSignature);
  return signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature;
}

// The two codes of a step's result: its record's RSError, or a bare 4-byte status.
bool ResultCodes(uint32_t code, const MessageBytes& data, int32_t* privateErr, int32_t* osErr) {
  int32_t status = 0;
  if (DecodeStatus(data, &status)) {
    *privateErr = *osErr = status;
    return true;
  }
  // The layout is chosen by message code and size together, so an answer of an unexpected size is
  // reported as carrying no status.
  const RecordLayout* layout = FindServerMessageLayout(code, data.size());
  if (!layout) return false;
  bool found = false;
  // Fields are matched by name, because some records hold the result as a nested mResult and
  // others hold the two codes directly.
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
  // Only the private code counts as a status; a record with nothing but a system code is treated
  // as having none.
  return found;
}

// For a bundle "/A/X.app" the kext folder becomes "/A/X.app/Contents/PlugIns/", with the slash at
// its end.
MessageBytes StartRebuildPayload(const std::string& bundle, bool wasMounted) {
  StartRebuildRequest request{};
  request.mWasMounted = wasMounted ? 1 : 0;
  SetRecordText(request.mAppBundlePath, bundle.c_str());
  SetRecordText(request.mKextFolder, (bundle + "/Contents/PlugIns/").c_str());
  return EncodeRecord(request);
}

// The server program, started as a child of this process.
class ServerProgram final : public RebuildServerSide {
 public:
  explicit ServerProgram(std::string path) : mPath(std::move(path)) {}
  bool Connect(AppSideLink& link, bool* started, std::string* why) override {
    if (!link.StartServer(mPath)) {
      *why = "bwclient: cannot start the rebuild server " + mPath;
      return false;
    }
    *started = true;
    // The started flag is already set here, so that Run still waits for the child when its port
    // never appears.
    if (!link.Connect(30)) {
      *why = "bwclient: the rebuild server's port did not appear";
      return false;
    }
    return true;
  }
  bool WaitForEnd(AppSideLink& link, double seconds, int* exitStatus) override {
    return link.WaitForServerExit(seconds, exitStatus);
  }

 private:
  std::string mPath;
};

}  // namespace

// The message callback holds a reference to the view, which must therefore outlive this object. A
// server passed in stays the caller's; with none, a ServerProgram is made and owned here. mServer
// is initialised from mOwnServer, so mOwnServer must be declared before it in the class.
RebuildConversation::RebuildConversation(const RebuildOptions& options, RebuildVolume& target,
                                         RebuildProgressView& view, RebuildServerSide* server)
    : mOptions(options),
      mTarget(target),
      mView(view),
      mLink(AppSideLink::Options{.bundlePath = options.bundlePath,
                                 .answerKeepAlive = true,
                                 .serverOutputPath = {},
                                 .onMessage = [&view](const ServerMessage& m) { view.OnMessage(m); },
                                 .ownProcessGroup = true}),
      mOwnServer(server ? nullptr : std::make_unique<ServerProgram>(options.serverPath)),
      mServer(server ? server : mOwnServer.get()) {}

RebuildConversation::~RebuildConversation() = default;

// The receiving port is created before the server starts, so that the server finds it from its
// first message on. Either failure marks the link broken, which keeps Finish from sending
// anything.
bool RebuildConversation::Start() {
  if (!mLink.CreateReceivingPort()) {
    mView.Line("bwclient: cannot create the application's port in " + MessagePortRuntimeFolder() +
               " (is another rebuild running?)");
    mLinkBroken = true;
    return false;
  }
  std::string why;
  if (!mServer->Connect(mLink, &mServerStarted, &why)) {
    mView.Line(why);
    mLinkBroken = true;
    return false;
  }
  return true;
}

// For requests whose result arrives later as a separate message, resultCode, and not as the reply.
// Every way out appends exactly one StepStatus; callers rely on that when they use mSteps.back(),
// or an index taken just before the call. Without an answer *result stays untouched.
bool RebuildConversation::Step(uint32_t code, const MessageBytes& payload, uint32_t resultCode,
                               double timeoutSeconds, MessageBytes* result) {
  StepStatus step;
  step.code = CodeToString(code);
  const double started = CurrentRunLoopClock().Now();
  MessageBytes reply;
  mLink.Pump(0);
  const int32_t sent = mLink.Send(code, payload, &reply);
  if (sent != kMessagePortSuccess) {
    step.note = "could not be sent (" + std::to_string(sent) + ")";
    mSteps.push_back(step);
    mLinkBroken = true;
    return false;
  }
  // waited counts fruitless polls rather than reading the clock: six hours are 86400 polls of 0.25
  // s.
  double waited = 0, limit = timeoutSeconds;
  ServerMessage message;
  for (;;) {
    if (mLink.WaitForMessage(resultCode, kPollSeconds, &message)) break;
    waited += kPollSeconds;
    int exitStatus = 0;
    // A wait of 0 only asks whether the server has ended. Without this a crashed server would hold
    // the step until its time limit.
    if (mServer->WaitForEnd(mLink, 0, &exitStatus)) {
      step.note = "the server ended without an answer (exit " + std::to_string(exitStatus) + ")";
      mSteps.push_back(step);
      mLinkBroken = true;
      return false;
    }
    // The cancel goes out once for the whole conversation, and the step goes on waiting for its
    // answer. The limit is counted from now: interrupted after 10 s, the step is given up after
    // 370 s.
    if (Interrupted() && !mCancelSent) {
      mView.Line("Interrupted: cancelling " + step.code + "…");
      mLink.Send(kMsgCNCL, {}, nullptr);
      mCancelSent = true;
      limit = waited + kCancelGrace;
    }
    if (waited >= limit) {
      step.note = "no answer";
      mSteps.push_back(step);
      mLinkBroken = true;
      return false;
    }
  }
  // Handed over before the status is looked at, so callers can also use the record of a step that
  // failed; RebuildDirectory does.
  if (result) *result = message.data;
  step.seconds = CurrentRunLoopClock().Now() - started;
  if (!ResultCodes(resultCode, message.data, &step.privateErr, &step.osErr))
    step.note = "an answer of " + std::to_string(message.data.size()) + " bytes that carries no status";
  mSteps.push_back(step);
  // An interrupted step counts as failed here even if the server answered 0, which is what stops
  // the stages after it.
  return step.Ok() && !Interrupted();
}

// start and count are in sectors and describe the embedded volume; for the outer volume Run passes
// 0 for both. *out receives the header that the following stages work from.
bool RebuildConversation::CheckVolume(bool embedded, uint64_t start, uint64_t count, VolumeInfoBlockResponse* out) {
  mView.BeginStep(embedded ? "Checking the embedded volume's header" : "Checking the volume header");
  VolumeInfoBlockRequest request{};
  SetRecordText(request.mDeviceName, mTarget.DeviceName().c_str());
  request.mGranularity = 1;
  request.mEmbeddedStart = start;
  request.mEmbeddedCount = count;
  request.mEmbeddedMode = embedded ? 1 : 0;
  request.mScanJournal = mOptions.force ? 1 : 0;
  request.mForce = mOptions.force ? 1 : 0;
  MessageBytes result;
  if (!Step(kMsgVIB1, EncodeRecord(request), kMsgVIB2, kStepTimeout, &result)) return false;
  if (!DecodeRecord(result, out)) {
    mSteps.back().note = "a malformed answer";
    return false;
  }
  const uint16_t version = LoadU16(out->mVolumeHeader + vhdr::kVersion);
  // The version field has this meaning only in an HFS Plus or HFSX header, so the signature is
  // tested first. HFS Plus normally carries 4 and HFSX 5.
  if (IsHFSPlusHeader(out->mVolumeHeader) && (version == 6 || version == 7)) {
    mView.Line("bwclient: the volume's header has a version this program does not rebuild (" + std::to_string(version) +
               ")");
    // The server's step itself succeeded; writing the refusal into its entry makes the summary and
    // the exit status show it.
    mSteps.back().privateErr = 2187;
    return false;
  }
  return true;
}

// Returns true whenever the embedded volume can still be rebuilt, even if the wrapper itself stays
// damaged, and false only when the run must stop.
bool RebuildConversation::CheckWrapper(const VolumeInfoBlockResponse& outer) {
  mView.BeginStep("Checking the HFS wrapper");
  ValidateWrapperRequest request{};
  SetRecordText(request.mDeviceName, mTarget.DeviceName().c_str());
  request.mCheckOption = mTarget.IsImage() ? 0 : 1;
  memcpy(request.mWrapperMDB, outer.mVolumeHeader, sizeof request.mWrapperMDB);
  MessageBytes result;
  const bool ok = Step(kMsgWrp1, EncodeRecord(request), kMsgWrp2, kStepTimeout, &result);
  WrapperResponse response{};
  const bool decoded = DecodeRecord(result, &response);
  if (!ok) {
    // Tested before the codes, because a broken link or an interrupt must end the run whatever the
    // last entry says.
    if (mLinkBroken || Interrupted()) return false;
    const int32_t code = mSteps.back().privateErr;
    // A wrapper beyond normal repair is reported and the rebuild goes on inside it.
    if (code == int32_t(kWrapperBeyondRepair1) || code == int32_t(kWrapperBeyondRepair2)) {
      mView.Line("  the wrapper or the partition map may be beyond normal repair (" + std::to_string(code) + ")");
      // The codes are cleared so that this accepted finding does not turn the exit status into a
      // failure.
      mSteps.back().privateErr = mSteps.back().osErr = 0;
      return true;
    }
    return false;
  }
  // The step carried 0 but its answer is no wrapper record: there are no flags to act on, so the
  // wrapper is left as it is.
  if (!decoded) return true;
  const bool ioErrors = response.mSecondFlag != 0;
  if (response.mFirstFlag == 0) return true;
  // A wrapper in need of rebuilding is left alone in these three cases. The flag set here makes
  // the summary mention it again, and the rebuild inside the wrapper goes on.
  if (mOptions.examine || ioErrors || !mTarget.Writable()) {
    mWrapperNeedsRebuild = true;
    mView.Line(std::string("  the wrapper needs rebuilding; not done (") +
               (mOptions.examine ? "only examining" : ioErrors ? "read errors" : "the device is read-only") + ")");
    return true;
  }
  mView.BeginStep("Rebuilding the HFS wrapper");
  RebuildWrapperRequest rebuild{};
  SetRecordText(rebuild.mDeviceName, mTarget.DeviceName().c_str());
  // This runs before the directory is even built, so a run that stops at a later stage does not
  // undo it.
  return Step(kMsgWrp3, EncodeRecord(rebuild), kMsgWrp4, kStepTimeout, nullptr);
}

// Sends the checked header, the volume's position and its name to the server, which scavenges and
// builds. The answer lands in mBuilt, the source of the counts, flags and header for every later
// stage and for the summary.
bool RebuildConversation::RebuildDirectory(const VolumeInfoBlockResponse& checked, uint64_t volumeStart,
                                           bool embedded) {
  mView.BeginStep(mOptions.examine ? "Examining the directory (scavenging and building)"
                                   : "Rebuilding the directory (scavenging and building)");
  RebuildBTreesRequest request{};
  SetRecordText(request.mDeviceName, mTarget.DeviceName().c_str());
  const uint8_t* header = checked.mVolumeHeader;
  request.mVolumeStart = volumeStart;
  request.mVolumeOffset = embedded ? uint32_t(volumeStart) : 0;
  request.mVolumeSectors = mTarget.Sectors();
  request.mCacheBudget = mTarget.MaxTransferBytes();
  request.mMakeCaseInsensitiveHFSPlus = embedded ? 1 : 0;
  if (IsHFSPlusHeader(header)) {
    const uint32_t lastMounted = LoadU32(header + vhdr::kLastMountedVersion);
    const uint32_t attributes = LoadU32(header + vhdr::kAttributes);
    // Volumes journaled on Linux carry a last-mounted version of their own tools: the journal
    // bit says as much.
    const bool journaled = (attributes & (1u << 13)) != 0;
    // One of the three marks is enough. They are read only from an HFS Plus or HFSX header, so for
    // plain HFS the field stays 0.
    request.mUseJournalOverlay =
        lastMounted == FourCC("HFSJ") || lastMounted == FourCC("fsck") || journaled ? 1 : 0;
  }
  request.mForce = mOptions.force ? 1 : 0;
  request.mCollectSystemFiles = mTarget.Writable() ? 1 : 0;
  memcpy(request.mVolumeHeader, header, sizeof request.mVolumeHeader);
  const std::u16string units = mTarget.VolumeName(header);
  // The Pascal name is the same name in ASCII, other characters shown as '?'.
  request.mVolumeNamePascal[0] = uint8_t(std::min<size_t>(units.size(), 255));
  // The first byte is the length and the characters follow from index 1. A name of the units 'A',
  // U+00E9, 'B' gives the bytes 3, 'A', '?', 'B'.
  for (size_t i = 0; i < request.mVolumeNamePascal[0]; ++i)
    request.mVolumeNamePascal[i + 1] = units[i] >= 0x20 && units[i] < 0x80 ? uint8_t(units[i]) : uint8_t('?');
  // Cut at 255 units like the Pascal name, so a name of 300 units sends its first 255 in both
  // forms.
  request.mVolumeNameLength = uint16_t(std::min<size_t>(units.size(), 255));
  for (size_t i = 0; i < request.mVolumeNameLength; ++i) StoreU16(request.mVolumeNameUnits + 2 * i, units[i]);
  MessageBytes result;
  const bool ok = Step(kMsgBtrR, EncodeRecord(request), kMsgBtrD, kStepTimeout, &result);
  // Decoded even when the step failed. mHaveBuilt then lets the summary show what was found and
  // makes Run finish the rebuild on the server.
  mHaveBuilt = DecodeRecord(result, &mBuilt);
  return ok && mHaveBuilt;
}

// The counterpart of Step for requests whose result is the reply itself. It blocks in one call, so
// it neither polls for an interrupt nor sends a cancel; an interrupt shows only in the return
// value. It too appends exactly one StepStatus.
bool RebuildConversation::RequestStep(uint32_t code, const MessageBytes& payload, double timeoutSeconds,
                                      MessageBytes* result) {
  StepStatus step;
  step.code = CodeToString(code);
  const double started = CurrentRunLoopClock().Now();
  MessageBytes reply;
  mLink.Pump(0);
  const int32_t sent = mLink.Request(code, payload, timeoutSeconds, &reply);
  step.seconds = CurrentRunLoopClock().Now() - started;
  int32_t status = 0;
  if (sent != kMessagePortSuccess) {
    step.note = "no answer (" + std::to_string(sent) + ")";
    mLinkBroken = true;
  } else if (reply.size() == 4 && DecodeStatus(reply, &status)) {
    step.privateErr = step.osErr = status;
  } else {
    RSError error{};
    // The reply may be a longer record that begins with an RSError, so only that many leading
    // bytes are decoded. A shorter reply is passed whole and ends in the note below if it does not
    // decode.
    MessageBytes head(reply.begin(), reply.begin() + std::min<size_t>(reply.size(), RecordTraits<RSError>::kLayout.size));
    if (DecodeRecord(head, &error)) {
      step.privateErr = error.mPrivateErr;
      step.osErr = error.mOSErr;
    } else {
      step.note = "an answer of " + std::to_string(reply.size()) + " bytes that carries no status";
    }
  }
  // Moved out only now, because the notes above still need the reply's size.
  if (result) *result = std::move(reply);
  mSteps.push_back(step);
  return step.Ok() && !Interrupted();
}

// Runs before the server is started, so a volume that cannot be unmounted ends the run with
// nothing sent. mVolumeWasMounted is remembered for three uses: it is told to the server, it makes
// Run finish the rebuild even after a failure, and it decides whether a comparison is wanted.
bool RebuildConversation::EnsureUnmounted() {
  if (mTarget.DeviceName().empty()) return true;
  char point[1024] = {};
  if (GetMountPoint(mTarget.DeviceName().c_str(), point, sizeof point) != 0) return true;
  mVolumeWasMounted = true;
  mView.Line(std::string("The volume is mounted at ") + point + "; it is unmounted for the rebuild and mounted again after it");
  // One session serves the whole process and is initialised only when none exists yet; it is
  // static so that it outlives this call.
  static DiskArbClass session;
  if (!gDiskArb) session.Init();
  const StatusCode unmounted = UnmountDisk(mTarget.DeviceName().c_str(), 60, false, false);
  if (unmounted == 0) return true;
  // Entered under 'RebS' although that request was not sent, so that the summary has a step to
  // show the reason at.
  mSteps.push_back({"RebS", kVolumeUnmountErr, unmounted,
                    "the volume could not be unmounted (" + std::to_string(unmounted) + "); nothing was done"});
  return false;
}

// On success *previewName is the preview's device name, and *lockedName is that of the locked
// original, or empty when the server published none. Callers must test the second one themselves,
// because its absence is not a failure here.
bool RebuildConversation::StartPreview(bool lockOriginal, bool forTheUser, std::string* previewName,
                                       std::string* lockedName) {
  StartPreviewRequest request{};
  SetRecordText(request.mDeviceName, mTarget.DeviceName().c_str());
  request.mLockOriginal = lockOriginal ? 1 : 0;
  // A preview the user looks at shows its root folder without the custom icon; the previews
  // only the checks read hide both root folders.
  request.mRootPatchMode = forTheUser ? 1 : 0;
  request.mMediaWaitSeconds = mBuilt.mIOErrors ? kSlowPreviewMediaWaitSeconds : kPreviewMediaWaitSeconds;
  MessageBytes result;
  if (!RequestStep(kMsgPrvD, EncodeRecord(request), kPreviewRequestSeconds, &result)) return false;
  StartPreviewResponse response{};
  // An answer without a device name is of no use to the later steps and is treated like one that
  // cannot be decoded.
  if (!DecodeRecord(result, &response) || response.mPreviewName[0] == '\0') {
    mSteps.back().note = "a malformed answer";
    return false;
  }
  // One byte longer than the field and zeroed, so the name is terminated even when it fills the
  // whole field.
  char name[sizeof response.mPreviewName + 1] = {};
  memcpy(name, response.mPreviewName, sizeof response.mPreviewName);
  *previewName = name;
  char locked[sizeof response.mLockedOriginalName + 1] = {};
  memcpy(locked, response.mLockedOriginalName, sizeof response.mLockedOriginalName);
  *lockedName = response.mLockedOriginalPublished ? locked : "";
  return true;
}

// Callers use this even after a failed start, since part of a preview may be standing. The result
// of RequestStep is passed over because it is also false after an interrupt; here only the
// server's answer counts, and the callers test the interrupt separately.
bool RebuildConversation::StopPreview() {
  mView.BeginStep("Taking the preview disk down");
  RequestStep(kMsgPrvS, {}, kPreviewRequestSeconds, nullptr);
  return !mLinkBroken && mSteps.back().Ok();
}

// Gives 0 when the preview is not mounted or has no such folder, and the verification request then
// carries 0.
int32_t RebuildConversation::BlessedFolderID(const std::string& previewName) const {
  char point[1024] = {};
  if (GetMountPoint(previewName.c_str(), point, sizeof point) != 0) return 0;
  uint32_t id = 0;
  const std::string folder = std::string(point) + "/System/Library/CoreServices/";
  return GetObjectID(folder.c_str(), &id) == 0 ? int32_t(id) : 0;
}

// Both counts stay 0 when the built header has neither an HFS Plus nor an HFS signature.
void RebuildConversation::BuiltCounts(uint32_t* files, uint32_t* folders) const {
  const uint8_t* h = mBuilt.mVolumeHeader;
  *files = *folders = 0;
  if (IsHFSPlusHeader(h)) {
    *files = LoadU32(h + vhdr::kFileCount);
    *folders = LoadU32(h + vhdr::kFolderCount);
  } else if (LoadU16(h + mdb::kSigWord) == mdb::kHFSSignature) {
    *files = LoadU32(h + mdb::kFilCnt);
    *folders = LoadU32(h + mdb::kDirCnt);
  }
}

// False ends the run before anything of the directory is written. True means go on, which includes
// a preview or a verification that failed but is tolerated; mVerified tells the two apart.
bool RebuildConversation::Verify() {
  // A volume the server holds by no device name cannot be published as a preview.
  if (mTarget.DeviceName().empty()) return !mOptions.preview;
  uint32_t files = 0, folders = 0;
  BuiltCounts(&files, &folders);
  mVerify = VerifyDirResponse{};
  // What is not verified is not known to be unable to replace the old directory.
  mVerify.mCanReplaceDirectory = 1;
  mView.BeginStep("Publishing the preview disk");
  std::string preview, locked;
  // An index and not a reference, because the steps added below may move the vector's elements.
  const size_t previewStep = mSteps.size();
  const bool started = StartPreview(false, mOptions.preview, &preview, &locked);
  if (mLinkBroken) return false;
  size_t verifyStep = SIZE_MAX;
  if (started) {
    if (mOptions.preview) {
      std::vector<MountTableEntry> mounts;
      const std::string folder =
          FindDeviceMounts(preview.c_str(), &mounts) == 0 && !mounts.empty() ? mounts.front().target : "";
      mView.Line("Preview disk: /dev/" + preview + " (read-only)");
      mView.Line(folder.empty() ? "  not mounted" : "  mounted read-only at " + folder);
      mView.Line("  fls -r /dev/" + preview + " and fsck.hfsplus -fn /dev/" + preview + " read the device");
    }
    mView.BeginStep("Verifying the rebuilt directory on the preview disk");
    VerifyDirRequest request{};
    SetRecordText(request.mDeviceName, preview.c_str());
    const uint64_t items = uint64_t(files) + folders;
    // A fiftieth of the items: 120000 items give 2400. Fewer than 50 would give 0, so 10 is used
    // instead, and from 3276750 items on the value stays at 65535, the most the field can hold.
    request.mGranularity = uint16_t(std::min<uint64_t>(items / 50 != 0 ? items / 50 : 10, UINT16_MAX));
    request.mHeaderFileCount = files;
    request.mHeaderFolderCount = folders;
    // Set from the presence of directory hard links, a feature that came with Mac OS X 10.5, and
    // not from any system version.
    request.mIsOS10_5OrLater = mBuilt.mHasDirHardLinks ? 1 : 0;
    request.mBlessedFolderID = BlessedFolderID(preview);
    MessageBytes result;
    verifyStep = mSteps.size();
    const bool verified = Step(kMsgDrVy, EncodeRecord(request), kMsgVyDn, kStepTimeout, &result);
    VerifyDirResponse response{};
    // After a failure or an undecodable answer mVerify keeps the values set above, where
    // mCanReplaceDirectory is 1.
    if (verified && DecodeRecord(result, &response)) {
      mVerify = response;
      mVerified = true;
    }
    if (mLinkBroken) return false;
    if (mOptions.preview && !Interrupted()) {
      mView.Line(mOptions.examine ? "Press Enter to take the preview down."
                                  : "Press Enter to take the preview down and write the directory.");
      std::string line;
      // The link is pumped while the user looks at the preview, so the server's keep-alive
      // requests go on being answered. An interrupt ends the wait as well as Enter does.
      if (!ReadLineWhileIdle(stdin, [this] { mLink.Pump(0); }, [this] { return Interrupted(); }, &line) &&
          !Interrupted())
        mView.Line("(the input has ended: taking the preview down)");
    }
  }
  // Nothing is written while a preview may stand.
  if (!StopPreview() || Interrupted()) return false;
  // The user asked to see the preview before the writing, so without one the run stops instead of
  // going on unseen.
  if (mOptions.preview && !started) return false;
  if (!started) {
    // Taken only after StopPreview has added its entry; nothing is appended while this reference
    // is in use.
    StepStatus& failed = mSteps[previewStep];
    // The system code is preferred and the private one stands in when it is 0, since a cancel or a
    // refusal may show in either.
    const int32_t code = failed.osErr != 0 ? failed.osErr : failed.privateErr;
    if (code == kStepCancelledErr || code == kUserCanceledErr || code == kPreviewRefusedErr ||
        code == kPreviewOSRefusedErr)
      return false;
    failed.tolerated = true;
    // Bit 4 marks a missing preview service, bit 2 other trouble, and a preview that was still
    // standing sets neither. Either bit rules out the comparison; bit 4 also keeps
    // ShowVerdictBeforeWriting from blocking the write.
    mPreviewTrouble |= PreviewServiceMissing(code) ? 4u : code == kPreviewStandingErr ? 0u : 2u;
    mView.Line("  the preview disk could not be made (" + std::to_string(code) +
               "): the rebuilt directory is not verified; the rebuild goes on");
  } else if (!mVerified && verifyStep < mSteps.size()) {
    mSteps[verifyStep].tolerated = true;
    mPreviewTrouble |= 2u;
    mView.Line("  the rebuilt directory could not be verified on the preview disk; the rebuild goes on");
  }
  return true;
}

// A volume that was not mounted gives false with an empty reason, so Compare passes over it
// silently. Otherwise the first reason that applies is the one shown.
bool RebuildConversation::ComparisonWanted(std::string* why) const {
  why->clear();
  if (!mVolumeWasMounted) return false;
  if (mBuilt.mIOErrors) *why = "read errors were met";
  else if (mPreviewTrouble & 6u) *why = "the preview disk could not be made";
  else if (mBuilt.mDirLinkLoopFound) *why = "the old directory holds loops of directory hard links";
  return why->empty();
}

// A comparison that fails does not stop the rebuild: its entry is marked tolerated and true is
// returned. Only a broken link, an interrupt, a cancelled step or a preview that cannot be taken
// down gives false.
bool RebuildConversation::Compare() {
  std::string why;
  if (!ComparisonWanted(&why)) {
    if (!why.empty()) mView.Line("  no comparison with the old directory: " + why);
    return true;
  }
  const uint8_t* h = mBuilt.mVolumeHeader;
  uint64_t files = 0, folders = 0;
  if (IsHFSPlusHeader(h)) {
    files = LoadU32(h + vhdr::kFileCount);
    folders = LoadU32(h + vhdr::kFolderCount);
  } else {
    files = LoadU32(h + mdb::kFilCnt);
    folders = LoadU32(h + mdb::kDirCnt);
  }
  // The inode files behind hard links are taken off the count: 1000 files with 40 of them leave
  // 960. The minimum keeps the unsigned value from wrapping below 0.
  files -= std::min<uint64_t>(files, mBuilt.mFileInodeCount);
  mView.BeginStep("Publishing the preview disk beside the locked original");
  std::string preview, locked;
  const size_t previewStep = mSteps.size();
  const bool started = StartPreview(true, false, &preview, &locked);
  if (mLinkBroken) return false;
  size_t compareStep = SIZE_MAX;
  if (started && !locked.empty()) {
    mView.BeginStep("Comparing the rebuilt directory with the old one");
    CompareDirsRequest request{};
    request.mIsHFSPlus = IsHFSPlusHeader(h) ? 1 : 0;
    request.mSkipReadTest = mBuilt.mIOErrors ? 1 : 0;
    const uint64_t items = files + folders;
    // With 960 files and 40 folders this is 1000 / 50 = 20; fewer than 50 items give 4.
    request.mGranularity = uint16_t(std::min<uint64_t>(items / 50 != 0 ? items / 50 : 4, UINT16_MAX));
    const size_t reportsBefore = mView.Reports().size();
    MessageBytes result;
    compareStep = mSteps.size();
    const bool compared = Step(kMsgDrCm, EncodeRecord(request), kMsgCmDn, kStepTimeout, &result);
    // Reports reach the view while Step waits, so the growth of its list over the step is the
    // number of findings.
    mCompareFindings = mView.Reports().size() - reportsBefore;
    CompareDirsResponse response{};
    if (compared && DecodeRecord(result, &response)) {
      mCompare = response;
      mCompared = true;
    }
    if (mLinkBroken) return false;
  }
  if (!StopPreview() || Interrupted()) return false;
  if (mCompared) return true;
  // Blames the comparison if it was tried, and otherwise the start of the preview.
  size_t failedStep = compareStep < mSteps.size() ? compareStep : previewStep;
  if (failedStep >= mSteps.size()) return true;
  StepStatus& failed = mSteps[failedStep];
  // The preview itself came up, but without a locked original there was nothing to compare with;
  // the note gives the entry a reason to show.
  if (failed.Ok()) failed.note = "no locked original disk was published";
  const int32_t code = failed.osErr != 0 ? failed.osErr : failed.privateErr;
  if (code == kStepCancelledErr || code == kUserCanceledErr) return false;
  failed.tolerated = true;
  mView.Line("  the comparison with the old directory could not be made (" +
             (failed.note.empty() ? std::to_string(code) : failed.note) + "); the rebuild goes on");
  return true;
}

// The last gate before WriteBack. It returns false only for a writable volume that was verified,
// found unable to take the new directory, and is not merely being examined.
bool RebuildConversation::ShowVerdictBeforeWriting() {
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
  }
  if (mCompared)
    mView.Line(std::string("  comparison with the old directory: ") +
               (mCompare.mVolsCompletelyEqual ? "the same" : "differences found") + " (" +
               std::to_string(mCompareFindings) + " findings, " + std::to_string(mCompare.mTestsPerformed) +
               " tests)");
  // Without a verification mCanReplaceDirectory is only an assumed value, so it must not block the
  // writing.
  if (!mVerified || mVerify.mCanReplaceDirectory != 0 || !mTarget.Writable() || (mPreviewTrouble & 4u)) return true;
  mView.Line(mOptions.examine ? "  the rebuilt directory could not replace the old one"
                              : "bwclient: the rebuilt directory cannot replace the old one; nothing is written");
  if (mOptions.examine) return true;
  // Adds a second 'DrVy' entry, because the verification step itself carried 0 and would leave the
  // summary without a cause.
  mSteps.push_back({"DrVy", kCannotReplaceErr, kCannotReplaceOSErr,
                    "the rebuilt directory cannot replace the old one (" + std::to_string(kCannotReplaceErr) + ", " +
                        std::to_string(kCannotReplaceOSErr) + "); nothing was written"});
  return false;
}

// The directory is written first and the two repairs follow, each only when the build found
// something for it to do. A failure ends the sequence, so the repairs never run after a failed
// copy.
bool RebuildConversation::WriteBack() {
  mView.BeginStep("Writing the rebuilt directory");
  CopyDirectoryRequest copy{};
  SetRecordText(copy.mDeviceName, mTarget.DeviceName().c_str());
  copy.mMaxReadTransfer = mTarget.MaxTransferBytes();
  copy.mMaxWriteTransfer = mTarget.MaxTransferBytes();
  copy.mSafeCopyDecision = 1;
  if (!Step(kMsgCpyD, EncodeRecord(copy), kMsgCpDD, kStepTimeout, nullptr)) return false;
  if (mBuilt.mDirHardLinkEntries != 0 || mBuilt.mHasDirHardLinks != 0) {
    mView.BeginStep("Repairing aliases of directory hard links");
    FixDHLAliasesRequest aliases{};
    SetRecordText(aliases.mDeviceName, mTarget.DeviceName().c_str());
    if (!Step(kMsgFxDA, EncodeRecord(aliases), kMsgOvDA, kStepTimeout, nullptr)) return false;
  }
  if (mBuilt.mHasOverlappedFiles != 0) {
    mView.BeginStep("Repairing overlapped files");
    FixOverlapsRequest overlaps{};
    SetRecordText(overlaps.mDeviceName, mTarget.DeviceName().c_str());
    overlaps.mMaxTransfer = mTarget.MaxTransferBytes();
    if (!Step(kMsgFxOv, EncodeRecord(overlaps), kMsgOvDn, kStepTimeout, nullptr)) return false;
  }
  return true;
}

// Does not go through Step, because it must also run to its end after an interrupt: the loop below
// tests only the server's end and the time limit. Its answer decides what the summary says about
// journaling.
void RebuildConversation::FinishRebuild() {
  mView.BeginStep("Finishing the rebuild");
  mLink.Pump(0);
  StepStatus step{"RebC", 0, 0, {}};
  const double started = CurrentRunLoopClock().Now();
  if (mLink.Send(kMsgRebC, MessageBytes(kFinishRequestSize, 0), nullptr) !=
      kMessagePortSuccess) {
    step.note = "could not be sent";
    mSteps.push_back(step);
    mLinkBroken = true;
    return;
  }
  ServerMessage message;
  // At 0.25 s a poll, the limit of 900 s is reached after 3600 fruitless polls.
  for (double waited = 0; !mLink.WaitForMessage(kMsgROpF, kPollSeconds, &message); waited += kPollSeconds) {
    int exitStatus = 0;
    if (mServer->WaitForEnd(mLink, 0, &exitStatus) || waited >= kFinishTimeout) {
      step.note = "no answer";
      mSteps.push_back(step);
      mLinkBroken = true;
      return;
    }
  }
  step.seconds = CurrentRunLoopClock().Now() - started;
  RebuildFinishedMessage finished{};
  if (!DecodeRecord(message.data, &finished)) {
    step.note = "a malformed answer";
    mSteps.push_back(step);
    return;
  }
  // The step is entered with codes of 0; a failed mount or lost journaling is told in the lines
  // below and does not change the exit status.
  mSteps.push_back(step);
  mFinished = finished;
  mHaveFinished = true;
  char point[1024] = {};
  const bool mounted = GetMountPoint(mTarget.DeviceName().c_str(), point, sizeof point) == 0;
  if (finished.mPreviewMediaExist) mView.Line("  preview disks remain; the volume was not mounted");
  if (finished.mJournalNotRestored) mView.Line("  journaling could not be switched on again");
  if (mounted) {
    bool readOnly = false;
    std::vector<MountTableEntry> table;
    // When several mounts are stacked on the same folder the last entry in the table decides.
    if (ReadMountTable(&table) == 0)
      for (const MountTableEntry& e : table)
        if (e.target == point) readOnly = e.readOnly;
    mView.Line(std::string("  mounted at ") + point + (readOnly ? " (read-only)" : ""));
  } else {
    mView.Line(finished.mMountFailed ? "  the volume could not be mounted again" : "  the volume is not mounted");
  }
  // The loop device of an image goes when the command ends: its volume is unmounted first.
  if (mounted && mTarget.IsImage()) {
    static DiskArbClass session;
    if (!gDiskArb) session.Init();
    const StatusCode unmounted = UnmountDisk(mTarget.DeviceName().c_str(), 60, false, false);
    if (unmounted != 0) mView.Line("bwclient: the image's volume could not be unmounted (" + std::to_string(unmounted) + ")");
  }
}

// Ends the session on the server and asks it to quit. It is called after failures too, but sends
// nothing once the link is broken; Run then waits only briefly for the server.
void RebuildConversation::Finish() {
  if (mLinkBroken) return;
  mLink.Pump(0);
  for (uint32_t code : {kMsgRebF, kMsgApNo}) {
    if (mLink.Send(code, {}, nullptr) != kMessagePortSuccess) {
      mSteps.push_back({CodeToString(code), 0, 0, "could not be sent"});
      mLinkBroken = true;
      return;
    }
  }
  MessageBytes reply;
  int32_t sent = mLink.Send(kMsgQUIT, {}, &reply);
  int32_t status = 0;
  // The end of the session may still be under way (taking a preview down turns the server's
  // run loop): 'QUIT' is then refused as busy and asked again.
  for (int tries = 0; tries < kQuitRetries && sent == kMessagePortSuccess && DecodeStatus(reply, &status) &&
                      status == kQuitBusyStatus;
       ++tries) {
    mLink.Pump(kQuitRetrySeconds);
    sent = mLink.Send(kMsgQUIT, {}, &reply);
  }
  // If the server is still busy after the last retry, its busy status is recorded as the result of
  // 'QUIT' and the run counts as failed. A reply without a status leaves the codes at 0.
  StepStatus quit{"QUIT", 0, 0, {}};
  status = 0;
  if (sent != kMessagePortSuccess) quit.note = "could not be sent (" + std::to_string(sent) + ")";
  else if (DecodeStatus(reply, &status)) quit.privateErr = quit.osErr = status;
  mSteps.push_back(quit);
}

// ok carries the outcome from stage to stage: after the first failure the remaining stages are
// skipped, while finishing, quitting and the summary still follow. Returns 130 after an interrupt,
// 0 when everything went well, and 1 otherwise.
int RebuildConversation::Run() {
  bool ok = EnsureUnmounted() && Start();
  if (ok && mLink.Send(kMsgApBy, {}, nullptr) != kMessagePortSuccess) ok = false, mLinkBroken = true;
  if (ok && mLink.Send(kMsgRebS, StartRebuildPayload(mOptions.bundlePath, mVolumeWasMounted), nullptr) !=
                kMessagePortSuccess)
    ok = false, mLinkBroken = true;
  VolumeInfoBlockResponse checked{};
  ok = ok && CheckVolume(false, 0, 0, &checked);
  uint64_t volumeStart = 0;
  bool embedded = false;
  // An HFS signature means either a plain HFS volume or a wrapper around an HFS Plus one; the
  // embedded signature tells which.
  if (ok && LoadU16(checked.mVolumeHeader + mdb::kSigWord) == mdb::kHFSSignature) {
    const uint8_t* m = checked.mVolumeHeader;
    const uint16_t embeddedSignature = LoadU16(m + mdb::kEmbedSigWord);
    const uint32_t blockSize = LoadU32(m + mdb::kAlBlkSiz);
    const uint16_t firstSector = LoadU16(m + mdb::kAlBlSt);
    if (embeddedSignature == vhdr::kHFSPlusSignature || embeddedSignature == vhdr::kHFSXSignature) {
      embedded = true;
      ok = CheckWrapper(checked);
      // The embedded extent is two 16-bit numbers, the first allocation block and the count of
      // blocks.
      const uint64_t startBlock = LoadU16(m + mdb::kEmbedExtent), blockCount = LoadU16(m + mdb::kEmbedExtent + 2);
      // Allocation blocks become 512-byte sectors: with blocks of 4096 bytes, start block 10 and
      // first sector 20, the volume starts at 8 * 10 + 20 = 100. A count of 1000 blocks makes 8000
      // sectors, so the device needs at least 8100.
      volumeStart = uint64_t(blockSize / 512) * startBlock + firstSector;
      const uint64_t sectors = blockCount * (blockSize / 512);
      if (ok && (volumeStart + sectors > mTarget.Sectors() || sectors == 0)) {
        mView.Line("bwclient: the wrapper's embedded volume does not lie inside the device");
        mSteps.push_back({"VIB1", 2156, 0, {}});
        ok = false;
      }
      // Overwrites checked with the embedded volume's own header, so that RebuildDirectory is
      // given the inner volume and not the wrapper.
      ok = ok && CheckVolume(true, volumeStart, sectors, &checked);
    } else {
      volumeStart = firstSector;
    }
  }
  ok = ok && RebuildDirectory(checked, volumeStart, embedded);
  ok = ok && Verify();
  ok = ok && Compare();
  ok = ok && ShowVerdictBeforeWriting();
  if (ok && !mOptions.examine) ok = WriteBack();
  // A volume unmounted for the rebuild is mounted again however the rebuild ended.
  if ((mHaveBuilt || mVolumeWasMounted) && mServerStarted && !mLinkBroken) FinishRebuild();
  Finish();
  int serverExit = -1;
  // A server whose link is broken gets 5 s to end instead of 60. The -1 set when it does not end
  // makes the exit status a failure.
  if (mServerStarted && !mServer->WaitForEnd(mLink, mLinkBroken ? 5 : 60, &serverExit)) {
    mView.Line("bwclient: the rebuild server did not end; it is stopped");
    serverExit = -1;
  }
  PrintSummary(serverExit);
  if (Interrupted()) return 130;
  bool allOk = ok && !mLinkBroken && serverExit == 0;
  // Tolerated steps do not spoil the result; any other step that failed does, even if the run went
  // on after it.
  for (const StepStatus& s : mSteps) allOk = allOk && (s.Ok() || s.tolerated);
  return allOk ? 0 : 1;
}

// Works after any outcome: without a built directory it prints only the findings, and the steps
// show how far the run came.
void RebuildConversation::PrintSummary(int serverExit) {
  mView.Line("");
  mView.Line("Summary of the rebuild of " + mTarget.Label() + (mOptions.examine ? " (examined only)" : ""));
  size_t findings = 0;
  // The report about the trust level is not a finding; the level has a line of its own.
  for (const ReportLine& r : mView.Reports())
    if (r.message != kTrustReportMessage) ++findings;
  if (mHaveBuilt) {
    uint32_t files = 0, folders = 0;
    BuiltCounts(&files, &folders);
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
    if (mBuilt.mHasOverlappedFiles)
      mView.Line("  overlapped file pairs: " + std::to_string(mBuilt.mOverlapPairs));
    if (mBuilt.mIOErrors) mView.Line("  read errors were met");
  } else {
    mView.Line("  findings: " + std::to_string(findings) + " (no directory was built)");
  }
  // Journaling counts as still off unless the server's final message arrived and reported neither
  // trouble.
  const JournalOutcome journal = !mHaveFinished || mFinished.mJournalNotRestored || mFinished.mPreviewMediaExist
                                     ? JournalOutcome::StillOff
                                     : JournalOutcome::SwitchedOnAgain;
  for (const std::string& line : ReportSummaryLines(mView.Reports(), journal)) mView.Line(line);
  if (mWrapperNeedsRebuild) mView.Line("  the HFS wrapper needs rebuilding");
  mView.Line("  steps:");
  std::string shapeDetail;
  const bool anyFailed = std::any_of(mSteps.begin(), mSteps.end(), [](const StepStatus& s) { return !s.Ok(); });
  // The volume's shape serves only to explain failed steps, so it is not looked up when every step
  // carried 0.
  const VolumeShape shape = anyFailed ? mTarget.Shape(&shapeDetail) : VolumeShape::Unknown;
  for (const StepStatus& s : mSteps) {
    std::string line = "    " + s.code + ": ";
    if (s.Ok()) line += "0";
    else if (!s.note.empty()) line += s.note;
    else line += std::to_string(s.privateErr) + " (system " + std::to_string(s.osErr) + ")";
    // A note already says what happened, so only bare codes are explained. A header refused for
    // its version, for instance, starts as "VIB1: 2187 (system 0)".
    if (!s.Ok() && s.note.empty()) {
      const std::string meaning = StepMeaning(s.code, s.privateErr, s.osErr, shape, shapeDetail);
      if (!meaning.empty()) line += ": " + meaning;
    }
    if (s.tolerated) line += " (the rebuild went on)";
    if (s.seconds > 0) {
      char time[32];
      snprintf(time, sizeof time, " (%.1f s)", s.seconds);
      line += time;
    }
    mView.Line(line);
  }
  mView.Line("  server exit status: " + std::to_string(serverExit));
  if (Interrupted()) mView.Line("  interrupted");
}
