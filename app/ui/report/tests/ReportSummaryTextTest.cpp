// The two reports' summaries in words, through the templates the build writes and a real report
// log: the rebuild's opening sentences in order, what its records count, the drive information
// with the journal's identity shown once, and the time line last; a disk named with a marker
// shows its name as it stands; the file tests' heading by what was chosen, with the counted
// lines and their glossary.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"
#include "ReportSummaryText.h"
#include "ReportTestSupport.h"
#include "protocol/ReportItemCatalog.h"

namespace {

// A report log as the rebuild (ordered by catalog ID) or the file tests (in arrival order) keep it.
struct Log {
  MessageLogClass log;
  ReportDetailIndexClass index;
  explicit Log(bool orderByCatalogID) {
    EXPECT_EQ(log.OpenDatabase(orderByCatalogID), 0);
    EXPECT_EQ(index.Create(), 0);
  }
  ~Log() {
    index.DisposeTree();
    log.Dispose();
  }
};

// A template's text filled in, as the expected line.
QString Sentence(uint32_t item, const ReportArguments& arguments) {
  auto document = ReportItemFile::LoadNumber(int32_t(item), arguments);
  if (!document) return QStringLiteral("(no template %1)").arg(item);
  QString text = document->toPlainText();
  while (text.endsWith(u'\n')) text.chop(1);
  return text;
}
QString Sentence(uint32_t item, const QString& first, bool outside = true) {
  ReportArguments arguments;
  arguments[0] = ReportArgument{first, outside};
  return Sentence(item, arguments);
}

class ReportSummaryTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reporttest::EnsureGuiApplication();
    ReportItemFile::SetReportFolder(BW_REPORT_TEMPLATES_DIR);
  }
  void TearDown() override { ReportItemFile::SetReportFolder(QString()); }
};

}  // namespace

