// The printed report: texts cut into pages at paragraph ends with the page-number strip kept
// free, rows never split across pages, each section on pages of its own, and the PDF file as
// pdfinfo and pdftotext read it (page count, every page's number at its foot, every heading).
// Above 200 rows the progress window shows while the rows are laid out, and its Cancel leaves
// no file; a file that cannot be written is refused in words and asked for again after alert
// 2012.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <regex>

#include "ProgressWindow.h"
#include "ReportItemFile.h"
#include "ReportLayoutProgressPresenter.h"
#include "ReportPaginator.h"
#include "ReportPrintLayout.h"
#include "ReportPrinting.h"
#include "ReportSaveFlow.h"
#include "ReportTestSupport.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "protocol/ReportItemCatalog.h"

namespace {

// Taken from the default geometry, so these tests follow it if its measures change.
const QSizeF kLetterPage = ReportPageGeometry{}.PageSize();

// n paragraphs "Paragraph i" of the summary.
std::unique_ptr<QTextDocument> Paragraphs(int count, const QString& word = QStringLiteral("Paragraph")) {
  // Lines are joined, not ended, by the separator, so the last paragraph has no line end of its
  // own and no empty paragraph follows it.
  QStringList lines;
  for (int i = 1; i <= count; ++i) lines << QStringLiteral("%1 %2").arg(word).arg(i);
  auto text = std::make_unique<QTextDocument>();
  text->setPlainText(lines.join(u'\n'));
  return text;
}

std::unique_ptr<QTextDocument> PlainDocument(const QString& plain) {
  auto text = std::make_unique<QTextDocument>();
  text->setPlainText(plain);
  return text;
}

// Row i: a heading line and `lines` lines of findings.
std::unique_ptr<QTextDocument> Row(size_t i, int lines = 2) {
  // Findings count from 0: Row(3, 2) is "Row heading 3", "Finding 0 of row 3" and "Finding 1 of
  // row 3". With no lines the heading stands alone.
  QString text = QStringLiteral("Row heading %1").arg(i);
  for (int l = 0; l < lines; ++l) text += QStringLiteral("\nFinding %1 of row %2").arg(l).arg(i);
  return PlainDocument(text);
}

struct PdfFacts {
  // Stays at -1 when the file cannot be read, so a comparison with the expected count fails before
  // a test looks into the empty pageTexts.
  int pages = -1;
  std::vector<std::string> pageTexts;  // without the form feed between pages
};

// What pdfinfo and pdftotext read in the file.
PdfFacts ReadPdf(const QString& path) {
  PdfFacts facts;
  const bwtest::CommandResult info = bwtest::RunCommand({"pdfinfo", path.toStdString()});
  std::smatch match;
  if (info.exitCode != 0 || !std::regex_search(info.out, match, std::regex("Pages:\\s+([0-9]+)"))) return facts;
  facts.pages = std::stoi(match[1]);
  for (int page = 1; page <= facts.pages; ++page) {
    // The same number as first and last page gives one page at a time, and "-" sends the text to
    // the output. With -layout the text keeps its place on the page, so the number at the foot
    // comes last.
    const bwtest::CommandResult text = bwtest::RunCommand(
        {"pdftotext", "-layout", "-f", std::to_string(page), "-l", std::to_string(page), path.toStdString(), "-"});
    // The trailing form feed, line ends and blanks are cut off so that LastLine finds the last
    // line with words in it.
    std::string out = text.out;
    while (!out.empty() && (out.back() == '\f' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
    facts.pageTexts.push_back(out);
  }
  return facts;
}

// The last line of a page's text, trimmed.
std::string LastLine(const std::string& text) {
  // A text without a line end is its own last line. "Summary\n     1" gives "1", and a line of
  // blanks gives an empty string, since the erase then runs to the end.
  std::string line = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test would run on. The do-while makes it one statement.
#define BW_REQUIRE_PDF_TOOLS()                                                                       \
  do {                                                                                               \
    if (!bwtest::HaveProgram("pdfinfo") || !bwtest::HaveProgram("pdftotext"))                        \
      GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": pdfinfo and pdftotext are missing";            \
  } while (0)

}  // namespace

TEST(ReportPagination, TextsBreakAtParagraphEndsAndKeepTheNumberStripFree) {
  reporttest::EnsureGuiApplication();
  EXPECT_TRUE(PaginateText(nullptr, kLetterPage).empty()) << "no text, no pages";
  EXPECT_TRUE(PaginateText(PlainDocument(QString()).get(), kLetterPage).empty()) << "an empty text has no pages";
  const auto one = Paragraphs(3);
  // characterCount includes the document's closing separator, which belongs to no page. Three
  // paragraphs of 11 characters and two separators make 35, the count is 36, and the page is {0,
  // 35}.
  EXPECT_EQ(PaginateText(one.get(), kLetterPage),
            (std::vector<TextPageRange>{{0, qsizetype(one->characterCount() - 1)}}))
      << "a text less high than the page is one page";
  // A text that fits the page but not beside the number strip goes on two pages.
  const double oneHeight = PointHeightForWidth(*one, kLetterPage.width());
  // The page is higher than the text by half the strip, so the text alone would fit, but the text
  // and the strip together do not.
  EXPECT_EQ(PaginateText(one.get(), QSizeF(kLetterPage.width(), oneHeight + kPageNumberStripHeight / 2)).size(), 2u);

  // A page that holds the first paragraphs and the number strip, and half the last paragraph.
  const QString head = QStringLiteral("one\ntwo\nthree\nfour\nfive\n");
  const QString closing = QString(QStringLiteral("closing words ")).repeated(12);
  // The line end is chopped off so that no empty sixth paragraph is measured. After the five short
  // paragraphs and the strip, half the closing paragraph's height is left, so it has to move. The
  // width 200 must match the page width of the case that uses this.
  const double lastParagraphPage = PointHeightForWidth(*PlainDocument(head.chopped(1)), 200) + kPageNumberStripHeight +
                                   PointHeightForWidth(*PlainDocument(closing), 200) / 2;
  const struct {
    const char* name;
    QSizeF page;
    std::unique_ptr<QTextDocument> text;
  } cases[] = {
      {"many short paragraphs", kLetterPage, Paragraphs(300)},
      {"a small page", QSizeF(200, 120), Paragraphs(40, QStringLiteral("A longer paragraph that wraps at the width"))},
      {"a paragraph taller than a page", QSizeF(120, 60),
       PlainDocument(QStringLiteral("short\n") + QString(QStringLiteral("word ")).repeated(80) +
                     QStringLiteral("\nend"))},
      // The last paragraph has no line end of its own; it too moves when it does not fit.
      {"a last paragraph that does not fit", QSizeF(200, lastParagraphPage), PlainDocument(head + closing)},
  };
  for (const auto& c : cases) {
    const std::vector<TextPageRange> pages = PaginateText(c.text.get(), c.page);
    // Each of these texts is meant to break; a single page would make the checks below prove
    // nothing.
    ASSERT_GT(pages.size(), 1u) << c.name;
    // The raw text keeps the paragraph separators and matches the document's positions one for
    // one, so page.start can index it directly.
    const QString plain = c.text->toRawText();
    // Where the next page has to begin. Comparing it at every page excludes gaps and overlaps, and
    // comparing it with the text's end after the loop excludes a lost tail.
    qsizetype next = 0;
    for (const TextPageRange& page : pages) {
      EXPECT_EQ(page.start, next) << c.name << ": pages follow each other";
      EXPECT_GT(page.length, 0) << c.name;
      // The first page has no character before it, so the start is tested before the text is
      // indexed.
      EXPECT_TRUE(page.start == 0 || plain[page.start - 1] == QChar::ParagraphSeparator)
          << c.name << ": a page begins at a paragraph's start";
      next = page.start + page.length;
      // The page's paragraphs, laid out as drawn, leave the number strip free, unless the page is
      // one paragraph taller than a page.
      QTextCursor cursor(c.text.get());
      cursor.setPosition(int(page.start));
      // Keeping the anchor turns the two positions into a selection of exactly this page's range.
      cursor.setPosition(int(page.start + page.length), QTextCursor::KeepAnchor);
      QTextDocument pageText;
      QTextCursor(&pageText).insertFragment(cursor.selection());
      double height = 0;
      // Laid out at the page's width, since the wrapping, and with it the height, depends on it.
      const auto laidOut = LaidOutCopy(pageText, c.page.width());
      // A block's length counts its separator, so 1 means an empty paragraph. A page that ends in
      // a separator leaves one at the end of the copy, and it must not add to the height.
      for (QTextBlock b = laidOut->begin(); b.isValid(); b = b.next())
        if (b.length() > 1) height += laidOut->documentLayout()->blockBoundingRect(b).height();
      // The last character is dropped because it is usually the page's own closing separator. Any
      // separator still left means at least two paragraphs.
      const bool singleParagraph = !cursor.selectedText().chopped(1).contains(QChar::ParagraphSeparator);
      if (!singleParagraph) {
        // The hundredth of a point allows for rounding in the summed heights.
        EXPECT_LE(height + kPageNumberStripHeight, c.page.height() + 0.01) << c.name << " at " << page.start;
      }
    }
    EXPECT_EQ(next, c.text->characterCount() - 1) << c.name << ": the pages hold the whole text";
  }
}

TEST(ReportPagination, RowsAreNeverSplitAndACancelSkipsTheRest) {
  const struct {
    const char* name;
    std::vector<double> heights;
    // Each placed row uses its height and 10 more, and a further row needs used + height + 11 to
    // be below this. After a row of 89 a row of 100 needs 99 + 111 = 210, which is not below 210;
    // after one of 88 it needs 209 and stays.
    double pageHeight;
    // How many times proceed answers yes before it refuses.
    size_t cancelBefore;  // SIZE_MAX: never
    // Pairs of first row and row count: {3, 1} is the page with row 3 alone.
    std::vector<RowPageRange> expected;
    bool cancelled;
  } cases[] = {
      {"five short rows share a page", {20, 20, 20, 20, 20}, 642, SIZE_MAX, {{0, 5}}, false},
      // 3 x (50 + 10) = 180 used; the fourth needs 180 + 50 + 11 < 200: it moves whole.
      {"a row taller than the space left moves", {50, 50, 50, 50}, 200, SIZE_MAX, {{0, 3}, {3, 1}}, false},
      // Exactly at the limit: the page must be higher than used + row + 11.
      {"a row that only just does not fit moves", {89, 100}, 210, SIZE_MAX, {{0, 1}, {1, 1}}, false},
      {"a row that fits with a point to spare stays", {88, 100}, 210, SIZE_MAX, {{0, 2}}, false},
      {"a row taller than a page has a page of its own", {10, 500, 10}, 200, SIZE_MAX, {{0, 1}, {1, 1}, {2, 1}},
       false},
      {"a first row taller than a page leaves no empty page before it", {500, 10}, 200, SIZE_MAX, {{0, 1}, {1, 1}},
       false},
      {"no rows", {}, 642, SIZE_MAX, {}, false},
      {"a cancel skips the remaining rows", {50, 50, 50, 50, 50}, 200, 4, {{0, 3}, {3, 1}}, true},
      {"a cancel before the first row", {50, 50}, 200, 0, {}, true},
  };
  for (const auto& c : cases) {
    size_t asked = 0;
    RowLayoutSource source;
    source.rowHeight = [&](size_t row) { return c.heights[row]; };
    // Asked once before each row. With cancelBefore 4 the questions for rows 0 to 3 pass and the
    // fifth is refused, so row 4 is on no page and the pages already made are kept.
    source.proceed = [&] { return asked++ < c.cancelBefore; };
    bool cancelled = false;
    EXPECT_EQ(PaginateRows(c.heights.size(), c.pageHeight, source, &cancelled), c.expected) << c.name;
    EXPECT_EQ(cancelled, c.cancelled) << c.name;
  }
}

TEST(ReportPrinting, AShortSummaryAndFiveRowsPrintAsTwoNumberedPages) {
  reporttest::EnsureGuiApplication();
  BW_REQUIRE_PDF_TOOLS();
  // The contents hold a bare pointer to this text, so it has to outlive the layout and the
  // drawing.
  const auto summary = PlainDocument(QStringLiteral("Summary of the disk Shown"));
  ReportPrintContents contents;
  contents.summary = summary.get();
  contents.rowCount = 5;
  // Rows are made on demand by this function; the contents hold only their number.
  contents.row = [](size_t i) { return Row(i); };
  const ReportPrintLayout layout(contents);
  EXPECT_EQ(layout.OverviewPageCount(), 1);
  EXPECT_EQ(layout.DetailPageCount(), 1);
  EXPECT_EQ(layout.GlossaryPageCount(), 0) << "no glossary, no glossary pages";

  QTemporaryDir dir;
  const QString path = dir.path() + "/report.pdf";
  QString why;
  ASSERT_TRUE(SaveReportPDF(layout, path, &why)) << why.toStdString();
  const PdfFacts pdf = ReadPdf(path);
  // An ASSERT because the lines below index both pages.
  ASSERT_EQ(pdf.pages, 2);
  EXPECT_NE(pdf.pageTexts[0].find("Summary of the disk Shown"), std::string::npos) << pdf.pageTexts[0];
  EXPECT_EQ(LastLine(pdf.pageTexts[0]), "1");
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(pdf.pageTexts[1].find("Row heading " + std::to_string(i)), std::string::npos) << pdf.pageTexts[1];
    // Row makes two findings by default, so Finding 1 is the last one; with the heading found
    // above, the row is there from top to bottom.
    EXPECT_NE(pdf.pageTexts[1].find("Finding 1 of row " + std::to_string(i)), std::string::npos);
  }
  // Numbering runs on through the sections: the first page of the rows is page 2 of the report.
  EXPECT_EQ(LastLine(pdf.pageTexts[1]), "2");
}

TEST(ReportPrinting, EverySectionStartsOnItsOwnPagesAndEveryHeadingIsPrinted) {
  reporttest::EnsureGuiApplication();
  BW_REQUIRE_PDF_TOOLS();
  // Must come before the heading is loaded, which is taken from the built templates.
  ReportItemFile::SetReportFolder(BW_REPORT_TEMPLATES_DIR);
  const std::unique_ptr<QTextDocument> heading = ReportItemFile::LoadNumber(int32_t(reportcatalog::kGlossaryHeading));
  ASSERT_TRUE(heading);
  // The item ends in a line end that the page's text need not have right after the heading, so
  // only the words are searched for.
  const QString headingText = heading->toPlainText().trimmed();
  const auto summary = Paragraphs(120, QStringLiteral("Summary line"));
  const auto glossary = Paragraphs(90, QStringLiteral("Glossary term"));
  const size_t rows = 60;
  ReportPrintContents contents;
  contents.summary = summary.get();
  contents.glossary = glossary.get();
  contents.glossaryHeading = heading.get();
  contents.rowCount = rows;
  contents.row = [](size_t i) {
    // Rows of different heights, some of them a dozen lines.
    return Row(i, int(i % 12));
  };
  const ReportPrintLayout layout(contents);
  ASSERT_FALSE(layout.Cancelled());
  // Every section has to run over more than one page, so that both the change of section and the
  // pages that continue one are tested.
  EXPECT_GT(layout.OverviewPageCount(), 1);
  EXPECT_GT(layout.DetailPageCount(), 1);
  EXPECT_GT(layout.GlossaryPageCount(), 1);

  QTemporaryDir dir;
  const QString path = dir.path() + "/report.pdf";
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // An older file is put in place first. Were it only written over from the start, bytes of it
    // could remain behind a shorter report.
    old.write(QByteArray(200000, 'x'));
  }
  QString why;
  ASSERT_TRUE(SaveReportPDF(layout, path, &why)) << why.toStdString();
  const PdfFacts pdf = ReadPdf(path);
  ASSERT_EQ(pdf.pages, layout.TotalPages()) << "the file replaced the older one whole";
  std::string all;
  for (int page = 1; page <= pdf.pages; ++page) {
    const std::string& text = pdf.pageTexts[size_t(page - 1)];
    EXPECT_EQ(LastLine(text), std::to_string(page)) << "the number at the foot of page " << page;
    all += text + "\n";
    // Each section on pages of its own.
    const std::optional<ReportPrintLayout::PageRef> ref = layout.Page(page);
    ASSERT_TRUE(ref);
    // The three phrases each occur in one section's text only. Comparing presence with the
    // layout's own section checks both that the page has its section and that no other section
    // shares it.
    const bool hasSummary = text.find("Summary line") != std::string::npos;
    const bool hasRows = text.find("Row heading") != std::string::npos;
    const bool hasGlossary = text.find("Glossary term") != std::string::npos;
    EXPECT_EQ(hasSummary, ref->section == ReportPrintLayout::Section::kOverview) << "page " << page;
    EXPECT_EQ(hasRows, ref->section == ReportPrintLayout::Section::kDetails) << "page " << page;
    EXPECT_EQ(hasGlossary, ref->section == ReportPrintLayout::Section::kGlossary) << "page " << page;
  }
  EXPECT_NE(all.find(headingText.toStdString()), std::string::npos) << "the glossary heading";
  // Every row whole on one page: its heading and its last finding on the same page.
  for (size_t i = 0; i < rows; ++i) {
    // The line end keeps "Row heading 1" from matching "Row heading 10".
    const std::string head = "Row heading " + std::to_string(i) + "\n";
    int found = 0;
    for (const std::string& text : pdf.pageTexts) {
      // A heading at the very end of the page text has lost its line end in ReadPdf, so that case
      // is compared without it.
      if (text.find(head) == std::string::npos && !text.ends_with(head.substr(0, head.size() - 1))) continue;
      ++found;
      // Rows 0, 12, 24 and so on have no findings. Row 23 has eleven, so its last is "Finding 10
      // of row 23", and it has to be on the page of its heading.
      if (i % 12 > 0) {
        EXPECT_NE(text.find("Finding " + std::to_string(i % 12 - 1) + " of row " + std::to_string(i)),
                  std::string::npos)
            << "row " << i << " is split";
      }
    }
    // Exactly one page: none would be a lost row, two a heading printed again.
    EXPECT_EQ(found, 1) << "row " << i;
  }
  for (int i = 1; i <= 120; ++i)
    EXPECT_NE(all.find("Summary line " + std::to_string(i)), std::string::npos) << "summary paragraph " << i;
  for (int i = 1; i <= 90; ++i)
    EXPECT_NE(all.find("Glossary term " + std::to_string(i)), std::string::npos) << "glossary paragraph " << i;
}

TEST(ReportPrinting, APrinterOfAnyResolutionGetsTheSamePages) {
  reporttest::EnsureGuiApplication();
  BW_REQUIRE_PDF_TOOLS();
  const auto summary = Paragraphs(80, QStringLiteral("Summary line"));
  ReportPrintContents contents;
  contents.summary = summary.get();
  contents.rowCount = 40;
  contents.row = [](size_t i) { return Row(i, 3); };
  const ReportPrintLayout layout(contents);
  QTemporaryDir dir;
  const QString written = dir.path() + "/written.pdf";
  QString why;
  ASSERT_TRUE(SaveReportPDF(layout, written, &why)) << why.toStdString();
  // The file written by SaveReportPDF is the measure for the printer's output below.
  const PdfFacts reference = ReadPdf(written);
  // The printer's own resolution: the drawing is scaled from points.
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  const QString printed = dir.path() + "/printed.pdf";
  printer.setOutputFileName(printed);
  // Set before drawing starts, so that the printer's page has the geometry the layout was made
  // for.
  SetReportPageLayout(&printer, layout.Geometry());
  // At 72 dots to the inch a dot is a point, and a drawing that forgot to scale would still look
  // right.
  ASSERT_GT(printer.resolution(), 72);
  ASSERT_TRUE(DrawReportPages(layout, &printer, &why)) << why.toStdString();
  const PdfFacts pdf = ReadPdf(printed);
  ASSERT_EQ(pdf.pages, layout.TotalPages());
  ASSERT_EQ(pdf.pages, reference.pages);
  for (size_t i = 0; i < pdf.pageTexts.size(); ++i)
    EXPECT_EQ(pdf.pageTexts[i], reference.pageTexts[i]) << "page " << i + 1 << " as the PDF file has it";
  const bwtest::CommandResult info = bwtest::RunCommand({"pdfinfo", printed.toStdString()});
  // Letter paper in points: 8.5 x 72 = 612 and 11 x 72 = 792.
  EXPECT_NE(info.out.find("612 x 792 pts"), std::string::npos) << info.out;

  // Pages chosen in the print panel: only those, with their own numbers.
  const QString part = dir.path() + "/part.pdf";
  // The same printer is used again; a new file name keeps this job apart from the first.
  printer.setOutputFileName(part);
  // Both ends are included and count from 1, so pages 2 and 3 are entries 1 and 2 of the
  // reference. Equal texts mean equal foot numbers too: the part begins with 2, not 1.
  ASSERT_TRUE(DrawReportPages(layout, &printer, &why, 2, 3)) << why.toStdString();
  const PdfFacts chosen = ReadPdf(part);
  ASSERT_EQ(chosen.pages, 2);
  EXPECT_EQ(chosen.pageTexts[0], reference.pageTexts[1]);
  EXPECT_EQ(chosen.pageTexts[1], reference.pageTexts[2]);
}

TEST(ReportPrinting, ACancelledPrintPanelPrintsNothing) {
  reporttest::EnsureGuiApplication();
  const auto summary = PlainDocument(QStringLiteral("Summary"));
  ReportPrintContents contents;
  contents.summary = summary.get();
  const ReportPrintLayout layout(contents);
  bool panelShown = false;
  // Queued before the call, which returns only when the panel has closed; the timer then fires
  // while the panel is open. The panel is made inside the call, so it has to be looked for among
  // the top-level widgets.
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* panel = qobject_cast<QPrintDialog*>(w); panel && panel->isVisible()) {
        panelShown = true;
        panel->reject();
      }
  });
  EXPECT_FALSE(PrintReportWithPanel(layout));
  // Without this, a call that returned false without ever opening a panel would pass as well.
  EXPECT_TRUE(panelShown);
}

