// The rebuild operation's steps as a table: the step and decision messages the operation
// posts to itself, the records they carry and their sizes, the choice of the next step after
// each one, the outcomes of the verification and the comparison, the waits for the server's
// results, the server's result messages and their sizes, and how an error ends the rebuild.
// Plain decisions over plain facts: the operation gathers the facts and acts on the answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/ByteOrder.h"  // FourCC
#include "core/StatusCodes.h"

class DriveInfoClass;
class MessageLogClass;

// Step messages.
inline constexpr uint32_t kStepGetVolumeInfo = FourCC("GVIB");
inline constexpr uint32_t kStepEmbeddedHeaderReport = FourCC("TLVB");
inline constexpr uint32_t kStepCheckWrapper = FourCC("ExWp");
inline constexpr uint32_t kStepWrapperReport = FourCC("TWrp");
inline constexpr uint32_t kStepExamine = FourCC("ExDr");
inline constexpr uint32_t kStepCompare = FourCC("CmpD");
inline constexpr uint32_t kStepReport = FourCC("TeDr");
inline constexpr uint32_t kStepRepairs = FourCC("Rpar");
// The user's decisions, each with the report window's refCon.
inline constexpr uint32_t kDecisionCancel = FourCC("Ccel");
inline constexpr uint32_t kDecisionDoIt = FourCC("DoIt");
inline constexpr uint32_t kDecisionPreview = FourCC("Prvw");
inline constexpr uint32_t kDecisionStopPreview = FourCC("StPr");
// refCon tags.
inline constexpr uint32_t kRefConDirectory = FourCC("Dir ");
inline constexpr uint32_t kRefConEmbeddedHeader = FourCC("EMDB");
inline constexpr uint32_t kRefConWrapper = FourCC("Wrap");

// Step flags carried from step to step.
inline constexpr uint32_t kStepFlagIOErrors = 1u << 0;
inline constexpr uint32_t kStepFlagSevere = 1u << 1;
inline constexpr uint32_t kStepFlagNoPreview = 1u << 2;
inline constexpr uint32_t kStepFlagPreview2317 = 1u << 8;
inline constexpr uint32_t kStepFlagTrust3 = 1u << 16;
inline constexpr uint32_t kStepFlagTrust2 = 1u << 17;
inline constexpr uint32_t kStepFlagTrust1 = 1u << 18;
inline constexpr uint32_t kStepFlagTrust0 = 1u << 19;
// The flags that forbid replacing.
inline constexpr uint32_t kStepFlagsNoReplace = 0xF;

// Codes the operation ends with.
inline constexpr int32_t kRebuildErr = 2150;
inline constexpr int32_t kRebuildCancelled = 2151;
inline constexpr int32_t kRebuildServerGone = 2852;

// The records of the step messages. They hold addresses in this process and never leave it;
// the queue copies them as bytes.
struct RebuildStepHeader {
  DriveInfoClass* drive;
  uint8_t* header;  // the 512-byte volume header
  MessageLogClass* log;
  uint32_t stepFlags;
  uint8_t volumeWasMounted;
};
struct VolumeCheckStepRecord {
  RebuildStepHeader h;
  uint32_t embeddedStartSector;
};
struct ReportStepRecord {
  RebuildStepHeader h;
  uint32_t wrapped;
  uint32_t firstAllocationBlockSector;
  uint32_t allocationBlockSize;
  uint16_t embeddedStartBlock;
  uint16_t embeddedBlockCount;
  uint8_t hasAttributesFile;
  uint8_t hasHardLinks;
  uint8_t hasHardLinkLoops;
  uint8_t hasOverlappedFiles;
  uint64_t fifthCounter;
  uint8_t canDoSafeCopy;
  uint8_t canFitOverOriginal;
  uint64_t diskBlocksForSafeCopy;
};
struct ExamineStepRecord {
  RebuildStepHeader h;
  uint32_t embeddedStartSector;
  uint32_t wrapped;
  uint32_t firstAllocationBlockSector;
  uint32_t allocationBlockSize;
  uint16_t embeddedStartBlock;
  uint16_t embeddedBlockCount;
  uint32_t reserved;  // keeps the result flags at byte 56 and the counter at 64
  uint8_t hasAttributesFile;
  uint8_t hasHardLinks;
  uint8_t hasHardLinkLoops;
  uint8_t hasOverlappedFiles;
  uint64_t fifthCounter;
  uint8_t canDoSafeCopy;
  uint8_t canFitOverOriginal;
  uint64_t diskBlocksForSafeCopy;
};
struct DirectoryRefCon {
  uint32_t tag;  // kRefConDirectory
  ReportStepRecord record;
};
struct HeaderRepairRefCon {
  uint32_t tag;  // kRefConEmbeddedHeader or kRefConWrapper
  RebuildStepHeader header;
};

ReportStepRecord ReportRecordFrom(const ExamineStepRecord& examined);

