// The rebuild's report put together from its report log.
#include "RebuildReport.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "FileTestsReportDecoder.h"
#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "host/ByteCountFormat.h"
#include "volume/JournalAccess.h"

namespace {


// Builds the contents of the rebuild and repair reports from a message log. ResetReportLog
// supplies an empty log and index. Once the findings are logged, an Assemble function calls
// IndexReportLog, which walks the log code by code and files each record's key under the file,
// folder or volume it names. The rebuild report first gets its outcome records, and then its
// summary items, drive facts and the decision whether replacing is allowed. The finished contents
// carry pointers to the same log and index, so both must outlive them, and a later ResetReportLog
// on those owners leaves the pointers dangling.
enum class KeyForm { kNone, kID, kPascal, kUnicode, kUTF8 };

// The form tells EnterParam how to read the parameter's bytes; the kind tells the index what sort
// of item they name. With kNone the kind has no meaning.
struct ItemParam {
  KeyForm form;
  uint8_t kind;
};

// Parameter types not listed here name no item; IndexRecordsOfCode skips them and looks at the
// record's next parameter.
ItemParam ItemParamOf(uint16_t type) {
  switch (type) {
    case kParamFileID: return {KeyForm::kID, kItemFile};
    case kParamFolderID: return {KeyForm::kID, kItemFolder};
    case kParamVolumeID: return {KeyForm::kID, kItemVolume};
    case kParamPascalFileName:
    case kParamPascalFileName2: return {KeyForm::kPascal, kItemFile};
    case kParamPascalFolderName: return {KeyForm::kPascal, kItemFolder};
    case kParamPascalVolumeName: return {KeyForm::kPascal, kItemVolume};
    case kParamUnicodeFileName:
    case kParamUnicodeFileName2: return {KeyForm::kUnicode, kItemFile};
    case kParamUnicodeFolderName: return {KeyForm::kUnicode, kItemFolder};
    case kParamUnicodeVolumeName: return {KeyForm::kUnicode, kItemVolume};
    case kParamShortCString:
    case kParamFileName: return {KeyForm::kUTF8, kItemFile};
    case kParamFolderName: return {KeyForm::kUTF8, kItemFolder};
    case kParamVolumeName: return {KeyForm::kUTF8, kItemVolume};
    default: return {KeyForm::kNone, 0};
  }
}

// UTF-16 units of a name as the log holds it, at most 255, never ending inside a pair.
void CutUnits(std::u16string* units) {
  if (units->size() <= kMaxIndexNameUnits) return;
  size_t keep = kMaxIndexNameUnits;
  const char16_t last = (*units)[keep - 1];
  // 0xD800 to 0xDBFF is the first half of a surrogate pair. If the 255th unit is one, its partner
  // is being cut off, so 254 units are kept.
  if (last >= 0xD800 && last <= 0xDBFF) --keep;
  units->resize(keep);
}

// Enters one parameter; kNoErr with *entered false when the parameter is too short to name
// anything.
StatusCode EnterParam(ReportDetailIndexClass* index, const ItemParam& item, const LogParam& p, const uint8_t* key,
                      bool* entered) {
  *entered = false;
  StatusCode status = kNoErr;
  switch (item.form) {
    case KeyForm::kID: {
      if (p.length < 4) return kNoErr;
      uint32_t id;
      // Copied with memcpy because the parameter's bytes need not be aligned for a 32-bit read;
      // the value is taken in the host's byte order.
      std::memcpy(&id, p.data, 4);
      status = index->InsertIDKeyEntry(item.kind, id, key, kLogKeySize);
      // The first finding about an item creates its entry; for later ones the insert reports
      // kIndexExistsErr and the record's key is appended to that entry. The other key forms follow
      // the same two steps.
      if (status == kIndexExistsErr) status = index->AppendToIDKeyEntry(item.kind, id, key, kLogKeySize);
      break;
    }
    case KeyForm::kPascal: {
      if (p.length < 1) return kNoErr;
      uint8_t name[256] = {};
      // The length byte is believed only as far as the parameter reaches: a length byte of 10 in a
      // five-byte parameter gives 4 characters. The count never exceeds 255, so the name and its
      // length byte fit the 256-byte buffer.
      const size_t count = std::min<size_t>(p.data[0], p.length - 1u);
      name[0] = static_cast<uint8_t>(count);
      std::memcpy(name + 1, p.data + 1, count);
      status = index->InsertPascalKeyEntry(item.kind, name, key, kLogKeySize);
      if (status == kIndexExistsErr) status = index->AppendToPascalKeyEntry(item.kind, name, key, kLogKeySize);
      break;
    }
    case KeyForm::kUnicode: {
      if (p.length < 2) return kNoErr;
      uint16_t declared;
      std::memcpy(&declared, p.data, 2);
      // The declared count is in UTF-16 units, not bytes, and is cut to what is present. A
      // declared 300 in a 20-byte parameter gives (20 - 2) / 2 = 9 units.
      const size_t count = std::min<size_t>({declared, (p.length - 2u) / 2u, kMaxIndexNameUnits});
      std::vector<uint16_t> units(count);
      if (count) std::memcpy(units.data(), p.data + 2, count * 2);
      status = index->InsertUnicodeKeyEntry(item.kind, units.data(), count, key, kLogKeySize);
      if (status == kIndexExistsErr)
        status = index->AppendToUnicodeKeyEntry(item.kind, units.data(), count, key, kLogKeySize);
      break;
    }
    case KeyForm::kUTF8: {
      const auto* text = reinterpret_cast<const char*>(p.data);
      // The string may lack a terminator, so strnlen stops at the parameter's end.
      const std::string name = RepairUTF8(std::string(text, strnlen(text, p.length)), nullptr);
      std::u16string units;
      UTF8ToUTF16Units(name, &units);  // valid once repaired
      CutUnits(&units);
      const auto* u = reinterpret_cast<const uint16_t*>(units.data());
      status = index->InsertUnicodeKeyEntry(item.kind, u, units.size(), key, kLogKeySize);
      if (status == kIndexExistsErr)
        status = index->AppendToUnicodeKeyEntry(item.kind, u, units.size(), key, kLogKeySize);
      break;
    }
    case KeyForm::kNone: return kNoErr;
  }
  if (status == kNoErr) *entered = true;
  return status;
}

// Files each record of one message code under at most one item, the one named by its first usable
// parameter. The count in *indexed is added to, not reset, so it runs on over all codes.
StatusCode IndexRecordsOfCode(GroupedInfoDatabaseClass* store, ReportDetailIndexClass* index, uint32_t code,
                              uint64_t maxRecords, uint32_t* indexed, bool* full) {
  // The size is cast to uint16_t for the store calls, so kIndexRecordBufferSize has to fit in 16
  // bits.
  std::vector<uint8_t> buffer(kIndexRecordBufferSize);
  uint16_t length = 0;
  MessageLogKey key;
  StatusCode status =
      store->FindFirstRecord(code, 0, buffer.data(), static_cast<uint16_t>(buffer.size()), &length, &key);
  std::vector<LogParam> params;
  // No code can have more records than the whole log, so the limit ends the loop even if the store
  // kept returning records.
  for (uint64_t seen = 0; status == kNoErr && seen < maxRecords; ++seen) {
    // A record cut to the buffer still yields its whole parameters.
    ReadLogParams(buffer.data(), std::min<size_t>(length, buffer.size()), kMaxIndexedRebuildParams, &params);
    uint8_t keyBytes[kLogKeySize];
    EncodeLogKey(key, keyBytes);
    for (const LogParam& p : params) {
      const ItemParam item = ItemParamOf(p.type);
      if (item.form == KeyForm::kNone) continue;
      bool entered = false;
      const StatusCode added = EnterParam(index, item, p, keyBytes, &entered);
      // IndexReportLog keeps *full across codes, so the message is logged once per indexing run,
      // however many entries fill up.
      if (added == kIndexFullErr) {
        // This item's entry is full: its further findings are left out, every other item's
        // findings are still indexed.
        if (!*full) WriteLogMessage("A report entry holds its most findings; later findings of it are left out.\n");
        *full = true;
        // Ends this record only: its remaining parameters are not tried under another item, and
        // the scan goes on with the next record.
        break;
      }
      if (added != kNoErr) return added;
      if (entered) {
        ++*indexed;
        // Reached once the record has been filed. A parameter too short to name anything leaves
        // entered false, and the next parameter gets its turn.
        break;
      }
    }
    status = store->FindNextRecord(code, 0, buffer.data(), static_cast<uint16_t>(buffer.size()), &length, &key);
  }
  // Not found is the normal end of the scan, and kNoErr means that the record limit was reached;
  // both count as success.
  return status == kLogNotFoundErr || status == kNoErr ? kNoErr : status;
}

}  // namespace

