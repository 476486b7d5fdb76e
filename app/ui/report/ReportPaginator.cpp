// The report's pagination into page ranges of text and of rows.
#include "ReportPaginator.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

QPaintDevice* PointMeasuringDevice() {
  // 72 dots per inch: 72 / 0.0254 dots per metre.
  static QImage* device = [] {
    auto* image = new QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    const int dotsPerMetre = int(std::lround(72.0 / 0.0254));
    image->setDotsPerMeterX(dotsPerMetre);
    image->setDotsPerMeterY(dotsPerMetre);
    return image;
  }();
  return device;
}

std::unique_ptr<QTextDocument> LaidOut(std::unique_ptr<QTextDocument> text, double width) {
  // A document with a null page size is not laid out: so the layout is made, and the margin
  // set, without laying the text out at the screen's measures and again without the margin;
  // the width lays it out once, as it stands in the end.
  text->setPageSize(QSizeF(0, 0));
  text->documentLayout()->setPaintDevice(PointMeasuringDevice());
  text->setDocumentMargin(0);
  text->setTextWidth(width);
  return text;
}

std::unique_ptr<QTextDocument> LaidOutCopy(const QTextDocument& text, double width) {
  return LaidOut(std::unique_ptr<QTextDocument>(text.clone()), width);
}

double PointHeightForWidth(const QTextDocument& text, double width) {
  if (text.isEmpty()) return 0;
  return LaidOutCopy(text, width)->size().height();
}

std::vector<TextPageRange> PaginateText(const QTextDocument* text, QSizeF pageSize) {
  std::vector<TextPageRange> pages;
  if (!text || text->isEmpty()) return pages;
  // The characters of the text, without the end of its last paragraph.
  const qsizetype length = text->characterCount() - 1;
  if (length <= 0) return pages;
  const std::unique_ptr<QTextDocument> laidOut = LaidOutCopy(*text, pageSize.width());
  // The number strip stays free on a page of one text too.
  if (laidOut->size().height() + kPageNumberStripHeight <= pageSize.height()) {
    pages.push_back({0, length});
    return pages;
  }
  QAbstractTextDocumentLayout* layout = laidOut->documentLayout();
  qsizetype pageStart = 0;
  double used = 0;
  bool pageHasText = false;
  for (QTextBlock block = laidOut->begin(); block.isValid(); block = block.next()) {
    const double height = layout->blockBoundingRect(block).height();
    const qsizetype blockStart = std::min<qsizetype>(block.position(), length);
    if (pageHasText && pageSize.height() < used + height + kPageNumberStripHeight) {
      pages.push_back({pageStart, blockStart - pageStart});
      pageStart = blockStart;
      used = 0;
    }
    used += height;
    pageHasText = true;
  }
  if (pageStart < length) pages.push_back({pageStart, length - pageStart});
  return pages;
}

std::vector<RowPageRange> PaginateRows(size_t rowCount, double pageHeight, const RowLayoutSource& source,
                                       bool* cancelled) {
  std::vector<RowPageRange> pages;
  if (cancelled) *cancelled = false;
  RowPageRange page;
  double used = 0;
  for (size_t row = 0; row < rowCount; ++row) {
    if (source.proceed && !source.proceed()) {
      if (cancelled) *cancelled = true;
      break;
    }
    const double height = source.rowHeight ? source.rowHeight(row) : 0;
    if (page.count > 0 && !(pageHeight > used + height + kPageNumberStripHeight)) {
      pages.push_back(page);
      page = RowPageRange{row, 0};
      used = 0;
    }
    if (page.count == 0) page.first = row;
    ++page.count;
    used += height + kRowSpacing;
  }
  if (page.count > 0) pages.push_back(page);
  return pages;
}
