// The whole report laid out for printing or for a PDF file: the summary, every details row and
// the glossary, each section starting on a page of its own, no row split across pages, and each
// page numbered at its foot. The layout is made once, completely, when the object is made; a
// report with many rows shows its progress meanwhile and can be cancelled, and a cancelled
// layout is not printed. Pages are drawn in points, top down, from the page's top-left corner
// inside the margins.
#pragma once
#include <QMarginsF>
#include <QSizeF>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ReportPaginator.h"

class QPagedPaintDevice;
class QPainter;
class QTextDocument;

// Above this many rows the layout shows its progress and can be cancelled.
inline constexpr size_t kLayoutProgressRowThreshold = 200;

// The paper and its margins, in points: US Letter, 60 left and right, 75 top and bottom.
struct ReportPageGeometry {
  QSizeF paper{612, 792};
  QMarginsF margins{60, 75, 60, 75};
  // The paper less its margins.
  QSizeF PageSize() const {
    return {paper.width() - margins.left() - margins.right(), paper.height() - margins.top() - margins.bottom()};
  }
};

// The progress of a long row layout, as the window that shows it sees it.
class ReportLayoutProgress {
 public:
  virtual ~ReportLayoutProgress() = default;
  // The layout of rowCount rows begins: the window shows "Computing page layout…" with a bar
  // from 0 to rowCount and a Cancel button.
  virtual void Begin(size_t rowCount) = 0;
  // Before each row: false once the user cancelled.
  virtual bool Proceed() = 0;
  // After each row.
  virtual void Advance() = 0;
  // The layout is over (done or cancelled): the window goes.
  virtual void End() = 0;
};

// What is printed.
struct ReportPrintContents {
  const QTextDocument* summary = nullptr;          // the summary as the report window shows it
  const QTextDocument* glossary = nullptr;         // null or empty: no glossary pages
  const QTextDocument* glossaryHeading = nullptr;  // the heading put above the glossary; may be null
  size_t rowCount = 0;
  // Row i of the details, rendered (called once to measure it and again to draw it).
  std::function<std::unique_ptr<QTextDocument>(size_t row)> row;
};

class ReportPrintLayout {
 public:
  enum class Section { kOverview, kDetails, kGlossary };
  struct PageRef {
    Section section;
    size_t index;  // within its section, from 0
  };

  // Lays the whole report out; progress (may be null) is shown for more than
  // kLayoutProgressRowThreshold rows.
  ReportPrintLayout(const ReportPrintContents& contents, const ReportPageGeometry& geometry = {},
                    ReportLayoutProgress* progress = nullptr);
  ~ReportPrintLayout();
  ReportPrintLayout(const ReportPrintLayout&) = delete;
  ReportPrintLayout& operator=(const ReportPrintLayout&) = delete;

  bool Cancelled() const { return mCancelled; }
  const ReportPageGeometry& Geometry() const { return mGeometry; }
  int64_t OverviewPageCount() const { return int64_t(mOverviewRanges.size()); }
  int64_t DetailPageCount() const { return int64_t(mDetailRanges.size()); }
  int64_t GlossaryPageCount() const { return int64_t(mGlossaryRanges.size()); }
  int64_t TotalPages() const { return OverviewPageCount() + DetailPageCount() + GlossaryPageCount(); }
  const std::vector<TextPageRange>& OverviewRanges() const { return mOverviewRanges; }
  const std::vector<RowPageRange>& DetailRanges() const { return mDetailRanges; }
  const std::vector<TextPageRange>& GlossaryRanges() const { return mGlossaryRanges; }
  // The glossary as printed: its heading, then the glossary (empty when there is none).
  const QTextDocument& GlossaryText() const { return *mGlossaryText; }

  // Page number (from 1) in its section; nothing for a number outside the report.
  std::optional<PageRef> Page(int64_t number) const;
  // Draws page number onto painter, whose unit is the point and whose origin is the page's
  // top-left corner inside the margins. Nothing for a number outside the report.
  void DrawPage(QPainter* painter, int64_t number) const;

 private:
  void DrawTextPage(QPainter* painter, const QTextDocument& text, const TextPageRange& range) const;
  void DrawDetailPage(QPainter* painter, const RowPageRange& range) const;
  void DrawPageNumber(QPainter* painter, int64_t number) const;

  ReportPageGeometry mGeometry;
  std::function<std::unique_ptr<QTextDocument>(size_t)> mRow;
  std::unique_ptr<QTextDocument> mSummary;
  std::unique_ptr<QTextDocument> mGlossaryText;
  std::vector<TextPageRange> mOverviewRanges;
  std::vector<RowPageRange> mDetailRanges;
  std::vector<TextPageRange> mGlossaryRanges;
  bool mCancelled = false;
};

// Gives device the layout's paper and margins.
void SetReportPageLayout(QPagedPaintDevice* device, const ReportPageGeometry& geometry);

// Draws the pages first to last (0: to the report's end) of a laid-out report on device (a PDF
// writer or a printer whose page layout SetReportPageLayout set). False with *why in words when
// the device cannot be painted on or the layout was cancelled.
bool DrawReportPages(const ReportPrintLayout& layout, QPagedPaintDevice* device, QString* why, int64_t first = 1,
                     int64_t last = 0);

// Saves a laid-out report as a PDF file at path. The file is written whole beside its place and
// put there only when complete, so that a failed save leaves an older file as it was. False
// with *why in words when the file cannot be written (one log line); a cancelled layout writes
// nothing.
bool SaveReportPDF(const ReportPrintLayout& layout, const QString& path, QString* why);
