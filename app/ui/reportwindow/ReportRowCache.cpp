// The report window's row cache.
#include "ReportRowCache.h"

#include <chrono>
#include <thread>

#include "PlainTextReport.h"
#include "ReportDetailIndexClass.h"
#include "ReportWindowPresenter.h"
#include "common/FoundationAdditions.h"

// Walks the details index once and lays out each row's text at the list's width to get its height.
// MeasureReportRow is for texts it may not change, while the build owns its texts and lays them
// out in place. The build and its caller talk through the control: pause and cancel go in,
// measured comes out.
int MeasureReportRow(const QTextDocument* text, double width) {
  if (!text || text->isEmpty()) return kDefaultReportRowHeight;
  return ReportRowHeight(HeightForWidth(*text, width), width);
}

namespace {

// The height of a row from its own rendered text, which is laid out itself: as MeasureReportRow
// lays out a copy of it.
int MeasureOwnReportRow(std::unique_ptr<QTextDocument> text, double width) {
  if (!text || text->isEmpty()) return kDefaultReportRowHeight;
  text->setDocumentMargin(0);
  text->setTextWidth(width);
  return ReportRowHeight(text->size().height(), width);
}

}  // namespace

RowCacheResult BuildReportRowCache(ReportDetailIndexClass* index, const ReportRowRenderer& render, double width,
                                   ReportRowCacheControl* control, std::vector<ReportCacheRow>* rows,
                                   const std::function<void(int64_t)>& afterRow) {
  rows->clear();
  control->measured.store(0);
  if (!index) return RowCacheResult::kComplete;
  const int64_t count = index->GetEntryCount();
  if (count <= 0) return RowCacheResult::kComplete;
  rows->resize(size_t(count));
  ReportIndexKey key;
  // This fetch starts the walk, and the later ones pass 1 to step on. If the index yields fewer
  // entries than it counted, the walk ends with kIndexError.
  StatusCode status = index->GetEntry(-0x7FFF, &key, nullptr, 0, nullptr);
  int64_t row = 0;
  while (row < count) {
    if (status != kNoErr) return RowCacheResult::kIndexError;
    while (control->pause.load() && !control->cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ReportCacheRow& entry = (*rows)[size_t(row)];
    if (ReportEntryRefFromKey(key, &entry.ref)) {
      entry.height = MeasureOwnReportRow(render(entry.ref), width);
    } else {
      // An unusable key still takes up a row, so row numbers stay in step with the entries.
      entry.height = kDefaultReportRowHeight;
    }
    ++row;
    control->measured.store(row);
    if (afterRow) afterRow(row);
    // Checked after the row is counted, so a cancel during the last row still gives kCancelled.
    if (control->cancel.load()) return RowCacheResult::kCancelled;
    if (row < count) status = index->GetEntry(1, &key, nullptr, 0, nullptr);
  }
  return RowCacheResult::kComplete;
}
