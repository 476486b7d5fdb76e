// The report renderer on a real report log and detail index with small templates of the
// test's own: summary lines with their counts and words, the glossary in term order, details
// entries with their headings, locations and closing lines, catalog IDs that cannot be named,
// file-test names, and records that are cut, unknown or carry damaged or hostile names.
#include <gtest/gtest.h>

#include <QTextDocument>

#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"
#include "ReportRenderer.h"
#include "ReportTestSupport.h"

namespace {

QByteArray Line(const char* text) { return QByteArray("{\\rtf1\\ansi ") + text + "\\par }"; }

// Templates whose text shows which arguments they got.
struct RendererBundle : reporttest::TemplateBundle {
  RendererBundle() {
    Write("12288.rtf", Line("D ::1 at ::9"));          // details of code 0x30003001
    Write("12289.rtf", Line("S ::8 ::7 ::6 [::1]"));   // its summary
    Write("12290.rtf", Line("{\\b Alpha}: first"));    // its glossary entry
    Write("12300.rtf", Line("D2 ::1 ::2 ::3 ::4 at ::9"));
    Write("12301.rtf", Line("S2 ::8"));
    Write("12302.rtf", Line("{\\b alpha}: second, same term in another case"));
    Write("12310.rtf", Line("D3 ::1"));
    Write("12311.rtf", Line("S3 ::8"));
    Write("12312.rtf", Line("{\\b Beta}: third"));
    Write("23050.rtf", Line("D4 ::1 ::2"));
    Write("23051.rtf", Line("S4 ::7"));
    Write("8900.rtf", Line("Volume ::1"));
    Write("8901.rtf", Line("Folder ::1"));
    Write("8902.rtf", Line("File ::1"));
    Write("8903.rtf", Line("Location ::9"));
    Write("8904.rtf", Line("Top level"));
    Write("2006004.rtf", "{\\rtf1 the catalog file}");
  }
};

constexpr uint32_t kCodeA = 0x30003001;  // items 12288, 12289
constexpr uint32_t kCodeB = 0x300C300D;  // items 12300, 12301
constexpr uint32_t kCodeC = 0x30163017;  // items 12310, 12311
constexpr uint32_t kCodePlist = 0x5A0A5A0B;

struct Log {
  MessageLogClass log;
  ReportDetailIndexClass index;
  Log() {
    EXPECT_EQ(log.OpenDatabase(false), 0);
    EXPECT_EQ(index.Create(), 0);
  }
  ~Log() {
    index.DisposeTree();
    log.Dispose();
  }
  // The key of the last stored record of a code.
  void LastKey(uint32_t code, uint8_t bytes[kLogKeySize]) {
    std::vector<uint8_t> data(8192);
    uint16_t length = 0;
    MessageLogKey found, last;
    StatusCode status = log.GetDatabase()->FindFirstRecord(code, 0, data.data(), 8192, &length, &found);
    while (status == 0) {
      last = found;
      status = log.GetDatabase()->FindNextRecord(code, 0, data.data(), 8192, &length, &found);
    }
    EncodeLogKey(last, bytes);
  }
  // A record of code with the parameters fill appends.
  void Add(uint32_t code, const std::function<void(MessageLogClass&)>& fill) {
    log.BeginRecord(code, 0);
    fill(log);
    ASSERT_EQ(log.EndRecord(), 0);
  }
  // That record entered under an item's catalog ID or Unicode name.
  void Index(uint32_t code, uint8_t kind, uint32_t id) {
    uint8_t bytes[kLogKeySize];
    LastKey(code, bytes);
    if (index.InsertIDKeyEntry(kind, id, bytes, kLogKeySize) == kIndexExistsErr) {
      ASSERT_EQ(index.AppendToIDKeyEntry(kind, id, bytes, kLogKeySize), 0);
    }
  }
  void Index(uint32_t code, uint8_t kind, const std::u16string& name) {
    uint8_t bytes[kLogKeySize];
    LastKey(code, bytes);
    const auto* units = reinterpret_cast<const uint16_t*>(name.data());
    if (index.InsertUnicodeKeyEntry(kind, units, name.size(), bytes, kLogKeySize) == kIndexExistsErr) {
      ASSERT_EQ(index.AppendToUnicodeKeyEntry(kind, units, name.size(), bytes, kLogKeySize), 0);
    }
  }
};

QString Text(QTextDocument& document) { return document.toPlainText(); }

ReportEntryRef IDRef(uint8_t kind, uint32_t cnid) { return ReportEntryRef{kind, 0, cnid, {}, {}}; }

}  // namespace

