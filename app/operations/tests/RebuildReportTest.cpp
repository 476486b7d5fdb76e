// The rebuild's report from its report log: records entered into the detail index by the item
// they name (bad UTF-8 names included), the operation's own records, the summary's report
// items and what the report window is given.
#include <gtest/gtest.h>

#include "JournalBuilder.h"
#include "MessageLogClass.h"
#include "RebuildReport.h"
#include "ReportDetailIndexClass.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeHeaderSwap.h"
#include "host/ByteCountFormat.h"

namespace {

// ResetReportLog hands over a new log and index through the two pointers, and the fixture owns
// both until the test ends. The check is an EXPECT because gtest's ASSERT macros return from the
// function and cannot be used in a constructor; a failed reset is therefore recorded while the
// test body still runs.
struct Fixture {
  std::unique_ptr<MessageLogClass> log;
  std::unique_ptr<ReportDetailIndexClass> index;
  Fixture() { EXPECT_EQ(ResetReportLog(&log, &index), 0); }
};

// Counts the findings stored under one key. A key that cannot be found answers 0, which lets the
// tables below state "not indexed" as a plain count.
size_t ItemsUnder(ReportDetailIndexClass* index, const ReportIndexKey& key) {
  // Room for the largest entry, so that a full one can be read back whole.
  std::vector<uint8_t> data(kMaxIndexEntrySize);
  uint16_t length = 0;
  if (index->SearchEntry(key, data.data(), uint16_t(data.size()), &length) != 0) return 0;
  std::vector<std::vector<uint8_t>> items;
  EXPECT_TRUE(ReportDetailIndexClass::ReadEntryItems(data.data(), length, &items));
  return items.size();
}

// The length passed on is in UTF-16 units, not bytes, so a character outside the basic plane
// counts as two.
ReportIndexKey UnicodeKey(uint8_t kind, const std::u16string& name) {
  return MakeUnicodeIndexKey(kind, reinterpret_cast<const uint16_t*>(name.data()), name.size());
}

// Writes one record whose item stands between two other parameters: a number before it and a
// folder ID after it. A type other than the two named ones falls through to short text. The ASSERT
// leaves this helper alone, not the test that called it.
void AddNamed(MessageLogClass* log, uint32_t code, uint16_t type, const char* name) {
  log->BeginRecord(code, 0);
  log->AppendUInt32Param(5);  // not an item: passed over
  if (type == kParamFileName) log->AppendCStringParam24(name);
  else if (type == kParamFolderName) log->AppendCStringParam25(name);
  else log->AppendShortCStringParam(name);
  log->AppendCatalogIDParam11(99);  // after the name: not looked at
  ASSERT_EQ(log->EndRecord(), 0);
}

}  // namespace

TEST(RebuildReport, LogRecordsAreIndexedByTheirItemAndBadNamesKeepTheirRecord) {
  Fixture f;
  MessageLogClass* log = f.log.get();
  // The codes climb through the records, and both report.txt findings have codes of their own, so
  // their shared entry can only come from the shared name.
  AddNamed(log, 0x30003001, kParamFileName, "report.txt");
  AddNamed(log, 0x30023003, kParamFileName, "report.txt");      // same file, second finding
  AddNamed(log, 0x30043005, kParamFileName, "bad\xFF\xFEname");  // not UTF-8
  AddNamed(log, 0x30063007, kParamFolderName, "caf\xC3");        // cut inside a character
  AddNamed(log, 0x30083009, kParamShortCString, "plain");        // short text: a file name
  log->BeginRecord(0x300A300B, 0);
  log->AppendCatalogIDParam10(4711);
  ASSERT_EQ(log->EndRecord(), 0);
  log->BeginRecord(0x300C300D, 0);  // names no item
  log->AppendUInt64Param(1);
  ASSERT_EQ(log->EndRecord(), 0);
  AddNamed(log, 0x20002001, kParamFileName, "below the range");
  AddNamed(log, 0x5B675B68, kParamFileName, "above the range");

  uint32_t indexed = 0;
  ASSERT_EQ(IndexReportLog(log, f.index.get(), &indexed), 0);
  // Six of the nine records count: two for report.txt, the two with bad names, "plain" and the
  // catalog ID. The record that names no item and the two with codes outside the range are left
  // out without making the call fail.
  EXPECT_EQ(indexed, 6u);
  struct Row {
    const char* name;
    ReportIndexKey key;
    size_t items;
  } rows[] = {
      {"two findings, one entry", UnicodeKey(kItemFile, u"report.txt"), 2},
      {"bad bytes become U+FFFD", UnicodeKey(kItemFile, u"bad\uFFFD\uFFFDname"), 1},
      {"a cut character becomes U+FFFD", UnicodeKey(kItemFolder, u"caf\uFFFD"), 1},
      {"short text names a file", UnicodeKey(kItemFile, u"plain"), 1},
      {"catalog ID", MakeIDIndexKey(kItemFile, 4711), 1},
      {"only the first item parameter counts", MakeIDIndexKey(kItemFolder, 99), 0},
      {"codes outside the range are not indexed", UnicodeKey(kItemFile, u"below the range"), 0},
      {"codes above the range are not indexed", UnicodeKey(kItemFile, u"above the range"), 0},
  };
  // The row for folder 99 expects 0 although the records written by AddNamed carry that ID: the
  // name comes first and decides the key. File 4711 is found by ID because its record has no name.
  for (const Row& r : rows) EXPECT_EQ(ItemsUnder(f.index.get(), r.key), r.items) << r.name;
}

