// The printed report's layout, its pages drawn on a paged device, and its PDF file.
#include "ReportPrintLayout.h"

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QPageLayout>
#include <QPageSize>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <algorithm>

#include "ReportRenderer.h"
#include "core/Log.h"

namespace {

// The characters of a range as a text of their own, formats kept; a range that ends with a
// paragraph's end leaves that end out, so no empty paragraph follows.
std::unique_ptr<QTextDocument> TextOfRange(QTextDocument& text, const TextPageRange& range) {
  // The paragraph end is taken off here: for a range of start 10 and length 6 whose character 15
  // is a paragraph separator, length becomes 5 and the cursor selects characters 10 to 14.
  qsizetype length = range.length;
  if (length > 0 && text.characterAt(int(range.start + length - 1)) == QChar::ParagraphSeparator) --length;
  QTextCursor cursor(&text);
  cursor.setPosition(int(range.start));
  cursor.setPosition(int(range.start + length), QTextCursor::KeepAnchor);
  auto page = std::make_unique<QTextDocument>();
  // Copying a fragment carries over only formats set on the text itself. Without the source's
  // default font, unformatted text would fall back to the application's font and its lines would
  // no longer have the heights the pages were cut by.
  page->setDefaultFont(text.defaultFont());
  page->setDefaultStyleSheet(text.defaultStyleSheet());
  QTextCursor(page.get()).insertFragment(cursor.selection());
  return page;
}

// The font of the page numbers: 9 points (the painter's unit is the point).
QFont PageNumberFont() {
  QFont font(QStringLiteral("Liberation Sans"));
  font.setStyleHint(QFont::SansSerif);
  // A pixel size follows the painter's scale alone. A point size would also be multiplied by the
  // device's resolution, so the number would be scaled twice on a printer.
  font.setPixelSize(9);
  return font;
}

}  // namespace

// The three sections are cut into pages here and drawn later by DrawPage. The summary and glossary
// are copied, so the caller may drop its own; the row function is kept and called again for
// drawing, so whatever it refers to must outlive the layout.
ReportPrintLayout::ReportPrintLayout(const ReportPrintContents& contents, const ReportPageGeometry& geometry,
                                     ReportLayoutProgress* progress)
    : mGeometry(geometry), mRow(contents.row), mGlossaryText(std::make_unique<QTextDocument>()) {
  const QSizeF pageSize = mGeometry.PageSize();
  if (contents.summary) mSummary.reset(contents.summary->clone());
  // The glossary: its heading when there is one, then the glossary, when it says anything.
  if (contents.glossary && contents.glossary->characterCount() - 1 > 1) {
    // characterCount includes the closing paragraph end, so an empty text counts 1 and the test
    // reads 0 > 1: no glossary, and no heading on its own either.
    mGlossaryText->setDefaultFont(contents.glossary->defaultFont());
    if (contents.glossaryHeading && !contents.glossaryHeading->isEmpty()) {
      AppendDocument(mGlossaryText.get(), *contents.glossaryHeading);
      QTextCursor cursor(mGlossaryText.get());
      cursor.movePosition(QTextCursor::End);
      // An inserted fragment continues the paragraph the cursor stands in. The new block keeps the
      // glossary's first term from running on in the heading's line, and is left out when the
      // heading already ends with an empty paragraph.
      if (!mGlossaryText->toPlainText().endsWith(u'\n')) cursor.insertBlock();
    }
    AppendDocument(mGlossaryText.get(), *contents.glossary);
  }
  // Without a summary mSummary stays null and gets no ranges.
  mOverviewRanges = PaginateText(mSummary.get(), pageSize);

  // The details: a row is measured as it will be drawn, at the page's width.
  const bool showProgress = progress && contents.rowCount > kLayoutProgressRowThreshold;
  // 200 rows are laid out without progress, 201 with it. End below is reached after a cancelled
  // layout as well, so Begin always has its counterpart.
  if (showProgress) progress->Begin(contents.rowCount);
  RowLayoutSource source;
  // The function refers to locals of this constructor, which is enough because PaginateRows calls
  // it before returning.
  source.rowHeight = [&](size_t row) {
    // A row without text measures 0 and still costs the row spacing. DrawDetailPage treats such
    // rows the same way; if the two differed, rows would be drawn at other places than the pages
    // were cut for.
    double height = 0;
    if (mRow) {
      if (std::unique_ptr<QTextDocument> text = mRow(row); text && !text->isEmpty())
        height = LaidOut(std::move(text), pageSize.width())->size().height();
    }
    if (showProgress) progress->Advance();
    return height;
  };
  if (showProgress) source.proceed = [progress] { return progress->Proceed(); };
  // After a cancel the ranges cover only part of the rows. The constructor still finishes, and
  // mCancelled is what makes DrawReportPages and SaveReportPDF refuse the layout.
  mDetailRanges = PaginateRows(contents.rowCount, pageSize.height(), source, &mCancelled);
  if (showProgress) progress->End();

  mGlossaryRanges = PaginateText(mGlossaryText.get(), pageSize);
}

