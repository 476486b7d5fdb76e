// The rebuild's report put together from its report log: the log and detail index made
// anew, the log's records entered into the detail index by the item each is about, the
// operation's own outcome records, the choice of the summary's report items, whether Replace
// is offered, and the contents handed to the host's report window. Names in the log are
// whatever the server found on the disk: a name that is not valid UTF-8 is shown with U+FFFD
// in place of its bad bytes and its record is kept.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RebuildHost.h"
#include "RebuildSteps.h"
#include "core/StatusCodes.h"
#include "protocol/ReportItemCatalog.h"

class MessageLogClass;
class ReportDetailIndexClass;

// The codes of the records entered into the detail index lie in (first, last].
inline constexpr uint32_t kFirstIndexedRebuildCode = 0x2A942A94;
inline constexpr uint32_t kLastIndexedRebuildCode = 0x5B655B66;
// Bytes of a record read while indexing (a longer record is indexed by what fits).
inline constexpr size_t kIndexRecordBufferSize = 1024;
// At most this many parameters of a record are looked at.
inline constexpr size_t kMaxIndexedRebuildParams = 9;

// Report-log records the operation adds itself.
inline constexpr uint32_t kRecordVolumeWasNotMounted = reportcatalog::CodeFor(reportcatalog::kVolumeWasNotMounted);
inline constexpr uint32_t kRecordTrustedDirectory = reportcatalog::CodeFor(reportcatalog::kTrustedDirectory);
inline constexpr uint32_t kRecordRebuiltDirectory = reportcatalog::CodeFor(reportcatalog::kRebuiltDirectory);
inline constexpr uint32_t kRecordComparisonSkipped = reportcatalog::CodeFor(reportcatalog::kComparisonSkipped);
inline constexpr uint32_t kRecordNotCompared = reportcatalog::CodeFor(reportcatalog::kNotCompared);
inline constexpr uint32_t kRecordCompareFailed = reportcatalog::CodeFor(reportcatalog::kCompareFailed);
inline constexpr uint32_t kRecordCompareEqual = reportcatalog::CodeFor(reportcatalog::kCompareEqual);
inline constexpr uint32_t kRecordCompareDiffers = reportcatalog::CodeFor(reportcatalog::kCompareDiffers);

// A new, empty log (ordered with sequence numbers) and detail index in place of the old.
// 0, or the status of the part that could not be made.
StatusCode ResetReportLog(std::unique_ptr<MessageLogClass>* log, std::unique_ptr<ReportDetailIndexClass>* index);

// Every record of the log in the indexed range entered into the index under the first
// parameter that names an item (by catalog ID, Pascal name, Unicode name or UTF-8 name).
// *indexed counts the records entered. An item whose entry is full keeps the findings it has
// (one log line) while every other item's are indexed. 0, kParamErr without a log or index, or
// the first status of the log or index other than "not found" and a full entry.
StatusCode IndexReportLog(MessageLogClass* log, ReportDetailIndexClass* index, uint32_t* indexed);

// The records 'TeDr' adds before indexing: not mounted at the start (when so), then the trust
// record. 0 or the log's status.
StatusCode AddOutcomeRecords(MessageLogClass* log, bool volumeWasMounted, uint32_t stepFlags);

// The facts the summary's first two report items are chosen by.
struct SummaryFacts {
  uint32_t stepFlags = 0;
  bool notWritable = false;
  bool canDoSafeCopy = false;
  bool canFitOverOriginal = false;
  uint32_t diskBlocksForSafeCopy = 0;  // 512-byte blocks
  bool disallowReplacing = false;
  bool volumeWasMounted = false;
  bool classicEnvironmentRuns = false;
};
struct SummaryItems {
  uint32_t first = 0;
  uint32_t second = 0;          // 0: none
  std::string secondArgument;   // the megabytes needed for a safe copy, when the item says so
};
SummaryItems ChooseSummaryItems(const SummaryFacts& facts);

// Whether the report offers Replace.
bool ReplaceAllowed(uint32_t stepFlags, bool notWritable, bool disallowReplacing);
// Why the report does not offer Replace, in words a user acts on; empty when it does.
std::string ReplaceRefusal(uint32_t stepFlags, bool notWritable, bool disallowReplacing);
// The text shown when the report lists no details.
std::string EmptyDetailsText(bool replaceAllowed);

// What the drive information of the summary is made of: the volume's header as the rebuild left
// it (counts, free blocks and block size), the drive record's sector count, device text and
// journal flag, the case-sensitive order of the rebuilt catalog, and the volume's journal when
// it lives on another device.
struct ExternalJournalFacts {
  bool identityKnown = false;
  std::string uuid;
  std::string machineSerial;
  std::string device;
};
struct DriveInfoFacts {
  const uint8_t* header = nullptr;  // 512 bytes in host order, as the rebuild holds it
  uint64_t driveBlockCount = 0;
  std::string deviceText;
  bool driveJournaled = false;
  bool binaryCompare = false;
  std::optional<ExternalJournalFacts> externalJournal;
};
// The journal of the volume on bsdName when it lives on another device; none when the volume
// has no journal, its journal is on the volume itself, or the journal cannot be read.
std::optional<ExternalJournalFacts> QueryExternalJournal(const std::string& bsdName);
// The drive information's arguments ::1 to ::9: files, folders, free space, format, block size,
// sectors, device, journal note and the external journal's identity (empty when none). The note
// of an external journal holds the marker ::9, which the identity fills.
std::vector<std::string> DriveInfoArguments(const DriveInfoFacts& facts);

// What the report step knows when it puts the report together.
struct ReportFacts {
  std::string diskName;
  std::string bsdName;
  SummaryFacts summary;
  DirectoryRefCon refCon{};
  // The drive information; no header: none.
  DriveInfoFacts driveInfo;
  int64_t reportTime = 0;  // seconds since 1970
};
// The whole main report: outcome records added, the log indexed, the summary chosen and the
// window's contents filled. An error to end the rebuild with when something fails: the index
// (2154 with its status), or the log (2150 with its status). Nothing is left half-shown.
std::optional<RebuildError> AssembleRebuildReport(const ReportFacts& facts, MessageLogClass* log,
                                                  ReportDetailIndexClass* index, uint32_t* indexed,
                                                  RebuildReportContents* contents);

// A repair report ('EMDB' or 'Wrap'): its two report items, the log indexed, the Repair button.
std::optional<RebuildError> AssembleRepairReport(const std::string& diskName, const std::string& bsdName,
                                                 uint32_t firstItem, uint32_t secondItem,
                                                 const HeaderRepairRefCon& refCon, MessageLogClass* log,
                                                 ReportDetailIndexClass* index, uint32_t* indexed,
                                                 RebuildReportContents* contents);