// Disposes of the old pair before opening the new one, and hands over the new pair only when both
// parts are ready. After a failure both of the caller's pointers are therefore null, never a new
// log with an old index.
StatusCode ResetReportLog(std::unique_ptr<MessageLogClass>* log, std::unique_ptr<ReportDetailIndexClass>* index) {
  if (*log) (*log)->Dispose();
  log->reset();
  if (*index) (*index)->DisposeTree();
  index->reset();
  auto newLog = std::make_unique<MessageLogClass>();
  StatusCode status = newLog->OpenDatabase(true);
  if (status != kNoErr) return status;
  auto newIndex = std::make_unique<ReportDetailIndexClass>();
  status = newIndex->Create();
  if (status != kNoErr) return status;
  *log = std::move(newLog);
  *index = std::move(newIndex);
  return kNoErr;
}

// Visits the message codes in ascending order, asking the store for the code that follows the last
// one. The start value kFirstIndexedRebuildCode is itself not indexed, since a code has to be
// greater than it to be accepted.
StatusCode IndexReportLog(MessageLogClass* log, ReportDetailIndexClass* index, uint32_t* indexed) {
  *indexed = 0;
  if (!log || !index || !log->GetDatabase()) return kParamErr;
  GroupedInfoDatabaseClass* store = log->GetDatabase();
  const int64_t records = store->GetRecordCount();
  // A negative record count is treated as an empty log.
  const uint64_t maxRecords = records > 0 ? uint64_t(records) : 0;
  uint32_t code = kFirstIndexedRebuildCode;
  bool full = false;
  // Each code found has at least one record, so there are at most maxRecords codes; the extra
  // round is for the lookup that finds the end. An empty log still makes one lookup.
  for (uint64_t codes = 0; codes <= maxRecords; ++codes) {
    uint32_t next = 0;
    StatusCode status = store->GetNextMessageCode(code, &next);
    if (status == kLogNotFoundErr) return kNoErr;
    if (status != kNoErr) return status;
    // The test next <= code keeps the walk moving forward; without it a repeated code would have
    // its records filed twice.
    if (next == 0 || next > kLastIndexedRebuildCode || next <= code) return kNoErr;
    code = next;
    status = IndexRecordsOfCode(store, index, code, maxRecords, indexed, &full);
    if (status != kNoErr) return status;
  }
  return kNoErr;
}