TEST(RebuildReport, LongNamesAreCutToTheIndexsLimitWithoutSplittingAPair) {
  Fixture f;
  // 254 letters and then a character outside the basic plane: 256 units in all.
  std::string name(254, 'a');
  // Four UTF-8 bytes, one character, two UTF-16 units. They take positions 255 and 256, so cutting
  // after 255 units would keep half of the pair.
  name += "\xF0\x9F\x98\x80";
  f.log->BeginRecord(0x30003001, 0);
  f.log->AppendCStringParam24(name.c_str());
  ASSERT_EQ(f.log->EndRecord(), 0);
  uint32_t indexed = 0;
  ASSERT_EQ(IndexReportLog(f.log.get(), f.index.get(), &indexed), 0);
  EXPECT_EQ(indexed, 1u);
  // The key that must be found has 254 letters: the whole pair was dropped, and the record was
  // still indexed under what remained.
  EXPECT_EQ(ItemsUnder(f.index.get(), UnicodeKey(kItemFile, std::u16string(254, u'a'))), 1u);
}

TEST(RebuildReport, AFullEntryKeepsItsFindingsAndEveryLaterItemIsStillIndexed) {
  Fixture f;
  // 230 findings about file 40, one per item (an entry holds 227), each item also naming file
  // 41, then a later item naming a file by its name.
  for (uint32_t i = 0; i < 230; ++i) {
    // Each pass gets a code of its own, with both halves moving up by 2: 0x30003001, then
    // 0x30023003, up to 0x31CA31CB for i = 229. Distinct codes make 230 separate findings for each
    // file.
    const uint32_t code = ((0x3000 + 2 * i) << 16) | (0x3001 + 2 * i);
    for (uint32_t id : {40u, 41u}) {
      f.log->BeginRecord(code, 0);
      f.log->AppendCatalogIDParam10(id);
      ASSERT_EQ(f.log->EndRecord(), 0);
    }
  }
  // Its code lies above those of the loop, and its key is a new one. It shows that indexing goes
  // on after entries 40 and 41 have filled up.
  AddNamed(f.log.get(), 0x40004001, kParamFileName, "later.txt");
  uint32_t indexed = 0;
  ASSERT_EQ(IndexReportLog(f.log.get(), f.index.get(), &indexed), 0);
  // Of the 461 records 455 are counted. The three that no longer fit under each of the two files
  // are dropped from the count, and the call still returns 0.
  EXPECT_EQ(indexed, 227u + 227u + 1u);
  EXPECT_EQ(ItemsUnder(f.index.get(), MakeIDIndexKey(kItemFile, 40)), 227u);
  EXPECT_EQ(ItemsUnder(f.index.get(), MakeIDIndexKey(kItemFile, 41)), 227u);
  EXPECT_EQ(ItemsUnder(f.index.get(), UnicodeKey(kItemFile, u"later.txt")), 1u);
}

TEST(RebuildReport, AnEmptyLogIndexesNothingAndAMissingIndexIsAnError) {
  Fixture f;
  // Starts at a value that is not zero, so the 0 expected below proves that the call wrote its
  // result even for an empty log.
  uint32_t indexed = 7;
  EXPECT_EQ(IndexReportLog(f.log.get(), f.index.get(), &indexed), 0);
  EXPECT_EQ(indexed, 0u);
  EXPECT_EQ(IndexReportLog(f.log.get(), nullptr, &indexed), kParamErr);
}