TEST_F(ReportSummaryTextTest, TheRebuildSummaryTellsItsSentencesCountsDriveAndTimeInOrder) {
  const QDateTime when = QDateTime::fromSecsSinceEpoch(1700000000);
  const QString timeLine = QStringLiteral("Time: ") + QLocale().toString(when, QLocale::ShortFormat);
  struct Case {
    const char* what;
    std::vector<uint32_t> items;
    QString second;
    QString refusal;
    QString note;
    QString identity;
  } cases[] = {
      {"ready, with the space a copy needs", {7500, 7525}, "12", "", "(Journaled)", ""},
      {"locked: no space item", {7501}, "", "the volume cannot be written", " ", ""},
      {"no preview", {7506, 7526}, "", "the preview disk could not be made", "(Externally Journaled. ::9)",
       "UUID: 1234-ab::1, Machine Serial Number: C0::2, Device: sdz9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log l(true);
    l.log.BeginRecord(reportcatalog::CodeFor(reportcatalog::kRebuiltDirectory), 0);
    l.log.AppendCatalogIDParam12(0);
    ASSERT_EQ(l.log.EndRecord(), 0);
    RebuildSummaryParts parts;
    parts.diskName = QStringLiteral("Disk a::9");  // a name from the disk holding a marker
    parts.items = c.items;
    parts.secondArgument = c.second;
    parts.replaceRefusal = c.refusal;
    parts.driveInfo = {"3", "2", "7.5 MB", "Mac OS Extended", "4096", "16,384", "Loop ::1 device", c.note, c.identity};
    parts.time = when;
    parts.log = &l.log;
    parts.index = &l.index;
    ReportSummaryText text;
    ASSERT_EQ(BuildRebuildSummary(parts, nullptr, &text), 0);
    const QString summary = text.summary->toPlainText();

    // Every part in its place: the sentences, the refusal, the count, the drive, the time.
    std::vector<QString> expected;
    expected.push_back(Sentence(c.items[0], parts.diskName));
    if (c.items.size() > 1)
      expected.push_back(c.second.isEmpty() ? Sentence(c.items[1], parts.diskName)
                                            : Sentence(c.items[1], c.second, false));
    if (!c.refusal.isEmpty()) expected.push_back("Replace is not offered: " + c.refusal + ".");
    expected.push_back(QStringLiteral("Directory rebuilt: 1"));
    expected.push_back(QStringLiteral("Files: 3\nFolders: 2\nFree space: 7.5 MB"));
    expected.push_back(QStringLiteral("Device: Loop ::1 device"));
    expected.push_back(timeLine);
    qsizetype at = 0;
    for (const QString& part : expected) {
      const qsizetype found = summary.indexOf(part, at);
      EXPECT_GE(found, at) << part.toStdString() << "\n---\n" << summary.toStdString();
      if (found >= 0) at = found + part.size();
    }
    EXPECT_TRUE(summary.endsWith(timeLine) || summary.endsWith(timeLine + "\n")) << summary.toStdString();
    qsizetype named = 0;
    for (const QString& part : expected) named += part.count(QStringLiteral("Disk a::9"));
    EXPECT_GE(named, 1);
    EXPECT_EQ(summary.count(QStringLiteral("Disk a::9")), named) << "the disk's name is shown as it stands";
    EXPECT_FALSE(text.glossary->isEmpty()) << "the counted item's glossary entry";
    // The journal's note holds the identity once; no marker of ours is left.
    const QString format = summary.section(QStringLiteral("Format: "), 1).section(u'\n', 0, 0);
    if (c.identity.isEmpty()) EXPECT_EQ(format.trimmed(), ("Mac OS Extended " + c.note).trimmed());
    else EXPECT_EQ(format, "Mac OS Extended (Externally Journaled. " + c.identity + ")");
  }
}

TEST_F(ReportSummaryTextTest, TheFileTestsSummaryHasItsHeadingCountsGlossaryAndTime) {
  const QDateTime when = QDateTime::fromSecsSinceEpoch(1700000000);
  for (const bool fileChecks : {true, false}) {
    SCOPED_TRACE(fileChecks ? "file checks" : "permission repair only");
    Log l(false);
    for (int32_t status : {-5, -6}) {
      l.log.BeginRecord(reportcatalog::CodeFor(7419), 0);
      l.log.AppendInt32Param(status);
      ASSERT_EQ(l.log.EndRecord(), 0);
    }
    ReportSummaryText text;
    ASSERT_EQ(BuildFileTestsReportText(QStringLiteral("Shown"), QStringLiteral("/mnt/Shown"), fileChecks, &l.log,
                                       &l.index, when, &text),
              0);
    const QString summary = text.summary->toPlainText();
    const QString heading =
        Sentence(fileChecks ? reportcatalog::kFileTestsHeading : reportcatalog::kPermissionsOnlyHeading, "Shown");
    EXPECT_TRUE(summary.startsWith(heading)) << summary.toStdString();
    EXPECT_NE(summary.indexOf(QStringLiteral("Permission repair errors: 2")), -1) << summary.toStdString();
    EXPECT_NE(summary.indexOf("Time: " + QLocale().toString(when, QLocale::ShortFormat)), -1);
    EXPECT_NE(text.glossary->toPlainText().indexOf(QStringLiteral("Permission repair error")), -1);
  }
  // An empty log: the heading and the time alone.
  Log empty(false);
  ReportSummaryText text;
  ASSERT_EQ(BuildFileTestsReportText("Shown", QString(), true, &empty.log, &empty.index, when, &text), 0);
  QString alone = text.summary->toPlainText();
  while (alone.endsWith(u'\n')) alone.chop(1);
  EXPECT_EQ(alone, Sentence(reportcatalog::kFileTestsHeading, "Shown") + "\nTime: " +
                       QLocale().toString(when, QLocale::ShortFormat))
      << alone.toStdString();
  EXPECT_TRUE(text.glossary->isEmpty());
}
