// The catalogue of report items against the templates the build writes: every item has its
// template, each reads, fills with only the markers its records supply and leaves none behind;
// glossary entries start with their term; and every template reads back as it was written.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include "ReportItemFile.h"
#include "ReportTemplateSource.h"
#include "ReportTestSupport.h"
#include "RichText.h"
#include "protocol/ReportItemCatalog.h"

namespace {

// One item as ForEachItem reports it. The markers are bits in the form reportcatalog::Marker
// gives, the same form MarkersIn returns, so the two can be masked against each other directly.
struct CatalogRow {
  uint32_t number;
  reportcatalog::ItemKind kind;
  uint16_t markers;
};

std::vector<CatalogRow> CatalogRows() {
  std::vector<CatalogRow> rows;
  reportcatalog::ForEachItem(
      [&rows](uint32_t number, reportcatalog::ItemKind kind, uint16_t markers) { rows.push_back({number, kind, markers}); });
  return rows;
}

// A function that returns a value cannot use ASSERT, so a file that fails to open or parse is
// recorded as a failure and the caller still runs, on whatever rows were read.
std::vector<ReportTemplateRow> SourceRows() {
  QFile file(BW_REPORT_TEMPLATE_TABLE);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  std::vector<ReportTemplateRow> rows;
  QString why;
  EXPECT_TRUE(ParseReportTemplateSource(QString::fromUtf8(file.readAll()), &rows, &why)) << why.toStdString();
  return rows;
}

// The markers a text holds, as marker bits.
uint16_t MarkersIn(const QString& text) {
  // The pattern takes a single digit from 1 to 9: "::1 and ::3, ::1" gives Marker(1) | Marker(3),
  // a repeated marker adds nothing, and "::12" counts as marker 1 followed by a plain 2.
  uint16_t found = 0;
  static const QRegularExpression marker("::([1-9])");
  for (auto it = marker.globalMatch(text); it.hasNext();) found |= reportcatalog::Marker(it.next().captured(1).toInt());
  return found;
}

// Makes the build's bundle the main bundle while it lives.
struct BuiltBundle {
  BuiltBundle() {
    reporttest::EnsureGuiApplication();
    QString bundle = BW_REPORT_TEMPLATES_DIR;
    // The chop goes by length alone, so the build's folder must end in exactly this suffix:
    // "X.app/Contents/Resources/Report" becomes "X.app".
    bundle.chop(QStringLiteral("/Contents/Resources/Report").size());
    SetMainBundlePath(bundle.toStdString());
  }
  // The path is emptied, not put back to what it was, so one of these inside another would leave
  // the outer one without its bundle.
  ~BuiltBundle() { SetMainBundlePath(std::string()); }
};

}  // namespace