ReportPrintLayout::~ReportPrintLayout() = default;

// The number is reduced section by section. With 2 overview, 3 detail and 1 glossary page, number
// 4 gives index 3, less 2 is 1, the second detail page; number 7 ends at index 1 in a glossary of
// 1 page and gives nothing.
std::optional<ReportPrintLayout::PageRef> ReportPrintLayout::Page(int64_t number) const {
  if (number < 1) return std::nullopt;
  int64_t index = number - 1;
  if (index < OverviewPageCount()) return PageRef{Section::kOverview, size_t(index)};
  index -= OverviewPageCount();
  if (index < DetailPageCount()) return PageRef{Section::kDetails, size_t(index)};
  index -= DetailPageCount();
  if (index < GlossaryPageCount()) return PageRef{Section::kGlossary, size_t(index)};
  return std::nullopt;
}

// A section without pages is never returned by Page, so mSummary is not null where it is
// dereferenced.
void ReportPrintLayout::DrawPage(QPainter* painter, int64_t number) const {
  const std::optional<PageRef> page = Page(number);
  if (!painter || !page) return;
  switch (page->section) {
    case Section::kOverview: DrawTextPage(painter, *mSummary, mOverviewRanges[page->index]); break;
    case Section::kDetails: DrawDetailPage(painter, mDetailRanges[page->index]); break;
    case Section::kGlossary: DrawTextPage(painter, *mGlossaryText, mGlossaryRanges[page->index]); break;
  }
  DrawPageNumber(painter, number);
}

// The range is laid out again at the width PaginateText used, so its lines break where they did
// when the page was measured.
void ReportPrintLayout::DrawTextPage(QPainter* painter, const QTextDocument& text, const TextPageRange& range) const {
  const QSizeF pageSize = mGeometry.PageSize();
  // The cursor that copies the range reads the text without changing it.
  const std::unique_ptr<QTextDocument> page =
      LaidOut(TextOfRange(const_cast<QTextDocument&>(text), range), pageSize.width());
  painter->save();
  page->drawContents(painter, QRectF(QPointF(0, 0), pageSize));
  painter->restore();
}

// Rows are rendered and measured anew, not remembered. The row function must give the same text as
// during the layout, or the page's rows would no longer fit it. Rows of heights 40 and 25 start at
// 0 and 50, and the next one at 85.
void ReportPrintLayout::DrawDetailPage(QPainter* painter, const RowPageRange& range) const {
  const QSizeF pageSize = mGeometry.PageSize();
  double top = 0;
  for (size_t row = range.first; row < range.first + range.count; ++row) {
    std::unique_ptr<QTextDocument> text = mRow ? mRow(row) : nullptr;
    if (!text) {
      top += kRowSpacing;
      continue;
    }
    // Asked before the text is moved away. An empty document still has the height of one line,
    // which would push the following rows down, so its height counts as 0.
    const bool empty = text->isEmpty();
    const std::unique_ptr<QTextDocument> laidOut = LaidOut(std::move(text), pageSize.width());
    const double height = empty ? 0 : laidOut->size().height();
    painter->save();
    painter->translate(0, top);
    laidOut->drawContents(painter, QRectF(0, 0, pageSize.width(), height));
    painter->restore();
    top += height + kRowSpacing;
  }
}

