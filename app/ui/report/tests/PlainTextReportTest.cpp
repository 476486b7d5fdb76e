// The plain-text report: the index's rows in key order, each rendered, and the file that holds
// the summary and the details, written whole over an older, longer report; a path that cannot
// be written is refused in words.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "MessageLogClass.h"
#include "PlainTextReport.h"
#include "ReportDetailIndexClass.h"
#include "ReportTestSupport.h"

namespace {

// Gives a marker text when the file cannot be opened, so that a comparison fails visibly and is
// not mistaken for an empty file.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

}  // namespace

// Makes a key in each of three forms and reads it back: only the field that belongs to the form
// may be filled, the others stay 0 or empty. Two damaged keys must then be refused.
TEST(PlainTextReport, IndexKeysGiveTheirRowsBack) {
  const std::u16string unicode = u"r\u00e9sum\u00e9";
  // The first byte is the length, 3, and it is expected back as part of the name.
  const uint8_t pascal[] = {3, 'a', 'b', 'c'};
  struct Case {
    const char* name;
    ReportIndexKey key;
    ReportEntryRef expected;
  } cases[] = {
      {"an ID", MakeIDIndexKey(kItemFolder, 77), ReportEntryRef{kItemFolder, kKeyByID, 77, {}, {}}},
      {"a Pascal name", MakePascalIndexKey(kItemFile, pascal),
       ReportEntryRef{kItemFile, kKeyByPascalName, 0, {3, 'a', 'b', 'c'}, {}}},
      {"a Unicode name",
       MakeUnicodeIndexKey(kItemVolume, reinterpret_cast<const uint16_t*>(unicode.data()), unicode.size()),
       ReportEntryRef{kItemVolume, kKeyByUnicodeName, 0, {}, unicode}},
  };
  for (const Case& c : cases) {
    ReportEntryRef ref;
    ASSERT_TRUE(ReportEntryRefFromKey(c.key, &ref)) << c.name;
    EXPECT_EQ(ref.kind, c.expected.kind) << c.name;
    EXPECT_EQ(ref.form, c.expected.form) << c.name;
    EXPECT_EQ(ref.cnid, c.expected.cnid) << c.name;
    EXPECT_EQ(ref.pascalName, c.expected.pascalName) << c.name;
    EXPECT_EQ(ref.unicodeName, c.expected.unicodeName) << c.name;
  }
  ReportIndexKey bad = MakeIDIndexKey(kItemFile, 1);
  // Byte 3 of the key holds the form.
  bad.bytes[3] = 7;  // no such form
  ReportEntryRef ref;
  EXPECT_FALSE(ReportEntryRefFromKey(bad, &ref));
  ReportIndexKey cut = MakeUnicodeIndexKey(kItemFile, reinterpret_cast<const uint16_t*>(unicode.data()), unicode.size());
  // Byte 4 is part of the name's length; the name itself has only 6 units.
  cut.bytes[4] = 200;  // more units than the key holds
  EXPECT_FALSE(ReportEntryRefFromKey(cut, &ref));
}