TEST(ReportRenderer, SummaryLinesCountTheirRecordsAndTakeTheWordsOfTheCount) {
  RendererBundle bundle;
  Log l;
  for (uint32_t id : {40u, 41u, 42u}) {
    l.log.BeginRecord(kCodeA, 0);
    l.log.AppendCStringParam24(("f" + std::to_string(id)).c_str());
    ASSERT_EQ(l.log.EndRecord(), 0);
  }
  l.Add(kCodeB, [](MessageLogClass& m) { m.AppendUInt32Param(7); });
  l.Add(kCodePlist, [](MessageLogClass& m) { m.AppendCStringParam24("/V"); m.AppendUInt64Param(1000); });
  ReportRenderer renderer(ReportType::kFileTests, &l.log, &l.index, "Disk");
  ASSERT_EQ(renderer.RenderSummary(), 0);
  EXPECT_EQ(Text(renderer.Output()), "S 3 Files Folders [f40]\nS2 1\nS4 Files\n");

  // The plist count's words follow its second parameter, not the record count.
  Log one;
  one.log.BeginRecord(kCodePlist, 0);
  one.log.AppendCStringParam24("/V");
  one.log.AppendUInt64Param(1);
  ASSERT_EQ(one.log.EndRecord(), 0);
  ReportRenderer single(ReportType::kFileTests, &one.log, &one.index, "Disk");
  ASSERT_EQ(single.RenderSummary(), 0);
  EXPECT_EQ(Text(single.Output()), "S4 File\n");
}

TEST(ReportRenderer, TheGlossaryHoldsOneEntryPerTermInTermOrder) {
  RendererBundle bundle;
  Log l;
  for (uint32_t code : {kCodeC, kCodeB, kCodeA}) {
    l.log.BeginRecord(code, 0);
    l.log.AppendUInt32Param(1);
    ASSERT_EQ(l.log.EndRecord(), 0);
  }
  ReportRenderer renderer(ReportType::kRebuild, &l.log, &l.index, "Disk");
  ASSERT_EQ(renderer.RenderSummary(), 0);
  ASSERT_EQ(renderer.BuildGlossary(), 0);
  // Codes are walked in ascending order, so "Alpha" (12290) is inserted before "alpha" (12302),
  // the same term, which is left out; "Beta" sorts after it although its code came first.
  EXPECT_EQ(Text(renderer.GlossaryText()).toStdString(), "Alpha: first\nBeta: third\n");
}

TEST(ReportRenderer, AMissingSummaryTemplateEndsTheSummaryWithMinus43) {
  RendererBundle bundle;
  Log l;
  l.log.BeginRecord(0x31003101, 0);  // items 12544 and 12545: no templates
  l.log.AppendUInt32Param(1);
  ASSERT_EQ(l.log.EndRecord(), 0);
  ReportRenderer renderer(ReportType::kRebuild, &l.log, &l.index, "Disk");
  EXPECT_EQ(renderer.RenderSummary(), kMissingSummaryTemplateErr);
}

TEST(ReportRenderer, DetailsEntriesShowTheirHeadingFindingsAndClosingLine) {
  RendererBundle bundle;
  Log l;
  // File 16 of a rebuild report without a server to ask: "bad name", the disk as location.
  l.Add(kCodeA, [](MessageLogClass& m) { m.AppendCatalogIDParam10(16); });
  l.Index(kCodeA, kItemFile, 16u);
  // The root folder: closed by the top-level line.
  l.Add(kCodeC, [](MessageLogClass& m) { m.AppendCatalogIDParam11(2); });
  l.Index(kCodeC, kItemFolder, 2u);
  // A reserved ID names its reserved file.
  l.Add(kCodeB, [](MessageLogClass& m) { m.AppendCatalogIDParam10(4); });
  l.Index(kCodeB, kItemFile, 4u);
  // A file known by name whose first record sets a location the second keeps.
  const std::u16string name = u"notes";
  for (uint32_t code : {kCodeB, kCodeC}) {
    l.log.BeginRecord(code, 0);
    l.log.AppendUnicodeParam19(uint16_t(name.size()), reinterpret_cast<const uint16_t*>(name.data()));
    if (code == kCodeB) l.log.AppendCStringParam27("/Vol/Docs");
    ASSERT_EQ(l.log.EndRecord(), 0);
    l.Index(code, kItemFile, name);
  }
  struct Case {
    const char* what;
    ReportEntryRef ref;
    QString text;
  } cases[] = {
      {"an ID the server cannot name", IDRef(kItemFile, 16),
       "File bad name\nD bad name at Disk\nLocation Disk\n"},
      {"the root folder", IDRef(kItemFolder, 2), "Folder bad name\nD3 bad name\nTop level\n"},
      {"a reserved ID", IDRef(kItemFile, 4),
       "File the catalog file\nD2 the catalog file the catalog file ::3 ::4 at Disk\nLocation Disk\n"},
      {"a location carried to the next record and the closing line",
       ReportEntryRef{kItemFile, 2, 0, {}, name},
       "File notes\nD2 notes notes ::3 ::4 at /Vol/Docs\nD3 notes\nLocation /Vol/Docs\n"},
      {"an entry that is not in the index", IDRef(kItemFile, 999), ""},
  };
  for (const Case& c : cases) {
    ReportRenderer renderer(ReportType::kRebuild, &l.log, &l.index, "Disk");
    EXPECT_EQ(renderer.RenderEntry(c.ref), 0) << c.what;
    EXPECT_EQ(Text(renderer.Output()), c.text) << c.what;
  }
}