TEST(ReportPrinting, TheProgressWindowShowsAbove200RowsAndItsCancelWritesNoFile) {
  reporttest::EnsureGuiApplication();
  const auto summary = PlainDocument(QStringLiteral("Summary"));
  QTemporaryDir dir;
  // The two sides of the limit: 200 rows are laid out without the window, 201 with it.
  for (const size_t rows : {size_t(200), size_t(201)}) {
    ReportPrintContents contents;
    contents.summary = summary.get();
    contents.rowCount = rows;
    contents.row = [](size_t i) { return Row(i, 0); };
    // The view and the progress presenter both point to this one, so it is declared first and
    // destroyed last.
    ProgressWindowPresenter window;
    ProgressWindow view(&window);
    ReportLayoutProgressPresenter progress(&window);
    bool visibleWhileLaidOut = false;
    QString label;
    int barMaximum = 0;
    // Pressed on the first turn of the layout's session: the window is up by then.
    QTimer::singleShot(0, &view, [&] {
      // What the window shows is copied out now, since it is hidden again by the time the layout
      // returns.
      visibleWhileLaidOut = view.isVisible();
      label = view.Label()->text();
      barMaximum = int(window.Maximum());
      // The click arrives in the middle of the layout, so the rows still to come are the ones to
      // be skipped.
      if (!view.ButtonWidgets().empty()) view.ButtonWidgets().front()->click();
    });
    // The constructor does the whole layout and handles events while the window is up. When it
    // returns, the layout is either complete or cancelled.
    const ReportPrintLayout layout(contents, ReportPageGeometry{}, &progress);
    const QString path = dir.path() + QStringLiteral("/report-%1.pdf").arg(rows);
    QString why;
    if (rows == 200) {
      EXPECT_FALSE(progress.Shown()) << "200 rows: no progress window";
      EXPECT_FALSE(layout.Cancelled());
      EXPECT_TRUE(SaveReportPDF(layout, path, &why)) << why.toStdString();
      // The timer's turn comes only now: nothing was waiting for it.
      QCoreApplication::processEvents();
    } else {
      EXPECT_TRUE(progress.Shown()) << "201 rows: the progress window";
      EXPECT_TRUE(visibleWhileLaidOut);
      EXPECT_EQ(label, QStringLiteral("Computing page layout\u2026"));
      // The bar counts rows, one step for each.
      EXPECT_EQ(barMaximum, 201);
      ASSERT_EQ(view.ButtonWidgets().size(), 1u);
      EXPECT_EQ(view.ButtonWidgets().front()->text(), QStringLiteral("Cancel"));
      EXPECT_TRUE(layout.Cancelled()) << "Cancel stops the layout";
      EXPECT_LT(window.Value(), 201) << "the rows after the cancel are skipped";
      EXPECT_FALSE(view.isVisible()) << "the window goes when the layout ends";
      EXPECT_FALSE(SaveReportPDF(layout, path, &why));
      EXPECT_FALSE(QFile::exists(path)) << "a cancelled layout writes no file";
      // The wildcard also finds a partial or temporary file whose name begins like the report's.
      EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral("report-201*")}, QDir::Files).isEmpty());
    }
  }
  // The window's own road: a cancelled layout gives nothing to print.
  ReportPrintContents contents;
  contents.summary = summary.get();
  contents.rowCount = 201;
  contents.row = [](size_t i) { return Row(i, 0); };
  // Here the window is made inside LayOutReportForPrinting, so the test has no pointer to it and
  // searches the visible top-level windows for its button.
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* window = qobject_cast<ProgressWindow*>(w); window && window->isVisible())
        window->ButtonWidgets().front()->click();
  });
  EXPECT_EQ(LayOutReportForPrinting(contents), nullptr);
}