// Follows rows from the log through the index to the written file. Records go into the log, the
// index gets an entry by name for each, and the rows are rendered in key order and compared before
// they are written over an older file.
TEST(PlainTextReport, TheFileHoldsTheSummaryAndEveryRowAndReplacesALongerOne) {
  reporttest::TemplateBundle bundle;
  bundle.Write("12288.rtf", "{\\rtf1 Finding about ::1\\par }");
  bundle.Write("8901.rtf", "{\\rtf1 Folder ::1\\par }");
  bundle.Write("8902.rtf", "{\\rtf1 File ::1\\par }");
  bundle.Write("8903.rtf", "{\\rtf1 In ::9\\par }");
  MessageLogClass log;
  ReportDetailIndexClass index;
  ASSERT_EQ(log.OpenDatabase(false), 0);
  ASSERT_EQ(index.Create(), 0);
  // Deliberately out of order, so that the expected order can only come from the index and not
  // from the order of entry.
  const struct {
    bool folder;
    const char* name;
  } items[] = {{false, "zeta.txt"}, {true, "Alpha"}, {false, "beta.txt"}};
  for (const auto& item : items) {
    log.BeginRecord(0x30003001, 0);
    // A folder's name goes into another parameter than a file's, while the path is the same
    // parameter for both.
    if (item.folder) log.AppendCStringParam25(item.name);
    else log.AppendCStringParam24(item.name);
    log.AppendCStringParam27("/Disk/Docs");
    ASSERT_EQ(log.EndRecord(), 0);
  }
  // Entered by name, as the file test's operation does.
  std::vector<uint8_t> data(8192);
  uint16_t length = 0;
  MessageLogKey key;
  // The loop below pairs the found records with items by position, so it relies on the search
  // giving them in the order they were written.
  StatusCode status = log.GetDatabase()->FindFirstRecord(0x30003001, 0, data.data(), 8192, &length, &key);
  for (const auto& item : items) {
    ASSERT_EQ(status, 0);
    // The encoded log key is what the index stores with the name; it ties a row to its log record.
    uint8_t bytes[kLogKeySize];
    EncodeLogKey(key, bytes);
    const std::u16string name = QString(item.name).toStdU16String();
    ASSERT_EQ(index.InsertUnicodeKeyEntry(item.folder ? kItemFolder : kItemFile,
                                          reinterpret_cast<const uint16_t*>(name.data()), name.size(), bytes,
                                          kLogKeySize),
              0);
    status = log.GetDatabase()->FindNextRecord(0x30003001, 0, data.data(), 8192, &length, &key);
  }
  const std::vector<ReportEntryRef> rows = ReportEntryRows(&index);
  ASSERT_EQ(rows.size(), 3u);
  std::vector<QString> texts;
  for (const ReportEntryRef& row : rows)
    texts.push_back(RenderedRowText(ReportType::kFileTests, &log, &index, "Disk", nullptr, row));
  // Folders before files; within a kind, by name.
  EXPECT_EQ(texts[0], "Folder Alpha\nFinding about Alpha\nIn /Disk/Docs");
  EXPECT_EQ(texts[1], "File beta.txt\nFinding about beta.txt\nIn /Disk/Docs");
  EXPECT_EQ(texts[2], "File zeta.txt\nFinding about zeta.txt\nIn /Disk/Docs");

  QTemporaryDir dir;
  const QString path = dir.path() + "/report.txt";
  {
    // With 10000 bytes the old file is longer than the new report, so any part left standing would
    // show in the comparison.
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(10000, 'x'));
  }
  QString why;
  // The writer asks for the rows by number through the callback, so texts must stay alive during
  // the call.
  ASSERT_TRUE(WritePlainTextReport(path, "Summary line", texts.size(), [&](size_t i) { return texts[i]; }, &why));
  EXPECT_EQ(ReadAll(path).toStdString(),
            "Summary line\n\n\nDetails:\n\n"
            "Folder Alpha\nFinding about Alpha\nIn /Disk/Docs\n\n"
            "File beta.txt\nFinding about beta.txt\nIn /Disk/Docs\n\n"
            "File zeta.txt\nFinding about zeta.txt\nIn /Disk/Docs\n\n");
  // With no rows the "Details:" heading is left out too, and the shorter text fully replaces the
  // report just written.
  ASSERT_TRUE(WritePlainTextReport(path, "No details", 0, [](size_t) { return QString(); }, &why));
  EXPECT_EQ(ReadAll(path), "No details\n\n\n");
  index.DisposeTree();
  log.Dispose();
}

// A failed write must return false and also give a reason.
TEST(PlainTextReport, APathThatCannotBeWrittenIsRefusedInWords) {
  reporttest::EnsureGuiApplication();
  QTemporaryDir dir;
  // Two ways to fail: a file whose parent folders do not exist, and a path that is itself a
  // folder.
  const QString cases[] = {dir.path() + "/missing/folder/report.txt", dir.path()};
  for (const QString& path : cases) {
    QString why;
    EXPECT_FALSE(WritePlainTextReport(path, "S", 0, [](size_t) { return QString(); }, &why)) << path.toStdString();
    EXPECT_FALSE(why.isEmpty());
  }
}