TEST(ReportRenderer, FileTestEntriesTakeTheirNameFromTheRecords) {
  RendererBundle bundle;
  Log l;
  l.Add(kCodeA, [](MessageLogClass& m) { m.AppendCatalogIDParam11(40); m.AppendCStringParam25("Projects"); });
  l.Index(kCodeA, kItemFolder, 40u);
  l.Add(kCodeC, [](MessageLogClass& m) { m.AppendCatalogIDParam11(41); });
  l.Index(kCodeC, kItemFolder, 41u);
  l.Add(kCodeC, [](MessageLogClass& m) { m.AppendCatalogIDParam12(2); });
  l.Index(kCodeC, kItemVolume, 2u);
  struct Case {
    ReportEntryRef ref;
    const char* heading;
  } cases[] = {
      {IDRef(kItemFolder, 40), "Folder Projects\n"},
      {IDRef(kItemFolder, 41), "Folder [Unknown]\n"},
      {IDRef(kItemVolume, 2), "Volume Disk\n"},
  };
  for (const Case& c : cases) {
    ReportRenderer renderer(ReportType::kFileTests, &l.log, &l.index, "Disk");
    ASSERT_EQ(renderer.RenderEntry(c.ref), 0);
    EXPECT_TRUE(Text(renderer.Output()).startsWith(c.heading)) << Text(renderer.Output()).toStdString();
  }
}

TEST(ReportRenderer, DamagedCutUnknownAndHostileParametersShowSafely) {
  RendererBundle bundle;
  Log l;
  const auto raw = [&](std::vector<uint8_t> bytes) {
    ASSERT_EQ(l.log.GetDatabase()->AddRecord(kCodeB, bytes.data(), uint16_t(bytes.size()), 0, 0), 0);
  };
  // A C-string name, then a parameter whose length runs past the record.
  raw({24, 0, 4, 0, 'a', 'b', 'c', 0, 3, 0, 200, 0, 1, 2});
  // An unknown type (40) in the first place, then a name with bad UTF-8 and a return.
  raw({40, 0, 2, 0, 9, 9, 24, 0, 6, 0, 'x', 0xFF, '\r', 'y', 0, 0, 0, 0, 0, 0});
  // A UTF-16 name holding an unpaired surrogate, and an empty one.
  raw({19, 0, 6, 0, 2, 0, 0x00, 0xD8, 'z', 0, 19, 0, 2, 0, 0, 0, 0, 0, 0, 0});
  // Names that look like markup or markers, and a location with a marker text.
  raw({24, 0, 6, 0, '{', '\\', 'b', ' ', 'x', '}', 24, 0, 4, 0, 'a', ':', ':', '9', 27, 0, 4, 0, '<', 'i', '>', 0,
       0, 0, 0, 0});
  std::vector<uint8_t> data(8192);
  uint16_t length = 0;
  MessageLogKey key;
  StatusCode status = l.log.GetDatabase()->FindFirstRecord(kCodeB, 0, data.data(), 8192, &length, &key);
  std::vector<QString> lines;
  while (status == 0) {
    uint8_t bytes[kLogKeySize];
    EncodeLogKey(key, bytes);
    ReportDetailIndexClass single;
    ASSERT_EQ(single.Create(), 0);
    ASSERT_EQ(single.InsertIDKeyEntry(kItemFile, 50, bytes, kLogKeySize), 0);
    ReportRenderer entry(ReportType::kFileTests, &l.log, &single, "Disk");
    ASSERT_EQ(entry.RenderEntry(IDRef(kItemFile, 50)), 0);
    lines.push_back(Text(entry.Output()).section('\n', 1, 1));
    single.DisposeTree();
    status = l.log.GetDatabase()->FindNextRecord(kCodeB, 0, data.data(), 8192, &length, &key);
  }
  ASSERT_EQ(lines.size(), 4u);
  // The entry's heading name stands as ::2 until a record's second parameter replaces it.
  EXPECT_EQ(lines[0].toStdString(), "D2 abc abc ::3 ::4 at ::9") << "the cut parameter is left out";
  EXPECT_EQ(lines[1].toStdString(), "D2 ::1 x\uFFFD y ::3 ::4 at ::9") << "unknown type passed over";
  EXPECT_EQ(lines[2].toStdString(), "D2 \uFFFDz  ::3 ::4 at ::9") << "unpaired surrogate, empty name";
  EXPECT_EQ(lines[3].toStdString(), "D2 {\\b x} a::9 ::3 ::4 at <i>") << "names shown as they are";
}