// The table fixes the order of the records too: the note about an unmounted volume comes before
// the one about the directory, and kStepFlagTrust3 picks the trusted record where no flag or
// kStepFlagTrust2 gives the rebuilt one.
TEST(RebuildReport, OutcomeRecordsTellTheMountStateAndTheTrust) {
  struct Case {
    bool mounted;
    uint32_t flags;
    std::vector<uint32_t> codes;
  } cases[] = {
      {true, 0, {kRecordRebuiltDirectory}},
      {true, kStepFlagTrust3, {kRecordTrustedDirectory}},
      {false, kStepFlagTrust2, {kRecordVolumeWasNotMounted, kRecordRebuiltDirectory}},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_EQ(AddOutcomeRecords(f.log.get(), c.mounted, c.flags), 0);
    std::vector<uint32_t> codes;
    uint32_t code = 0, next = 0;
    // Walks the log by asking for the code after the last one found, starting from 0. A next code
    // of 0 ends the walk, and the limit of 8 ends it as well should the codes not advance.
    while (f.log->GetDatabase()->GetNextMessageCode(code, &next) == 0 && next != 0 && codes.size() < 8) {
      codes.push_back(next);
      code = next;
    }
    EXPECT_EQ(codes, c.codes) << c.mounted << " " << c.flags;
  }
}

TEST(RebuildReport, SummaryItemsFollowWhatTheRebuildFound) {
  struct Case {
    const char* name;
    SummaryFacts facts;
    uint32_t first, second;
    std::string argument;
  };
  // The baseline the rows vary. 4097 blocks of 512 bytes are 2 MiB and 512 bytes, so the space
  // note asks for 3 MiB; 4096 blocks would be 2 exactly.
  SummaryFacts sound;
  sound.canFitOverOriginal = true;
  sound.diskBlocksForSafeCopy = 4097;
  sound.volumeWasMounted = true;
  // Changes a copy, so each row differs from the baseline in what it names and the baseline stays
  // as it was.
  auto with = [&](auto change) {
    SummaryFacts f = sound;
    change(f);
    return f;
  };
  // The rows also settle which fact wins. A locked drive that does not fit gets 7501, not the 7503
  // of a bad fit. Input/output errors together with no preview take 7502 as the first item, while
  // the second, 7526, still comes from the missing preview. A second item of 0 stands where there
  // is nothing to add, as when a safe copy can be made.
  const std::vector<Case> cases = {
      {"sound: space for a safe copy in MiB, rounded up", sound, 7500, 7525, "3"},
      {"trusted and mounted", with([](SummaryFacts& f) { f.stepFlags = kStepFlagTrust3; }), 7500, 7521, "3"},
      {"a safe copy can be made: no space note", with([](SummaryFacts& f) { f.canDoSafeCopy = true; }), 7500, 0, ""},
      {"replacing disallowed", with([](SummaryFacts& f) { f.disallowReplacing = true; }), 7507, 7525, "3"},
      {"locked drive", with([](SummaryFacts& f) { f.notWritable = true; f.canFitOverOriginal = false; }), 7501, 0,
       ""},
      {"does not fit", with([](SummaryFacts& f) { f.canFitOverOriginal = false; }), 7503, 7522, ""},
      {"severe damage", with([](SummaryFacts& f) { f.stepFlags = kStepFlagSevere; }), 7503, 7522, ""},
      {"no preview", with([](SummaryFacts& f) { f.stepFlags = kStepFlagNoPreview; }), 7506, 7526, ""},
      {"no preview, old environment running",
       with([](SummaryFacts& f) { f.stepFlags = kStepFlagNoPreview; f.classicEnvironmentRuns = true; }), 7506, 7527,
       ""},
      {"input/output errors win",
       with([](SummaryFacts& f) { f.stepFlags = kStepFlagIOErrors | kStepFlagNoPreview; }), 7502, 7526, ""},
  };
  for (const Case& c : cases) {
    const SummaryItems items = ChooseSummaryItems(c.facts);
    EXPECT_EQ(items.first, c.first) << c.name;
    EXPECT_EQ(items.second, c.second) << c.name;
    // The block count stays at 4097 in the varied rows, so an empty argument shows that the figure
    // is given with the space notes 7525 and 7521 and not with the other items.
    EXPECT_EQ(items.secondArgument, c.argument) << c.name;
  }
}

