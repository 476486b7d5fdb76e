// The rebuild operation's table of steps and the decisions between them.
#include "RebuildSteps.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "protocol/ReportItemCatalog.h"
#include "protocol/ServerProtocol.h"

// The records travel through the queue as bytes and come back the same.
static_assert(std::is_trivially_copyable_v<ExamineStepRecord> && std::is_trivially_copyable_v<ReportStepRecord> &&
              std::is_trivially_copyable_v<DirectoryRefCon> && std::is_trivially_copyable_v<HeaderRepairRefCon> &&
              std::is_trivially_copyable_v<VolumeCheckStepRecord>);
// With 8-byte pointers the header is 24 + 4 + 1 bytes, padded to 32. StepRecordSize and
// RefConLengthFits measure messages by these same sizes, so a field added to a record changes
// which lengths are accepted.
static_assert(sizeof(RebuildStepHeader) == 32 && sizeof(ExamineStepRecord) == 88 && sizeof(ReportStepRecord) == 80 &&
              sizeof(DirectoryRefCon) == 88 && sizeof(HeaderRepairRefCon) == 40);

// Copied field by field because the two layouts differ: the examine record has embeddedStartSector
// and reserved in between, so a copy of its bytes would land in the wrong fields. The header's
// pointers are copied, not what they point to.
ReportStepRecord ReportRecordFrom(const ExamineStepRecord& e) {
  ReportStepRecord r{};
  r.h = e.h;
  r.wrapped = e.wrapped;
  r.firstAllocationBlockSector = e.firstAllocationBlockSector;
  r.allocationBlockSize = e.allocationBlockSize;
  r.embeddedStartBlock = e.embeddedStartBlock;
  r.embeddedBlockCount = e.embeddedBlockCount;
  r.hasAttributesFile = e.hasAttributesFile;
  r.hasHardLinks = e.hasHardLinks;
  r.hasHardLinkLoops = e.hasHardLinkLoops;
  r.hasOverlappedFiles = e.hasOverlappedFiles;
  r.fifthCounter = e.fifthCounter;
  r.canDoSafeCopy = e.canDoSafeCopy;
  r.canFitOverOriginal = e.canFitOverOriginal;
  r.diskBlocksForSafeCopy = e.diskBlocksForSafeCopy;
  return r;
}

// kStepRepairs has no case and lands in the default with the unknown ids, so an empty answer does
// not tell the two apart.
std::optional<size_t> StepRecordSize(uint32_t id) {
  switch (id) {
    case kStepGetVolumeInfo: return sizeof(VolumeCheckStepRecord);
    case kStepEmbeddedHeaderReport:
    case kStepCheckWrapper:
    case kStepWrapperReport: return sizeof(RebuildStepHeader);
    case kStepExamine:
    case kStepCompare: return sizeof(ExamineStepRecord);
    case kStepReport: return sizeof(ReportStepRecord);
    default: return std::nullopt;
  }
}

bool IsDecision(uint32_t id) {
  return id == kDecisionCancel || id == kDecisionDoIt || id == kDecisionPreview || id == kDecisionStopPreview;
}

// The smaller record is the floor for every tag. A length of 40 is enough for 'Wrap' but not for
// 'Dir ', which needs 88. An unknown tag of 40 bytes passes here and is refused only by
// DoItActionFor.
bool RefConLengthFits(uint32_t tag, size_t length) {
  if (length < sizeof(HeaderRepairRefCon)) return false;
  return tag != kRefConDirectory || length >= sizeof(DirectoryRefCon);
}

// A mounted volume blocks only the wrapper check: embedded, changed and mounted still gives the
// header report, while embedded, unchanged and mounted gives the examination. I/O errors, a
// read-only device or an ignored header fail both tests and lead straight to the examination.
uint32_t NextAfterVolumeCheck(const VolumeCheckFacts& f) {
  if (f.changed && f.embedded && !f.notWritable && !f.ioErrors && !f.ignoreHeader) return kStepEmbeddedHeaderReport;
  if (f.embedded && !f.changed && !f.ioErrors && !f.notWritable && !f.volumeWasMounted && !f.ignoreHeader)
    return kStepCheckWrapper;
  return kStepExamine;
}

uint32_t NextAfterWrapperCheck(bool needsRebuild, bool writable, bool ioErrors) {
  return needsRebuild && writable && !ioErrors ? kStepWrapperReport : kStepExamine;
}