// Adds one or two records: a note if the volume was not mounted, and then which directory was
// used, trusted or rebuilt. Each call appends again, so it should run once per log.
StatusCode AddOutcomeRecords(MessageLogClass* log, bool volumeWasMounted, uint32_t stepFlags) {
  if (!log) return kParamErr;
  if (!volumeWasMounted) {
    log->BeginRecord(kRecordVolumeWasNotMounted, 0);
    log->AppendCatalogIDParam12(0);
    const StatusCode status = log->EndRecord();
    if (status != kNoErr) return status;
  }
  log->BeginRecord(stepFlags & kStepFlagTrust3 ? kRecordTrustedDirectory : kRecordRebuiltDirectory, 0);
  log->AppendCatalogIDParam12(0);
  return log->EndRecord();
}

// Picks two items independently, each by the first test that matches, so the order of the tests is
// their priority. With both the I/O error and the no-preview flag set, the first item is about
// read errors while the second is still the no-preview note.
SummaryItems ChooseSummaryItems(const SummaryFacts& f) {
  SummaryItems items;
  // Counts only for a writable volume. Otherwise a read-only volume that also lacks room would be
  // reported as severe instead of as not writable.
  const bool cannotFit = !f.canFitOverOriginal && !f.notWritable;
  const bool noSpaceNote = f.notWritable || f.canDoSafeCopy;
  if (f.stepFlags & kStepFlagIOErrors) items.first = reportcatalog::kSummaryReadErrors;
  else if (f.stepFlags & kStepFlagNoPreview) items.first = reportcatalog::kSummaryNoPreview;
  else if ((f.stepFlags & kStepFlagSevere) || cannotFit) items.first = reportcatalog::kSummarySevere;
  else if (f.notWritable) items.first = reportcatalog::kSummaryNotWritable;
  else items.first = f.disallowReplacing ? reportcatalog::kSummaryReplacingOff : reportcatalog::kSummaryReady;

  if (f.stepFlags & kStepFlagNoPreview) {
    items.second = f.classicEnvironmentRuns ? reportcatalog::kSummaryNoPreviewClassicNote : reportcatalog::kSummaryNoPreviewNote;
  } else if ((f.stepFlags & kStepFlagsNoReplace) || cannotFit) {
    items.second = reportcatalog::kSummaryCopyFilesOff;
  } else if (!noSpaceNote) {
    items.second = f.volumeWasMounted && (f.stepFlags & kStepFlagTrust3) ? reportcatalog::kSummaryTrustedCopySpace : reportcatalog::kSummaryCopySpace;
    // Rounds up: 2048 blocks give 1, 2049 give 2, and 0 gives 0. The count is widened to 64 bits
    // before the addition so that a value near the 32-bit limit cannot wrap.
    const uint64_t mib = (uint64_t(f.diskBlocksForSafeCopy) + 2047) / 2048;
    items.secondArgument = std::to_string(mib);
  }
  return items;
}