TEST(RebuildReport, TheReportWindowGetsItsRefConAndReplaceOnlyWhenAllowed) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool notWritable;
    bool actionEnabled;
    const char* why;  // words of the refusal; empty: Replace is offered
  } cases[] = {
      {"sound", kStepFlagTrust1, false, true, ""},
      {"no preview", kStepFlagNoPreview, false, false, "the preview disk could not be made"},
      {"locked", 0, true, false, "the volume cannot be written"},
      {"severe damage", kStepFlagSevere | kStepFlagTrust0, false, false, "severe allocation damage"},
      {"read errors", kStepFlagIOErrors, false, false, "read errors were met"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The name holds a byte that is not UTF-8, so each row also shows that such a record does not
    // stop the report from being assembled.
    AddNamed(f.log.get(), 0x30003001, kParamFileName, "x\xFFy");
    ReportFacts facts;
    facts.diskName = "Scratch";
    facts.bsdName = "loop7";
    // The flags are set twice, here for the choice of summary and refusal, and below in the record
    // that travels to the window as its refCon.
    facts.summary.stepFlags = c.flags;
    facts.summary.notWritable = c.notWritable;
    facts.summary.canFitOverOriginal = true;
    facts.refCon.tag = kRefConDirectory;
    facts.refCon.record.h.stepFlags = c.flags;
    facts.refCon.record.h.volumeWasMounted = 1;
    // An arbitrary count, looked for again once the refCon has been copied back out.
    facts.refCon.record.diskBlocksForSafeCopy = 77;
    facts.reportTime = 1700000000;
    uint32_t indexed = 0;
    RebuildReportContents contents;
    // The function returns an error if there is one, so an empty optional means success.
    ASSERT_FALSE(AssembleRebuildReport(facts, f.log.get(), f.index.get(), &indexed, &contents).has_value());
    EXPECT_EQ(indexed, 1u);  // the badly named record is kept
    EXPECT_EQ(contents.actionEnabled, c.actionEnabled);
    // A refused Replace says why.
    if (*c.why) EXPECT_NE(contents.replaceRefusal.find(c.why), std::string::npos) << contents.replaceRefusal;
    else EXPECT_EQ(contents.replaceRefusal, "");
    EXPECT_EQ(contents.emptyDetailsText, EmptyDetailsText(c.actionEnabled));
    // Must hold before the copy below, which reads sizeof(DirectoryRefCon) bytes from the vector.
    ASSERT_EQ(contents.refCon.size(), sizeof(DirectoryRefCon));
    DirectoryRefCon back;
    // Copied into a real structure, not cast in place, since a byte vector promises no alignment
    // for it.
    std::memcpy(&back, contents.refCon.data(), sizeof back);
    EXPECT_EQ(back.tag, kRefConDirectory);
    EXPECT_EQ(back.record.diskBlocksForSafeCopy, 77u);
    EXPECT_EQ(contents.reportTime, 1700000000);
    EXPECT_TRUE(contents.driveInfoArguments.empty()) << "no header: no drive information";
  }
}

TEST(RebuildReport, AReportThatCannotBeBuiltEndsTheRebuildWithAnError) {
  Fixture f;
  ReportFacts facts;
  facts.refCon.tag = kRefConDirectory;
  facts.refCon.record.h.volumeWasMounted = 1;
  uint32_t indexed = 0;
  RebuildReportContents contents;
  // The null index is what makes this fail: indexing answers kParamErr, and the report passes it
  // on as the second code beside 2154.
  const auto error = AssembleRebuildReport(facts, f.log.get(), nullptr, &indexed, &contents);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, (RebuildError{2154, kParamErr}));
  // No refCon was filled in, so the failed report carries nothing that a later decision could act
  // on.
  EXPECT_TRUE(contents.refCon.empty());

  // The repair report takes the same way out: without an index it ends with 2154 as well, though
  // its tag and refCon are of another type.
  HeaderRepairRefCon repair{};
  repair.tag = kRefConEmbeddedHeader;
  const auto repairError =
      AssembleRepairReport("Scratch", "loop7", 7504, 7523, repair, f.log.get(), nullptr, &indexed, &contents);
  ASSERT_TRUE(repairError.has_value());
  EXPECT_EQ(repairError->privateErr, 2154);
}

