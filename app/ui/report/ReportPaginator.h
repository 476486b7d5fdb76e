// The report's pagination: a styled text cut into pages at paragraph ends, and the details rows
// cut into pages of whole rows. Heights are in points: every text is laid out on a measuring
// device of 72 dots per inch, the unit the printed pages are drawn in.
#pragma once
#include <QSizeF>
#include <QtGlobal>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

class QPaintDevice;
class QTextDocument;

// The strip at a page's foot that holds its number, kept free of text.
inline constexpr double kPageNumberStripHeight = 11;
// The space left after each details row.
inline constexpr double kRowSpacing = 10;

// Characters [start, start + length) of a text, one page's worth.
struct TextPageRange {
  qsizetype start = 0;
  qsizetype length = 0;
  bool operator==(const TextPageRange&) const = default;
};

// Rows [first, first + count) of the details, one page's worth.
struct RowPageRange {
  size_t first = 0;
  size_t count = 0;
  bool operator==(const RowPageRange&) const = default;
};

// The device of 72 dots per inch that texts are laid out on, so that one unit is one point.
QPaintDevice* PointMeasuringDevice();

// A copy of text laid out on the measuring device at width, without a document margin.
std::unique_ptr<QTextDocument> LaidOutCopy(const QTextDocument& text, double width);
// text itself laid out as LaidOutCopy lays out a copy: for a text made to be printed, which
// needs no copy.
std::unique_ptr<QTextDocument> LaidOut(std::unique_ptr<QTextDocument> text, double width);

// The height of text laid out at width on the measuring device; 0 for an empty text.
double PointHeightForWidth(const QTextDocument& text, double width);

// The pages of a text. A null or empty text has none. A text that fits the page above the
// page-number strip is one page. Otherwise the paragraphs (each with its line end) fill the pages in order: a paragraph
// joins the page while the page's height is at least the height of the page's paragraphs so far,
// the paragraph's own and the page-number strip; else it starts the next page. A paragraph taller
// than a page has a page of its own.
std::vector<TextPageRange> PaginateText(const QTextDocument* text, QSizeF pageSize);

// What the row layout asks of its caller while it runs: the height of each row, and whether to
// go on (false: the layout was cancelled and the remaining rows are skipped).
struct RowLayoutSource {
  std::function<double(size_t row)> rowHeight;
  std::function<bool()> proceed;  // may be empty: never cancelled
};

// The pages of rows: a row joins the page while the page is higher than the height used so far,
// the row's and the page-number strip; each row uses its height plus the row spacing. A row that
// does not fit starts the next page, whole. A row taller than a page has a page of its own.
// *cancelled (may be null) tells whether the source stopped the layout.
std::vector<RowPageRange> PaginateRows(size_t rowCount, double pageHeight, const RowLayoutSource& source,
                                       bool* cancelled);