bool ReplaceAllowed(uint32_t stepFlags, bool notWritable, bool disallowReplacing) {
  return !(stepFlags & kStepFlagsNoReplace) && !notWritable && !disallowReplacing;
}

// Takes the same inputs as ReplaceAllowed and gives at least one reason whenever that returns
// false. A new ground for refusal has to be added to both, or the user would see a disabled action
// with no explanation.
std::string ReplaceRefusal(uint32_t stepFlags, bool notWritable, bool disallowReplacing) {
  std::string why;
  const auto add = [&why](const char* reason) { why += (why.empty() ? "" : "; ") + std::string(reason); };
  if (stepFlags & kStepFlagIOErrors)
    add("read errors were met on the volume, so the rebuilt directory may lack what could not be read: copy the "
        "files you need off the preview disk to another disk first");
  if (stepFlags & kStepFlagSevere)
    add("the rebuilt directory has severe allocation damage (it overlaps itself or its special files are badly "
        "placed), or its preview failed: copy the files you need off the preview disk to another disk");
  if (stepFlags & kStepFlagNoPreview)
    add("the preview disk could not be made, so the rebuilt directory could not be checked before writing: see "
        "the log for why, then run the rebuild again");
  // Masks out the three flags explained above, so this general reason appears only for other flags
  // in kStepFlagsNoReplace.
  if ((stepFlags & kStepFlagsNoReplace) & ~(kStepFlagIOErrors | kStepFlagSevere | kStepFlagNoPreview))
    add("an earlier step of the rebuild failed: run the rebuild again");
  if (notWritable) add("the volume cannot be written (a read-only device or image): make it writable and run again");
  if (disallowReplacing) add("replacing is switched off in the settings");
  return why;
}

std::string EmptyDetailsText(bool replaceAllowed) {
  return replaceAllowed ? "There will be no changes to files or folders after replacing. Repairs, if any, were made "
                          "in the directory structure."
                        : "There are no details to report.";
}

namespace {
// A count as the report shows it: digits grouped by the locale.
std::string CountText(uint64_t value) {
  std::string text;
  FormatByteCount(value, &text, true, false, false);
  return text;
}
}  // namespace