// The drive information from the headers of volumes the system's tools made: the counts, free
// space and block size the header holds, the format, the drive's sectors and device, and the
// journal note by the volume's kind; a journal on another device names itself once.
TEST(RebuildReport, DriveInformationTellsTheVolumesFactsAndJournal) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  struct Case {
    const char* what;
    bwtest::VolumeKind kind;
    bool driveJournaled;  // the drive record's flag, as the drive list sets it from the header
    bool binaryCompare;   // as the rebuilt catalog reports it
    const char* format;
    const char* note;
  } cases[] = {
      {"HFS Plus", bwtest::VolumeKind::Plain, false, false, "Mac OS Extended", " "},
      {"journaled", bwtest::VolumeKind::Journaled, true, false, "Mac OS Extended", "(Journaled)"},
      {"case-sensitive", bwtest::VolumeKind::CaseSensitive, false, true, "Mac OS Extended", "(Case sensitive)"},
      {"journaled case-sensitive", bwtest::VolumeKind::JournaledCaseSensitive, true, true, "Mac OS Extended",
       "(Case sensitive, Journaled)"},
      {"HFSX without a binary order", bwtest::VolumeKind::JournaledCaseSensitive, true, false, "Mac OS Extended",
       "(Journaled)"},
      {"HFS", bwtest::VolumeKind::ClassicHFS, false, false, "Mac OS Standard", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir dir;
    const std::string image = dir / "volume.img";
    bwtest::MakeVolume(image, {.kind = c.kind, .sizeBytes = 8ull << 20, .name = "Facts"});
    // The HFS Plus volume header and the older HFS master directory block both start 1024 bytes
    // into the volume, so one read serves every kind in the table.
    std::string header = bwtest::ReadImageBytes(image, 1024, 512);
    ASSERT_EQ(header.size(), 512u);
    // The two headers have different layouts, so this picks both the swap and the offsets used
    // below.
    const bool hfs = c.kind == bwtest::VolumeKind::ClassicHFS;
    // In host order, as the rebuild holds it.
    ASSERT_EQ(hfs ? SwapMasterDirectoryBlock(header.data(), kSwapDiskToHost)
                  : SwapVolumeHeader(header.data(), kSwapDiskToHost),
              0);
    const auto* h = reinterpret_cast<const uint8_t*>(header.data());
    // Allocation block size and free block count sit at 20 and 34 in the master directory block,
    // and at 40 and 48 in the volume header. The free count is 16 bits wide in the first and 32 in
    // the second, hence the two loads.
    const uint32_t blockSize = hfs ? LoadU32(h + 20) : LoadU32(h + 40);
    const uint64_t freeBlocks = hfs ? LoadU16(h + 34) : LoadU32(h + 48);
    ASSERT_GT(freeBlocks, 0u);

    DriveInfoFacts facts;
    facts.header = h;
    // 8 MiB in 512-byte sectors makes 16384, which comes back as "16,384" in the sixth argument.
    facts.driveBlockCount = (8ull << 20) / 512;
    facts.deviceText = "Loop device";
    facts.driveJournaled = c.driveJournaled;
    facts.binaryCompare = c.binaryCompare;
    const std::vector<std::string> a = DriveInfoArguments(facts);
    ASSERT_EQ(a.size(), 9u);
    // A new volume holds its root folder, which neither count includes, and a journaled one its
    // two journal files.
    EXPECT_EQ(a[0], c.driveJournaled ? "2" : "0");
    EXPECT_EQ(a[1], "0") << "a new volume's folder count leaves out the root";
    std::string expectedFree;
    // freeBlocks is 64 bits wide, so the product is formed in 64 bits as well.
    FormatByteCount(freeBlocks * blockSize, &expectedFree, true, true, false);
    EXPECT_EQ(a[2], expectedFree);
    EXPECT_NE(a[2].find("MB"), std::string::npos) << a[2];
    EXPECT_EQ(a[3], c.format);
    EXPECT_EQ(a[4], blockSize == 4096 ? "4,096" : std::to_string(blockSize));
    EXPECT_EQ(a[5], "16,384");
    EXPECT_EQ(a[6], "Loop device");
    // The case-sensitive wording follows binaryCompare, not the volume's kind: the HFSX row with
    // the flag off says just "(Journaled)". A volume with nothing to note gets a single space.
    EXPECT_EQ(a[7], c.note);
    EXPECT_EQ(a[8], "");

    // The same volume with its journal on another device.
    facts.externalJournal = ExternalJournalFacts{true, "6A1B-UUID", "C02SERIAL", "disk9s2"};
    const std::vector<std::string> external = DriveInfoArguments(facts);
    // This note replaces whatever the volume's kind would have given, on every row. Its ::9 is a
    // placeholder for the ninth argument, a[8], which holds the journal's identity.
    EXPECT_EQ(external[7], "(Externally Journaled. ::9)");
    EXPECT_EQ(external[8], "UUID: 6A1B-UUID, Machine Serial Number: C02SERIAL, Device: disk9s2");
    facts.externalJournal = ExternalJournalFacts{};
    // An external journal whose identity is unknown gives a single space here, unlike the empty
    // string of a volume that has no external journal.
    EXPECT_EQ(DriveInfoArguments(facts)[8], " ") << "an identity that cannot be had";
  }
  // A volume without a journal on another device answers none.
  EXPECT_FALSE(QueryExternalJournal("").has_value());
  EXPECT_FALSE(QueryExternalJournal("no-such-device-here").has_value());
}