void ReportPrintLayout::DrawPageNumber(QPainter* painter, int64_t number) const {
  const QSizeF pageSize = mGeometry.PageSize();
  painter->save();
  painter->setFont(PageNumberFont());
  painter->setPen(Qt::black);
  // On a Letter page with the default margins the page is 642 high, and the strip runs from 631 to
  // 642.
  const QRectF strip(0, pageSize.height() - kPageNumberStripHeight, pageSize.width(), kPageNumberStripHeight);
  painter->drawText(strip, Qt::AlignHCenter | Qt::AlignBottom, QString::number(qlonglong(number)));
  painter->restore();
}

void SetReportPageLayout(QPagedPaintDevice* device, const ReportPageGeometry& geometry) {
  if (!device) return;
  device->setPageLayout(QPageLayout(QPageSize(geometry.paper, QPageSize::Point), QPageLayout::Portrait,
                                    geometry.margins, QPageLayout::Point));
}

bool DrawReportPages(const ReportPrintLayout& layout, QPagedPaintDevice* device, QString* why, int64_t first,
                     int64_t last) {
  if (layout.Cancelled()) {
    if (why) *why = QStringLiteral("the page layout was cancelled");
    return false;
  }
  QPainter painter;
  if (!device || !painter.begin(device)) {
    if (why) *why = QStringLiteral("the pages could not be drawn");
    return false;
  }
  // Drawn in points from the top-left corner inside the margins.
  const double scale = device->logicalDpiX() / 72.0;
  // A first page of 0 becomes 1 and a last page beyond the report is cut to its total: 0 to 9 of a
  // six-page report draws 1 to 6.
  first = std::max<int64_t>(first, 1);
  last = last <= 0 ? layout.TotalPages() : std::min(last, layout.TotalPages());
  for (int64_t page = first; page <= last; ++page) {
    // Beginning the painter already opened the first sheet; asking for a page there too would
    // leave a blank one in front.
    if (page > first && !device->newPage()) {
      painter.end();
      if (why) *why = QStringLiteral("a new page could not be begun");
      return false;
    }
    // Scaling adds to the scale already set, so each page starts from the restored state;
    // otherwise a second page at 600 dots per inch would be drawn 8.33 times too large.
    painter.save();
    painter.scale(scale, scale);
    layout.DrawPage(&painter, page);
    painter.restore();
  }
  return painter.end();
}

bool SaveReportPDF(const ReportPrintLayout& layout, const QString& path, QString* why) {
  if (layout.Cancelled()) {
    if (why) *why = QStringLiteral("the page layout was cancelled");
    return false;
  }
  QSaveFile file(path);
  const auto fail = [&](const QString& reason) {
    if (why) *why = reason;
    WriteLogMessage("Unable to save the report as PDF at %s (%s)\n", EscapeLogText(path.toUtf8().constData()).c_str(),
                    reason.toUtf8().constData());
    // After this nothing is put at the path, and the temporary file is discarded with the
    // QSaveFile.
    file.cancelWriting();
    return false;
  };
  WriteLogMessage("Print to PDF file.\n");
  if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
  {
    // The block ends the writer's life before the commit, so nothing more can be written to the
    // file once it takes its place.
    QPdfWriter writer(&file);
    writer.setResolution(72);
    writer.setCreator(QStringLiteral("Brindlewick"));
    SetReportPageLayout(&writer, layout.Geometry());
    QString drawWhy;
    if (!DrawReportPages(layout, &writer, &drawWhy)) return fail(drawWhy);
  }
  // Errors in writing, such as a full disk, are kept by the file, so it is asked even when the
  // drawing succeeded.
  if (file.error() != QFileDevice::NoError) return fail(file.errorString());
  if (!file.commit()) return fail(file.errorString());
  return true;
}