// Gives nullopt for an empty name, for journal information that cannot be read, and for a journal
// that is not external, so a value always means an external journal.
std::optional<ExternalJournalFacts> QueryExternalJournal(const std::string& bsdName) {
  if (bsdName.empty()) return std::nullopt;
  JournalAccess journal(bsdName.c_str());
  uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
  if (!journal.GetJournalInfo(&infoBlock, &infoSector, &embedded)) return std::nullopt;
  bool external = false;
  journal.ReadJournalHeader(&external);
  // Either source is enough: the flag filled in by the header read or the object's own IsExternal.
  if (!external && !journal.IsExternal()) return std::nullopt;
  ExternalJournalFacts facts;
  // These texts sit in fixed-size fields that may be full to the last byte, so each length is
  // bounded by its field size.
  facts.uuid = RepairUTF8(std::string(journal.ExternalJournalUUID(), strnlen(journal.ExternalJournalUUID(), kJournalUUIDSize)), nullptr);
  facts.machineSerial =
      RepairUTF8(std::string(journal.MachineSerial(), strnlen(journal.MachineSerial(), kMachineSerialTextSize)), nullptr);
  facts.device = RepairUTF8(std::string(journal.JournalDevice(), strnlen(journal.JournalDevice(), kBSDNameSize)), nullptr);
  // One known part is enough. DriveInfoArguments then prints all three labels, with nothing after
  // those that are empty.
  facts.identityKnown = !facts.uuid.empty() || !facts.machineSerial.empty() || !facts.device.empty();
  return facts;
}

// Returns nine strings whose order is part of the contract, because the note's "::9" refers to the
// ninth, the identity. Without a header the list is empty. The header comes without a length, so
// the caller must supply enough bytes for the fields read here.
std::vector<std::string> DriveInfoArguments(const DriveInfoFacts& f) {
  if (!f.header) return {};
  const uint8_t* h = f.header;
  const uint16_t signature = LoadU16(h + vhdr::kSignature);
  const bool hfs = signature == mdb::kHFSSignature;
  const bool hfsx = signature == vhdr::kHFSXSignature;
  uint64_t files = 0, folders = 0, freeBlocks = 0, blockSize = 0;
  // Only the HFS signature selects the master directory block layout; any other signature is read
  // as an HFS Plus volume header. The free block count is 16 bits wide in the first layout and 32
  // in the second.
  if (hfs) {
    files = LoadU32(h + mdb::kFilCnt);
    folders = LoadU32(h + mdb::kDirCnt);
    freeBlocks = LoadU16(h + mdb::kFreeBks);
    blockSize = LoadU32(h + mdb::kAlBlkSiz);
  } else {
    files = LoadU32(h + vhdr::kFileCount);
    folders = LoadU32(h + vhdr::kFolderCount);
    freeBlocks = LoadU32(h + vhdr::kFreeBlocks);
    blockSize = LoadU32(h + vhdr::kBlockSize);
  }
  // Both factors hold in 32 bits, so the product holds in 64.
  std::string freeSpace;
  FormatByteCount(freeBlocks * blockSize, &freeSpace, true, true, false);

  std::string note = " ", identity;
  // An external journal takes precedence over the other notes, so the case-sensitive note is not
  // shown with it. An HFSX volume that is journaled but has no binary compare falls through to the
  // last branch and reads "(Journaled)".
  if (f.externalJournal) {
    note = "(Externally Journaled. ::9)";
    identity = f.externalJournal->identityKnown ? "UUID: " + f.externalJournal->uuid +
                                                      ", Machine Serial Number: " + f.externalJournal->machineSerial +
                                                      ", Device: " + f.externalJournal->device
                                                : " ";
  } else if (signature == vhdr::kHFSPlusSignature && f.driveJournaled) {
    note = "(Journaled)";
  } else if (hfsx && f.binaryCompare) {
    note = f.driveJournaled ? "(Case sensitive, Journaled)" : "(Case sensitive)";
  } else if (hfsx && f.driveJournaled) {
    note = "(Journaled)";
  }
  return {CountText(files),
          CountText(folders),
          freeSpace,
          hfs ? "Mac OS Standard" : "Mac OS Extended",
          CountText(blockSize),
          CountText(f.driveBlockCount),
          f.deviceText,
          note,
          identity};
}

