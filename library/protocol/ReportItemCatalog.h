// The catalogue of report items: every item number the rebuild server, the scavengers, both
// operations and the file tests log or show, with the kind of text each stands for and the
// markers ("::1" to "::9") its records fill. A finding is a message code: its details item n
// (the high half), its summary item n + 1 (the low half) and the glossary entry n + 2 of that
// summary. The builder's own findings are the rows of BuilderReportItems.h. Each item has a
// template file of the same number in the bundle's "Report" folder.
#pragma once
#include <cstddef>
#include <cstdint>

#include "protocol/BuilderReportItems.h"

namespace reportcatalog {

// The markers an item's arguments fill: bit n - 1 stands for "::n".
constexpr uint16_t Marker(int n) { return uint16_t(1u << (n - 1)); }
constexpr uint16_t kNoMarkers = 0;
// A finding about a file or folder named by its catalog ID: its name and its location.
constexpr uint16_t kItemMarkers = Marker(1) | Marker(9);
// A finding about the volume: a sub-code text (when sent) and the volume's name, which is also
// its location.
constexpr uint16_t kVolumeMarkers = Marker(1) | Marker(2) | Marker(9);
// A finding with several parameters (the directory comparison, the file tests).
constexpr uint16_t kManyMarkers = Marker(1) | Marker(2) | Marker(3) | Marker(4) | Marker(5) | Marker(9);
// A summary line: the first record's parameters, the folder and file words and the count.
constexpr uint16_t kSummaryMarkers = Marker(1) | Marker(2) | Marker(3) | Marker(6) | Marker(7) | Marker(8);

constexpr uint32_t SummaryItem(uint32_t details) { return details + 1; }
constexpr uint32_t GlossaryItem(uint32_t details) { return details + 2; }
constexpr uint32_t CodeFor(uint32_t details) { return MessageCodeForItem(details); }

// Items outside the message codes.
enum class ItemKind : uint8_t {
  kHeading,   // a heading or a line the report shows as it is
  kSentence,  // a sentence of the summary filled from its arguments
  kPhrase,    // text inserted into another item as an argument (sub codes, reserved names)
};

// Headings and fixed lines.
constexpr uint32_t kFileTestsHeading = 7400;
constexpr uint32_t kPermissionsOnlyHeading = 7401;
constexpr uint32_t kEntryHeadingVolume = 8900;
constexpr uint32_t kEntryHeadingFolder = 8901;
constexpr uint32_t kEntryHeadingFile = 8902;
constexpr uint32_t kEntryClosing = 8903;
constexpr uint32_t kEntryClosingVolume = 8904;
constexpr uint32_t kGlossaryHeading = 8905;
constexpr uint32_t kDriveInformation = 25000;
constexpr uint32_t kSystemInformation = 25005;
constexpr uint32_t kSystemInformationHeading = 25006;

// The rebuild summary's first and second sentences.
constexpr uint32_t kSummaryReady = 7500;
constexpr uint32_t kSummaryNotWritable = 7501;
constexpr uint32_t kSummaryReadErrors = 7502;
constexpr uint32_t kSummarySevere = 7503;
constexpr uint32_t kSummaryHeaderRepair = 7504;
constexpr uint32_t kSummaryWrapperRepair = 7505;
constexpr uint32_t kSummaryNoPreview = 7506;
constexpr uint32_t kSummaryReplacingOff = 7507;
constexpr uint32_t kSummaryTrustedCopySpace = 7521;
constexpr uint32_t kSummaryCopyFilesOff = 7522;
constexpr uint32_t kSummaryHeaderRepairNote = 7523;
constexpr uint32_t kSummaryWrapperRepairNote = 7524;
constexpr uint32_t kSummaryCopySpace = 7525;
constexpr uint32_t kSummaryNoPreviewNote = 7526;
constexpr uint32_t kSummaryNoPreviewClassicNote = 7527;

// The names of the reserved catalog IDs 1 and 3 to 15 (ID 0 takes the name of 1).
constexpr uint32_t kReservedNameBase = 2006000;
constexpr uint32_t ReservedNameItem(uint32_t cnid) { return kReservedNameBase + (cnid == 0 ? 1 : cnid); }

// Findings the operations add themselves (details items).
constexpr uint32_t kVolumeWasNotMounted = 8100;
constexpr uint32_t kRebuiltDirectory = 9000;
constexpr uint32_t kTrustedDirectory = 9012;
constexpr uint32_t kCompareEqual = 8500;
constexpr uint32_t kCompareDiffers = 8504;
constexpr uint32_t kNotCompared = 8508;
constexpr uint32_t kCompareFailed = 8512;
constexpr uint32_t kComparisonSkipped = 8515;
constexpr uint32_t kHeaderRepairOffered = 18924;

// Findings of the rebuild server outside the builder's table.
constexpr uint32_t kTrustLevel = 8000;
constexpr uint32_t kReadError = 10900;
constexpr uint32_t kWrapperField = 18500;
constexpr uint32_t kHeaderField = 18504;
constexpr uint32_t kJournalCopy = 18512;
constexpr uint32_t kFromJournal = 18516;
constexpr uint32_t kWrapperDamaged = 18900;
constexpr uint32_t kWrapperSystemNine = 18904;
constexpr uint32_t kBootBlocksNeeded = 19500;
constexpr uint32_t kSystemFolderChosen = 19512;
// The comparison of the rebuilt directory with the old one.
constexpr uint32_t kCompareVolumeAttribute = 21000;
constexpr uint32_t kCompareMissingFile = 21020;
constexpr uint32_t kCompareMissingFolder = 21024;
constexpr uint32_t kCompareMoreEntries = 21048;
constexpr uint32_t kCompareFewerEntries = 21052;
constexpr uint32_t kCompareFileAccess = 21100;
constexpr uint32_t kCompareFolderAccess = 21104;
constexpr uint32_t kCompareFileOwner = 21113;
constexpr uint32_t kCompareFolderAccessDiffers = 21116;
constexpr uint32_t kCompareFileType = 21234;
constexpr uint32_t kCompareFileCreator = 21238;
constexpr uint32_t kCompareFileDates = 21250;
constexpr uint32_t kCompareFolderCreateDate = 21270;
constexpr uint32_t kCompareFolderModifyDate = 21274;
constexpr uint32_t kCompareFileFinderFlag = 21282;
constexpr uint32_t kCompareFolderFinderFlag = 21286;
constexpr uint32_t kCompareFileRenamed = 21294;
constexpr uint32_t kCompareFolderRenamed = 21298;

// Findings of the file tests.
constexpr uint32_t kFTPermissionsOutput = 7415;
constexpr uint32_t kFTPermissionsError = 7419;
constexpr uint32_t kFTPlistCount = 23050;
constexpr uint32_t kFTResourceTotal = 23056;
constexpr uint32_t kFTMaxDepth = 23059;
constexpr uint32_t kFTDeepest = 23062;
constexpr uint32_t kFTLinksGood = 23077;
constexpr uint32_t kFTLinksRecreated = 23080;
constexpr uint32_t kFTLinksProblem = 23083;
constexpr uint32_t kFTLinkTargetMissing = 23104;
constexpr uint32_t kFTDamagedPlist = 23119;
constexpr uint32_t kFTDamagedResources = 23128;
constexpr uint32_t kFTFileLinkFailed = 23187;
constexpr uint32_t kFTFileLinkRecreated = 23190;
constexpr uint32_t kFTFilePathTooLong = 23197;
constexpr uint32_t kFTLinkTargetMissingPrivate = 23374;
constexpr uint32_t kFTTooManyItems = 23380;
constexpr uint32_t kFTFolderLinkFailed = 23384;
constexpr uint32_t kFTFolderLinkRecreated = 23387;
constexpr uint32_t kFTTooDeep = 23390;
constexpr uint32_t kFTFolderPathTooLong = 23397;

// Sub-code items: the text of a detail a record carries as a type-9 parameter.
constexpr uint32_t kSubReadErrorHeader = 1090001;
constexpr uint32_t kSubReadErrorWrapperWrite = 1090002;
constexpr uint32_t kSubReadErrorBootSector = 1090005;
constexpr uint32_t kSubHeaderJournalInfo = 1300001;  // 1300001-1300009: the header field that changed
constexpr uint32_t kSubOverlapNoRoom = kOverlapNoRoomSubCode;
constexpr uint32_t kSubJournalingOff = kJournalingOffSubCode;
constexpr uint32_t kSubOverlapStillShared = kOverlapStillSharedSubCode;
constexpr uint32_t kSubFieldBase = 1850000;  // + the volume information block's field
constexpr uint32_t kSubWrapperCatalog = 1890201;
constexpr uint32_t kSubWrapperSystemFiles = 1890202;
constexpr uint32_t kSubVolumeBit0200 = 2100002;
constexpr uint32_t kSubVolumeBit0400 = 2100003;
constexpr uint32_t kSubFinderFlagBase = 2128200;  // + 1 to 5: Finder flags 0x0800 to 0x8000
constexpr uint32_t kSubTrustIntact = 8000001;
constexpr uint32_t kSubTrustIntactForced = 8000002;
constexpr uint32_t kSubTrustDamaged = 8000003;
constexpr uint32_t kSubTrustNone = 8000004;
constexpr uint32_t kSubResourceErrorBase = 3410000;  // + 1 to 6: the resource check's error; 7 unknown
// The fields of the volume information blocks that have a text of their own.
constexpr uint32_t kValidatedFields[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                         18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 31, 32, 33, 36, 37};

// A finding: a message code's details item with the markers of its records.
struct Finding {
  uint32_t details;
  uint16_t detailsMarkers;
};

// An item outside the message codes.
struct Item {
  uint32_t number;
  ItemKind kind;
  uint16_t markers;
};

// Every finding outside the builder's table (whose rows are findings with kItemMarkers or, for
// volume items, kVolumeMarkers).
constexpr Finding kFindings[] = {
    {kVolumeWasNotMounted, kVolumeMarkers}, {kRebuiltDirectory, kVolumeMarkers},
    {kTrustedDirectory, kVolumeMarkers}, {kCompareEqual, kManyMarkers}, {kCompareDiffers, kManyMarkers},
    {kNotCompared, kManyMarkers}, {kCompareFailed, kManyMarkers}, {kComparisonSkipped, kManyMarkers},
    {kHeaderRepairOffered, kVolumeMarkers}, {kTrustLevel, kVolumeMarkers}, {kReadError, kVolumeMarkers},
    {kWrapperField, kVolumeMarkers}, {kHeaderField, kVolumeMarkers}, {kJournalCopy, kVolumeMarkers},
    {kFromJournal, kVolumeMarkers}, {kWrapperDamaged, kVolumeMarkers}, {kWrapperSystemNine, kVolumeMarkers},
    {kBootBlocksNeeded, kVolumeMarkers}, {kSystemFolderChosen, kItemMarkers},
    {kCompareVolumeAttribute, kManyMarkers}, {kCompareMissingFile, kManyMarkers},
    {kCompareMissingFolder, kManyMarkers}, {kCompareMoreEntries, kManyMarkers},
    {kCompareFewerEntries, kManyMarkers}, {kCompareFileAccess, kManyMarkers},
    {kCompareFolderAccess, kManyMarkers}, {kCompareFileOwner, kManyMarkers},
    {kCompareFolderAccessDiffers, kManyMarkers}, {kCompareFileType, kManyMarkers},
    {kCompareFileCreator, kManyMarkers}, {kCompareFileDates, kManyMarkers},
    {kCompareFolderCreateDate, kManyMarkers}, {kCompareFolderModifyDate, kManyMarkers},
    {kCompareFileFinderFlag, kManyMarkers}, {kCompareFolderFinderFlag, kManyMarkers},
    {kCompareFileRenamed, kManyMarkers}, {kCompareFolderRenamed, kManyMarkers},
    {kFTPermissionsOutput, kManyMarkers}, {kFTPermissionsError, kManyMarkers}, {kFTPlistCount, kManyMarkers},
    {kFTResourceTotal, kManyMarkers}, {kFTMaxDepth, kManyMarkers}, {kFTDeepest, kManyMarkers},
    {kFTLinksGood, kManyMarkers}, {kFTLinksRecreated, kManyMarkers}, {kFTLinksProblem, kManyMarkers},
    {kFTLinkTargetMissing, kManyMarkers}, {kFTDamagedPlist, kManyMarkers}, {kFTDamagedResources, kManyMarkers},
    {kFTFileLinkFailed, kManyMarkers}, {kFTFileLinkRecreated, kManyMarkers},
    {kFTFilePathTooLong, kManyMarkers}, {kFTLinkTargetMissingPrivate, kManyMarkers},
    {kFTTooManyItems, kManyMarkers}, {kFTFolderLinkFailed, kManyMarkers},
    {kFTFolderLinkRecreated, kManyMarkers}, {kFTTooDeep, kManyMarkers}, {kFTFolderPathTooLong, kManyMarkers},
};

constexpr uint16_t kAllMarkers = 0x1FF;

// Every item outside the message codes but the sub-code and reserved-name ranges below.
constexpr Item kItems[] = {
    {kFileTestsHeading, ItemKind::kHeading, kNoMarkers},
    {kPermissionsOnlyHeading, ItemKind::kHeading, kNoMarkers},
    {kEntryHeadingVolume, ItemKind::kHeading, Marker(1)},
    {kEntryHeadingFolder, ItemKind::kHeading, Marker(1)},
    {kEntryHeadingFile, ItemKind::kHeading, Marker(1)},
    {kEntryClosing, ItemKind::kHeading, Marker(9)},
    {kEntryClosingVolume, ItemKind::kHeading, kNoMarkers},
    {kGlossaryHeading, ItemKind::kHeading, kNoMarkers},
    {kDriveInformation, ItemKind::kSentence, kAllMarkers},
    {kSystemInformation, ItemKind::kSentence, kAllMarkers},
    {kSystemInformationHeading, ItemKind::kHeading, Marker(1) | Marker(2) | Marker(3)},
    {kSummaryReady, ItemKind::kSentence, Marker(1)},
    {kSummaryNotWritable, ItemKind::kSentence, Marker(1)},
    {kSummaryReadErrors, ItemKind::kSentence, Marker(1)},
    {kSummarySevere, ItemKind::kSentence, Marker(1)},
    {kSummaryHeaderRepair, ItemKind::kSentence, Marker(1)},
    {kSummaryWrapperRepair, ItemKind::kSentence, Marker(1)},
    {kSummaryNoPreview, ItemKind::kSentence, Marker(1)},
    {kSummaryReplacingOff, ItemKind::kSentence, Marker(1)},
    {kSummaryTrustedCopySpace, ItemKind::kSentence, Marker(1)},
    {kSummaryCopyFilesOff, ItemKind::kSentence, Marker(1)},
    {kSummaryHeaderRepairNote, ItemKind::kSentence, Marker(1)},
    {kSummaryWrapperRepairNote, ItemKind::kSentence, Marker(1)},
    {kSummaryCopySpace, ItemKind::kSentence, Marker(1)},
    {kSummaryNoPreviewNote, ItemKind::kSentence, Marker(1)},
    {kSummaryNoPreviewClassicNote, ItemKind::kSentence, Marker(1)},
    {kSubReadErrorHeader, ItemKind::kPhrase, kNoMarkers},
    {kSubReadErrorWrapperWrite, ItemKind::kPhrase, kNoMarkers},
    {kSubReadErrorBootSector, ItemKind::kPhrase, kNoMarkers},
    {kSubOverlapNoRoom, ItemKind::kPhrase, kNoMarkers},
    {kSubJournalingOff, ItemKind::kPhrase, kNoMarkers},
    {kSubOverlapStillShared, ItemKind::kPhrase, kNoMarkers},
    {kSubWrapperCatalog, ItemKind::kPhrase, kNoMarkers},
    {kSubWrapperSystemFiles, ItemKind::kPhrase, kNoMarkers},
    {kSubVolumeBit0200, ItemKind::kPhrase, kNoMarkers},
    {kSubVolumeBit0400, ItemKind::kPhrase, kNoMarkers},
    {kSubTrustIntact, ItemKind::kPhrase, kNoMarkers},
    {kSubTrustIntactForced, ItemKind::kPhrase, kNoMarkers},
    {kSubTrustDamaged, ItemKind::kPhrase, kNoMarkers},
    {kSubTrustNone, ItemKind::kPhrase, kNoMarkers},
};

// Calls visit(number, kind, markers) for every item that has a template: each finding's
// details, summary and glossary items, every item of kItems and every item of the ranges.
template <typename Visit>
constexpr void ForEachItem(Visit&& visit) {
  const auto finding = [&visit](uint32_t details, uint16_t markers) {
    visit(details, ItemKind::kSentence, markers);
    visit(SummaryItem(details), ItemKind::kSentence, kSummaryMarkers);
    visit(GlossaryItem(details), ItemKind::kHeading, kNoMarkers);
  };
  for (const ReportItem& row : reportitem::kAll)
    finding(row.number, row.subjects == kSubjectVolume ? kVolumeMarkers : kItemMarkers);
  for (const Finding& row : kFindings) finding(row.details, row.detailsMarkers);
  for (const Item& row : kItems) visit(row.number, row.kind, row.markers);
  for (uint32_t id = 1; id <= 15; ++id)
    if (id != 2) visit(ReservedNameItem(id), ItemKind::kPhrase, kNoMarkers);
  for (uint32_t field = 1; field <= 9; ++field) visit(kSubHeaderJournalInfo - 1 + field, ItemKind::kPhrase, kNoMarkers);
  for (uint32_t field : kValidatedFields) visit(kSubFieldBase + field, ItemKind::kPhrase, kNoMarkers);
  for (uint32_t flag = 1; flag <= 5; ++flag) visit(kSubFinderFlagBase + flag, ItemKind::kPhrase, kNoMarkers);
  for (uint32_t error = 1; error <= 7; ++error) visit(kSubResourceErrorBase + error, ItemKind::kPhrase, kNoMarkers);
}

// Whether a number is a glossary item of some finding (its text starts with the term).
constexpr bool IsGlossaryItem(uint32_t number) {
  bool found = false;
  for (const ReportItem& row : reportitem::kAll) found = found || GlossaryItem(row.number) == number;
  for (const Finding& row : kFindings) found = found || GlossaryItem(row.details) == number;
  return found;
}

// That no two items share a number is checked once, in ReportItemCatalog.cpp.

}  // namespace reportcatalog