std::optional<DoItAction> DoItActionFor(uint32_t tag) {
  switch (tag) {
    case kRefConDirectory: return DoItAction::kReplace;
    case kRefConEmbeddedHeader: return DoItAction::kRepairEmbeddedHeader;
    case kRefConWrapper: return DoItAction::kRebuildWrapper;
    default: return std::nullopt;
  }
}

// Only a cancel, 2313 and 2314 end the rebuild, and they are not logged. Any other failure is
// logged and becomes a step flag, so the rebuild can go on: e = 0 with s = 5 sets kStepFlagSevere.
// With both codes 0 the outcome stays blank.
VerifyOutcome ClassifyVerification(int32_t e, int32_t s) {
  VerifyOutcome out;
  if ((e != 0 || s != 0) && e != kRebuildCancelled && e != 2313 && e != 2314) {
    out.logged = true;
    if (e == 2304 || e == 2306 || e == 2312) out.flagsToSet = kStepFlagNoPreview;
    else if (e == 2317) out.flagsToSet = kStepFlagPreview2317;
    else out.flagsToSet = kStepFlagSevere;
    return out;
  }
  // A cancel that comes with a server code puts that code first: e = 2151 and s = 5 give (5,
  // 2151). DecideEnd looks for the cancel in both places, so it still sees one, but its result is
  // then 5.
  if (e == 2314) out.error = RebuildError{2314, 2160};
  else if (e == 2313) out.error = RebuildError{2313, 2313};
  else if (e == kRebuildCancelled) out.error = s != 0 ? RebuildError{s, kRebuildCancelled} : RebuildError{kRebuildCancelled, 0};
  return out;
}

// The rules differ from ClassifyVerification: a cancel drops s, 2303 forbids only the preview
// instead of being severe, 2317 is logged without a flag, and 2313 and 2314 are severe failures
// that do not end the rebuild.
CompareOutcome ClassifyComparison(int32_t e, int32_t s) {
  CompareOutcome out;
  if (e == kRebuildCancelled) {
    out.error = RebuildError{kRebuildCancelled, 0};
    return out;
  }
  if (e == 0 && s == 0) return out;
  out.logged = true;
  if (e == 2303 || e == 2304 || e == 2306 || e == 2312) out.flagsToSet = kStepFlagNoPreview;
  else if (e != 2317) out.flagsToSet = kStepFlagSevere;
  return out;
}

// The tests run by rank: replacing without asking beats everything, then a held Control key rules
// out the comparison, then the volume's state decides.
ExamineChoice ChooseAfterExamine(const ExamineFacts& f) {
  ExamineChoice choice;
  if (f.replaceWithoutAsking) {
    choice.next = ExamineChoice::kReplace;
    return choice;
  }
  bool skippedForReason = false;
  bool compare = false;
  if (!f.controlHeld) {
    // Any one of these flags is enough to skip. With Control held this is not reached, so
    // skippedForReason stays false and the report says kNotCompared, not kComparisonSkipped.
    skippedForReason = !f.volumeWasMounted || (f.stepFlags & (kStepFlagIOErrors | kStepFlagSevere | kStepFlagNoPreview));
    if (f.hardLinkLoops) {
      skippedForReason = true;
      choice.loggedLoops = true;
    }
    // A sparse bundle on an old system stops the comparison without counting as a reason, so it
    // too is reported as kNotCompared.
    compare = !skippedForReason && !(f.sparseBundle && f.osTooOldForSparseBundle);
  }
  if (compare) {
    choice.next = ExamineChoice::kCompare;
    return choice;
  }
  choice.next = ExamineChoice::kReport;
  // With kStepFlagNoPreview set, reportRecord stays 0 and no record is added.
  if (!(f.stepFlags & kStepFlagNoPreview))
    choice.reportRecord = skippedForReason && !f.diskImageRebuild ? reportcatalog::CodeFor(reportcatalog::kComparisonSkipped)
                                                                   : reportcatalog::CodeFor(reportcatalog::kNotCompared);
  return choice;
}

namespace {
// The values follow StepWait's field order. The copy has by far the longest grace, 360 seconds,
// and its own cancel code, 2192; DecideEnd takes that code as a listed error and not as a cancel.
constexpr StepWait kStepWaits[] = {
    {kMsgDrVy, kMsgVyDn, 1.0, 15.0, kRebuildCancelled, "Rebuild server unexpectedly killed.\n"},
    {kMsgDrCm, kMsgCmDn, 0.0, 6.0, kRebuildCancelled, "Rebuild server unexpectedly killed. (2)\n"},
    {kMsgCpyD, kMsgCpDD, 1.0, 360.0, 2192, "Rebuild server unexpectedly killed. (3)\n"},
    {kMsgFxDA, kMsgOvDA, 1.0, 15.0, kRebuildCancelled, "Rebuild server unexpectedly killed.\n"},
    {kMsgFxOv, kMsgOvDn, 1.0, 15.0, kRebuildCancelled, "Rebuild server unexpectedly killed.\n"},
};
constexpr ResultMessage kResultMessages[] = {
    {kMsgVyDn, 548, 12154}, {kMsgCmDn, 536, 12155}, {kMsgCpDD, 524, 12156},
    {kMsgOvDA, 524, 12157}, {kMsgOvDn, 524, 12158},
};
}  // namespace