std::optional<RebuildError> AssembleRebuildReport(const ReportFacts& facts, MessageLogClass* log,
                                                  ReportDetailIndexClass* index, uint32_t* indexed,
                                                  RebuildReportContents* contents) {
  *indexed = 0;
  // The outcome records are added before indexing so that the scan can see them. This call also
  // rejects a null log, which the later use of log relies on.
  StatusCode status = AddOutcomeRecords(log, facts.refCon.record.h.volumeWasMounted != 0,
                                        facts.refCon.record.h.stepFlags);
  if (status != kNoErr) return RebuildError{kRebuildErr, status};
  status = IndexReportLog(log, index, indexed);
  // A full index is tolerated: the report is still made, with the findings that were entered.
  // Other errors return before *contents is touched.
  if (status != kNoErr && status != kIndexFullErr) return RebuildError{2154, status};
  log->ReleaseRecordBuffers();

  const SummaryItems items = ChooseSummaryItems(facts.summary);
  // The step flags come from refCon here, while ChooseSummaryItems reads those in facts.summary.
  // The caller has to set both alike, or the summary could contradict the action button.
  const bool replace = ReplaceAllowed(facts.refCon.record.h.stepFlags, facts.summary.notWritable,
                                      facts.summary.disallowReplacing);
  RebuildReportContents c;
  c.reportType = 1;
  c.diskName = facts.diskName;
  c.bsdName = facts.bsdName;
  c.actionTitle = "Replace";
  c.actionEnabled = replace;
  if (!replace)
    c.replaceRefusal = ReplaceRefusal(facts.refCon.record.h.stepFlags, facts.summary.notWritable,
                                      facts.summary.disallowReplacing);
  c.previewShown = true;
  c.previewEnabled = true;
  c.cancelShown = true;
  c.summaryItems.push_back(items.first);
  if (items.second) {
    c.summaryItems.push_back(items.second);
    c.summarySecondArgument = items.secondArgument;
  }
  c.driveInfoArguments = DriveInfoArguments(facts.driveInfo);
  c.reportTime = facts.reportTime;
  c.emptyDetailsText = EmptyDetailsText(replace);
  c.log = log;
  c.index = index;
  // The refCon travels as a plain byte copy, so DirectoryRefCon must stay trivially copyable.
  c.refCon.resize(sizeof(DirectoryRefCon));
  std::memcpy(c.refCon.data(), &facts.refCon, sizeof(DirectoryRefCon));
  *contents = std::move(c);
  return std::nullopt;
}

// Unlike the rebuild report, this one adds no outcome records to the log and always enables its
// action. A null log or index is caught by IndexReportLog and comes back as error 2154.
std::optional<RebuildError> AssembleRepairReport(const std::string& diskName, const std::string& bsdName,
                                                 uint32_t firstItem, uint32_t secondItem,
                                                 const HeaderRepairRefCon& refCon, MessageLogClass* log,
                                                 ReportDetailIndexClass* index, uint32_t* indexed,
                                                 RebuildReportContents* contents) {
  const StatusCode status = IndexReportLog(log, index, indexed);
  if (status != kNoErr && status != kIndexFullErr) return RebuildError{2154, status};
  RebuildReportContents c;
  c.reportType = 2;
  c.diskName = diskName;
  c.bsdName = bsdName;
  c.actionTitle = "Repair";
  c.actionEnabled = true;
  c.previewShown = false;
  c.cancelShown = true;
  // Both items are listed as given, even if the second is zero, whereas the rebuild report leaves
  // out a zero second item.
  c.summaryItems = {firstItem, secondItem};
  c.log = log;
  c.index = index;
  // The byte count depends on the report type: a HeaderRepairRefCon for type 2, a DirectoryRefCon
  // for type 1.
  c.refCon.resize(sizeof(HeaderRepairRefCon));
  std::memcpy(c.refCon.data(), &refCon, sizeof(HeaderRepairRefCon));
  *contents = std::move(c);
  return std::nullopt;
}