TEST(ReportItemCatalog, TheSourceTableHoldsEveryCatalogItemAndNothingElse) {
  reporttest::EnsureGuiApplication();
  // Sets keep the numbers sorted, which set_difference requires of both its ranges. They also
  // merge repeated numbers, so this test says nothing about duplicates; the parser refuses those
  // itself.
  std::set<uint32_t> catalog, source;
  for (const CatalogRow& row : CatalogRows()) catalog.insert(row.number);
  for (const ReportTemplateRow& row : SourceRows()) source.insert(uint32_t(row.number));
  std::vector<uint32_t> missing, extra;
  // With catalogue {1, 2, 3} and source {2, 3, 4}, this first difference gives missing {1} and the
  // swapped one below gives extra {4}.
  std::set_difference(catalog.begin(), catalog.end(), source.begin(), source.end(), std::back_inserter(missing));
  std::set_difference(source.begin(), source.end(), catalog.begin(), catalog.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "first item without a template: " << (missing.empty() ? 0 : missing.front());
  EXPECT_TRUE(extra.empty()) << "first template outside the catalogue: " << (extra.empty() ? 0 : extra.front());
}

TEST(ReportItemCatalog, EveryBuiltTemplateReadsAndFillsWithTheMarkersItsRecordsSupply) {
  // Must live through the whole loop: LoadNumber finds the built templates through the main bundle
  // path set here.
  BuiltBundle bundle;
  for (const CatalogRow& row : CatalogRows()) {
    SCOPED_TRACE(row.number);
    // Loaded without arguments, so the markers are still in the text for the check below.
    std::unique_ptr<QTextDocument> plain = ReportItemFile::LoadNumber(int32_t(row.number));
    ASSERT_TRUE(plain) << "no template";
    const QString text = plain->toPlainText();
    ASSERT_FALSE(text.trimmed().isEmpty());
    // The mask leaves only markers the item does not supply: a text with markers 1 and 3 and an
    // item supplying 1 leaves the bit of 3. The check goes one way, so a supplied marker the text
    // does not use passes.
    EXPECT_EQ(MarkersIn(text) & ~row.markers, 0) << "a marker its records never fill: " << text.toStdString();
    if (row.kind == reportcatalog::ItemKind::kPhrase) {
      EXPECT_FALSE(text.contains(u'\n')) << "an inserted phrase is one line";
    } else {
      // A line end at the close of the text means an empty last paragraph, so whatever is appended
      // next starts on a line of its own.
      EXPECT_TRUE(text.endsWith(u'\n')) << "an appended item ends its line";
    }
    ReportArguments all;
    // All nine values are given, whatever the item declares, and none contains a marker, so any
    // marker found afterwards was left over from the template.
    for (int i = 0; i < 9; ++i) all[i] = ReportArgument{QStringLiteral("value%1").arg(i + 1), true};
    std::unique_ptr<QTextDocument> filled = ReportItemFile::LoadNumber(int32_t(row.number), all);
    ASSERT_TRUE(filled);
    EXPECT_FALSE(filled->toPlainText().contains(QRegularExpression("::[1-9]"))) << "a marker is left";
    if (reportcatalog::IsGlossaryItem(row.number)) {
      const QTextBlock first = plain->begin();
      // An empty first paragraph has no fragment to read, so the test stops here before it asks
      // for one.
      ASSERT_FALSE(first.begin().atEnd());
      const QTextFragment term = first.begin().fragment();
      EXPECT_GE(term.charFormat().fontWeight(), QFont::Bold) << "the term is the first, bold run";
      EXPECT_FALSE(term.text().trimmed().isEmpty());
      // A fragment ends where the character format changes. If the whole paragraph were bold, the
      // fragment would be as long as the paragraph and this would fail.
      EXPECT_LT(term.text().size(), first.text().size()) << "the term is followed by its explanation";
    }
  }
}

TEST(ReportItemCatalog, EveryTemplateReadsBackAsItWasWritten) {
  reporttest::EnsureGuiApplication();
  for (const ReportTemplateRow& row : SourceRows()) {
    SCOPED_TRACE(row.number);
    std::unique_ptr<QTextDocument> built = BuildReportTemplate(row);
    std::unique_ptr<QTextDocument> read = ReadRichText(WriteRichText(*built));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->toPlainText(), built->toPlainText());
    EXPECT_EQ(read->blockCount(), built->blockCount());
    // The two documents are walked in step and the walk stops at the shorter one. The block count
    // was compared above because the loop alone would not notice extra paragraphs.
    QTextBlock a = built->begin(), b = read->begin();
    for (; a.isValid() && b.isValid(); a = a.next(), b = b.next()) {
      // alignment() may also carry vertical flags; only the horizontal part is compared.
      EXPECT_EQ(a.blockFormat().alignment() & Qt::AlignHorizontal_Mask, b.blockFormat().alignment() & Qt::AlignHorizontal_Mask);
      auto fa = a.begin(), fb = b.begin();
      for (; !fa.atEnd() && !fb.atEnd(); ++fa, ++fb) {
        EXPECT_EQ(fa.fragment().text(), fb.fragment().text());
        EXPECT_EQ(fa.fragment().charFormat().fontWeight(), fb.fragment().charFormat().fontWeight());
        EXPECT_EQ(fa.fragment().charFormat().fontPointSize(), fb.fragment().charFormat().fontPointSize());
        EXPECT_EQ(fa.fragment().charFormat().fontFamilies(), fb.fragment().charFormat().fontFamilies());
      }
      // Catches a paragraph whose runs were split, merged or lost, since the inner loop ends with
      // the shorter list of runs.
      EXPECT_EQ(fa.atEnd(), fb.atEnd());
    }
  }
}

TEST(ReportItemCatalog, TheSourceTableRefusesBadLines) {
  // A good line has three columns divided by tabs: a number, a style and a text. Except for the
  // first, each case breaks one rule.
  struct Case {
    const char* name;
    const char* table;
    bool parses;
  } cases[] = {
      {"comments and blank lines", "# note\n\n7\theading\tTitle\n", true},
      {"two columns", "7\theading\n", false},
      {"not a number", "x\theading\tTitle\n", false},
      {"a number twice", "7\theading\tA\n7\theading\tB\n", false},
      {"an unknown style", "7\tloud\tA\n", false},
      {"a glossary without its term", "7\tglossary\tno term here\n", false},
      {"an empty text", "7\tdetails\t\n", false},
  };
  for (const Case& c : cases) {
    std::vector<ReportTemplateRow> rows;
    QString why;
    EXPECT_EQ(ParseReportTemplateSource(QString::fromUtf8(c.table), &rows, &why), c.parses) << c.name;
    if (!c.parses) {
      // A refusal has to name the line it met, so the message begins with that.
      EXPECT_TRUE(why.startsWith("line ")) << c.name;
    }
  }
}