// The length a step's record must have; none for a step whose record is not checked or an
// id that is not a step.
std::optional<size_t> StepRecordSize(uint32_t id);
// Whether the id is one of the user's decisions.
bool IsDecision(uint32_t id);
// Whether a record of that length may be read as the tag and record it claims: a decision's
// refCon must hold at least a HeaderRepairRefCon; a 'Dir ' tag needs a whole DirectoryRefCon.
bool RefConLengthFits(uint32_t tag, size_t length);

// After the volume-information step.
struct VolumeCheckFacts {
  bool embedded = false;        // an HFS Plus volume inside an HFS wrapper
  bool changed = false;         // the check changed the embedded header
  bool ioErrors = false;
  bool notWritable = false;
  bool volumeWasMounted = false;
  bool ignoreHeader = false;    // either ignore-header support option
};
uint32_t NextAfterVolumeCheck(const VolumeCheckFacts& facts);

// After the wrapper check: 'TWrp' or 'ExDr'.
uint32_t NextAfterWrapperCheck(bool needsRebuild, bool writable, bool ioErrors);

// What 'DoIt' does with the refCon's tag: the step it leads to ('CpyD' as the replacement,
// 'EMDB' repair, 'Wrap' rebuild), or none for an unknown tag.
enum class DoItAction { kReplace, kRepairEmbeddedHeader, kRebuildWrapper };
std::optional<DoItAction> DoItActionFor(uint32_t tag);

// An error: a private and a system code.
struct RebuildError {
  int32_t privateErr = 0;
  int32_t osErr = 0;
  bool operator==(const RebuildError&) const = default;
};

// The verification's outcome: the server's code s and the error e.
struct VerifyOutcome {
  uint32_t flagsToSet = 0;
  std::optional<RebuildError> error;  // ends the rebuild
  bool logged = false;                // "Error with preview prevented inspection."
};
VerifyOutcome ClassifyVerification(int32_t e, int32_t s);

// The comparison's outcome ('CmpD').
struct CompareOutcome {
  uint32_t flagsToSet = 0;
  std::optional<RebuildError> error;
  bool logged = false;  // "Error with preview prevented comparison."
};
CompareOutcome ClassifyComparison(int32_t e, int32_t s);

// What follows the examination.
struct ExamineFacts {
  bool replaceWithoutAsking = false;
  bool controlHeld = false;
  bool volumeWasMounted = false;
  uint32_t stepFlags = 0;
  bool hardLinkLoops = false;
  bool sparseBundle = false;
  bool osTooOldForSparseBundle = false;  // the running system is 10.6 or older
  bool diskImageRebuild = false;
};
struct ExamineChoice {
  enum Next { kReplace, kCompare, kReport } next = kReport;
  uint32_t reportRecord = 0;  // the report-log record added when no comparison runs; 0: none
  bool loggedLoops = false;   // "No comparison due to DHL loops in original directory."
};
ExamineChoice ChooseAfterExamine(const ExamineFacts& facts);

// The step waits for a one-way request's result.
struct StepWait {
  uint32_t request;
  uint32_t result;
  double graceSlice;       // seconds per run-loop turn once 'CNCL' went out
  double graceTotal;       // seconds the result is still awaited after 'CNCL'
  int32_t cancelCode;      // the step's code after a cancel
  const char* goneLine;    // logged when the server process is gone
};
const StepWait* StepWaitFor(uint32_t request);
// How often the server process is looked for during a wait, and the wait's normal turn.
inline constexpr double kServerLookSeconds = 20.0;
inline constexpr double kWaitTurnSeconds = 4.0;

// The server's result messages handed to the operation, with their sizes and the system code
// of the error a missing or wrongly sized one is.
struct ResultMessage {
  uint32_t code;
  size_t size;
  int32_t wrongSizeOSErr;
};
const ResultMessage* ResultMessageFor(uint32_t code);
// A result message as received: none when it is accepted, else the error (2150 with the
// message's code) that ends the rebuild. An unknown code is (2150, 1).
std::optional<RebuildError> CheckResultMessage(uint32_t code, size_t length);

// How an error ends the rebuild.
struct EndDecision {
  bool serverGone = false;      // no 'RebC'; the server-gone notice is posted
  bool setsError = false;       // the error is kept for the controller to show
  RebuildError kept;            // what is kept (private code 2150 for a code not listed)
  bool logsLine = false;        // "Rebuild error (%d, %d) for %s."
  int32_t result = 0;           // the operation's result
  RebuildError sent;            // the codes 'RebC' carries (when sent)
};
EndDecision DecideEnd(const RebuildError& e, int32_t currentResult);
// Whether the controller is shown a private code as it is (else it is reported as 2150).
bool IsListedRebuildCode(int32_t privateErr);

// The log line of an end that is kept and listed.
std::string RebuildErrorLine(const RebuildError& e, const std::string& bsdName);

// The mode the rescue folders' read-me is copied with: readable by all, writable by its owner.
inline constexpr const char kRescueReadMeMode[] = "0644";
// The folder on the mounted volume a rescue folder name (a field of fieldSize bytes from the
// server, not necessarily terminated) names: none when the name is empty or is not one plain
// name (a "/", "." or "..").
std::optional<std::string> RescueFolderPath(const std::string& mountPoint, const char* name, size_t fieldSize);