TEST(ReportPrinting, AFileThatCannotBeWrittenIsRefusedAndAskedForAgain) {
  reporttest::EnsureGuiApplication();
  const auto summary = PlainDocument(QStringLiteral("Summary"));
  ReportPrintContents contents;
  contents.summary = summary.get();
  const ReportPrintLayout layout(contents);
  QTemporaryDir dir;
  // Two different failures: a folder that does not exist, and a path that is itself a folder.
  for (const QString& path : {dir.path() + "/missing/folder/report.pdf", dir.path()}) {
    QString why;
    EXPECT_FALSE(SaveReportPDF(layout, path, &why)) << path.toStdString();
    EXPECT_FALSE(why.isEmpty()) << path.toStdString();
  }
  // Hidden files are listed too, because a temporary file may have a name that starts with a dot.
  // Folders are left out.
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty()) << "no stray temporary file";

  // The save loop: a failed file brings alert 2012 and the panel again; a cancelled panel ends it.
  std::vector<QString> answers = {dir.path() + "/missing/folder/report.pdf", dir.path() + "/saved.pdf"};
  std::vector<QString> proposed;
  std::vector<std::pair<int32_t, std::vector<QString>>> alerts;
  ReportSaveSteps steps;
  size_t next = 0;
  // Stands in for the save panel: it notes the proposed name and gives the next answer, and an
  // empty result, once the answers run out, is the user's cancel.
  steps.choosePath = [&](const QString& name) -> std::optional<QString> {
    proposed.push_back(name);
    if (next >= answers.size()) return std::nullopt;
    return answers[next++];
  };
  // The saving is real, so the first answer fails on the disk itself; only the panel and the alert
  // are replaced.
  steps.save = [&](const QString& path, QString* why) { return SaveReportPDF(layout, path, why); };
  steps.alert = [&](int32_t number, const std::vector<QString>& params) { alerts.emplace_back(number, params); };
  // The first path fails and brings the alert, the panel is asked again, and the second path
  // succeeds, which gives true after two proposals and one alert.
  EXPECT_TRUE(RunReportSave(steps, QStringLiteral("Shown"), QStringLiteral("Brindlewick")));
  EXPECT_EQ(proposed, (std::vector<QString>{"Shown Report", "Shown Report"}));
  // An ASSERT because the next lines read the first alert.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, 2012);
  EXPECT_EQ(alerts[0].second, (std::vector<QString>{"", "", "30", "Brindlewick"}));
  EXPECT_TRUE(QFile::exists(dir.path() + "/saved.pdf"));

  // The steps hold references to these variables, so the same steps serve a second run once the
  // answers are replaced and the counters cleared. With one failing answer, the second question is
  // the cancel.
  answers = {dir.path() + "/missing/report.pdf"};
  next = 0;
  proposed.clear();
  alerts.clear();
  EXPECT_FALSE(RunReportSave(steps, QString(), QStringLiteral("Brindlewick"))) << "the user cancelled the panel";
  // With no disk name given, the proposal is built from the last argument, and it is the same
  // after the failure as before.
  EXPECT_EQ(proposed, (std::vector<QString>{"Brindlewick Report", "Brindlewick Report"}));
  EXPECT_EQ(alerts.size(), 1u);
}
