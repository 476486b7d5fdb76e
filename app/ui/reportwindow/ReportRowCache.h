// The report window's row cache: one row per entry of the details index, in key order, with the
// height the row's rendered text takes at the list's width. Small reports are measured on the
// main thread when the window opens; large ones on request by a background build, which the
// window can pause (around preview start and stop, which use the same server link) and cancel.
#pragma once
#include <QTextDocument>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ReportRenderer.h"

class ReportDetailIndexClass;

struct ReportCacheRow {
  ReportEntryRef ref;
  int height = 0;  // 0: not measured (a build that stopped early)
};

// Shared between the window and its background build.
struct ReportRowCacheControl {
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  std::atomic<int64_t> measured{0};
};

// Renders a row's text (a fresh renderer context each time); null when it renders to nothing.
using ReportRowRenderer = std::function<std::unique_ptr<QTextDocument>(const ReportEntryRef&)>;

// The height of a rendered row at width (17 for nothing or a zero width).
int MeasureReportRow(const QTextDocument* text, double width);

enum class RowCacheResult { kComplete, kCancelled, kIndexError };

// Fills rows with one zeroed row per index entry, then walks the index in key order measuring
// each row: while control->pause is set it waits, and after each row it stops, cancelled,
// when control->cancel is set. An index error keeps the rows measured so far. afterRow (may be
// empty) is called after each measured row.
RowCacheResult BuildReportRowCache(ReportDetailIndexClass* index, const ReportRowRenderer& render, double width,
                                   ReportRowCacheControl* control, std::vector<ReportCacheRow>* rows,
                                   const std::function<void(int64_t measured)>& afterRow = {});