const StepWait* StepWaitFor(uint32_t request) {
  for (const StepWait& w : kStepWaits)
    if (w.request == request) return &w;
  return nullptr;
}

const ResultMessage* ResultMessageFor(uint32_t code) {
  for (const ResultMessage& r : kResultMessages)
    if (r.code == code) return &r;
  return nullptr;
}

// The size must match exactly, so a longer message is refused like a shorter one: kMsgCmDn with
// 535 bytes gives (2150, 12155).
std::optional<RebuildError> CheckResultMessage(uint32_t code, size_t length) {
  const ResultMessage* r = ResultMessageFor(code);
  if (!r) return RebuildError{kRebuildErr, 1};
  if (length != r->size) return RebuildError{kRebuildErr, r->wrongSizeOSErr};
  return std::nullopt;
}

// Both ends of each range count. 2192 is listed; 2317 and kRebuildServerGone are not.
bool IsListedRebuildCode(int32_t p) {
  return (p >= 2150 && p <= 2192) || (p >= 2300 && p <= 2316) || (p >= 12150 && p <= 12176) ||
         (p >= 2350 && p <= 2351);
}

// Works out three views of one error: kept for display, result for the operation, and sent with
// the codes unchanged. For (7, 0) kept is (2150, 7), result is 7 and sent is (7, 0).
EndDecision DecideEnd(const RebuildError& e, int32_t currentResult) {
  EndDecision d;
  d.serverGone = e.privateErr == kRebuildServerGone || e.osErr == kRebuildServerGone;
  const bool cancel = e.privateErr == kRebuildCancelled || e.osErr == kRebuildCancelled ||
                      e.privateErr == kUserCanceledErr || e.osErr == kUserCanceledErr;
  // Needed for a dead server reported together with a cancel, such as (2151, 2852): the block
  // below is skipped, yet the error must still be kept.
  if (d.serverGone) {
    d.setsError = true;
    d.kept = e;
  }
  if (!cancel) {
    d.setsError = true;
    d.kept = e;
    if (IsListedRebuildCode(e.privateErr)) {
      d.logsLine = true;
    } else {
      // A code the controller does not know is shown as a rebuild error; the code itself
      // stays as the system code when there is no other.
      d.kept.privateErr = kRebuildErr;
      if (d.kept.osErr == 0) d.kept.osErr = e.privateErr;
      // The controller tells a dead server by its code; keep it when it was the private one.
      if (d.serverGone) d.kept.osErr = kRebuildServerGone;
    }
  }
  // The private code wins over the system code, and (0, 0) leaves the current result as it was.
  d.result = e.privateErr != 0 ? e.privateErr : (e.osErr != 0 ? e.osErr : currentResult);
  if (d.result == kUserCanceledErr) d.result = kRebuildCancelled;
  d.sent = e;
  return d;
}

std::string RebuildErrorLine(const RebuildError& e, const std::string& bsdName) {
  // Two numbers of up to 11 characters, a name cut at 64 and the fixed text come to at most 111
  // characters, so the line is not cut short.
  char line[160];
  std::snprintf(line, sizeof line, "Rebuild error (%d, %d) for %.64s.\n", e.privateErr, e.osErr, bsdName.c_str());
  return line;
}

static_assert(offsetof(ExamineStepRecord, hasAttributesFile) == 56 && offsetof(ExamineStepRecord, fifthCounter) == 64);

std::optional<std::string> RescueFolderPath(const std::string& mountPoint, const char* name, size_t fieldSize) {
  if (mountPoint.empty() || name == nullptr) return std::nullopt;
  // strnlen stops at the field's end, so a name that fills the whole field without a terminator is
  // read no further.
  const std::string folder(name, strnlen(name, fieldSize));
  // With these names refused, the result is a direct child of the mount point. The join adds a
  // slash only where one is lacking: "/" and "A" give "/A".
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos)
    return std::nullopt;
  return mountPoint + (mountPoint.back() == '/' ? "" : "/") + folder;
}
